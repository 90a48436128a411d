// cpu_relax: what a thread that polls a word another thread will change
// does between two looks. It tells the processor so, which frees its
// resources for the sibling hardware thread and saves power, without giving
// the processor up as a yield does.
#pragma once

namespace tazu_rpc {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace tazu_rpc

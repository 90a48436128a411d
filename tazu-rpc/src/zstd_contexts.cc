/*
 * Each function creates its context on a thread's first call, lends it as a raw pointer callers
 * must not free, and frees it at thread exit.
 */
#include "zstd_contexts.h"

#include <memory>

namespace tazu_rpc::zstd_contexts {

ZSTD_CCtx* compress() {
  thread_local std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(),
                                                                            &ZSTD_freeCCtx);
  // A failed creation is not retried: the initializer runs once per thread, so later calls return
  // null too.
  if (context) (void)ZSTD_CCtx_reset(context.get(), ZSTD_reset_session_and_parameters);
  return context.get();
}

ZSTD_DCtx* decompress() {
  thread_local std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(),
                                                                            &ZSTD_freeDCtx);
  // Resets the same object an earlier call on this thread returned, dropping any frame still in
  // progress there.
  if (context) (void)ZSTD_DCtx_reset(context.get(), ZSTD_reset_session_and_parameters);
  return context.get();
}

}  // namespace tazu_rpc::zstd_contexts

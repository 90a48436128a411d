// Standalone driver for fuzz targets built without libFuzzer.
//
// Runs LLVMFuzzerTestOneInput over every file of the seed folders given on the
// command line, then over a fixed number of deterministic mutations of those
// seeds (bit flips, truncations, byte insertions, splices). Under the
// sanitizers this turns each fuzz target into a regular test: the seeds and
// their mutations must not crash, leak or trip undefined behaviour.
//
// Usage: <target> [--mutations=N] [--seconds=S] [--seed=R] <seed file or folder>...
//
// --seconds=S keeps mutating for S seconds instead of a fixed count (for
// runs by hand; the registered test uses the fixed count, so it is the same
// every time). --seed picks another mutation sequence. When an input kills
// the process (a sanitizer report, an abort, a crash), the input is written
// to "replay-crash-<size>.bin" in the working directory first.
//
// A target whose seeds are made to reach some depth may define
// FuzzReplayCheckSeeds: it is called once the seeds have run, and a non-zero
// answer fails the replay, so that seeds the code under test no longer lets
// through are noticed rather than fuzzing the outer checks alone.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Sanitizer runtimes call this before they end the process; absent without
// them.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

// Defined by targets that check what their seeds reached.
extern "C" int FuzzReplayCheckSeeds() __attribute__((weak));

namespace {

// The input being run, for the crash handlers.
const uint8_t* g_current = nullptr;
size_t g_current_size = 0;

// Async-signal-safe: open, write and close only.
void WriteCurrentInput() {
  static volatile sig_atomic_t written = 0;
  if (written || g_current == nullptr) return;
  written = 1;
  char name[64] = "replay-crash-";
  size_t at = 13;
  char digits[24];
  size_t n = 0, v = g_current_size;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) name[at++] = digits[--n];
  const char suffix[] = ".bin";
  for (char c : suffix) name[at++] = c;
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  while (done < g_current_size) {
    const ssize_t w = ::write(fd, g_current + done, g_current_size - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  ::close(fd);
  const char note[] = "replay: the failing input is in replay-crash-<size>.bin\n";
  (void)!::write(STDERR_FILENO, note, sizeof note - 1);
}

void OnFatalSignal(int signal_number) {
  WriteCurrentInput();
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

void InstallCrashHandlers() {
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(WriteCurrentInput);
  for (int s : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(s, OnFatalSignal);
}

std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void Run(const std::vector<uint8_t>& input) {
  // Copy into an exactly sized heap block so overreads are caught.
  auto* copy = static_cast<uint8_t*>(std::malloc(input.empty() ? 1 : input.size()));
  if (!input.empty()) std::memcpy(copy, input.data(), input.size());
  g_current = copy;
  g_current_size = input.size();
  LLVMFuzzerTestOneInput(copy, input.size());
  g_current = nullptr;
  std::free(copy);
}

std::vector<uint8_t> Mutate(const std::vector<std::vector<uint8_t>>& seeds, std::mt19937_64& rng) {
  std::vector<uint8_t> out = seeds[rng() % seeds.size()];
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int s = 0; s < steps; ++s) {
    switch (rng() % 7) {
      case 0:  // flip a bit
        if (!out.empty()) out[rng() % out.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:  // set a byte to an interesting value
        if (!out.empty()) {
          static const uint8_t kValues[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0xFE, 0x40, 0x08};
          out[rng() % out.size()] = kValues[rng() % sizeof kValues];
        }
        break;
      case 2:  // truncate
        if (!out.empty()) out.resize(rng() % out.size());
        break;
      case 3:  // insert random bytes
      {
        const size_t at = out.empty() ? 0 : rng() % (out.size() + 1);
        const size_t n = 1 + rng() % 8;
        std::vector<uint8_t> bytes(n);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
        break;
      }
      case 4:  // overwrite a 32-bit little-endian word with an extreme value
        if (out.size() >= 4) {
          static const uint32_t kWords[] = {0,          1,          0x7FFFFFFF, 0x80000000,
                                            0xFFFFFFFF, 0xFFFFFFF8, 64};
          const uint32_t w = kWords[rng() % (sizeof kWords / sizeof kWords[0])];
          std::memcpy(&out[rng() % (out.size() - 3)], &w, 4);
        }
        break;
      case 6:  // overwrite a 64-bit little-endian word with a length near the limits
        if (out.size() >= 8) {
          static const uint64_t kWords[] = {0x7FFFFFFFFFFFFFFFull, 0x7FFFFFFFFFFFFFF8ull,
                                            0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull,
                                            uint64_t{1} << 62,     uint64_t{1} << 40,
                                            uint64_t{1} << 32,     0x100000000000001ull};
          const uint64_t w = kWords[rng() % (sizeof kWords / sizeof kWords[0])];
          // Flatbuffer scalars of 64 bits sit at 8-byte aligned offsets.
          const size_t slots = out.size() / 8;
          std::memcpy(&out[(rng() % slots) * 8], &w, 8);
        }
        break;
      case 5:  // splice with another seed
      {
        const auto& other = seeds[rng() % seeds.size()];
        if (!other.empty() && !out.empty()) {
          const size_t cut = rng() % out.size();
          const size_t from = rng() % other.size();
          out.resize(cut);
          out.insert(out.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        }
        break;
      }
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  long mutations = 2000;
  long seconds = 0;
  uint64_t seed = 0x5eed;
  std::vector<std::vector<uint8_t>> seeds;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--mutations=", 0) == 0) {
      mutations = std::strtol(arg.c_str() + 12, nullptr, 10);
      continue;
    }
    if (arg.rfind("--seconds=", 0) == 0) {
      seconds = std::strtol(arg.c_str() + 10, nullptr, 10);
      continue;
    }
    if (arg.rfind("--seed=", 0) == 0) {
      seed = std::strtoull(arg.c_str() + 7, nullptr, 0);
      continue;
    }
    std::filesystem::path p(arg);
    if (std::filesystem::is_directory(p)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::directory_iterator(p)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& f : files) seeds.push_back(ReadFile(f));
    } else if (std::filesystem::is_regular_file(p)) {
      seeds.push_back(ReadFile(p));
    }
  }
  if (seeds.empty()) seeds.push_back({});
  InstallCrashHandlers();
  for (const auto& s : seeds) Run(s);
  if (FuzzReplayCheckSeeds && FuzzReplayCheckSeeds() != 0) {
    std::fprintf(stderr, "replay: the seeds did not reach what they are made for\n");
    return 1;
  }
  std::mt19937_64 rng(seed);
  long done = 0;
  if (seconds > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      for (int k = 0; k < 64; ++k, ++done) Run(Mutate(seeds, rng));
    }
  } else {
    for (; done < mutations; ++done) Run(Mutate(seeds, rng));
  }
  std::printf("replayed %zu seeds and %ld mutations\n", seeds.size(), done);
  return 0;
}

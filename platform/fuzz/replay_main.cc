// Standalone driver for fuzz targets built without libFuzzer.
//
// Runs LLVMFuzzerTestOneInput over every file of the seed folders given on the
// command line, then over a fixed number of deterministic mutations of those
// seeds (bit flips, truncations, byte insertions, splices). Under the
// sanitizers this turns each fuzz target into a regular test: the seeds and
// their mutations must not crash, leak or trip undefined behaviour.
//
// Usage: <target> [--mutations=N] <seed file or folder>...
#include <algorithm>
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

namespace {

std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void Run(const std::vector<uint8_t>& input) {
  // Copy into an exactly sized heap block so overreads are caught.
  auto* copy = static_cast<uint8_t*>(std::malloc(input.empty() ? 1 : input.size()));
  if (!input.empty()) std::memcpy(copy, input.data(), input.size());
  LLVMFuzzerTestOneInput(copy, input.size());
  std::free(copy);
}

std::vector<uint8_t> Mutate(const std::vector<std::vector<uint8_t>>& seeds, std::mt19937_64& rng) {
  std::vector<uint8_t> out = seeds[rng() % seeds.size()];
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int s = 0; s < steps; ++s) {
    switch (rng() % 6) {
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
          static const uint32_t kWords[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFF8, 64};
          const uint32_t w = kWords[rng() % (sizeof kWords / sizeof kWords[0])];
          std::memcpy(&out[rng() % (out.size() - 3)], &w, 4);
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
  std::vector<std::vector<uint8_t>> seeds;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--mutations=", 0) == 0) {
      mutations = std::strtol(arg.c_str() + 12, nullptr, 10);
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
  for (const auto& s : seeds) Run(s);
  std::mt19937_64 rng(0x5eed);
  for (long m = 0; m < mutations; ++m) Run(Mutate(seeds, rng));
  std::printf("replayed %zu seeds and %ld mutations\n", seeds.size(), mutations);
  return 0;
}

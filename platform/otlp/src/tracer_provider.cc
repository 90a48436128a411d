#include "otlp/tracer_provider.h"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

namespace otlp {
namespace {

uint64_t UnixNanosNow() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return nanos < 0 ? 0 : static_cast<uint64_t>(nanos);
}

// Ids only need to be unique, not secret: a per-thread generator seeded
// from the kernel keeps a system call off every span. An all-zero id is
// invalid in the trace format, so that draw is repeated.
std::mt19937_64& IdGenerator() {
  thread_local std::mt19937_64 generator = [] {
    std::array<uint64_t, 4> seed{};
    if (getrandom(seed.data(), sizeof(seed), 0) != static_cast<ssize_t>(sizeof(seed))) {
      std::random_device device;
      for (auto& word : seed) word = (static_cast<uint64_t>(device()) << 32) | device();
    }
    std::seed_seq sequence(seed.begin(), seed.end());
    return std::mt19937_64(sequence);
  }();
  return generator;
}

template <size_t N>
void FillRandomId(std::array<uint8_t, N>& id) {
  auto& generator = IdGenerator();
  do {
    for (size_t i = 0; i < N; i += 8) {
      const uint64_t word = generator();
      std::memcpy(id.data() + i, &word, std::min<size_t>(8, N - i));
    }
  } while (std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; }));
}

}  // namespace

SpanData TracerProvider::StartSpan(std::string name) const {
  SpanData span;
  FillRandomId(span.trace_id);
  FillRandomId(span.span_id);
  span.name = std::move(name);
  span.kind = SpanKind::kInternal;
  span.start_unix_nanos = UnixNanosNow();
  return span;
}

void TracerProvider::EndSpan(SpanData span) const {
  span.end_unix_nanos = std::max(UnixNanosNow(), span.start_unix_nanos);
  processor_->OnEnd(std::move(span));
}

}  // namespace otlp

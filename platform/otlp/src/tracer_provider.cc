#include "otlp/tracer_provider.h"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <random>

namespace otlp {
namespace {

uint64_t UnixNanosNow() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return nanos < 0 ? 0 : static_cast<uint64_t>(nanos);
}

// Ids only need to be unique, not secret, but an all-zero id is invalid in
// the trace format, so that one draw is repeated.
template <size_t N>
void FillRandomId(std::array<uint8_t, N>& id) {
  thread_local std::mt19937_64 fallback{std::random_device{}()};
  do {
    if (getrandom(id.data(), N, 0) != static_cast<ssize_t>(N)) {
      for (auto& byte : id) byte = static_cast<uint8_t>(fallback());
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

/*
 * Keeps the process's one sink in a mutex-guarded slot and hands events to it. Enabled and Emit
 * copy the slot's shared_ptr under the lock but call the sink after releasing it, so a sink may
 * itself log, and one replaced meanwhile lives until the call returns. CapturingSink guards its
 * events with its own mutex.
 */
#include "logging/log.h"

#include <atomic>

namespace logging {
namespace {

// Neither is ever destroyed: a thread may log while the process exits (the
// last words of a signal that ends it, say), after the exit's destructors
// have run.
std::mutex& SinkMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::shared_ptr<Sink>& SinkSlot() {
  static auto* sink = new std::shared_ptr<Sink>;
  return *sink;
}
std::shared_ptr<Sink> CurrentSink() {
  std::lock_guard<std::mutex> lock(SinkMutex());
  return SinkSlot();
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kTrace: return "trace";
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
  }
  return "info";
}

// With duplicate names the first wins; the pointer is valid only while `fields` is unchanged.
const std::string* Event::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  // The swap leaves the old sink in the parameter, so its destructor cannot run under the lock.
  std::swap(SinkSlot(), sink);
  return sink;
}

bool Enabled(Level level, std::string_view target) {
  auto sink = CurrentSink();
  return sink != nullptr && sink->Enabled(level, target);
}

void Emit(Event event) {
  auto sink = CurrentSink();
  if (sink != nullptr) sink->Write(event);
}

void CapturingSink::Write(const Event& event) {
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back(event);
}

std::vector<Event> CapturingSink::events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

std::vector<Event> CapturingSink::WithMessage(std::string_view message) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Event> out;
  for (const auto& e : events_) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

void CapturingSink::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  events_.clear();
}

// `sink_` is declared before `previous_`, so it is already set when SetSink installs it.
ScopedCapture::ScopedCapture()
    : sink_(std::make_shared<CapturingSink>()), previous_(SetSink(sink_)) {}

// Nested captures must end in reverse order, or a finished one's sink is reinstalled.
ScopedCapture::~ScopedCapture() { SetSink(previous_); }

}  // namespace logging

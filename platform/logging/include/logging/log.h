// Structured logging facade.
//
// Every component reports events through this one facade: a level, a target
// naming the component ("tazu_rpc.server", "corvane_server"), a fixed message
// and named fields ({error}, {address, transport}, ...). Where the events go is
// decided by the process: the executable installs a sink that filters and
// formats them, tests install a CapturingSink. With no sink installed, events
// are dropped.
//
// Thread safety: every function here may be called from any thread. A sink's
// write() may be called concurrently and must synchronise itself.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace logging {

enum class Level { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

// "trace", "debug", "info", "warn", "error".
std::string_view LevelName(Level level);

struct Field {
  std::string name;
  std::string value;
};

struct Event {
  Level level = Level::kInfo;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  // The value of the named field, or nullptr.
  const std::string* field(std::string_view name) const;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Cheap pre-check so callers can skip formatting fields nobody will read.
  virtual bool Enabled(Level level, std::string_view target) const { return true; }
  virtual void Write(const Event& event) = 0;
};

// Installs `sink` process-wide (nullptr drops every event) and returns the
// previous one.
std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink);

bool Enabled(Level level, std::string_view target);
void Emit(Event event);

inline void Log(Level level, std::string_view target, std::string_view message,
                std::initializer_list<Field> fields = {}) {
  if (!Enabled(level, target)) return;
  Emit(Event{level, std::string(target), std::string(message), std::vector<Field>(fields)});
}

// Records every event; for tests.
class CapturingSink : public Sink {
 public:
  void Write(const Event& event) override;
  std::vector<Event> events() const;
  // Events with this exact message.
  std::vector<Event> WithMessage(std::string_view message) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// Installs a CapturingSink for the lifetime of the object and restores the
// previous sink afterwards.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CapturingSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CapturingSink> sink_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace logging

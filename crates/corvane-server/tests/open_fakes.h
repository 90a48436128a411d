// Fakes for opening, closing and tearing down sessions: a backend whose open
// can be held on a latch, and connections and statements that record what
// happens to them, in order, with the thread that did it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "corvane_server/session/manager.h"
#include "fake_backend.h"

namespace corvane_server::testing {

// An ordered log of events shared by one test's fakes.
class EventLog {
 public:
  void add(std::string event) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }
  // Waits until `event` was logged `n` times; false after 10 seconds.
  bool wait_for(const std::string& event, size_t n = 1) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      size_t seen = 0;
      for (const std::string& e : events_) seen += e == event;
      return seen >= n;
    });
  }
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  size_t count(const std::string& event) const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const std::string& e : events_) n += e == event;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

class LoggingCancel : public backend::CancelHandle {
 public:
  LoggingCancel(std::shared_ptr<EventLog> log, std::string what)
      : log_(std::move(log)), what_(std::move(what)) {}
  Result<void> cancel() override {
    log_->add("cancel " + what_ + " on " + runtime::current_thread_name());
    return {};
  }

 private:
  std::shared_ptr<EventLog> log_;
  std::string what_;
};

class LoggingStatement : public FakeStatement {
 public:
  LoggingStatement(std::shared_ptr<EventLog> log, std::string name)
      : log_(std::move(log)), name_(std::move(name)) {
    cancel_handle_ = std::make_shared<LoggingCancel>(log_, name_);
  }
  ~LoggingStatement() override {
    log_->add("release " + name_ + " on " + runtime::current_thread_name());
  }
  backend::CancelHandlePtr cancel_handle() override { return cancel_handle_; }

 private:
  std::shared_ptr<EventLog> log_;
  std::string name_;
  backend::CancelHandlePtr cancel_handle_;
};

class LoggingConnection : public FakeConnection {
 public:
  explicit LoggingConnection(std::shared_ptr<EventLog> log) : log_(std::move(log)) {
    cancel_handle_ = std::make_shared<LoggingCancel>(log_, "connection");
  }
  ~LoggingConnection() override {
    log_->add("release connection on " + runtime::current_thread_name());
  }
  Result<backend::BackendStatementPtr> new_statement() override {
    return backend::BackendStatementPtr(
        std::make_unique<LoggingStatement>(log_, "statement" + std::to_string(++statements_)));
  }
  backend::CancelHandlePtr cancel_handle() override { return cancel_handle_; }

 private:
  std::shared_ptr<EventLog> log_;
  backend::CancelHandlePtr cancel_handle_;
  int statements_ = 0;
};

// A backend whose opens make LoggingConnections. When `hold` is set, each
// open counts down `entered` and then waits for `release` first.
class LatchBackend : public backend::Backend {
 public:
  explicit LatchBackend(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}

  Result<backend::BackendConnectionPtr> open(const config::TargetConfig& target,
                                             backend::OptionList database_options,
                                             backend::OptionList) override {
    log_->add("open " + target.driver + " on " + runtime::current_thread_name());
    if (hold && hold->arrivals.fetch_add(1) < hold->opens) {
      hold->entered.count_down();
      hold->release.wait();
    }
    if (target.driver == "refuse") {
      // Echoes the client's string options, as careless drivers do.
      std::string message = "driver refused";
      for (const auto& [key, value] : database_options)
        if (const auto* text = std::get_if<std::string>(&value)) message += " " + key + "=" + *text;
      return backend::Fail(ADBC_STATUS_IO, message);
    }
    return backend::BackendConnectionPtr(std::make_unique<LoggingConnection>(log_));
  }

  // Holds the first `opens` opens; later ones pass straight through.
  struct Hold {
    explicit Hold(int n) : opens(n), entered(n) {}
    const int opens;
    std::atomic<int> arrivals{0};
    std::latch entered;
    std::latch release{1};
  };
  std::shared_ptr<Hold> hold;

 private:
  std::shared_ptr<EventLog> log_;
};

}  // namespace corvane_server::testing

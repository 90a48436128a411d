/*
 * Starts detached, named threads and logs exceptions that escape their bodies. The full name is
 * kept in a thread-local for current_thread_name(), while the system gets a shortened one.
 */
#include "corvane_server/session/threads.h"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "logging/log.h"

namespace corvane_server::session {
namespace {

thread_local std::string tls_thread_name;

// Linux refuses names longer than 15 bytes; keep the first 15.
void SetOsThreadName(const std::string& name) {
  std::string os_name = name.substr(0, 15);
  pthread_setname_np(pthread_self(), os_name.c_str());
}

}  // namespace

// Gives an empty string on threads that were not started by spawn_detached().
const std::string& current_thread_name() { return tls_thread_name; }

std::error_code spawn_detached(std::string name, ThreadBody body) {
  try {
    std::thread thread([name = std::move(name), body = std::move(body)]() mutable {
      tls_thread_name = name;
      SetOsThreadName(name);
      // An exception leaving a thread's function would end the whole process through
      // std::terminate, so both handlers log it instead.
      try {
        body();
      } catch (const std::exception& e) {
        logging::Log(logging::Level::kError, "corvane_server", "thread ended by an unexpected failure",
                     {{"thread", name}, {"error", e.what()}});
      } catch (...) {
        logging::Log(logging::Level::kError, "corvane_server", "thread ended by an unexpected failure",
                     {{"thread", name}, {"error", "unknown exception"}});
      }
    });
    thread.detach();
    return {};
  } catch (const std::system_error& e) {
    // Reached when the thread could not be started; the body has then not run.
    return e.code();
  }
}

}  // namespace corvane_server::session

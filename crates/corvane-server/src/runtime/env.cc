/*
 * Backs the runtime environment with the real system: the steady clock, parker waits, detached
 * threads and the temporary directory, shared by the process through one instance.
 */
#include "corvane_server/runtime/env.h"

#include <utility>

namespace corvane_server::runtime {
namespace {

class SystemEnv final : public Env {
 public:
  Instant now() override { return SteadyClock::now(); }

  bool park_until(Parker& parker, Instant deadline) override { return parker.park_until(deadline); }

  std::error_code start_thread(std::string name, ThreadBody body) override {
    return spawn_detached(std::move(name), std::move(body));
  }

  std::filesystem::path temp_directory() override {
    std::error_code ignored;
    std::filesystem::path directory = std::filesystem::temp_directory_path(ignored);
    // An empty path means the lookup failed. The error code is dropped and /tmp stands in, so
    // callers get a path either way.
    if (directory.empty()) directory = "/tmp";
    return directory;
  }
};

}  // namespace

const std::shared_ptr<Env>& Env::Default() {
  // Detached threads may still use it while the process exits.
  static const auto* env = new std::shared_ptr<Env>(std::make_shared<SystemEnv>());
  return *env;
}

}  // namespace corvane_server::runtime

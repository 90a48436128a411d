// Env: what the gateway takes from its surroundings - the present instant,
// timed parks against that clock, starting named threads and the folder for
// temporary files - behind one interface.
//
// Production code uses Env::Default(). Tests hand in an Env whose clock they
// move by hand (so deadlines pass when the test says so, not after a real
// wait), whose thread starts can fail, or whose temporary folder is theirs.
// An Env is shared by everything built with it and is safe to use from any
// thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "corvane_server/runtime/parker.h"
#include "corvane_server/runtime/threads.h"
#include "corvane_server/runtime/time.h"

namespace corvane_server::runtime {

class Env {
 public:
  virtual ~Env() = default;

  // The process's Env: the steady clock, detached named threads
  // (spawn_detached) and the system's temporary directory ("/tmp" when none
  // is known). Never destroyed.
  static const std::shared_ptr<Env>& Default();

  virtual Instant now() = 0;

  // Parks the calling thread on `parker` as Parker::park_until does, with
  // `deadline` read on this Env's clock: true on an unpark, false once the
  // clock has reached the deadline.
  virtual bool park_until(Parker& parker, Instant deadline) = 0;

  // Starts `body` on a new detached thread called `name`, as spawn_detached.
  virtual std::error_code start_thread(std::string name, ThreadBody body) = 0;

  virtual std::filesystem::path temp_directory() = 0;
};

using EnvPtr = std::shared_ptr<Env>;

}  // namespace corvane_server::runtime

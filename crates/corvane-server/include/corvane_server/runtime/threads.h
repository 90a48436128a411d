// The gateway starts its workers and helpers as tazu_rpc's named, detached
// threads; code that needs a seam over thread starts takes a runtime::Env.
#pragma once

#include "tazu_rpc/threads.h"

namespace corvane_server::runtime {

using tazu_rpc::threads::current_thread_name;
using tazu_rpc::threads::live_detached_threads;
using tazu_rpc::threads::spawn_detached;
using tazu_rpc::threads::ThreadBody;
using tazu_rpc::threads::wait_for_detached_threads;

}  // namespace corvane_server::runtime

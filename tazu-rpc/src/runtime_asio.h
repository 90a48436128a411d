// The event loop behind a Runtime, for the library's own transport sources
// (the HTTP server, listeners, signal handling). Nothing outside those .cc
// files includes this header, so Asio stays out of every public interface.
#pragma once

#include <boost/asio/io_context.hpp>

#include "tazu_rpc/runtime.h"

namespace tazu_rpc::runtime {

boost::asio::io_context& io_context(Runtime& runtime);

}  // namespace tazu_rpc::runtime

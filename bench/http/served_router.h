// A router of the HTTP transport served on 127.0.0.1 port 0 by its own
// runtime for the lifetime of the object.
#pragma once

#include <future>
#include <memory>

#include "tazu_rpc/http/router.h"
#include "tazu_rpc/http/server.h"
#include "tazu_rpc/runtime.h"

namespace corvane::bench {

// Binds the listener in the constructor, so port() is valid as soon as the object exists, and runs
// the serving call as a blocking job on the runtime. That job uses this object's runtime_ and
// token_ through the captured this, so the object must stay in place until the job has returned.
class ServedRouter {
 public:
  ServedRouter(std::shared_ptr<tazu_rpc::runtime::Runtime> runtime,
               std::shared_ptr<tazu_rpc::http::Router> router)
      : runtime_(std::move(runtime)) {
    auto listener =
        *tazu_rpc::http::HttpListener::bind(*tazu_rpc::net::SocketAddress::Parse("127.0.0.1:0"));
    // Read before the listener is moved into the job below; port 0 made the system pick the
    // number.
    port_ = listener.local_address().port();
    served_ = runtime_->spawn_blocking_future(
        [this, router,
         listener = std::make_shared<tazu_rpc::http::HttpListener>(std::move(listener))]() mutable {
          return tazu_rpc::http::serve(*runtime_, std::move(*listener), router, token_);
        });
  }
  ~ServedRouter() {
    token_.cancel();
    // Cancel comes first, or this wait would have no reason to end.
    served_.wait();
    runtime_->shutdown();
  }
  uint16_t port() const { return port_; }

 private:
  std::shared_ptr<tazu_rpc::runtime::Runtime> runtime_;
  tazu_rpc::runtime::CancellationToken token_;
  std::future<tazu_rpc::Result<void>> served_;
  uint16_t port_ = 0;
};

}  // namespace corvane::bench

// StickyContext: the sticky-session settings of one HTTP state and its
// registry.
//
// Made once by the HTTP state's build when sticky sessions are on, then
// shared by every request's sink, the session route and the reaper. When it
// is made on a thread of a runtime, the reaper runs on that runtime until
// the context is gone; made elsewhere (a test, a tool), expired sessions are
// still refused and removed by the lookup that finds them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tazu_rpc/errors.h"
#include "tazu_rpc/runtime.h"
#include "tazu_rpc/sticky/registry.h"

namespace tazu_rpc::sticky {

inline constexpr std::string_view kEchoHeaderPrefix = "tazu-echo-";

using EchoHeaders = std::vector<std::pair<std::string, std::string>>;

struct StickyClocks {
  // Session expiry; null is the steady clock.
  MonotonicClock monotonic;
  // The UNIX seconds written into tokens (0 before the epoch); null is the
  // system clock.
  std::function<uint64_t()> wall;
};

class StickyContext {
 public:
  // Fails ("ValueError") when `server_id` is longer than a token can name
  // (255 bytes): every session would be lost on its next request.
  static Result<std::shared_ptr<const StickyContext>> New(std::array<uint8_t, 32> token_key,
                                                          std::chrono::nanoseconds default_ttl,
                                                          EchoHeaders echo_headers, std::string server_id,
                                                          StickyClocks clocks = {});
  ~StickyContext();
  StickyContext(const StickyContext&) = delete;
  StickyContext& operator=(const StickyContext&) = delete;

  // As configured, in order.
  const EchoHeaders echo_headers;
  const std::string server_id;
  const std::chrono::nanoseconds default_ttl;
  const std::shared_ptr<SessionRegistry> registry;
  const std::array<uint8_t, 32> token_key;

  // The echo pairs that can be sent, as (header name, value): "tazu-echo-"
  // and the name in lower case when that is a header name, with a value of
  // visible ASCII. The others are never sent nor advertised.
  const EchoHeaders& echo_fields() const { return echo_fields_; }
  // The wall clock's UNIX seconds.
  uint64_t unix_seconds() const;

 private:
  StickyContext(std::array<uint8_t, 32> token_key, std::chrono::nanoseconds default_ttl,
                EchoHeaders echo_headers, std::string server_id, StickyClocks clocks);

  EchoHeaders echo_fields_;
  std::function<uint64_t()> wall_;
  runtime::TimerHandle reaper_;
};

}  // namespace tazu_rpc::sticky

/*
 * Keeps what the sticky sessions of one server share: the token key, the server id, the session
 * registry, the clocks and the echo header fields. New checks the id, constructs the context and
 * ties a reaper timer to the registry; the destructor cancels that timer. Callers receive the
 * context as const, while the registry behind its pointer goes on changing.
 */
#include "tazu_rpc/sticky/context.h"

#include "tazu_rpc/clocks.h"
#include "tazu_rpc/header_text.h"
#include "tazu_rpc/sticky/token.h"

namespace tazu_rpc::sticky {

Result<std::shared_ptr<const StickyContext>> StickyContext::New(std::array<uint8_t, 32> token_key,
                                                                std::chrono::nanoseconds default_ttl,
                                                                EchoHeaders echo_headers,
                                                                std::string server_id,
                                                                StickyClocks clocks) {
  if (server_id.size() > kMaxTokenServerIdBytes) {
    return errors::Fail(
        RpcError::WithMessage("ValueError", "sticky sessions need a server id of at most " +
                                                std::to_string(kMaxTokenServerIdBytes) +
                                                " bytes, got " + std::to_string(server_id.size())));
  }
  std::shared_ptr<StickyContext> context(new StickyContext(
      token_key, default_ttl, std::move(echo_headers), std::move(server_id), std::move(clocks)));
  // Without a current runtime no timer is started here, so this context does not sweep expired
  // sessions periodically.
  if (runtime::Runtime* runtime = runtime::Runtime::current()) {
    context->reaper_ = spawn_sticky_reaper(*runtime, context->registry);
  }
  return std::shared_ptr<const StickyContext>(std::move(context));
}

StickyContext::StickyContext(std::array<uint8_t, 32> key, std::chrono::nanoseconds ttl,
                             EchoHeaders echoes, std::string id, StickyClocks clocks)
    : echo_headers(std::move(echoes)),
      server_id(std::move(id)),
      default_ttl(ttl),
      registry(std::make_shared<SessionRegistry>(ttl, std::move(clocks.monotonic))),
      token_key(key),
      wall_(std::move(clocks.wall)) {
  // The fields are built once, from the prefixed and lowercased name. A pair that fails either
  // check is left out of echo_fields_ without an error, though it remains in echo_headers.
  for (const auto& [name, value] : echo_headers) {
    std::string header = ascii_lower(std::string(kEchoHeaderPrefix) + name);
    if (is_header_name(header) && is_visible_header_value(value)) {
      echo_fields_.emplace_back(std::move(header), value);
    }
  }
}

StickyContext::~StickyContext() { reaper_.cancel(); }

uint64_t StickyContext::unix_seconds() const { return wall_ ? wall_() : system_wall_clock(); }

}  // namespace tazu_rpc::sticky

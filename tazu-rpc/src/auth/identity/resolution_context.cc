/*
 * Collects the facts a transport supplies for resolving a peer. New fixes the transport, and the
 * with_ methods consume the context and return it with more facts. Headers and metadata are
 * checked against limits first and then stored as immutable shared maps, so a refused call leaves
 * the earlier map in place.
 */
#include "tazu_rpc/auth/identity/resolution_context.h"

#include <nlohmann/json.hpp>

#include "ascii/case.h"
#include "auth/identity/json_limits.h"

namespace tazu_rpc::auth::identity {
namespace {

constexpr size_t kMaxHeaders = 128;
constexpr size_t kMaxValuesPerHeader = 16;
constexpr size_t kMaxHeaderBytes = 65536;

// Tab is refused along with the other controls, while bytes from 0x80 up pass because of the
// unsigned cast.
bool HasControl(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

}  // namespace

// Both maps start empty but non-null, so metadata() can dereference without a check.
PeerResolutionContext::PeerResolutionContext()
    : headers_(std::make_shared<const PeerHeaderMap>()),
      metadata_(std::make_shared<const JsonMap>()) {}

const JsonMap& PeerResolutionContext::metadata() const { return *metadata_; }

Result<PeerResolutionContext> PeerResolutionContext::New(std::string_view transport) {
  if (transport.empty()) return errors::Fail("ValueError", "peer transport must not be empty");
  PeerResolutionContext context;
  context.transport_ = transport;
  return context;
}

PeerResolutionContext PeerResolutionContext::with_peer_addresses(
    std::optional<std::string> immediate_peer, std::optional<std::string> asserted_peer) && {
  immediate_peer_ = std::move(immediate_peer);
  asserted_peer_ = std::move(asserted_peer);
  return std::move(*this);
}

PeerResolutionContext PeerResolutionContext::with_source_endpoint(std::optional<std::string> source_endpoint) && {
  source_endpoint_ = std::move(source_endpoint);
  return std::move(*this);
}

PeerResolutionContext PeerResolutionContext::with_destination_and_service(
    std::optional<std::string> destination_address, std::optional<std::string> service_name) && {
  destination_address_ = std::move(destination_address);
  service_name_ = std::move(service_name);
  return std::move(*this);
}

PeerResolutionContext PeerResolutionContext::with_host(std::optional<std::string> authority) && {
  authority_ = std::move(authority);
  return std::move(*this);
}

Result<PeerResolutionContext> PeerResolutionContext::with_headers(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& headers) && {
  PeerHeaderMap taken;
  size_t total_bytes = 0;
  for (const auto& [name, values] : headers) {
    // Tested before the insert, so 128 headers pass and the 129th is refused.
    if (taken.size() >= kMaxHeaders) {
      return errors::Fail("PermissionError", "too many peer identity headers");
    }
    if (!is_http_field_name(name)) {
      return errors::Fail("ValueError", "invalid peer-resolution header name");
    }
    if (values.size() > kMaxValuesPerHeader) {
      return errors::Fail(RpcError::WithMessage(
          "PermissionError", "too many values for peer identity header: " + name));
    }
    for (const std::string& value : values) {
      if (HasControl(value)) {
        return errors::Fail(
            RpcError::WithMessage("ValueError", "invalid peer-resolution header value: " + name));
      }
    }
    total_bytes += name.size();
    for (const std::string& value : values) total_bytes += value.size();
    // The sum runs over the names and values of all headers so far, and is tested before this
    // header is copied into `taken`. Exactly 65536 bytes pass.
    if (total_bytes > kMaxHeaderBytes) {
      return errors::Fail("PermissionError", "peer identity headers are too large");
    }
    // Names are stored in lower case, so "X-User" and "x-user" collide. The pair is refused
    // instead of merged, since keeping just one would make the result depend on header order.
    if (!taken.emplace(ascii::Lower(name), values).second) {
      return errors::Fail("PermissionError", "case-varied duplicate peer identity header");
    }
  }
  headers_ = std::make_shared<const PeerHeaderMap>(std::move(taken));
  return std::move(*this);
}

Result<PeerResolutionContext> PeerResolutionContext::with_metadata(JsonMap metadata) && {
  // Must run before the move below, which replaces earlier metadata whole.
  TAZU_RETURN_NOT_OK(internal::CheckJsonMap(metadata, "peer metadata"));
  metadata_ = std::make_shared<const JsonMap>(std::move(metadata));
  return std::move(*this);
}

}  // namespace tazu_rpc::auth::identity

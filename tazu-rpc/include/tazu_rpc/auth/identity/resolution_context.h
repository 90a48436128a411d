// PeerResolutionContext: what a transport knows about one connection or
// request, handed to every peer identity provider.
//
// A transport builds one per HTTP request ("http") or TCP connection ("tcp")
// with the builder steps below, sets the deadline, and then only reads it;
// providers may run concurrently on copies, which share every member.
//
// What the transports put there:
//   immediate_peer       the directly connected peer. HTTP: the client's IP
//                        address without port. TCP: its socket address (an
//                        IPv4-mapped peer shown as IPv4).
//   asserted_peer        TCP: the source address of an accepted PROXY v2
//                        preamble. HTTP: absent.
//   source_endpoint      HTTP: the client socket address. TCP: the immediate
//                        peer's socket address.
//   destination_address  TCP: the destination of an accepted PROXY v2
//                        preamble, otherwise the local socket address.
//   authority            HTTP: the Host header, when it is visible ASCII.
//   service_name         the transport's configured service name.
//   headers              request headers offered to providers.
//   metadata             free-form facts; TCP sets "remote_addr",
//                        "proxy_protocol_v2" and "direct_tls".
//   deadline             when providers must have answered.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tazu_rpc/auth/identity/peer_identity.h"
#include "tazu_rpc/errors.h"

namespace tazu_rpc::auth::identity {

// Header names in lower case to their values, in the order given.
using PeerHeaderMap = std::map<std::string, std::vector<std::string>>;

class PeerResolutionContext {
 public:
  using Clock = std::chrono::steady_clock;

  // Fails with "ValueError" "peer transport must not be empty". All optional
  // members absent, no headers, no metadata, no deadline.
  static Result<PeerResolutionContext> New(std::string_view transport);

  // Sets both (absent clears).
  PeerResolutionContext with_peer_addresses(std::optional<std::string> immediate_peer,
                                            std::optional<std::string> asserted_peer) &&;
  PeerResolutionContext with_source_endpoint(std::optional<std::string> source_endpoint) &&;
  PeerResolutionContext with_destination_and_service(std::optional<std::string> destination_address,
                                                     std::optional<std::string> service_name) &&;
  PeerResolutionContext with_host(std::optional<std::string> authority) &&;

  // Replaces the headers, taking the pairs in order and stopping at the
  // first failure:
  //   more than 128 headers        "PermissionError" "too many peer identity headers"
  //   name not an HTTP field name  "ValueError" "invalid peer-resolution header name"
  //   more than 16 values          "PermissionError" "too many values for peer
  //                                identity header: " + the name as given
  //   a value with a byte below    "ValueError" "invalid peer-resolution header
  //   0x20 or 0x7F (tab included)  value: " + the name
  //   names and values over        "PermissionError" "peer identity headers are
  //   65,536 bytes in all          too large"
  //   a name repeated in any       "PermissionError" "case-varied duplicate peer
  //   letter case                  identity header"
  // Names are stored in lower case.
  Result<PeerResolutionContext> with_headers(
      const std::vector<std::pair<std::string, std::vector<std::string>>>& headers) &&;
  // Replaces the metadata after checking it under the label "peer metadata"
  // (limits in peer_identity.h; "ValueError" with the label and the limit).
  Result<PeerResolutionContext> with_metadata(JsonMap metadata) &&;

  // Written by the transport just before it runs providers; no builder step
  // sets it. Providers may read it; nothing here enforces it.
  void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

  const std::string& transport() const { return transport_; }
  const std::optional<std::string>& immediate_peer() const { return immediate_peer_; }
  const std::optional<std::string>& asserted_peer() const { return asserted_peer_; }
  const std::optional<std::string>& source_endpoint() const { return source_endpoint_; }
  const std::optional<std::string>& destination_address() const { return destination_address_; }
  const std::optional<std::string>& authority() const { return authority_; }
  const std::optional<std::string>& service_name() const { return service_name_; }
  const PeerHeaderMap& headers() const { return *headers_; }
  const JsonMap& metadata() const;
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }

 private:
  PeerResolutionContext();

  std::string transport_;
  std::optional<std::string> immediate_peer_;
  std::optional<std::string> asserted_peer_;
  std::optional<std::string> source_endpoint_;
  std::optional<std::string> destination_address_;
  std::optional<std::string> authority_;
  std::optional<std::string> service_name_;
  std::shared_ptr<const PeerHeaderMap> headers_;
  SharedJsonMap metadata_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace tazu_rpc::auth::identity

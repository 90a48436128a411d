// IrohAdapterError: the error of every peer-to-peer operation.
//
// Each variant has a display text and an error class word. Events of the
// transport report the class only (see reporting.h), never the text, which
// may hold what the QUIC layer or a peer policy said.
//
//   variant          display text                                   class
//   InvalidTarget    "invalid Iroh target: " + message               "invalid_target"
//   Timeout          operation + " timed out"                        "timeout"
//   Cancelled        operation + " cancelled"                        "cancelled"
//   Saturated        operation + " rejected because the server is    "saturated"
//                    at capacity"
//   Iroh             operation + ": " + message (the QUIC failure)   "iroh"
//   Authentication   "peer authentication failed: " + the RpcError's "authentication"
//                    display text
//   Join             "blocking TAZU serve task failed: " + failure   "join"
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tazu_rpc/errors.h"

namespace tazu_rpc_iroh {

class IrohAdapterError {
 public:
  enum class Kind {
    kInvalidTarget,
    kTimeout,
    kCancelled,
    kSaturated,
    kIroh,
    kAuthentication,
    kJoin
  };

  static IrohAdapterError InvalidTarget(std::string message);
  static IrohAdapterError Timeout(std::string_view operation);
  static IrohAdapterError Cancelled(std::string_view operation);
  static IrohAdapterError Saturated(std::string_view operation);
  static IrohAdapterError Iroh(std::string_view operation, std::string message);
  // `peer`: the refused peer's endpoint id (hex), when known.
  static IrohAdapterError Authentication(tazu_rpc::RpcError error, std::string peer = {});
  static IrohAdapterError Join(std::string failure);

  Kind kind() const { return kind_; }
  // The step that failed; empty for InvalidTarget, Authentication and Join.
  const std::string& operation() const { return operation_; }
  // InvalidTarget's message, Iroh's QUIC failure text, Join's failure text.
  const std::string& message() const { return message_; }
  // Authentication's error; null for the other variants.
  const tazu_rpc::RpcError* authentication() const {
    return authentication_ ? &*authentication_ : nullptr;
  }

  // Authentication's refused endpoint id (hex); empty when not known. What
  // the operator maps in the peer policy, so the refusal's event names it.
  const std::string& peer() const { return peer_; }

  std::string_view error_class() const;
  std::string ToString() const;

 private:
  IrohAdapterError(Kind kind, std::string operation, std::string message)
      : kind_(kind), operation_(std::move(operation)), message_(std::move(message)) {}

  Kind kind_;
  std::string operation_;
  std::string message_;
  std::optional<tazu_rpc::RpcError> authentication_;
  std::string peer_;
};

template <typename T>
using IrohResult = std::expected<T, IrohAdapterError>;

}  // namespace tazu_rpc_iroh

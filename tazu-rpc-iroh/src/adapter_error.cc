/*
 * Builds adapter errors through one factory per kind and turns them into a fixed class label or a
 * readable sentence. The kind decides which fields are filled, and ToString reads only fields that
 * the matching factory has set.
 */
#include "tazu_rpc_iroh/adapter_error.h"

namespace tazu_rpc_iroh {

IrohAdapterError IrohAdapterError::InvalidTarget(std::string message) {
  return IrohAdapterError(Kind::kInvalidTarget, {}, std::move(message));
}
// The view is copied into an owned string, so the error may outlive the caller's buffer.
IrohAdapterError IrohAdapterError::Timeout(std::string_view operation) {
  return IrohAdapterError(Kind::kTimeout, std::string(operation), {});
}
IrohAdapterError IrohAdapterError::Cancelled(std::string_view operation) {
  return IrohAdapterError(Kind::kCancelled, std::string(operation), {});
}
IrohAdapterError IrohAdapterError::Saturated(std::string_view operation) {
  return IrohAdapterError(Kind::kSaturated, std::string(operation), {});
}
IrohAdapterError IrohAdapterError::Iroh(std::string_view operation, std::string message) {
  return IrohAdapterError(Kind::kIroh, std::string(operation), std::move(message));
}
// The constructor takes just a kind and two strings, so the RPC error and peer are set afterwards.
IrohAdapterError IrohAdapterError::Authentication(tazu_rpc::RpcError error, std::string peer) {
  IrohAdapterError e(Kind::kAuthentication, {}, {});
  e.authentication_ = std::move(error);
  e.peer_ = std::move(peer);
  return e;
}
IrohAdapterError IrohAdapterError::Join(std::string failure) {
  return IrohAdapterError(Kind::kJoin, {}, std::move(failure));
}

// Returned views point at string literals and stay valid after the error is gone.
std::string_view IrohAdapterError::error_class() const {
  switch (kind_) {
    case Kind::kInvalidTarget: return "invalid_target";
    case Kind::kTimeout: return "timeout";
    case Kind::kCancelled: return "cancelled";
    case Kind::kSaturated: return "saturated";
    case Kind::kIroh: return "iroh";
    case Kind::kAuthentication: return "authentication";
    case Kind::kJoin: return "join";
  }
  return "iroh";
}

// Timeout("dial") reads "dial timed out"; Iroh("dial", "refused") reads "dial: refused".
std::string IrohAdapterError::ToString() const {
  switch (kind_) {
    case Kind::kInvalidTarget: return "invalid Iroh target: " + message_;
    case Kind::kTimeout: return operation_ + " timed out";
    case Kind::kCancelled: return operation_ + " cancelled";
    case Kind::kSaturated: return operation_ + " rejected because the server is at capacity";
    case Kind::kIroh: return operation_ + ": " + message_;
    // The dereference relies on Authentication having filled authentication_; peer_ is left out of
    // the text.
    case Kind::kAuthentication: return "peer authentication failed: " + authentication_->ToString();
    case Kind::kJoin: return "blocking TAZU serve task failed: " + message_;
  }
  return message_;
}

}  // namespace tazu_rpc_iroh

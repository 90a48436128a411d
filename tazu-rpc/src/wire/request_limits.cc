/*
 * Builds the errors for requests refused for their size or lateness, and recognizes such errors
 * later. Each error gets a kind string beside its type and text, and the check compares that kind
 * alone, so rewording a message does not affect it. The check also accepts the kind of an
 * exhausted request-memory budget, which the builders here do not set.
 */
#include "tazu_rpc/wire/request_limits.h"

#include <string>
#include <string_view>

namespace tazu_rpc::wire {
namespace {

constexpr std::string_view kTooLargeKind = "request_too_large";
constexpr std::string_view kTimeoutKind = "request_timeout";
constexpr std::string_view kHeadTimeoutKind = "request_head_timeout";

RpcError Refusal(std::string_view type, std::string message, std::string_view kind) {
  RpcError error = RpcError::WithMessage(type, std::move(message));
  error.error_kind = std::string(kind);
  return error;
}

// Whole seconds, or milliseconds when the limit is shorter than one second
// or not a whole number of them (tests set such limits).
std::string Span(std::chrono::nanoseconds limit) {
  // The cast cuts off fractions of a millisecond; 2000 ms then reads "2 s" and 1500 ms reads "1500
  // ms".
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  if (millis % 1000 == 0) return std::to_string(millis / 1000) + " s";
  return std::to_string(millis) + " ms";
}

}  // namespace

RpcError request_too_large(uint64_t declared, uint64_t limit) {
  return Refusal("ValueError",
                 "request message of " + std::to_string(declared) +
                     " bytes refused: a request may hold at most " + std::to_string(limit) + " bytes",
                 kTooLargeKind);
}

RpcError request_timed_out(std::chrono::nanoseconds limit) {
  return Refusal("IOError", "request did not arrive within the request time limit of " + Span(limit),
                 kTimeoutKind);
}

RpcError request_head_timed_out(std::chrono::nanoseconds limit) {
  return Refusal("IOError", "request head did not arrive within " + Span(limit) + " of its first byte",
                 kHeadTimeoutKind);
}

bool is_request_refusal(const RpcError& error) {
  // An error without a kind is not a refusal, whatever its text says.
  if (!error.error_kind) return false;
  const std::string_view kind = *error.error_kind;
  return kind == kTooLargeKind || kind == kTimeoutKind || kind == kHeadTimeoutKind ||
         kind == admission::BudgetExhaustedKind(admission::Account::kRequestMemory);
}

}  // namespace tazu_rpc::wire

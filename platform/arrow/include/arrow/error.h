// Errors of the Arrow layer.
//
// Every fallible operation of the Arrow layer answers Result<T>: the value or
// an Error. An Error has a kind and a message; its display text is the kind's
// fixed prefix followed by the message ("Invalid argument error: column 2 ...").
// Callers above this layer keep that display text verbatim.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "expected/propagate.h"

namespace arrow {

enum class ErrorKind {
  kNotYetImplemented,      // "Not yet implemented: "
  kExternal,               // "External error: "
  kCast,                   // "Cast error: "
  kMemory,                 // "Memory error: "
  kParse,                  // "Parser error: "
  kSchema,                 // "Schema error: "
  kCompute,                // "Compute error: "
  kDivideByZero,           // "Divide by zero error" (message ignored)
  kInvalidArgument,        // "Invalid argument error: "
  kIo,                     // "Io error: "
  kIpc,                    // "Ipc error: "
  kCDataInterface,         // "C Data interface error: "
  kDictionaryKeyOverflow,  // "Dictionary key bigger than the key type"
};

class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // Prefix of the kind followed by the message.
  std::string ToString() const;

  static Error InvalidArgument(std::string m) {
    return {ErrorKind::kInvalidArgument, std::move(m)};
  }
  static Error NotYetImplemented(std::string m) {
    return {ErrorKind::kNotYetImplemented, std::move(m)};
  }
  static Error Cast(std::string m) { return {ErrorKind::kCast, std::move(m)}; }
  static Error Memory(std::string m) { return {ErrorKind::kMemory, std::move(m)}; }
  static Error Parse(std::string m) { return {ErrorKind::kParse, std::move(m)}; }
  static Error Schema(std::string m) { return {ErrorKind::kSchema, std::move(m)}; }
  static Error Compute(std::string m) { return {ErrorKind::kCompute, std::move(m)}; }
  static Error Io(std::string m) { return {ErrorKind::kIo, std::move(m)}; }
  static Error Ipc(std::string m) { return {ErrorKind::kIpc, std::move(m)}; }
  static Error CData(std::string m) { return {ErrorKind::kCDataInterface, std::move(m)}; }

 private:
  ErrorKind kind_;
  std::string message_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Result<void> helpers: `return Ok();` and `return Fail(Error::...)`.
inline Result<void> Ok() { return {}; }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace arrow

// Evaluates `expr` (a Result); on error returns that error from the enclosing
// function, otherwise assigns the value to `lhs`.
#define ARROW_ASSIGN_OR_RETURN(lhs, expr) CORVANE_ASSIGN_OR_RETURN(lhs, expr)
#define ARROW_RETURN_NOT_OK(expr) CORVANE_RETURN_NOT_OK(expr)

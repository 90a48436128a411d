/*
 * Renders an Error as text by putting a prefix for its kind before the message; division by zero
 * and dictionary key overflow return fixed text and leave message_ out.
 */
#include "arrow/error.h"

namespace arrow {

std::string Error::ToString() const {
  switch (kind_) {
    case ErrorKind::kNotYetImplemented: return "Not yet implemented: " + message_;
    case ErrorKind::kExternal: return "External error: " + message_;
    case ErrorKind::kCast: return "Cast error: " + message_;
    case ErrorKind::kMemory: return "Memory error: " + message_;
    case ErrorKind::kParse: return "Parser error: " + message_;
    case ErrorKind::kSchema: return "Schema error: " + message_;
    case ErrorKind::kCompute: return "Compute error: " + message_;
    case ErrorKind::kDivideByZero: return "Divide by zero error";
    case ErrorKind::kInvalidArgument: return "Invalid argument error: " + message_;
    case ErrorKind::kIo: return "Io error: " + message_;
    case ErrorKind::kIpc: return "Ipc error: " + message_;
    case ErrorKind::kCDataInterface: return "C Data interface error: " + message_;
    case ErrorKind::kDictionaryKeyOverflow: return "Dictionary key bigger than the key type";
  }
  // Reached only when kind_ holds a value with no case above; the message then goes out without a
  // prefix.
  return message_;
}

}  // namespace arrow

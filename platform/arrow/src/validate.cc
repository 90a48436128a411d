#include "arrow/validate.h"

namespace arrow {

// Filled in below by the full validator.
Result<void> Validate(const ArrayData& data) { return Fail(Error::NotYetImplemented("Validate")); }
Result<void> ValidateFull(const ArrayData& data) {
  return Fail(Error::NotYetImplemented("ValidateFull"));
}

}  // namespace arrow

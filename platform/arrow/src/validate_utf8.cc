/*
 * Defines arrow::IsValidUtf8 by forwarding pointer and size unchanged to utf8::IsValid.
 */
#include "arrow/validate.h"
#include "utf8/utf8.h"

namespace arrow {

bool IsValidUtf8(const uint8_t* data, size_t size) { return ::utf8::IsValid(data, size); }

}  // namespace arrow

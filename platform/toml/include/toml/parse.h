// Parsing a TOML 1.1.0 document.
//
//   auto document = toml::Parse(text);
//   if (!document) report(document.error().offset);
//   const toml::Value* port = document->root().Find("port");
//
// The whole text is checked: it must be valid UTF-8, and must follow TOML
// 1.1.0 (inline tables may span lines and end with a comma; "\e" and "\xHH"
// escapes; seconds optional in times). Everything TOML calls invalid is a
// SyntaxFault, including a key written twice in one table, a table defined
// twice (by two headers, or by a header after dotted keys made it, or by
// dotted keys reaching into a table that a header defined), extending an
// inline table or a static array, and control characters where TOML forbids
// them. Parsing stops at the first fault.
//
// A table that a header only passed through ("a" of "[a.b]") may later get
// its own header "[a]" once; but once dotted keys have passed through it
// ("[a]" then "b.x = 1" passes through "a.b"), it counts as defined by them
// and no header may open it afterwards.
//
// Choices where TOML leaves room:
//   - Integers keep every value that fits in 128 signed bits; larger ones are
//     kept as overflowed, not refused (see toml/integer.h).
//   - A float too large for binary64 reads as +-infinity, one too small as
//     +-0 (the closest values), not as a fault.
//   - Newlines inside multi-line strings read as "\n" whether the file has
//     LF or CRLF line ends.
//   - A byte-order mark is not skipped; it is a fault at offset 0.
//   - Bare keys are ASCII letters, digits, "_" and "-"; any other key must be
//     quoted.
//   - A second of 60 (a leap second, as RFC 3339 allows) is accepted.
//
// Untrusted input: nesting (tables within tables, arrays, inline tables, in
// any mix) is limited to kMaxNestingDepth levels below the root, beyond which
// the document is a fault; time and memory are linear in the text size.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "toml/table.h"

namespace toml {

inline constexpr size_t kMaxNestingDepth = 128;

// Why a text is not a TOML document. `offset` counts bytes from the start of
// the text: the first byte that cannot be read (for a repeated key or a
// redefined table, the first byte of the key part that repeats; for invalid
// UTF-8, the first byte of the bad sequence; for a text that ends too soon,
// the text's size). `description` is an English sentence for logs and tests,
// not meant for end users.
struct SyntaxFault {
  size_t offset = 0;
  std::string description;
};

// A parsed document: its root table (offset 0).
class Document {
 public:
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;

  const Table& root() const { return root_; }

 private:
  friend class internal::Builder;
  Document() = default;

  Table root_;
};

std::expected<Document, SyntaxFault> Parse(std::string_view text);

}  // namespace toml

/*
 * Turns URL text into a Url record, changes its host or path on request, and writes it back as
 * text. ParseAgainst checks and trims the input and reads the scheme; a special scheme, or a
 * relative reference with a special base, goes on through the states of ParseSpecial, while
 * another scheme keeps its remainder as opaque text. ParseSpecial encodes parts as it stores them
 * and gives hosts to ParseHost, which picks IPv6, IPv4 or domain. The setters enter the same
 * states further along, on a copy that replaces the caller's URL after success. Serializers join
 * stored parts without encoding again.
 */
#include "url/url.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace url {
namespace {

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiHex(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// The caller must have checked the character with IsAsciiHex; there is no error value. 'F' is
// lowered to 'f' and gives 5 + 10 = 15.
int HexValue(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  return ToLower(c) - 'a' + 10;
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    uint32_t cp;
    // The lead byte's high bits give the sequence length and its low bits start the code point. A
    // stray continuation byte such as 0x80, or a lead from 0xF8 up, matches none of the three
    // masks and is refused.
    if ((c & 0xE0) == 0xC0) {
      n = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // The length check comes before the continuation bytes are read, so a sequence cut off by the
    // end of the text is never read past it.
    if (static_cast<size_t>(end - p) < n) return false;
    for (size_t i = 1; i < n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Indexed by sequence length: the smallest code point that needs that many bytes. C0 AF
    // decodes to 0x2F, which is below kMin[2] = 0x80, so this overlong form of '/' is refused.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += n;
  }
  return true;
}

// The percent-encode sets, over bytes. Bytes from 0x7F up (every byte of a
// multi-byte character included) and C0 controls are in every set.
enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

// The larger sets build on the smaller ones: special query and path extend query, and userinfo
// extends path. '%' is in none of them, so escapes already in the input pass through unchanged and
// are not encoded twice.
bool InSet(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0Control: return false;
    case EncodeSet::kFragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery: return InSet(c, EncodeSet::kQuery) || c == '\'';
    case EncodeSet::kPath:
      return InSet(c, EncodeSet::kQuery) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::kUserinfo:
      return InSet(c, EncodeSet::kPath) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// Works on one byte, so a multi-byte character becomes one escape per byte: U+00E9, stored as C3
// A9, comes out as %C3%A9. The cast to unsigned keeps the shift and the table index from going
// negative where char is signed.
void AppendEncoded(std::string& out, char c, EncodeSet set) {
  const auto byte = static_cast<unsigned char>(c);
  if (!InSet(byte, set)) {
    out += c;
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is copied as it stands. The output is not scanned
    // again, so "%2541" gives "%41" and not "A".
    if (text[i] == '%' && i + 2 < text.size() && IsAsciiHex(text[i + 1]) && IsAsciiHex(text[i + 2])) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool IsSpecialScheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

bool IsForbiddenHostCodePoint(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
         c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}
// '%' counts here because the host has been percent-decoded by the time this is asked: one that is
// still there did not start a valid escape, or came out of one.
bool IsForbiddenDomainCodePoint(unsigned char c) {
  return IsForbiddenHostCodePoint(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// An IPv4 number: decimal, "0x" hex or "0" octal; nullopt when not one.
// Values are capped just above 2^32, which every caller refuses anyway.
std::optional<uint64_t> ParseIpv4Number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // The prefix is removed before the digits are read, so "0x" alone leaves nothing and counts as
  // 0. A lone "0" is too short for either prefix and is read as decimal.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    radix = 16;
    input.remove_prefix(2);
  } else if (input.size() >= 2 && input[0] == '0') {
    radix = 8;
    input.remove_prefix(1);
  }
  uint64_t value = 0;
  constexpr uint64_t kCap = (uint64_t{1} << 33);
  for (char c : input) {
    int digit;
    if (radix == 16 && IsAsciiHex(c)) {
      digit = HexValue(c);
    } else if (IsAsciiDigit(c) && c - '0' < radix) {
      // The radix test makes "08" no number at all, since 8 is not an octal digit; it does not
      // fall back to decimal.
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    // Capping at each digit keeps the product far below the 64-bit limit, so a long run of digits
    // cannot wrap round to a small, valid-looking value.
    value = std::min(kCap, value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit));
  }
  return value;
}

// The result has at least one part, even for empty text, so callers may use back() without a
// check. Empty parts are kept: "a..b" gives "a", "" and "b". The parts are views into `text`,
// which must outlive them.
std::vector<std::string_view> SplitDots(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host must be an IPv4 address. One trailing dot is ignored, so "1.2.3.4." still
// counts as ending in a number.
bool EndsInANumber(std::string_view domain) {
  std::vector<std::string_view> parts = SplitDots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), IsAsciiDigit)) return true;
  return ParseIpv4Number(last).has_value();
}

std::expected<uint32_t, ParseError> ParseIpv4(std::string_view input) {
  std::vector<std::string_view> parts = SplitDots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // Fewer than four parts are allowed; the last one then fills the bytes that are left.
  if (parts.size() > 4) return std::unexpected(ParseError::kInvalidIpv4);
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = ParseIpv4Number(part);
    if (!number) return std::unexpected(ParseError::kInvalidIpv4);
    numbers.push_back(*number);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(ParseError::kInvalidIpv4);
  }
  // The last number covers 5 - n bytes when there are n numbers: four numbers leave it one byte
  // (limit 256), two leave three bytes (limit 2^24) and a single one may use the full 32 bits. The
  // shift is done in 64 bits because 2^32 must fit.
  const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(ParseError::kInvalidIpv4);
  uint64_t address = numbers.back();
  // Earlier numbers fill bytes from the top. For "0x7f.1" the sum is 1 + (127 << 24) = 0x7F000001,
  // which is 127.0.0.1.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(address);
}

// Takes the text between the brackets. `piece` is the next slot to fill and `compress` the slot
// just after "::", which itself counts as one zero piece. Pieces are stored from the left first;
// those after "::" are moved to the right end once their number is known.
std::expected<std::array<uint16_t, 8>, ParseError> ParseIpv6(std::string_view input) {
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&](size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
  const auto fail = std::unexpected(ParseError::kInvalidIpv6);
  // A leading colon is valid only as half of "::". at() returns NUL past the end, so a lone ":"
  // fails here without reading outside the input.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    compress = ++piece;
  }
  while (p < input.size()) {
    if (piece == 8) return fail;
    if (input[p] == ':') {
      // A second "::" would leave the number of zeros in each gap undecided.
      if (compress) return fail;
      ++p;
      compress = ++piece;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    // At most four hex digits belong to a piece. A fifth is left unread and then fails below,
    // because it is neither a colon nor a dot.
    while (length < 4 && p < input.size() && IsAsciiHex(input[p])) {
      value = value * 16 + static_cast<uint32_t>(HexValue(input[p]));
      ++p;
      ++length;
    }
    if (p < input.size() && input[p] == '.') {
      if (length == 0) return fail;
      // The digits were just read as hex but belong to a dotted IPv4 tail, so go back to the first
      // of them and read them again as decimal.
      p -= length;
      // The IPv4 tail fills two pieces, so it can start no later than piece 6.
      if (piece > 6) return fail;
      int numbers_seen = 0;
      while (p < input.size()) {
        std::optional<uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (input[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail;
          }
        }
        if (p >= input.size() || !IsAsciiDigit(input[p])) return fail;
        while (p < input.size() && IsAsciiDigit(input[p])) {
          const auto number = static_cast<uint32_t>(input[p] - '0');
          if (!ipv4_piece) {
            // An unset ipv4_piece marks the first digit. A digit after a leading zero is refused,
            // so "0" is valid here but "01" is not.
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return fail;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return fail;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail;
      break;
    }
    if (p < input.size() && input[p] == ':') {
      ++p;
      // A single colon must be followed by something, so "1:2:3:4:5:6:7:" fails here.
      if (p >= input.size()) return fail;
    } else if (p < input.size()) {
      return fail;
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    // Swaps the pieces after "::" to the end, last one first, which leaves the zeros in the gap.
    // For "1::2" the slots start as 1, 0, 2 with compress = 2 and piece = 3, so one swap moves the
    // 2 from slot 2 to slot 7.
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  return address;
}

std::string SerializeIpv4(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Returns the address with its brackets, which is the form that Url::host and Origin hold.
std::string SerializeIpv6(const std::array<uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces becomes "::".
  size_t best_start = 8, best_length = 1;
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) best_start = i, best_length = j - i;
    i = j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // The piece before the run has already written its own colon, so one more completes "::". At
      // the very start no colon has been written, and both are needed here.
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    const uint16_t value = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (value >> shift) & 0xF;
      // Leading zeros are dropped, but the last digit is always written so that a zero piece still
      // shows as "0".
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  return out + "]";
}

// A parsed host in its final written form: lower-case domain, dotted IPv4, or IPv6 in brackets.
struct Host {
  std::string text;
  HostKind kind;
};

// The host parser of a special URL.
std::expected<Host, ParseError> ParseHost(std::string_view input) {
  if (input.starts_with('[')) {
    // Checking the closing bracket first also proves there are two characters or more, so the
    // subtraction in the next line cannot wrap.
    if (!input.ends_with(']')) return std::unexpected(ParseError::kInvalidIpv6);
    auto address = ParseIpv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    return Host{SerializeIpv6(*address), HostKind::kIpv6};
  }
  // Decoding comes before the checks so that an escape cannot hide a character from them: "%00" is
  // refused as a NUL, and "%C3" as a non-ASCII byte.
  std::string domain = PercentDecode(input);
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::unexpected(ParseError::kUnsupportedHost);
    c = ToLower(c);
  }
  if (domain.empty()) return std::unexpected(ParseError::kMissingHost);
  for (std::string_view label : SplitDots(domain)) {
    // Labels are already in lower case, so "XN--" is caught as well. Punycode labels are refused
    // along with non-ASCII hosts, because no IDNA processing is done here.
    if (label.starts_with("xn--")) return std::unexpected(ParseError::kUnsupportedHost);
  }
  for (char c : domain) {
    if (IsForbiddenDomainCodePoint(static_cast<unsigned char>(c))) {
      return std::unexpected(ParseError::kForbiddenHostCodePoint);
    }
  }
  if (EndsInANumber(domain)) {
    auto address = ParseIpv4(domain);
    if (!address) return std::unexpected(address.error());
    return Host{SerializeIpv4(*address), HostKind::kIpv4};
  }
  return Host{std::move(domain), HostKind::kDomain};
}

bool IsWindowsDriveLetter(std::string_view text) {
  return text.size() == 2 && IsAsciiAlpha(text[0]) && (text[1] == ':' || text[1] == '|');
}
bool IsNormalizedWindowsDriveLetter(std::string_view text) {
  return text.size() == 2 && IsAsciiAlpha(text[0]) && text[1] == ':';
}
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ToLower(x) == ToLower(y); });
}
// Dot segments are also recognised in escaped form. Path text keeps its escapes, so "%2e" arrives
// here undecoded.
bool IsSingleDot(std::string_view s) { return s == "." || EqualsIgnoringCase(s, "%2e"); }
bool IsDoubleDot(std::string_view s) {
  return s == ".." || EqualsIgnoringCase(s, ".%2e") || EqualsIgnoringCase(s, "%2e.") ||
         EqualsIgnoringCase(s, "%2e%2e");
}

void ShortenPath(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && IsNormalizedWindowsDriveLetter(url.path[0])) {
    return;
  }
  if (!url.path.empty()) url.path.pop_back();
}

enum class State {
  kSpecialRelativeOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kQuery,
  kFragment,
};

// What a setter asks of the parser: only the host, or only the path, of a
// URL that exists already.
enum class Override { kNone, kHostname, kPathname };

// "c:" or "c|" followed by the end or one of / \ ? #.
bool StartsWithWindowsDriveLetter(std::string_view rest) {
  if (rest.size() < 2 || !IsWindowsDriveLetter(rest.substr(0, 2))) return false;
  if (rest.size() == 2) return true;
  const char c = rest[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Copies what sits between the scheme and the path. Path and query are left to the caller, as not
// every relative form keeps them.
void CopyAuthority(const Url& from, Url& to) {
  to.username = from.username;
  to.password = from.password;
  to.host = from.host;
  to.host_kind = from.host_kind;
  to.port = from.port;
}

// Runs the parser's states over `input` from `start` for a special scheme,
// from `state`. `base` is the URL relative references resolve against, or
// null; `override` stops the run after the host or keeps it in the path.
std::expected<void, ParseError> ParseSpecial(std::string_view input, size_t start, Url& url,
                                             State state, const Url* base, Override override) {
  // Holds the raw text of the part being read: userinfo, host, port or query, and in the path
  // state the segment already encoded. A state must empty it before moving on, unless the next
  // state is meant to inherit the text.
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const bool is_file = url.scheme == "file";
  // Positions are signed because a state may step back from index 0 to -1 before the loop moves
  // forward again. With an unsigned type, an empty input would break both that step and the end
  // test.
  const auto size = static_cast<ptrdiff_t>(input.size());
  // Each state reads the character at p (or the end); states that hand the
  // character to the next state step p back first.
  for (ptrdiff_t p = static_cast<ptrdiff_t>(start);; ++p) {
    const bool eof = p >= size;
    const char c = eof ? '\0' : input[static_cast<size_t>(p)];
    // A backslash counts as a slash here, since this parser runs for special schemes alone.
    const bool slash = !eof && (c == '/' || c == '\\');
    switch (state) {
      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && p + 1 < size && input[static_cast<size_t>(p + 1)] == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kRelative;
          --p;
        }
        break;
      case State::kRelative:
        if (slash) {
          state = State::kRelativeSlash;
        } else {
          // This state needs a base. ParseAgainst enters it, or the state that leads to it, after
          // checking that base is not null.
          CopyAuthority(*base, url);
          url.path = base->path;
          url.query = base->query;
          if (c == '?' && !eof) {
            // emplace() replaces the query copied from the base with an empty one. It also makes
            // "?" with nothing after it differ from no query at all, and kQuery relies on the
            // optional being set.
            url.query.emplace();
            state = State::kQuery;
          } else if (c == '#' && !eof) {
            url.fragment.emplace();
            state = State::kFragment;
          } else if (!eof) {
            // A new path drops the base's query and its last segment: "x" against "/a/b?q" starts
            // from "/a" and gives "/a/x". An empty reference skips this and keeps both.
            url.query.reset();
            ShortenPath(url);
            state = State::kPath;
            --p;
          }
        }
        break;
      case State::kRelativeSlash:
        if (slash) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else {
          // One slash keeps the base's authority but not its path, so "/x" resolves from the root.
          CopyAuthority(*base, url);
          state = State::kPath;
          --p;
        }
        break;
      case State::kSpecialAuthoritySlashes:
        if (c == '/' && p + 1 < size && input[static_cast<size_t>(p + 1)] == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kSpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;
      case State::kSpecialAuthorityIgnoreSlashes:
        if (!slash) {
          state = State::kAuthority;
          --p;
        }
        break;
      case State::kAuthority:
        if (c == '@' && !eof) {
          // An earlier '@' turned out to belong to the credentials, so it is put back in escaped
          // form. In "a@b@h" the first '@' stores "a" and the second adds "%40b", giving the user
          // name "a%40b" and the host "h".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // The first colon splits name from password; later ones are part of the password and
            // get encoded.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            AppendEncoded(password_token_seen ? url.password : url.username, b, EncodeSet::kUserinfo);
          }
          buffer.clear();
        } else if (eof || slash || c == '?' || c == '#') {
          if (at_sign_seen && buffer.empty())
            return std::unexpected(ParseError::kInvalidCredentials);
          // What was read since the last '@' is the host and port after all. Step back over it,
          // plus one for the loop's increment, so that kHost reads it again from its first
          // character.
          p -= static_cast<ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer += c;
        }
        break;
      case State::kHost:
        // A file URL may have an empty host and treats "localhost" in its own way, so the hostname
        // setter switches to the file host rules.
        if (override == Override::kHostname && is_file) {
          state = State::kFileHost;
          --p;
        } else if (c == ':' && !eof && !inside_brackets) {
          if (buffer.empty()) return std::unexpected(ParseError::kMissingHost);
          // The hostname setter takes no port: the URL stays as it was.
          if (override == Override::kHostname) return std::unexpected(ParseError::kInvalidPort);
          auto host = ParseHost(buffer);
          if (!host) return std::unexpected(host.error());
          url.host = std::move(host->text);
          url.host_kind = host->kind;
          buffer.clear();
          state = State::kPort;
        } else if (eof || slash || c == '?' || c == '#') {
          --p;
          if (buffer.empty()) return std::unexpected(ParseError::kMissingHost);
          auto host = ParseHost(buffer);
          if (!host) return std::unexpected(host.error());
          url.host = std::move(host->text);
          url.host_kind = host->kind;
          buffer.clear();
          // The hostname setter is finished at the first '/', '\', '?' or '#'; text after it is
          // ignored and the path of the URL stays.
          if (override != Override::kNone) return {};
          state = State::kPathStart;
        } else {
          // Colons inside brackets belong to an IPv6 address and must not start the port.
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += c;
        }
        break;
      case State::kPort:
        if (!eof && IsAsciiDigit(c)) {
          buffer += c;
        } else if (eof || slash || c == '?' || c == '#') {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<uint32_t>(d - '0');
              // Tested after each digit, so the sum cannot overflow however many digits follow.
              // Leading zeros are harmless: "00080" is 80.
              if (port > 65535) return std::unexpected(ParseError::kInvalidPort);
            }
            if (DefaultPort(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = static_cast<uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::kPathStart;
          --p;
        } else {
          return std::unexpected(ParseError::kInvalidPort);
        }
        break;
      case State::kFile:
        // A file URL starts with an empty host, replacing the kDomain kind that ParseAgainst set.
        url.host.clear();
        url.host_kind = HostKind::kEmpty;
        if (slash) {
          state = State::kFileSlash;
        } else if (base != nullptr && base->scheme == "file") {
          url.host = base->host;
          url.host_kind = base->host_kind;
          url.path = base->path;
          url.query = base->query;
          if (c == '?' && !eof) {
            url.query.emplace();
            state = State::kQuery;
          } else if (c == '#' && !eof) {
            url.fragment.emplace();
            state = State::kFragment;
          } else if (!eof) {
            url.query.reset();
            // A reference that begins with a drive letter is a path from the root, so nothing of
            // the base's path is kept; otherwise just the last segment goes.
            if (!StartsWithWindowsDriveLetter(input.substr(static_cast<size_t>(p)))) {
              ShortenPath(url);
            } else {
              url.path.clear();
            }
            state = State::kPath;
            --p;
          }
        } else {
          state = State::kPath;
          --p;
        }
        break;
      case State::kFileSlash:
        if (slash) {
          state = State::kFileHost;
        } else {
          if (base != nullptr && base->scheme == "file") {
            url.host = base->host;
            url.host_kind = base->host_kind;
            if (!StartsWithWindowsDriveLetter(input.substr(static_cast<size_t>(p))) &&
                !base->path.empty() && IsNormalizedWindowsDriveLetter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::kPath;
          --p;
        }
        break;
      case State::kFileHost:
        if (eof || slash || c == '?' || c == '#') {
          --p;
          if (override == Override::kNone && IsWindowsDriveLetter(buffer)) {
            // The drive letter stays in the buffer as the first path segment.
            state = State::kPath;
          } else if (IsWindowsDriveLetter(buffer)) {
            return std::unexpected(ParseError::kForbiddenHostCodePoint);
          } else if (buffer.empty()) {
            url.host.clear();
            url.host_kind = HostKind::kEmpty;
            if (override != Override::kNone) return {};
            state = State::kPathStart;
          } else {
            auto host = ParseHost(buffer);
            if (!host) return std::unexpected(host.error());
            if (host->text == "localhost") {
              url.host.clear();
              url.host_kind = HostKind::kEmpty;
            } else {
              url.host = std::move(host->text);
              url.host_kind = host->kind;
            }
            buffer.clear();
            if (override != Override::kNone) return {};
            state = State::kPathStart;
          }
        } else {
          buffer += c;
        }
        break;
      case State::kPathStart:
        state = State::kPath;
        if (!slash) --p;
        break;
      case State::kPath:
        if (eof || slash || (override == Override::kNone && (c == '?' || c == '#'))) {
          // The dot tests come when a segment ends. If no slash follows, an empty segment is added
          // to keep the trailing slash: "/a/b/.." becomes "/a/", and "/a/." does too.
          if (IsDoubleDot(buffer)) {
            ShortenPath(url);
            if (!slash) url.path.emplace_back();
          } else if (IsSingleDot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!IsSingleDot(buffer)) {
            // "C|" is stored as "C:", but only as the first segment of a file path; ShortenPath
            // and the kFileSlash state recognise the colon form alone.
            if (is_file && url.path.empty() && IsWindowsDriveLetter(buffer)) buffer[1] = ':';
            url.path.push_back(std::move(buffer));
          }
          // Also gives the buffer a known state again after the move above.
          buffer.clear();
          if (c == '?' && !eof && override == Override::kNone) {
            url.query.emplace();
            state = State::kQuery;
          } else if (c == '#' && !eof && override == Override::kNone) {
            url.fragment.emplace();
            state = State::kFragment;
          }
        } else {
          AppendEncoded(buffer, c, EncodeSet::kPath);
        }
        break;
      case State::kQuery:
        if (eof || c == '#') {
          // The special-query set applies because the scheme is special here; it encodes the
          // apostrophe as well, which the plain query set leaves alone.
          for (char b : buffer) AppendEncoded(*url.query, b, EncodeSet::kSpecialQuery);
          buffer.clear();
          if (!eof) {
            url.fragment.emplace();
            state = State::kFragment;
          }
        } else {
          buffer += c;
        }
        break;
      case State::kFragment:
        if (!eof) AppendEncoded(*url.fragment, c, EncodeSet::kFragment);
        break;
    }
    // A state that stepped back at the end has p below size, so the loop runs again and the next
    // state gets to see the end too.
    if (p >= size) break;
  }
  return {};
}

std::string WithoutTabsAndNewlines(std::string_view raw) {
  std::string input;
  input.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  return input;
}

// Common to both Parse overloads; `base` may be null. On failure the half-filled local Url is
// dropped, so callers never see it.
std::expected<Url, ParseError> ParseAgainst(std::string_view raw, const Url* base) {
  // Checked before anything else, so the later code can handle the text byte by byte and count on
  // bytes from 0x80 up being parts of whole characters.
  if (!IsUtf8(raw)) return std::unexpected(ParseError::kInvalidUtf8);
  // Leading and trailing C0 controls and spaces go; tabs and newlines go
  // wherever they are.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  const std::string input = WithoutTabsAndNewlines(raw);

  size_t p = 0;
  bool has_scheme = false;
  if (!input.empty() && IsAsciiAlpha(input[0])) {
    p = 1;
    while (p < input.size() && (IsAsciiAlpha(input[p]) || IsAsciiDigit(input[p]) ||
                                input[p] == '+' || input[p] == '-' || input[p] == '.')) {
      ++p;
    }
    // Without a colon right after the scheme characters, as in "a/b:c", the text is a relative
    // reference and is read again from the start.
    has_scheme = p < input.size() && input[p] == ':';
  }

  Url url;
  if (has_scheme) {
    url.scheme.reserve(p);
    for (size_t i = 0; i < p; ++i) url.scheme += ToLower(input[i]);
    url.special = IsSpecialScheme(url.scheme);
    if (!url.special) {
      url.opaque = input.substr(p + 1);
      return url;
    }
    // Without a base of the same scheme, the slashes are optional: "http:x" then has the host "x".
    State state = State::kSpecialAuthoritySlashes;
    if (url.scheme == "file") {
      state = State::kFile;
    } else if (base != nullptr && base->scheme == url.scheme) {
      // "http:x" against an http base is relative to it.
      state = State::kSpecialRelativeOrAuthority;
    }
    url.host_kind = HostKind::kDomain;
    if (auto parsed = ParseSpecial(input, p + 1, url, state, base, Override::kNone); !parsed) {
      return std::unexpected(parsed.error());
    }
    return url;
  }
  // A relative reference: only a special base can resolve it.
  if (base == nullptr || !base->special) return std::unexpected(ParseError::kMissingScheme);
  url.scheme = base->scheme;
  url.special = true;
  url.host_kind = HostKind::kDomain;
  const State state = url.scheme == "file" ? State::kFile : State::kRelative;
  if (auto parsed = ParseSpecial(input, 0, url, state, base, Override::kNone); !parsed) {
    return std::unexpected(parsed.error());
  }
  return url;
}

}  // namespace

// The empty result for "file" matters: it is what leaves file URLs without an origin in OriginOf.
std::optional<uint16_t> DefaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The texts are fixed and carry nothing from the input, so an error can be shown or logged without
// exposing the URL.
std::string_view Describe(ParseError error) {
  switch (error) {
    case ParseError::kInvalidUtf8: return "URL is not valid UTF-8";
    case ParseError::kMissingScheme: return "relative URL without a base";
    case ParseError::kMissingHost: return "empty host";
    case ParseError::kInvalidCredentials: return "invalid credentials";
    case ParseError::kInvalidPort: return "invalid port number";
    case ParseError::kInvalidIpv4: return "invalid IPv4 address";
    case ParseError::kInvalidIpv6: return "invalid IPv6 address";
    case ParseError::kForbiddenHostCodePoint: return "invalid domain character";
    case ParseError::kUnsupportedHost: return "international domain names are not supported";
  }
  return "invalid URL";
}

std::expected<Url, ParseError> Parse(std::string_view raw) { return ParseAgainst(raw, nullptr); }

std::expected<Url, ParseError> Parse(std::string_view raw, const Url& base) {
  return ParseAgainst(raw, &base);
}

// Returns false and leaves `url` untouched when the host is refused or the URL is opaque. User
// name, port, path, query and fragment survive a change.
bool SetHostname(Url& url, std::string_view hostname) {
  if (!url.special || !IsUtf8(hostname)) return false;
  // ParseSpecial may write some fields before it fails, so it works on a copy.
  Url changed = url;
  if (!ParseSpecial(WithoutTabsAndNewlines(hostname), 0, changed, State::kHost, nullptr,
                    Override::kHostname)) {
    return false;
  }
  url = std::move(changed);
  return true;
}

bool SetPathname(Url& url, std::string_view pathname) {
  if (!url.special || !IsUtf8(pathname)) return false;
  Url changed = url;
  // The path state appends segments, so the old ones must go first. An empty argument still gives
  // "/", through the path-start state.
  changed.path.clear();
  if (!ParseSpecial(WithoutTabsAndNewlines(pathname), 0, changed, State::kPathStart, nullptr,
                    Override::kPathname)) {
    return false;
  }
  url = std::move(changed);
  return true;
}

std::optional<Origin> OriginOf(const Url& url) {
  const std::optional<uint16_t> default_port = DefaultPort(url.scheme);
  if (!url.special || !default_port) return std::nullopt;
  return Origin{url.scheme, url.host, url.port.value_or(*default_port)};
}

std::string Origin::Serialize() const {
  std::string out = scheme + "://" + host;
  if (DefaultPort(scheme) != port) out += ":" + std::to_string(port);
  return out;
}

std::optional<std::string> FileUrlFromPath(std::string_view path, std::string_view query) {
  if (!path.starts_with('/')) return std::nullopt;
  // Unlike the parser's path set, this one holds '%' and '\'. The input is a file name and not URL
  // text, so a literal "%41" must become "%2541", and a backslash must not turn into a separator
  // when the URL is parsed.
  static constexpr std::string_view kEncoded = " \"#%/<>?\\`{}";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  size_t start = 1;
  // The bound includes path.size() so that `start` may sit just past the last slash; substr then
  // yields an empty component, and the loop ends on the next test.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    start = end + 1;
    // Repeated and trailing slashes make no components.
    if (component.empty()) continue;
    out += '/';
    for (char c : component) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte >= 0x7F || kEncoded.find(c) != std::string_view::npos) {
        out += '%';
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
      } else {
        out += c;
      }
    }
  }
  // The root path "/" has no components and needs its slash added here.
  if (out == "file://") out += '/';
  if (!query.empty()) out += "?" + std::string(query);
  return out;
}

// Each segment brings its own slash, so a single empty segment gives "/", and an empty last
// segment gives a trailing slash.
std::string Url::pathname() const {
  std::string out;
  for (const std::string& segment : path) out += "/" + segment;
  return out;
}

std::string Url::href() const {
  if (!special) return scheme + ":" + opaque;
  std::string out = scheme + "://";
  // Credentials are written when either part is there; a password without a user name gives ":p@".
  // If both are empty, the '@' goes too.
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

}  // namespace url

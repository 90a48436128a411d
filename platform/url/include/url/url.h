// URLs as the WHATWG URL Standard parses them: absolute URLs, references
// resolved against a base, origins, and the hostname and pathname setters.
//
//   auto url = url::Parse("HTTPS://Example.com:443/a/../b?q#f");
//   url->scheme == "https", url->host == "example.com", url->port == nullopt,
//   url->href() == "https://example.com/b?q#f"
//   url::Parse("../c?x", *url)->href() == "https://example.com/c?x"
//
// The special schemes (http, https, ws, wss, ftp, file) are parsed in full:
// leading and trailing C0 controls and spaces trimmed, tabs and newlines
// removed, backslashes read as slashes, user info, hosts (percent-decoded,
// lower-cased, forbidden code points refused, IPv4 in every numeric form
// such as "0x7f.1", IPv6 in brackets), default ports dropped, dot segments
// resolved, each component percent-encoded by its set, and a null query or
// fragment told apart from an empty one.
//
// Limits, stated: a host that is not ASCII after percent-decoding, or that
// has a label starting with "xn--", is refused (no IDNA processing). A URL of
// any other scheme is only recognised as absolute with that scheme: its
// remainder is kept as written and not parsed, and it cannot serve as a
// base. Input that is not UTF-8 is
// refused.
//
// Error texts never echo the input: callers may quote it themselves.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace url {

enum class HostKind { kDomain, kIpv4, kIpv6, kEmpty };

struct Url {
  // Lower case, without the colon.
  std::string scheme;
  // True for http, https, ws, wss, ftp and file: every field below is
  // parsed. False for other schemes: only `scheme` and `opaque` are set.
  bool special = false;
  // Percent-encoded; empty when not given.
  std::string username;
  std::string password;
  // Serialised host: a lower-case domain, dotted IPv4, or "[v6]"; empty for
  // a file URL without host. Always set for special schemes.
  std::string host;
  HostKind host_kind = HostKind::kEmpty;
  // Absent when not given or equal to the scheme's default port.
  std::optional<uint16_t> port;
  // Path segments, percent-encoded; the path is "/" + segments joined by "/".
  std::vector<std::string> path;
  // Without "?" / "#"; absent when the URL has none, empty for a bare "?"/"#".
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  // Non-special schemes: everything after "scheme:", trimmed as above.
  std::string opaque;

  // "/" + segments joined by "/".
  std::string pathname() const;
  // The whole URL serialised.
  std::string href() const;

  bool operator==(const Url&) const = default;
};

enum class ParseError {
  kInvalidUtf8,
  kMissingScheme,
  kMissingHost,
  kInvalidCredentials,
  kInvalidPort,
  kInvalidIpv4,
  kInvalidIpv6,
  kForbiddenHostCodePoint,
  kUnsupportedHost,  // non-ASCII or an "xn--" label: no IDNA
};

// A short English description, without any part of the input.
std::string_view Describe(ParseError error);

// Parses `input` as an absolute URL.
std::expected<Url, ParseError> Parse(std::string_view input);

// Parses `input` against `base`: an absolute URL stands for itself, a
// relative reference ("/p", "p", "../p", "?q", "#f", "//host/p", and
// "http:p" against an http base) is resolved against `base`. Only a base of
// a special scheme resolves references.
std::expected<Url, ParseError> Parse(std::string_view input, const Url& base);

// The setters of a URL's hostname and pathname, for special URLs: the input
// goes through the same host or path parsing as in Parse. SetHostname takes
// a host only (input holding a port changes nothing) and stops at "/", "?"
// or "#"; SetPathname percent-encodes "?" and "#" into the path. On failure
// (or a non-special URL) `url` is left as it was and false is answered.
bool SetHostname(Url& url, std::string_view hostname);
bool SetPathname(Url& url, std::string_view pathname);

// The origin of an http, https, ws, wss or ftp URL: its scheme, host and
// port (the written one, else the scheme's default). Other URLs have an
// opaque origin, equal to no other: nullopt.
struct Origin {
  std::string scheme;
  std::string host;
  uint16_t port = 0;

  // "scheme://host", then ":port" when it is not the scheme's default.
  std::string Serialize() const;
  bool operator==(const Origin&) const = default;
};
std::optional<Origin> OriginOf(const Url& url);

// A file URL with an empty host for the absolute path `path` ("/" first),
// then "?" and `query` when it is not empty: "file:///srv/my%20db?mode=rw".
// Each path component is percent-encoded ("%" and two upper-case hex
// digits) for bytes below 0x20, 0x7F and above, and for space " # % / < > ?
// \ ` { }. Nullopt for a path that is not absolute.
std::optional<std::string> FileUrlFromPath(std::string_view path, std::string_view query);

// The scheme's default port (80, 443, 21), or nullopt.
std::optional<uint16_t> DefaultPort(std::string_view scheme);

}  // namespace url

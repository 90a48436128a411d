/*
 * Turns OTLP environment variables into one ExporterSettings value and prepares an endpoint for
 * use in messages. Variables are read only through the caller's lookup, so a test can supply a map
 * where a program passes ProcessEnvironment. ReadExporterSettings settles endpoint, headers,
 * time-out, protocol and compression in that order, and the helpers above it do the parsing on
 * views of the looked-up strings. Bad input is treated in two ways: an unusable header entry or
 * time-out is passed over, while an unsupported protocol or compression fails the whole read.
 * Nothing is kept between calls.
 */
#include "otlp/exporter_settings.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "ascii/case.h"

namespace otlp {
namespace {

constexpr std::string_view kDefaultEndpoint = "http://localhost:4318/v1/traces";
constexpr std::string_view kTracesPath = "/v1/traces";

// Strips spaces and tabs only. The result is a view into the argument, so the string behind it
// must outlive the result.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The traces-specific variable's value, else the general one's; empty
// values count as unset.
std::optional<std::string> Setting(const EnvironmentLookup& env, std::string_view traces_name,
                                   std::string_view general_name) {
  for (std::string_view name : {traces_name, general_name}) {
    // Emptiness is tested before any trimming, so a traces value of one space still wins over the
    // general variable.
    if (auto value = env(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

// Returns -1 for a character that is no hex digit; callers must check for it before combining
// digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' not followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" has size 3 and passes at i = 0, while "%4" is
    // copied literally.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = HexDigit(text[i + 1]);
      const int lo = HexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%2C" this is 2 * 16 + 12 = 44, a comma. Decoded output is not scanned again, so
        // "%2541" becomes "%41".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool HasControlCharacter(std::string_view text) {
  // The unsigned type matters: where char is signed, bytes from 0x80 up would compare below 0x20
  // and UTF-8 values would be rejected.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool IsHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // An HTTP token: visible ASCII without separators.
    if (c <= 0x20 || c >= 0x7F) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Keeps entries in input order, duplicates included. Splitting comes before decoding, so "a=x%2Cy"
// is one header with the value "x,y".
std::vector<std::pair<std::string, std::string>> ParseHeaders(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> headers;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view entry = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Only the first '=' separates, so "a=b=c" gives the value "b=c".
    const size_t equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    // Trimming before decoding keeps percent-encoded spaces at the ends of a value.
    const std::string name = PercentDecode(Trim(entry.substr(0, equals)));
    const std::string value = PercentDecode(Trim(entry.substr(equals + 1)));
    // Checked on the decoded text, since "%0A" turns into a line break only then.
    if (!IsHeaderName(name) || HasControlCharacter(value)) continue;
    headers.emplace_back(name, value);
  }
  return headers;
}

// The signal path goes at the end of the base's path; a query (and a
// fragment) stays after it: "http://h/otlp?tenant=a" sends to
// "http://h/otlp/v1/traces?tenant=a".
std::string TracesEndpointFromBase(std::string_view base) {
  // npos is the largest size_t, so the minimum is whichever mark comes first, or npos when there
  // is neither.
  const size_t path_end = std::min(base.find('?'), base.find('#'));
  std::string_view path = base.substr(0, path_end);
  // The npos case needs its own branch because substr throws when it starts past the end.
  const std::string_view rest = path_end == std::string_view::npos ? "" : base.substr(path_end);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path) + std::string(kTracesPath) + std::string(rest);
}

}  // namespace

EnvironmentLookup ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not guarantee, hence the
    // temporary copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

bool TraceExportRequested(const EnvironmentLookup& env) {
  if (auto disabled = env("OTEL_SDK_DISABLED");
      disabled && ascii::EqualsIgnoringCase(*disabled, "true")) {
    return false;
  }
  return env("OTEL_EXPORTER_OTLP_ENDPOINT").has_value() ||
         env("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT").has_value();
}

std::expected<ExporterSettings, std::string> ReadExporterSettings(const EnvironmentLookup& env) {
  ExporterSettings settings;
  if (auto traces = env("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT"); traces && !traces->empty()) {
    settings.endpoint = *traces;
  } else if (auto base = env("OTEL_EXPORTER_OTLP_ENDPOINT"); base && !base->empty()) {
    settings.endpoint = TracesEndpointFromBase(*base);
  } else {
    settings.endpoint = std::string(kDefaultEndpoint);
  }

  if (auto headers = Setting(env, "OTEL_EXPORTER_OTLP_TRACES_HEADERS", "OTEL_EXPORTER_OTLP_HEADERS")) {
    settings.headers = ParseHeaders(*headers);
  }

  if (auto timeout = Setting(env, "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT")) {
    // An unreadable time-out keeps the default rather than stopping start-up.
    uint64_t millis = 0;
    const std::string_view text = Trim(*timeout);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), millis);
    // The whole text must be digits: "10s" stops early, and "-5" or an overflowing number sets ec.
    // Zero and the upper bound itself are accepted.
    if (ec == std::errc() && end == text.data() + text.size() && millis <= 86'400'000ULL) {
      settings.timeout = std::chrono::milliseconds(millis);
    }
  }

  if (auto protocol = Setting(env, "OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "OTEL_EXPORTER_OTLP_PROTOCOL")) {
    // The comparison is case-sensitive and ignores outer blanks, but the message quotes the value
    // untrimmed.
    if (Trim(*protocol) != "http/protobuf") {
      return std::unexpected("OTLP protocol \"" + *protocol +
                             "\" is not supported: only \"http/protobuf\" is");
    }
  }

  if (auto compression =
          Setting(env, "OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION")) {
    const std::string_view value = Trim(*compression);
    if (value == "gzip") {
      settings.compression = Compression::kGzip;
    } else if (value != "none") {
      return std::unexpected("OTLP compression \"" + *compression +
                             "\" is not supported: use \"none\" or \"gzip\"");
    }
  }
  return settings;
}

std::string RedactEndpoint(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const size_t authority_at = scheme_end + 3;
  const size_t authority_end = url.find_first_of("/?#", authority_at);
  const std::string_view authority = url.substr(authority_at, authority_end == std::string_view::npos
                                                                  ? std::string_view::npos
                                                                  : authority_end - authority_at);
  const size_t at = authority.rfind('@');
  std::string out(url.substr(0, authority_at));
  out.append(at == std::string_view::npos ? url.substr(authority_at) : url.substr(authority_at + at + 1));
  // A query or fragment may carry a key as well; what remains of the
  // authority holds neither character.
  const size_t query_at = out.find_first_of("?#", authority_at);
  if (query_at != std::string::npos) out.resize(query_at);
  return out;
}

}  // namespace otlp

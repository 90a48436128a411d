// Fuzz target over the OTLP exporter settings read from the environment.
//
// The input is lines; a line's first byte picks one of the variables (modulo
// their number) and the rest of the line is its value, a later line for the
// same variable replacing an earlier one. Oracles:
//   - export is requested exactly as the switches say;
//   - a refusal happens exactly for an unsupported protocol or compression
//     and quotes the value it refuses;
//   - the endpoint, the time-out and the compression follow their rules;
//   - every header has a token name and a value without control bytes, and
//     the headers written back fully percent-encoded read as the same list;
//   - the redacted endpoint holds no user information, query or fragment,
//     and redacting it again changes nothing.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "otlp/exporter_settings.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

constexpr std::string_view kNames[] = {
    "OTEL_SDK_DISABLED",
    "OTEL_EXPORTER_OTLP_ENDPOINT",
    "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT",
    "OTEL_EXPORTER_OTLP_HEADERS",
    "OTEL_EXPORTER_OTLP_TRACES_HEADERS",
    "OTEL_EXPORTER_OTLP_TIMEOUT",
    "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT",
    "OTEL_EXPORTER_OTLP_PROTOCOL",
    "OTEL_EXPORTER_OTLP_TRACES_PROTOCOL",
    "OTEL_EXPORTER_OTLP_COMPRESSION",
    "OTEL_EXPORTER_OTLP_TRACES_COMPRESSION",
};

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool LowerEquals(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool IsToken(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7F ||
        std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string PercentAll(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::map<std::string, std::string, std::less<>> env;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (line.empty()) continue;
    env[std::string(kNames[static_cast<unsigned char>(line[0]) % std::size(kNames)])] =
        std::string(line.substr(1));
  }
  const otlp::EnvironmentLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto value = [&](std::string_view name) -> std::optional<std::string_view> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return std::string_view(it->second);
  };
  auto setting = [&](std::string_view traces,
                     std::string_view general) -> std::optional<std::string_view> {
    for (auto name : {traces, general}) {
      if (auto v = value(name); v && !v->empty()) return v;
    }
    return std::nullopt;
  };

  const auto disabled = value("OTEL_SDK_DISABLED");
  Require(otlp::TraceExportRequested(lookup) ==
          (!(disabled && LowerEquals(*disabled, "true")) &&
           (value("OTEL_EXPORTER_OTLP_ENDPOINT") || value("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT"))));

  const auto protocol = setting("OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "OTEL_EXPORTER_OTLP_PROTOCOL");
  const auto compression =
      setting("OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION");
  const bool bad_protocol = protocol && Trim(*protocol) != "http/protobuf";
  const bool bad_compression = compression && Trim(*compression) != "gzip" && Trim(*compression) != "none";

  auto settings = otlp::ReadExporterSettings(lookup);
  if (!settings) {
    Require(bad_protocol || bad_compression);
    if (bad_protocol) {
      Require(settings.error() == "OTLP protocol \"" + std::string(*protocol) +
                                      "\" is not supported: only \"http/protobuf\" is");
    } else {
      Require(settings.error().starts_with("OTLP compression \"" + std::string(*compression) + "\""));
    }
    return 0;
  }
  Require(!bad_protocol && !bad_compression);
  Require((settings->compression == otlp::Compression::kGzip) ==
          (compression && Trim(*compression) == "gzip"));

  const auto traces = value("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT");
  const auto base = value("OTEL_EXPORTER_OTLP_ENDPOINT");
  if (traces && !traces->empty()) {
    Require(settings->endpoint == *traces);
  } else if (base && !base->empty()) {
    // The signal path ends the base's path; its query and fragment follow.
    const std::string_view whole(*base);
    const size_t split = whole.find_first_of("?#");
    std::string expected(whole.substr(0, split));
    if (!expected.empty() && expected.back() == '/') expected.pop_back();
    expected += "/v1/traces";
    if (split != std::string_view::npos) expected += whole.substr(split);
    Require(settings->endpoint == expected);
  } else {
    Require(settings->endpoint == "http://localhost:4318/v1/traces");
  }

  uint64_t millis = 10'000;
  if (auto timeout = setting("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT")) {
    // Any run of decimal digits whose value fits; leading zeros count for
    // nothing.
    const std::string_view digits = Trim(*timeout);
    const bool all_digits = !digits.empty() &&
                            digits.find_first_not_of("0123456789") == std::string_view::npos;
    const size_t first = digits.find_first_not_of('0');
    const std::string_view significant = first == std::string_view::npos ? "" : digits.substr(first);
    const bool ok = all_digits && significant.size() <= 9;
    const uint64_t v = ok && !significant.empty() ? std::stoull(std::string(significant)) : 0;
    if (ok && v <= 86'400'000) millis = v;
  }
  Require(settings->timeout.count() == static_cast<int64_t>(millis));

  std::string written;
  for (const auto& [name, header_value] : settings->headers) {
    Require(IsToken(name));
    for (unsigned char c : header_value) Require(c >= 0x20 && c != 0x7F);
    if (!written.empty()) written += ',';
    written += PercentAll(name) + "=" + PercentAll(header_value);
  }
  if (!written.empty()) {
    auto again = otlp::ReadExporterSettings([&](std::string_view name) -> std::optional<std::string> {
      if (name == "OTEL_EXPORTER_OTLP_HEADERS") return written;
      return std::nullopt;
    });
    Require(again && again->headers == settings->headers);
  }

  const std::string redacted = otlp::RedactEndpoint(settings->endpoint);
  Require(otlp::RedactEndpoint(redacted) == redacted);
  if (const size_t scheme = redacted.find("://"); scheme != std::string::npos) {
    const std::string_view after = std::string_view(redacted).substr(scheme + 3);
    Require(after.find_first_of("?#") == std::string_view::npos);
    Require(after.substr(0, after.find('/')).find('@') == std::string_view::npos);
  } else {
    Require(redacted == settings->endpoint);
  }
  return 0;
}

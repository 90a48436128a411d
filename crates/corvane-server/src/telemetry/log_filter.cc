/*
 * Turns a comma-separated list of log directives into a LogFilter. Each directive is either a bare
 * level, stored with an empty target, or target=level. Parse accepts the list as a whole or not at
 * all, and FromVariable falls back to the default directives when the variable is unset or does
 * not parse.
 */
#include "corvane_server/telemetry/log_filter.h"

#include <algorithm>

#include "ascii/case.h"

namespace corvane_server::telemetry {
namespace {

// One above the value of kError, so that even an error lies below this threshold.
constexpr int kOff = static_cast<int>(logging::Level::kError) + 1;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<int> ParseThreshold(std::string_view word) {
  static constexpr std::pair<std::string_view, int> kWords[] = {
      {"trace", static_cast<int>(logging::Level::kTrace)},
      {"debug", static_cast<int>(logging::Level::kDebug)},
      {"info", static_cast<int>(logging::Level::kInfo)},
      {"warn", static_cast<int>(logging::Level::kWarn)},
      {"error", static_cast<int>(logging::Level::kError)},
      {"off", kOff}};
  for (const auto& [name, threshold] : kWords) {
    if (ascii::EqualsIgnoringCase(word, name)) return threshold;
  }
  return std::nullopt;
}

// A target is one word: no white space, '=' or ','.
bool IsTarget(std::string_view text) {
  return !text.empty() && std::ranges::none_of(text, [](char c) { return IsSpace(c) || c == '='; });
}

}  // namespace

// For "warn,db=debug" it stores db at debug, then the empty target at warn, with debug as the
// lowest threshold. A target without '=' is read as a level, so "db" alone makes the whole text
// fail.
std::optional<LogFilter> LogFilter::Parse(std::string_view text) {
  LogFilter filter;
  std::vector<Directive> parsed;
  size_t start = 0;
  // Uses <= so that empty text and a trailing comma still give a last, empty item, which is
  // skipped. After the final item start is size + 1, which ends the loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = Trim(text.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    const size_t equals = item.find('=');
    std::string_view target;
    std::string_view level = item;
    if (equals != std::string_view::npos) {
      target = Trim(item.substr(0, equals));
      level = Trim(item.substr(equals + 1));
      if (!IsTarget(target)) return std::nullopt;
    }
    const std::optional<int> threshold = ParseThreshold(level);
    if (!threshold) return std::nullopt;
    // A later directive for the same target replaces the earlier one.
    std::erase_if(parsed, [&](const Directive& d) { return d.target == target; });
    parsed.push_back(Directive{std::string(target), *threshold});
  }
  if (parsed.empty()) return std::nullopt;
  // Longer targets come first, so a search from the front meets the more specific ones earlier;
  // the empty target ends up last.
  std::ranges::stable_sort(parsed, [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  filter.lowest_ = std::ranges::min(parsed, {}, &Directive::threshold).threshold;
  filter.directives_ = std::move(parsed);
  return filter;
}

// Dereferences the result unchecked, so the default directives must parse.
LogFilter LogFilter::Default() { return *Parse(kDefaultDirectives); }

LogFilter LogFilter::FromVariable(const char* value) {
  if (value == nullptr) return Default();
  std::optional<LogFilter> parsed = Parse(value);
  return parsed ? std::move(*parsed) : Default();
}

}  // namespace corvane_server::telemetry

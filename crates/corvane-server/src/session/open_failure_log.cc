/*
 * Reports failures to open a target as warnings, limited per target to a burst in each time
 * window, with credentials scrubbed from the driver's message. OptionTexts gathers the option
 * values that might appear in such a message, and report passes the caller's list of secrets to
 * ScrubReason. That first replaces the literal secrets, then whatever still looks like URI
 * userinfo or a password pair. The windows are shared between callers under mu_, while scrubbing
 * and emitting run outside it.
 */
#include "corvane_server/session/open_failure_log.h"

#include <algorithm>
#include <cctype>
#include <variant>

#include "logging/log.h"

namespace corvane_server::session {
namespace {

constexpr std::string_view kRedacted = "<redacted>";
// Shorter texts ("1", "on") are too common in messages to tell apart from
// the driver's own words, and too short to be a credential worth hiding.
constexpr size_t kShortestSecret = 4;

// These delimiters bound an unquoted value in both scrubbers, so the text after it stays readable:
// in "pwd=abc;host=x" the value is "abc". The cast is needed because isspace is undefined for
// negative char values.
bool EndsValue(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == ';' || c == ',' || c == '&' ||
         c == '\'' || c == '"' || c == ')';
}

// The userinfo of each "scheme://userinfo@host".
void ScrubUriCredentials(std::string& text) {
  for (size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
    const size_t start = at + 3;
    size_t end = start;
    while (end < text.size() && text[end] != '@' && text[end] != '/' && text[end] != '?' &&
           text[end] != '#' && !EndsValue(text[end]))
      ++end;
    if (end < text.size() && text[end] == '@' && end > start) {
      text.replace(start, end - start, kRedacted);
      at = start + kRedacted.size();
    }
  }
}

// The value of each "password=..." and "pwd=..." (any case).
void ScrubPasswordPairs(std::string& text) {
  // Lowercasing byte by byte keeps the length, so positions found in this copy are valid in text
  // too.
  std::string lower(text.size(), '\0');
  std::transform(text.begin(), text.end(), lower.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  std::vector<std::pair<size_t, size_t>> spans;
  for (std::string_view word : {"password=", "pwd="}) {
    for (size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1)) {
      size_t start = at + word.size();
      size_t end = start;
      if (start < text.size() && (text[start] == '\'' || text[start] == '"')) {
        // A quoted value ends at its closing quote (or the text's end).
        const char quote = text[start++];
        end = text.find(quote, start);
        if (end == std::string::npos) end = text.size();
      } else {
        while (end < text.size() && !EndsValue(text[end])) ++end;
      }
      if (end > start) spans.emplace_back(start, end);
    }
  }
  // From the back, so earlier positions stay valid.
  std::sort(spans.begin(), spans.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  size_t limit = std::string::npos;
  for (const auto& [start, end] : spans) {
    if (end > limit) continue;  // overlaps one already replaced
    text.replace(start, end - start, kRedacted);
    limit = start;
  }
}

// An option value of any other type adds nothing. Bytes are copied unchanged into a string so that
// they can be searched for like text.
void AddText(const adbc::OptionValue& value, std::vector<std::string>& texts) {
  if (const auto* text = std::get_if<std::string>(&value)) texts.push_back(*text);
  if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&value))
    texts.emplace_back(bytes->begin(), bytes->end());
}

void AddTexts(const std::vector<corvane_protocol::WireOption>& options, std::vector<std::string>& texts) {
  for (const auto& option : options) {
    using Kind = corvane_protocol::JsonOptionValue::Kind;
    if (option.value.kind() != Kind::kString && option.value.kind() != Kind::kBytes) continue;
    texts.push_back(option.value.text());
    // A bytes option gives two entries, its text and its decoded bytes, since a message may quote
    // either. If decoding fails, the text alone is kept.
    if (option.value.kind() == Kind::kBytes) {
      auto decoded = corvane_protocol::JsonOptionValue(option.value).IntoAdbc();
      if (decoded) AddText(*decoded, texts);
    }
  }
}

}  // namespace

std::string ScrubReason(std::string_view reason, const std::vector<std::string>& secrets) {
  std::string text(reason);
  // Longest first: a secret that contains another is replaced whole.
  std::vector<const std::string*> ordered;
  for (const auto& secret : secrets)
    if (secret.size() >= kShortestSecret) ordered.push_back(&secret);
  // With the secrets "pass" and "password1", replacing "pass" first would leave "word1" in the
  // message.
  std::sort(ordered.begin(), ordered.end(),
            [](const auto* a, const auto* b) { return a->size() > b->size(); });
  for (const std::string* secret : ordered) {
    for (size_t at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at)) {
      text.replace(at, secret->size(), kRedacted);
      // Continue behind the marker: a secret such as "redacted" would otherwise be found inside it
      // again and the loop would not end.
      at += kRedacted.size();
    }
  }
  // The patterns run after the literal secrets. If a whole URI is a secret, replacing its userinfo
  // first would keep the rest of it from matching.
  ScrubUriCredentials(text);
  ScrubPasswordPairs(text);
  return text;
}

std::vector<std::string> OptionTexts(const config::TargetConfig& target,
                                     const backend::OptionList& database_options,
                                     const backend::OptionList& connection_options) {
  std::vector<std::string> texts;
  AddTexts(target.database_options, texts);
  AddTexts(target.connection_options, texts);
  for (const auto& [key, value] : database_options) AddText(value, texts);
  for (const auto& [key, value] : connection_options) AddText(value, texts);
  return texts;
}

void OpenFailureLog::report(const std::string& target, const backend::AdbcError& error,
                            const std::vector<std::string>& secrets) {
  uint64_t suppressed = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The clock is read under the lock, so callers handle a window in the order of their times.
    const runtime::Instant now = env_->now();
    auto [found, added] = windows_.try_emplace(target, Window{.start = now});
    Window& window = found->second;
    if (now - window.start >= kOpenFailureWindow) {
      // The count is carried out of the old window before the reset clears it, and goes with the
      // first event of the new one. Were the burst 3, five failures would log three, and the next
      // one after the window would report 2 suppressed.
      suppressed = window.suppressed;
      window = Window{.start = now};
    }
    if (window.logged >= kOpenFailureBurst) {
      ++window.suppressed;
      return;
    }
    ++window.logged;
  }
  // Checked before the event is built, so a disabled level costs no scrubbing.
  if (!logging::Enabled(logging::Level::kWarn, "corvane_server")) return;
  logging::Event event{.level = logging::Level::kWarn,
                       .target = "corvane_server",
                       .message = std::string(kOpenFailedMessage),
                       .fields = {{"target", target},
                                  {"status", std::string(adbc::StatusCodeName(error.status()))},
                                  {"reason", ScrubReason(error.message(), secrets)}}};
  if (suppressed > 0) event.fields.push_back({"suppressed", std::to_string(suppressed)});
  logging::Emit(std::move(event));
}

}  // namespace corvane_server::session

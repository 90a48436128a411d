// The URL parser against node's WHATWG URL, run over the committed inputs of
// url_cases.jsonl, plus the parser's own guarantees.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "url/url.h"

namespace {

// Both this test and the node script read this file, so row i means the same case on either side.
std::string CasesPath() { return std::string(CORVANE_URL_TEST_DIR) + "/url_cases.jsonl"; }

std::vector<nlohmann::json> ReadLines(std::istream& in) {
  std::vector<nlohmann::json> rows;
  std::string line;
  while (std::getline(in, line)) {
    // A malformed row throws from parse() and fails the test; blank lines are skipped and do not
    // shift the pairing, as long as node's output has one row per case.
    if (!line.empty()) rows.push_back(nlohmann::json::parse(line));
  }
  return rows;
}

// Runs the node script over the cases and returns its rows. Standard error is merged into the
// output so that a failing script's message reaches the test log; a successful run must therefore
// print nothing but JSON lines.
std::vector<nlohmann::json> RunOracle() {
  const std::string command =
      "node " + std::string(CORVANE_URL_TEST_DIR) + "/url_oracle.mjs " + CasesPath() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string output;
  char buffer[65536];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // The exit status is known only after the pipe is closed. The empty result returned here then
  // fails the size comparison in the test.
  if (::pclose(pipe) != 0) {
    ADD_FAILURE() << "node failed: " << output;
    return {};
  }
  std::istringstream in(output);
  return ReadLines(in);
}

// Maps a missing value to JSON null, so that no query and an empty query stay different in the
// comparison.
nlohmann::json Optional(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

TEST(UrlOracle, AgreesWithNode) {
  std::ifstream file(CasesPath());
  const std::vector<nlohmann::json> cases = ReadLines(file);
  const std::vector<nlohmann::json> expected = RunOracle();
  ASSERT_EQ(cases.size(), expected.size());
  // Two empty lists would also be equal in size, so a minimum count keeps a missing case file from
  // passing.
  ASSERT_GT(cases.size(), 1000u);
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string input = cases[i]["input"];
    const nlohmann::json& node = expected[i];
    // Prints the row with a failure; without it, a mismatch would not say which case broke.
    SCOPED_TRACE(cases[i].dump());
    auto ours = url::Parse(input);
    if (cases[i].contains("base")) {
      auto base = url::Parse(cases[i]["base"].get<std::string>());
      ASSERT_TRUE(base.has_value());
      ours = url::Parse(input, *base);
    }
    if (ours && cases[i].contains("hostname")) {
      // The result is ignored on purpose of comparison: a refused change must leave the URL as it
      // was, and the field checks below compare that outcome with node's.
      url::SetHostname(*ours, cases[i]["hostname"].get<std::string>());
    }
    if (ours && cases[i].contains("pathname")) {
      url::SetPathname(*ours, cases[i]["pathname"].get<std::string>());
    }
    if (cases[i].value("refuse", false)) {
      // Refused on purpose (no IDNA); node must accept them, or the row
      // tests nothing.
      EXPECT_TRUE(node["ok"].get<bool>());
      ASSERT_FALSE(ours.has_value());
      EXPECT_EQ(ours.error(), url::ParseError::kUnsupportedHost);
      continue;
    }
    ASSERT_EQ(ours.has_value(), node["ok"].get<bool>())
        << (ours ? ours->href() : std::string(url::Describe(ours.error())));
    if (!ours) continue;
    EXPECT_EQ(ours->scheme, node["scheme"]);
    // For these rows only the scheme is compared, because an opaque URL has no separate host or
    // path here.
    if (cases[i].value("scheme_only", false)) {
      EXPECT_FALSE(ours->special);
      continue;
    }
    EXPECT_EQ(ours->username, node["username"]);
    EXPECT_EQ(ours->password, node["password"]);
    EXPECT_EQ(ours->host, node["host"]);
    // Node's port is text and empty when absent, so the optional number is put into that form
    // first.
    EXPECT_EQ(ours->port ? std::to_string(*ours->port) : "", node["port"]);
    EXPECT_EQ(ours->pathname(), node["pathname"]);
    EXPECT_EQ(Optional(ours->query), node["query"]);
    EXPECT_EQ(Optional(ours->fragment), node["fragment"]);
    EXPECT_EQ(ours->href(), node["href"]);
    const auto origin = url::OriginOf(*ours);
    // A URL without an origin is compared as the text "null".
    EXPECT_EQ(origin ? origin->Serialize() : "null", node["origin"]);
  }
}

TEST(Url, RecordFields) {
  auto url = url::Parse("HTTPS://Us%65r:p@[::FFFF:127.0.0.1]:8443/a/%2e%2E/b?#");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "https");
  EXPECT_TRUE(url->special);
  EXPECT_EQ(url->username, "Us%65r");
  EXPECT_EQ(url->host, "[::ffff:7f00:1]");
  EXPECT_EQ(url->host_kind, url::HostKind::kIpv6);
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, std::vector<std::string>{"b"});
  // An unset optional does not equal "", so these two checks prove that a bare "?" and "#" are
  // recorded as present.
  EXPECT_EQ(url->query, "");
  EXPECT_EQ(url->fragment, "");

  // Two numbers, one in hex: the last fills three bytes, giving 127.0.0.1.
  auto bare = url::Parse("http://0x7f.1");
  EXPECT_EQ(bare->host_kind, url::HostKind::kIpv4);
  EXPECT_FALSE(bare->query || bare->fragment);
  EXPECT_EQ(url::Parse("file:///x")->host_kind, url::HostKind::kEmpty);
}

TEST(Url, OriginsCompareSchemeHostAndEffectivePort) {
  const auto origin = [](std::string_view text) { return url::OriginOf(*url::Parse(text)); };
  EXPECT_EQ(origin("https://H.example/a"), origin("https://h.example:443/b?q"));
  EXPECT_EQ(origin("https://h.example:443")->port, 443);
  EXPECT_NE(origin("https://h.example/"), origin("http://h.example/"));
  EXPECT_NE(origin("https://h.example/"), origin("https://h.example:8443/"));
  // Both spellings serialize to "[::1]", and port 80 is the default for http.
  EXPECT_EQ(origin("http://[::1]:80/"), origin("http://[0::1]/"));
  EXPECT_FALSE(origin("file:///etc/passwd").has_value());
  EXPECT_FALSE(origin("data:text/plain,x").has_value());
}

// The three refused hosts fail for different reasons: a space, an empty host on a non-file URL,
// and an unclosed bracket.
TEST(Url, SettersLeaveTheUrlAloneOnFailure) {
  auto url = *url::Parse("https://u@h.example:8443/a?q#f");
  EXPECT_FALSE(url::SetHostname(url, "bad host"));
  EXPECT_FALSE(url::SetHostname(url, ""));
  EXPECT_FALSE(url::SetHostname(url, "[::1"));
  EXPECT_EQ(url.href(), "https://u@h.example:8443/a?q#f");
  EXPECT_TRUE(url::SetHostname(url, "B.h.example"));
  EXPECT_TRUE(url::SetPathname(url, "/x y/../z?"));
  // "x y" is removed again by "..", and the '?' given to the path setter is encoded as %3F, so the
  // old query "q" survives.
  EXPECT_EQ(url.href(), "https://u@b.h.example:8443/z%3F?q#f");
  auto opaque = *url::Parse("mailto:a@b");
  EXPECT_FALSE(url::SetHostname(opaque, "c"));
  EXPECT_FALSE(url::SetPathname(opaque, "/c"));
}

TEST(Url, ErrorsDoNotEchoTheInput) {
  // Each input fails at another step: port range, unclosed IPv6, missing scheme, a decoded NUL in
  // the host, and a punycode label.
  for (const char* input : {"http://secret-host:99999/", "http://[secret/", "secret-relative",
                            "http://s%00cret/", "http://xn--secret/"}) {
    auto url = url::Parse(input);
    ASSERT_FALSE(url.has_value()) << input;
    EXPECT_EQ(std::string(url::Describe(url.error())).find("secret"), std::string::npos);
  }
  EXPECT_EQ(url::Parse("http://h/\xFF").error(), url::ParseError::kInvalidUtf8);
}

}  // namespace

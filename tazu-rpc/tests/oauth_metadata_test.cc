/*
 * Pins the exact texts that OAuthResourceMetadata writes, as a JSON document and as a Bearer
 * challenge, plus the check on challenge values and the debug dump. Expected texts are compared
 * whole, so member order, spacing and escaping are all part of the contract. Full() builds the
 * fully set object that three of the tests start from, while the challenge check makes its own
 * small one. The tests share no mutable state and can run in any order.
 */
#include "tazu_rpc/auth/oauth.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace tazu_rpc::auth::oauth {
namespace {

// Two servers and two scopes show that repeated calls append, the quotes in the resource name
// force JSON escaping, and the resource ends in a slash. The "everything" row and the debug test
// spell these values out again, so a change here must be made there too.
OAuthResourceMetadata Full() {
  return OAuthResourceMetadata::New("https://db.example/api/")
      .with_authorization_server("https://idp.example")
      .with_authorization_server("https://idp2.example")
      .with_resource_name("Corvane \"prod\"")
      .with_scope("read")
      .with_scope("write")
      .with_bearer_method("header")
      .with_resource_documentation("https://docs.example/")
      .with_client_id("cli")
      .with_use_id_token_as_bearer(true)
      .with_client_secret("s3cr3t")
      .with_device_code_client_id("dev")
      .with_device_code_client_secret("d3v-secret");
}

TEST(OAuthMetadata, DocumentAndChallengeTexts) {
  struct Case {
    std::string name;
    OAuthResourceMetadata metadata;
    std::string json;
    std::string challenge;
  };
  // The document keeps the resource as given, while the challenge drops every trailing slash
  // before adding the well-known path: "/a/b///" becomes "/a/b", and "//" shrinks to nothing,
  // leaving a path that starts with "/.well-known". An empty resource still appears in the
  // document but adds no challenge parameter. With no parameter at all the challenge is the bare
  // word "Bearer".
  const Case cases[] = {
      {"empty", OAuthResourceMetadata::New(""), R"({"resource":""})", "Bearer"},
      {"resource only", OAuthResourceMetadata::New("https://db.example"),
       R"({"resource":"https://db.example"})",
       R"(Bearer resource_metadata="https://db.example/.well-known/oauth-protected-resource")"},
      {"trailing slashes and a path", OAuthResourceMetadata::New("https://db.example/a/b///"),
       R"({"resource":"https://db.example/a/b///"})",
       R"(Bearer resource_metadata="https://db.example/a/b/.well-known/oauth-protected-resource")"},
      {"only slashes", OAuthResourceMetadata::New("//"), R"({"resource":"//"})",
       R"(Bearer resource_metadata="/.well-known/oauth-protected-resource")"},
      {"two scopes, no resource", OAuthResourceMetadata::New("").with_scope("read").with_scope("write"),
       R"({"resource":"","scopes_supported":["read","write"]})", R"(Bearer scope="read write")"},
      {"flag off and empty secrets are unset",
       OAuthResourceMetadata::New("").with_use_id_token_as_bearer(false).with_client_secret("").with_device_code_client_secret(
           ""),
       R"({"resource":""})", "Bearer"},
      {"flag alone", OAuthResourceMetadata::New("").with_use_id_token_as_bearer(true),
       R"({"resource":"","use_id_token_as_bearer":true})", R"(Bearer use_id_token_as_bearer="true")"},
      {"everything", Full(),
       R"({"resource":"https://db.example/api/","authorization_servers":["https://idp.example","https://idp2.example"],)"
       R"("resource_name":"Corvane \"prod\"","scopes_supported":["read","write"],)"
       R"("bearer_methods_supported":["header"],"resource_documentation":"https://docs.example/",)"
       R"("client_id":"cli","use_id_token_as_bearer":true,"client_secret":"s3cr3t",)"
       R"("device_code_client_id":"dev","device_code_client_secret":"d3v-secret"})",
       R"(Bearer resource_metadata="https://db.example/api/.well-known/oauth-protected-resource", )"
       R"(scope="read write", client_id="cli", client_secret="s3cr3t", )"
       R"(use_id_token_as_bearer="true", device_code_client_id="dev", )"
       R"(device_code_client_secret="d3v-secret")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.metadata.to_json(), c.json) << c.name;
    EXPECT_EQ(c.metadata.www_authenticate(), c.challenge) << c.name;
  }
  // The flag parameter is 29 characters with its quotes.
  EXPECT_EQ(std::string(R"(use_id_token_as_bearer="true")").size(), 29u);
}

TEST(OAuthMetadata, AnIndependentReaderSeesTheMembersInOrder) {
  // Holds a tab, a backslash, quotes, a control byte, an embedded NUL and a two-byte UTF-8 letter.
  // The array size less one drops just the closing terminator; building the string from the
  // pointer alone would stop at the inner NUL.
  static constexpr char kAwkward[] = "tab\there \\ \"q\" \x01 nul\0 \xC3\xA9";
  const OAuthResourceMetadata metadata =
      Full().with_resource_name(std::string(kAwkward, sizeof(kAwkward) - 1));
  // The ordered variant keeps members as they were read. Plain nlohmann::json sorts its keys,
  // which would make the order check below meaningless.
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(metadata.to_json());
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"resource", "authorization_servers", "resource_name",
                                            "scopes_supported", "bearer_methods_supported",
                                            "resource_documentation", "client_id",
                                            "use_id_token_as_bearer", "client_secret",
                                            "device_code_client_id", "device_code_client_secret"}));
  EXPECT_EQ(doc["resource_name"].get<std::string>(), *metadata.resource_name);
  // A JSON boolean here, whereas the challenge carries the quoted text "true".
  EXPECT_EQ(doc["use_id_token_as_bearer"], true);
  EXPECT_EQ(doc["authorization_servers"].size(), 2u);
  // Compact, and escaped as a second writer escapes it.
  EXPECT_EQ(doc.dump(), metadata.to_json());
}

TEST(OAuthMetadata, ChallengeCheckRefusesWhatBreaksTheHeader) {
  // The NUL is built by count because a literal "\0" would convert to an empty string, which
  // counts as safe. The last two entries are U+0085 and U+009F, control characters that take two
  // bytes in UTF-8; U+00A0, just past that range, is among the accepted values below.
  for (const std::string& bad :
       std::vector<std::string>{"a\"b", "a\\b", "a\rb", "a\nSet-Cookie: x", "\t",
                                std::string(1, '\0'), "\x7f", "\xC2\x85", "\xC2\x9F"}) {
    EXPECT_FALSE(IsChallengeSafe(bad)) << testing::PrintToString(bad);
  }
  for (const std::string& good :
       std::vector<std::string>{"", "https://idp.example/a?b=c&d", "read write", "\xC2\xA0",
                                "caf\xC3\xA9", "!#$%&'()*+,-./:;<=>?@[]^_`{|}~"}) {
    EXPECT_TRUE(IsChallengeSafe(good)) << testing::PrintToString(good);
  }
  // A value that slipped past validation is left out, never written raw.
  const OAuthResourceMetadata metadata =
      OAuthResourceMetadata::New("").with_client_id("ok").with_client_secret("x\r\nEvil: 1");
  // The refused secret goes together with its name and separator, and the valid client_id stays.
  EXPECT_EQ(metadata.www_authenticate(), R"(Bearer client_id="ok")");
}

TEST(OAuthMetadata, DebugTextHidesTheSecrets) {
  const std::string text = Full().DebugString();
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(text.find("d3v-secret"), std::string::npos);
  EXPECT_NE(text.find("client_secret: <redacted>"), std::string::npos);
  EXPECT_NE(text.find("client_id: \"cli\""), std::string::npos);
  // An unset secret prints as empty quotes, so the dump still tells unset from redacted.
  EXPECT_NE(OAuthResourceMetadata::New("").DebugString().find("client_secret: \"\""), std::string::npos);
}

}  // namespace
}  // namespace tazu_rpc::auth::oauth

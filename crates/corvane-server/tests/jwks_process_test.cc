// The built corvane-server with JWT authentication against an HTTPS key-set
// stub (tests/interop/jwks_stub.py, tokens minted by jose). The server
// trusts the stub's private authority through the system's own store, as an
// operator would have it after update-ca-certificates: it runs in a mount
// namespace of its own in which the authority's bundle sits in the system
// bundle's place. Checked from outside: a key withdrawn from the set is
// refused within the refresh interval and one fetch; a key server that
// stalls, or fails, beside a flood of peers with random key ids delays no
// request whose key is cached, leaves fresh clients served and is fetched
// a few times a minute at most; and the log names each refusal's reason.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "flood_peers.h"
#include "openssl_workdir.h"
#include "process_driver.h"

namespace corvane_server::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tazu_rpc::http::testing::Flood;
using tazu_rpc::http::testing::PeerGroup;
using Json = nlohmann::json;

constexpr int kRefreshSeconds = 3;
const fs::path kInterop = fs::path(CORVANE_SOURCE_DIR) / "tests" / "interop";

std::string Base64Url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) out += kAlphabet[(buffer >> (bits -= 6)) & 63];
  }
  if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 63];
  return out;
}

// A token whose header names `kid`; its signature is never looked at, since
// no key has that id.
std::string TokenWithKid(const std::string& kid) {
  return Base64Url(R"({"alg":"ES256","kid":")" + kid + R"("})") + "." +
         Base64Url(R"({"sub":"x"})") + ".c2ln";
}

class JwksProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new tazu_rpc::testing::OpensslWorkdir();
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    ready_ =
        work_->Run("node '" + (kInterop / "jose_mint.mjs").string() + "' . " + std::to_string(now)) &&
        work_->Run(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
            "-subj /CN=idp-ca -keyout ca.key -out ca.pem") &&
        work_->Run(
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 "
            "-keyout server.key -out server.csr") &&
        work_->Run(
            "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && openssl x509 -req -in server.csr "
            "-CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf -out server.pem");
    if (!ready_) return;
    tokens_ = new Json(Json::parse(work_->Read("tokens.json")));
    // The set without EdDSA's key: what the provider publishes once it is
    // withdrawn.
    Json rotated = Json::parse(work_->Read("jwks.json"));
    Json kept = Json::array();
    for (const Json& key : rotated["keys"])
      if (key["kid"] != "kid-EdDSA") kept.push_back(key);
    rotated["keys"] = kept;
    work_->Write("rotated.json", rotated.dump());
  }
  static void TearDownTestSuite() {
    delete tokens_;
    delete work_;
  }

  void SetUp() override {
    ASSERT_TRUE(ready_) << "the token minter or openssl failed";
    const std::string dir = work_->dir().string();
    stub_ = ChildProcess::Start("/usr/bin/python3",
                                {.arguments = {(kInterop / "jwks_stub.py").string(), "--tls",
                                               dir + "/server.pem", dir + "/server.key"},
                                 .stdin_mode = Stdio::kPipe});
    ASSERT_NE(stub_, nullptr);
    const std::optional<std::string> port = stub_->ReadStdoutLine();
    ASSERT_TRUE(port);
    stub_url_ = "https://127.0.0.1:" + *port;
    Serve("jwks.json");

    std::ofstream(dir_ / "corvane.toml")
        << "[server]\nlisten = \"127.0.0.1:0\"\n"
           "[auth.jwt]\nissuer = \"https://idp.test\"\naudience = \"corvane\"\n"
           "jwks_url = \"" +
               stub_url_ +
               "/jwks\"\n"
               "refresh_interval_seconds = " +
               std::to_string(kRefreshSeconds) +
               "\n"
               "[targets.main]\ndriver = \"sqlite\"\n";
    server_ = ChildProcess::Start(
        "/usr/bin/unshare",
        {.arguments = {"--mount", "/bin/sh", "-c",
                       "mount --bind \"$1\" /etc/ssl/certs/ca-certificates.crt && exec \"$0\" serve",
                       ServerExecutable().string(), dir + "/ca.pem"},
         .environment = {{"NO_COLOR", "1"}},
         .working_directory = dir_});
    ASSERT_NE(server_, nullptr);
    ASSERT_NE(port_ = AwaitListening(*server_), 0);
  }

  void TearDown() override {
    if (stub_) Control("/control/stall?on=0");
    if (server_) {
      EXPECT_TRUE(server_->Signal(SIGTERM));
      EXPECT_EQ(server_->Wait(), ExitStatus::Exited(0)) << server_->Stderr();
    }
  }

  std::string Control(const std::string& path) const {
    return ShellOutput("curl -sS --max-time 10 --cacert '" + work_->path("ca.pem").string() +
                       "' '" + stub_url_ + path + "'");
  }
  void Serve(const std::string& file) const {
    EXPECT_EQ(Control("/control/set?file=" + work_->path(file).string()), "ok");
  }
  int Fetches() const { return std::stoi(Control("/control/count")); }

  static std::string Named(const std::string& name) { return (*tokens_)[name].get<std::string>(); }

  // A call with `token`: 415 once the caller is authenticated (the request
  // carries no Arrow body), 401 when refused, 500 when authentication could
  // not be done; 0 when curl gave up after `limit` seconds.
  int Call(const std::string& token, int limit = 10) const {
    const std::string code =
        ShellOutput("curl -s --max-time " + std::to_string(limit) +
                    " -o /dev/null -w '%{http_code}' -X POST -H 'Authorization: Bearer " + token +
                    "' http://127.0.0.1:" + std::to_string(port_) + "/open_connection");
    return std::atoi(code.c_str());
  }
  int Health() const {
    return std::atoi(ShellOutput("curl -s --max-time 5 -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                                 std::to_string(port_) + "/healthz")
                         .c_str());
  }

  // Peers that each send one call with a key id of their own and, answered,
  // connect again with another.
  PeerGroup RandomKids(size_t count) const {
    return {.count = count, .opening = [] {
              thread_local std::mt19937_64 random{std::random_device{}()};
              const std::string token = TokenWithKid("random-" + std::to_string(random()));
              return "POST /open_connection HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                     token + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            }};
  }

  size_t Lines(std::string_view needle) const {
    const std::string out = server_->Stdout();
    size_t count = 0;
    for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1))
      ++count;
    return count;
  }

  static inline tazu_rpc::testing::OpensslWorkdir* work_ = nullptr;
  static inline Json* tokens_ = nullptr;
  static inline bool ready_ = false;
  test_support::TempDir temp_{"corvane-jwks"};
  const fs::path dir_ = temp_.path();
  std::unique_ptr<ChildProcess> stub_;
  std::string stub_url_;
  std::unique_ptr<ChildProcess> server_;
  uint16_t port_ = 0;
};

TEST_F(JwksProcess, AWithdrawnKeyIsRefusedWithinTheIntervalAndOneFetchAndEachRefusalIsLogged) {
  ASSERT_EQ(Call(Named("EdDSA")), 415);
  ASSERT_EQ(Call(Named("ES256")), 415);
  Serve("rotated.json");
  const auto withdrawn = std::chrono::steady_clock::now();
  // No request meanwhile: the server looks again on its own.
  std::this_thread::sleep_for(std::chrono::seconds(kRefreshSeconds));
  int status = Call(Named("EdDSA"));
  while (status == 415 && std::chrono::steady_clock::now() - withdrawn < 60s) {
    std::this_thread::sleep_for(100ms);
    status = Call(Named("EdDSA"));
  }
  const auto refused_after = std::chrono::steady_clock::now() - withdrawn;
  EXPECT_EQ(status, 401);
  // The interval, one fetch (well under a second here) and a generous
  // allowance for a loaded machine.
  EXPECT_LT(refused_after, std::chrono::seconds(kRefreshSeconds) + 10s);
  EXPECT_EQ(Call(Named("ES256")), 415);

  // Each refusal's reason, and never the token.
  std::string tampered = Named("ES384");
  tampered[tampered.rfind('.') + 1] = tampered[tampered.rfind('.') + 1] == 'A' ? 'B' : 'A';
  const std::string opaque = "opaque-0123456789abcdef";
  for (const std::string& token : {Named("PS256"), tampered, opaque}) EXPECT_EQ(Call(token), 401);
  ASSERT_TRUE(server_->WaitForStdoutLine(
      [](std::string_view l) { return l.find(" reason=\"JWT header missing 'kid'\"") != l.npos; }, 10s));
  const std::string out = server_->Stdout();
  for (const std::string reason :
       {"reason=\"unknown JWT kid: kid-EdDSA\"",
        "reason=\"JWT verification failed: PermissionError: JWT alg not permitted for this JWKS key\"",
        "reason=\"JWT verification failed: PermissionError: JWT verify: invalid signature\""}) {
    EXPECT_NE(out.find(reason), std::string::npos) << reason << "\n" << out;
  }
  for (const std::string& token : {Named("EdDSA"), Named("PS256"), tampered, opaque})
    EXPECT_EQ(out.find(token), std::string::npos);
}

TEST_F(JwksProcess, AStalledKeyServerBesideAFloodOfRandomKidsDelaysNoCachedKey) {
  ASSERT_EQ(Call(Named("ES256")), 415);
  // From here the stub holds every answer: the refresh due in a moment, and
  // each later try, wait for the fetcher's time-out.
  EXPECT_EQ(Control("/control/stall?on=1"), "ok");
  const int before = Fetches();
  Flood flood(port_, {RandomKids(140)});
  const auto started = std::chrono::steady_clock::now();
  int honest = 0;
  while (std::chrono::steady_clock::now() - started < 20s) {
    // A cached key: served, and well within the limit, however many
    // requests for unknown keys wait for a fetch that does not come.
    EXPECT_EQ(Call(Named("ES256"), 5), 415);
    EXPECT_EQ(Health(), 204);
    ++honest;
  }
  flood.Stop();
  EXPECT_GE(honest, 4);
  // One fetch at a time, each held to the fetcher's time-out, with pauses
  // between: a handful in 20 s.
  EXPECT_LE(Fetches() - before, 3);
  EXPECT_GE(Lines("JWKS fetch failed"), 1u);
  EXPECT_NE(server_->Stdout().find("url=" + stub_url_ + "/jwks"), std::string::npos);
}

TEST_F(JwksProcess, AFailingKeyServerIsFetchedAFewTimesAMinuteAndLoggedOncePerBurst) {
  ASSERT_EQ(Call(Named("ES256")), 415);
  EXPECT_EQ(Control("/control/status?code=500"), "ok");
  const int before = Fetches();
  Flood flood(port_, {RandomKids(20)});
  const auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started < 20s) {
    EXPECT_EQ(Call(Named("ES256"), 5), 415);
    std::this_thread::sleep_for(200ms);
  }
  flood.Stop();
  // Stale after 3 s, then tries 5, 10 and 20 s apart: about three in 20 s.
  const int fetched = Fetches() - before;
  EXPECT_GE(fetched, 1);
  EXPECT_LE(fetched, 5);
  // Each failure of the fetch is logged at most once (and once per burst),
  // with the URL and the status; the failed authentications likewise.
  const size_t failures = Lines("JWKS fetch failed");
  EXPECT_GE(failures, 1u);
  EXPECT_LE(failures, static_cast<size_t>(fetched));
  const std::string status = "jwks GET " + stub_url_ + "/jwks returned 500 Internal Server Error";
  EXPECT_NE(server_->Stdout().find(status), std::string::npos) << server_->Stdout();
  EXPECT_LE(Lines("authentication callback errored"), 4u);
  EXPECT_LE(Lines("request authentication rejected"), 4u);

  // Back up: the next try ends the run of failures, and says so once, with
  // how many it ends and the keys it brought.
  EXPECT_EQ(Lines("JWKS fetch succeeded after failures"), 0u);
  EXPECT_EQ(Control("/control/status?code=200"), "ok");
  const std::string keys = std::to_string(Json::parse(work_->Read("jwks.json"))["keys"].size());
  const auto recovered = server_->WaitForStdoutLine(
      [](std::string_view l) { return l.find(" JWKS fetch succeeded after failures ") != l.npos; }, 90s);
  ASSERT_TRUE(recovered) << server_->Stdout();
  EXPECT_NE(recovered->find(" INFO tazu_rpc.auth: JWKS fetch succeeded after failures url=" + stub_url_ +
                            "/jwks failures="),
            std::string::npos)
      << *recovered;
  EXPECT_TRUE(recovered->ends_with(" keys=" + keys)) << *recovered;
  EXPECT_EQ(Call(Named("EdDSA"), 5), 415);
  EXPECT_EQ(Lines("JWKS fetch succeeded after failures"), 1u);
}

}  // namespace
}  // namespace corvane_server::testing

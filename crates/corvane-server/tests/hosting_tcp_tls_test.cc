// The TCP listener's PEM files and mutual-TLS configuration, over keys and
// certificates the openssl tool makes, with handshakes in memory.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#include "corvane_server/hosting/certificate_files.h"
#include "corvane_server/hosting/tcp_tls.h"
#include "openssl_workdir.h"

namespace corvane_server::hosting {
namespace {

using tazu_rpc::tcp::PrivateKeyDer;
using tazu_rpc::tcp::TcpMutualTlsConfig;

// The section name is what the Sign calls below pass as "client". Its URI lies in td.example, the
// trust domain that the handshake tests allow.
const char kClientExtensions[] = R"(
[client]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
subjectAltName = URI:spiffe://td.example/app
)";

// The keys and certificates are made once and shared by the whole suite, since running openssl for
// each test would be slow. Tests must therefore leave the shared files unchanged; Der only adds
// new ones beside them.
class TcpTlsFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Created before anything else because P and Der go through this pointer. An ASSERT that fails
    // further down returns from the set-up at once, so the files after it are not made.
    work_ = new tazu_rpc::testing::OpensslWorkdir();
    const auto& w = *work_;
    ASSERT_TRUE(w.MakeCa("ca", kClientExtensions));
    // A second, unrelated root. It serves as the foreign issuer when only ca.pem is configured,
    // and as the second trust anchor in cas.pem.
    ASSERT_TRUE(w.MakeCa("ca2", kClientExtensions));
    // Server keys in the three PEM forms, each with its certificate.
    ASSERT_TRUE(w.Run("openssl genrsa -traditional -out pkcs1.key 2048"));
    // genpkey writes a PKCS#8 section, while ecparam on the next line writes the SEC1 form of the
    // same kind of P-256 key. With -noout the curve parameters are left out, so the key is the
    // only section in sec1.key.
    ASSERT_TRUE(w.Run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out pkcs8.key"));
    ASSERT_TRUE(w.Run("openssl ecparam -name prime256v1 -genkey -noout -out sec1.key"));
    for (const char* form : {"pkcs1", "pkcs8", "sec1"}) {
      const std::string f = form;
      // For "pkcs1" this makes pkcs1.csr from pkcs1.key and then pkcs1.pem signed by ca. The &&
      // makes a failure of either command fail the assertion.
      ASSERT_TRUE(w.Run("openssl req -new -key " + f + ".key -subj /CN=server -out " + f +
                        ".csr && openssl x509 -req -in " + f +
                        ".csr -CA ca.pem -CAkey ca.key "
                        "-set_serial 7 -days 30 -out " +
                        f + ".pem"));
    }
    // Clients under each CA, valid now.
    ASSERT_TRUE(w.Sign("ca", "client1", "/CN=c1", "client", "20200101000000Z", "20991231000000Z"));
    // Same extension section and dates as client1, so the issuer is the difference that matters
    // when a server refuses this one.
    ASSERT_TRUE(w.Sign("ca2", "client2", "/CN=c2", "client", "20200101000000Z", "20991231000000Z"));
    // A key and loose text surround the two certificates, so a reader has to skip both to return
    // exactly pkcs8.pem followed by ca.pem. The server's own certificate comes first, which lets
    // the file also serve as a server chain.
    w.Write("chain.pem", "preamble text\n" + w.Read("pkcs8.key") + w.Read("pkcs8.pem") +
                             "between\n" + w.Read("ca.pem"));
    // The key is not the first section here, so finding it means passing over a certificate.
    w.Write("key_after_cert.pem", w.Read("ca.pem") + w.Read("pkcs8.key"));
    w.Write("cas.pem", w.Read("ca.pem") + w.Read("ca2.pem"));
    const std::string ca = w.Read("ca.pem");
    // One whole certificate followed by a copy cut off before its END line: the good first section
    // must not hide the broken second one.
    w.Write("truncated.pem", ca + ca.substr(0, ca.find("-----END")));
    w.Write("bad_base64.pem", "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n");
  }
  static void TearDownTestSuite() {
    delete work_;
    work_ = nullptr;
  }
  // Valid only between set-up and tear-down, while work_ is set.
  static std::filesystem::path P(const std::string& name) { return work_->path(name); }
  // Gives the expected bytes independently of the code under test, by letting openssl convert the
  // file; Der("ca.pem") leaves ca.pem.der in the work directory. openssl x509 reads just the first
  // certificate of a file. A failed conversion yields an empty vector, which then fails the
  // caller's comparison.
  static std::vector<uint8_t> Der(const std::string& pem) {
    const std::string der = pem + ".der";
    if (!work_->Run("openssl x509 -in " + pem + " -outform DER -out " + der)) return {};
    return work_->ReadBytes(der);
  }
  static inline tazu_rpc::testing::OpensslWorkdir* work_ = nullptr;
};

TEST_F(TcpTlsFilesTest, ReadCertificatesKeepsCertificatesInFileOrder) {
  auto certificates = read_certificates(P("chain.pem"));
  ASSERT_TRUE(certificates) << certificates.error().ToString();
  ASSERT_EQ(certificates->size(), 2u);
  EXPECT_EQ((*certificates)[0], Der("pkcs8.pem"));
  EXPECT_EQ((*certificates)[1], Der("ca.pem"));
}

TEST_F(TcpTlsFilesTest, ReadCertificatesErrors) {
  // A readable file with valid PEM but no certificate is an error, not an empty list.
  auto only_key = read_certificates(P("pkcs8.key"));
  ASSERT_FALSE(only_key);
  EXPECT_EQ(only_key.error().message,
            "certificate file \"" + P("pkcs8.key").string() + "\" contains no certificates");
  // A malformed section fails the whole read; certificates parsed before it are not returned.
  for (const char* name : {"truncated.pem", "bad_base64.pem"}) {
    auto broken = read_certificates(P(name));
    ASSERT_FALSE(broken) << name;
    EXPECT_EQ(broken.error().error_type, "ValueError") << name;
    EXPECT_TRUE(broken.error().message.starts_with("PEM format error: ")) << broken.error().message;
  }
  auto missing = read_certificates(P("missing.pem"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().ToString(), "IOError: No such file or directory (os error 2)");
}

TEST_F(TcpTlsFilesTest, ReadPrivateKeyTakesTheFirstKeySection) {
  struct Case {
    std::string file;
    PrivateKeyDer::Form form;
  };
  for (const Case& c :
       {Case{"pkcs1.key", PrivateKeyDer::Form::kPkcs1},
        Case{"pkcs8.key", PrivateKeyDer::Form::kPkcs8}, Case{"sec1.key", PrivateKeyDer::Form::kSec1},
        Case{"key_after_cert.pem", PrivateKeyDer::Form::kPkcs8}}) {
    auto key = read_private_key(P(c.file));
    ASSERT_TRUE(key) << c.file << ": " << key.error().ToString();
    // The form tells how the key is wrapped, not its algorithm: pkcs8.key and sec1.key both hold
    // P-256 keys yet must report different forms.
    EXPECT_EQ(key->form, c.form) << c.file;
    EXPECT_FALSE(key->der.empty());
  }
  // The reader's message names neither file nor setting; load_tcp_tls_config adds both, as the key
  // case in the next test expects.
  auto none = read_private_key(P("cas.pem"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no items found");
}

// Fixes which error is reported when several settings are wrong: the key file before the CA file,
// then the trust domains, then the timeout.
TEST_F(TcpTlsFilesTest, LoadTcpTlsConfigErrorsInOrder) {
  const std::vector<std::string> td = {"td.example"};
  struct Case {
    std::string name;
    std::string chain, key, ca;
    std::vector<std::string> domains;
    std::chrono::seconds timeout;
    std::string error;
  };
  // Several cases carry a second fault on purpose. "key file without key" also names a missing CA
  // file, and "missing CA file" also has no domains and a zero timeout; the expected text shows
  // which check comes first.
  const Case cases[] = {
      {"chain without certificates", "pkcs8.key", "pkcs8.key", "ca.pem", td, std::chrono::seconds(5),
       "ValueError: certificate file \"" + P("pkcs8.key").string() +
           "\" contains no certificates (tcp.tls.server_certificate_chain)"},
      {"key file without key", "pkcs8.pem", "ca.pem", "missing.pem", td, std::chrono::seconds(5),
       "ValueError: no items found at path \"" + P("ca.pem").string() + "\" (tcp.tls.server_private_key)"},
      {"missing CA file",
       "pkcs8.pem",
       "pkcs8.key",
       "missing.pem",
       {},
       std::chrono::seconds(0),
       "IOError: No such file or directory (os error 2) at path \"" + P("missing.pem").string() +
           "\" (tcp.tls.client_ca)"},
      {"duplicate domain",
       "pkcs8.pem",
       "pkcs8.key",
       "ca.pem",
       {"td.example", "td.example"},
       std::chrono::seconds(0),
       "ValueError: direct TCP mTLS trust domains must be valid and unique (tcp.tls.trust_domains: "
       "\"td.example\" is listed twice)"},
      {"domain written as a SPIFFE ID",
       "pkcs8.pem",
       "pkcs8.key",
       "ca.pem",
       {"spiffe://example.org"},
       std::chrono::seconds(5),
       "ValueError: direct TCP mTLS trust domains must be valid and unique (tcp.tls.trust_domains: "
       "\"spiffe://example.org\"; write a trust domain without the scheme, as \"example.org\")"},
      {"upper-case domain",
       "pkcs8.pem",
       "pkcs8.key",
       "ca.pem",
       {"TD.example"},
       std::chrono::seconds(5),
       "ValueError: direct TCP mTLS trust domains must be valid and unique (tcp.tls.trust_domains: "
       "\"TD.example\" is not a trust domain: lowercase letters, digits, '.', '-' and '_', as \"example.org\")"},
      {"domain ending with a dot",
       "pkcs8.pem",
       "pkcs8.key",
       "ca.pem",
       {"td.example."},
       std::chrono::seconds(5),
       "ValueError: direct TCP mTLS trust domains must be valid and unique (tcp.tls.trust_domains: "
       "\"td.example.\" is not a trust domain: lowercase letters, digits, '.', '-' and '_', as \"example.org\")"},
      {"no domain",
       "pkcs8.pem",
       "pkcs8.key",
       "ca.pem",
       {},
       std::chrono::seconds(0),
       "ValueError: direct TCP mTLS requires an allowed SPIFFE trust domain"},
      {"zero timeout", "pkcs8.pem", "pkcs8.key", "ca.pem", td, std::chrono::seconds(0),
       "ValueError: direct TCP mTLS handshake timeout must be positive"},
  };
  for (const Case& c : cases) {
    auto config = load_tcp_tls_config(P(c.chain), P(c.key), P(c.ca), c.domains, c.timeout);
    ASSERT_FALSE(config) << c.name;
    EXPECT_EQ(config.error().ToString(), c.error) << c.name;
  }
  auto mismatched =
      load_tcp_tls_config(P("pkcs8.pem"), P("sec1.key"), P("ca.pem"), td, std::chrono::seconds(5));
  // Both files hold P-256 keys, so comparing key types would not reveal the mismatch; the public
  // key itself has to differ.
  ASSERT_FALSE(mismatched);
  // Only the start and the end are compared, which leaves the wording of the reason between them
  // open.
  EXPECT_TRUE(mismatched.error().message.starts_with("invalid TLS server certificate or key: "))
      << mismatched.error().message;
  // Which two files do not belong together.
  EXPECT_TRUE(mismatched.error().message.ends_with(
      " (tcp.tls.server_certificate_chain at path \"" + P("pkcs8.pem").string() +
      "\", tcp.tls.server_private_key at path \"" + P("sec1.key").string() +
      "\"; the key must be the one of the chain's first certificate)"))
      << mismatched.error().message;
}

TEST_F(TcpTlsFilesTest, NewRefusesEmptyChainOrRoots) {
  // A good key, so that the empty chain or the empty roots are what each call is refused for.
  auto key = read_private_key(P("pkcs8.key"));
  ASSERT_TRUE(key);
  tazu_rpc::tcp::ClientRootStore roots;
  ASSERT_TRUE(roots.Add(Der("ca.pem")));
  const std::string error =
      "ValueError: direct TCP mTLS requires a server certificate and client trust roots";
  auto no_chain = TcpMutualTlsConfig::New({}, *key, roots, {"td.example"});
  ASSERT_FALSE(no_chain);
  EXPECT_EQ(no_chain.error().ToString(), error);
  // The domain is malformed too, yet the error is about the roots: that check comes before the
  // domains are looked at.
  auto no_roots = TcpMutualTlsConfig::New({Der("pkcs8.pem")}, *key, {}, {"bad..."});
  ASSERT_FALSE(no_roots);
  EXPECT_EQ(no_roots.error().ToString(), error);
  // Input that is not a certificate is refused when it is added, before any configuration is built
  // from the store.
  EXPECT_FALSE(roots.Add(std::vector<uint8_t>{0x30, 0x03, 0x02, 0x01, 0x01}));
}

// Runs a TLS handshake in memory between the configured server and a client
// presenting `client` (none when empty); true when both sides finish a full
// handshake. The client offers `offer` for resumption when given, and leaves
// its session in `kept` when asked, after reading whatever tickets the server
// sent.
bool Handshake(const TcpMutualTlsConfig& config, const std::string& client_cert,
               const std::string& client_key, int max_version = TLS1_3_VERSION,
               SSL_SESSION* offer = nullptr, SSL_SESSION** kept = nullptr) {
  // No verify mode is set, and an OpenSSL client does not check its peer by default, so the
  // server's certificate does not decide the outcome.
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  // Only the upper bound is set: TLS1_2_VERSION forces a 1.2 handshake, while the default lets
  // both sides settle on 1.3.
  SSL_CTX_set_max_proto_version(client_ctx, max_version);
  if (!client_cert.empty()) {
    EXPECT_EQ(SSL_CTX_use_certificate_file(client_ctx, client_cert.c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(client_ctx, client_key.c_str(), SSL_FILETYPE_PEM), 1);
  }
  SSL* client = SSL_new(client_ctx);
  SSL* server = SSL_new(config.server_context());
  BIO* client_bio = nullptr;
  BIO* server_bio = nullptr;
  // The pair joins the two ends in memory: what one side writes the other reads. Size 0 selects
  // OpenSSL's default buffer.
  BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
  // Each SSL takes ownership of its BIO, here used for both reading and writing, so SSL_free
  // releases it and no BIO_free may follow.
  SSL_set_bio(client, client_bio, client_bio);
  SSL_set_bio(server, server_bio, server_bio);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  // The session has to be set before the handshake starts. SSL_set_session takes its own
  // reference, so the caller still owns `offer` and must free it.
  if (offer != nullptr) {
    EXPECT_EQ(SSL_set_session(client, offer), 1);
  }
  bool client_done = false;
  bool server_done = false;
  bool failed = false;
  // A TLS 1.3 client finishes before the server has checked its
  // certificate, so only the server's verdict counts; a few extra rounds
  // carry the server's alert back.
  for (int round = 0; round < 20 && !failed && !(client_done && server_done); ++round) {
    // The client goes first because it sends the first message. Without a retry, a 1.3 handshake
    // takes two rounds: in the first the client sends its hello and the server answers, in the
    // second the client finishes and the server checks the certificate. TLS 1.2 needs a third
    // round for the client to read the server's last message.
    for (auto [ssl, done] : {std::pair{client, &client_done}, std::pair{server, &server_done}}) {
      if (*done) continue;
      const int rc = SSL_do_handshake(ssl);
      if (rc == 1) {
        *done = true;
      } else {
        const int err = SSL_get_error(ssl, rc);
        // WANT_READ and WANT_WRITE only mean that the other side has to move first, since one
        // thread drives both; anything else ends the handshake as failed.
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) failed = true;
      }
    }
  }
  // The certificate test is needed beside the verify result, because OpenSSL also reports
  // X509_V_OK when the peer sent no certificate. A resumed session counts as a failure too.
  const bool ok = server_done && !failed && SSL_get0_peer_certificate(server) != nullptr &&
                  SSL_get_verify_result(server) == X509_V_OK && SSL_session_reused(server) == 0;
  // Runs after `ok` is settled, so this read cannot change the verdict. No application data was
  // sent, so its return value is of no interest. SSL_get1_session hands the caller a reference to
  // free; if the client never finished, *kept stays as it was.
  if (kept != nullptr && client_done) {
    // TLS 1.3 tickets follow the handshake; the client takes them on a read.
    char byte;
    (void)SSL_read(client, &byte, 1);
    *kept = SSL_get1_session(client);
  }
  // Ended as cleanly as a served connection ends: a session freed without
  // it could never be resumed anyway.
  for (SSL* ssl : {client, server})
    SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  // Expected refusals leave entries in this thread's OpenSSL error queue. SSL_get_error consults
  // that queue, so leftovers could make the next handshake look failed.
  ERR_clear_error();
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(client_ctx);
  return ok;
}

TEST_F(TcpTlsFilesTest, LoadedConfigRequiresClientsOfTheConfiguredRoots) {
  for (const char* form : {"pkcs1", "pkcs8", "sec1"}) {
    const std::string f = form;
    auto config = load_tcp_tls_config(P(f + ".pem"), P(f + ".key"), P("ca.pem"), {"td.example"},
                                      std::chrono::seconds(5));
    ASSERT_TRUE(config) << f << ": " << config.error().ToString();
    EXPECT_EQ(config->handshake_timeout(), std::chrono::seconds(5));
    EXPECT_EQ(config->trust_domains(), std::set<std::string>{"td.example"});
    EXPECT_TRUE(Handshake(*config, P("client1.pem"), P("client1.key"))) << f;
    // Repeated under 1.2, where the client's certificate is checked before the client can finish.
    EXPECT_TRUE(Handshake(*config, P("client1.pem"), P("client1.key"), TLS1_2_VERSION)) << f;
    EXPECT_FALSE(Handshake(*config, "", "")) << f << ": a client without a certificate";
    EXPECT_FALSE(Handshake(*config, P("client2.pem"), P("client2.key"))) << f << ": foreign CA";
  }
  // Every certificate of the client-CA file is a trust anchor.
  auto both = load_tcp_tls_config(P("chain.pem"), P("key_after_cert.pem"), P("cas.pem"),
                                  {"td.example", "b.example"}, std::chrono::seconds(9));
  // Both server files carry extra sections: the first certificate of chain.pem and the key in
  // key_after_cert.pem still belong together.
  ASSERT_TRUE(both) << both.error().ToString();
  EXPECT_EQ(both->handshake_timeout(), std::chrono::seconds(9));
  EXPECT_TRUE(Handshake(*both, P("client1.pem"), P("client1.key")));
  EXPECT_TRUE(Handshake(*both, P("client2.pem"), P("client2.key")));
}

// Every connection presents its certificate and has it checked now: a
// session kept from an earlier connection is never resumed.
TEST_F(TcpTlsFilesTest, NoConnectionResumesAnEarlierSession) {
  auto config = load_tcp_tls_config(P("pkcs8.pem"), P("pkcs8.key"), P("ca.pem"), {"td.example"},
                                    std::chrono::seconds(5));
  ASSERT_TRUE(config) << config.error().ToString();
  // The two versions hand out sessions differently, 1.3 only after the handshake, so each is
  // tried.
  for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SSL_SESSION* session = nullptr;
    ASSERT_TRUE(Handshake(*config, P("client1.pem"), P("client1.key"), version, nullptr, &session));
    ASSERT_NE(session, nullptr);
    // Handshake returns true only for a full handshake, so this shows both that offering the old
    // session does not break the connection and that it was not resumed.
    EXPECT_TRUE(Handshake(*config, P("client1.pem"), P("client1.key"), version, session)) << version;
    SSL_SESSION_free(session);
  }
}

TEST_F(TcpTlsFilesTest, LoadsTheTcpTlsSection) {
  config::TcpTlsConfig section{.server_certificate_chain = P("sec1.pem"),
                               .server_private_key = P("sec1.key"),
                               .client_ca = P("ca.pem"),
                               .trust_domains = {"td.example"}};
  auto config = load_tcp_tls_config(section);
  ASSERT_TRUE(config) << config.error().ToString();
  // The section leaves the timeout unset, so five seconds is its default.
  EXPECT_EQ(config->handshake_timeout(), std::chrono::seconds(5));
  // More seconds than std::chrono::seconds can hold. The load must still succeed with a huge
  // positive timeout, over 100 years, rather than one that wrapped round to a negative value.
  section.handshake_timeout_seconds = UINT64_MAX;
  config = load_tcp_tls_config(section);
  ASSERT_TRUE(config) << config.error().ToString();
  EXPECT_GT(config->handshake_timeout(), std::chrono::hours(24 * 365 * 100));
}

}  // namespace
}  // namespace corvane_server::hosting

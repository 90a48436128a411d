// The X.509-SVID check over certificates the openssl tool makes: one good
// SVID and one for each rule that refuses a certificate.
#include "tazu_rpc/tcp/x509_svid.h"

#include <gtest/gtest.h>

#include <chrono>

#include "logging/log.h"
#include "openssl_workdir.h"

namespace tazu_rpc::tcp {
namespace {

using std::chrono::seconds;
using std::chrono::sys_days;
using namespace std::chrono_literals;

// Every certificate is valid from 2030-01-01 00:00:00 to 2030-01-02 00:00:00.
const std::chrono::system_clock::time_point kNotBefore = sys_days(std::chrono::year(2030) / 1 / 1);
const std::chrono::system_clock::time_point kNotAfter = kNotBefore + 24h;
// Twelve hours from either bound, so the validity period never decides a check made at this time
// on a certificate with the default dates.
const std::chrono::system_clock::time_point kMidday = kNotBefore + 12h;

// Extension sections handed to the CA; tests pick one by name when they sign. Each section meant
// to be refused departs from an acceptable certificate in one respect, so the rule it breaks is
// predictable: ku_cert_sign, for example, keeps the critical digitalSignature and only adds
// keyCertSign. A section with two faults would make the expected rule depend on the order of the
// checks.
const char kExtensions[] = R"(
[good]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth,clientAuth
subjectAltName = URI:spiffe://td.example/ns/app
[no_eku]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
subjectAltName = URI:spiffe://td.example/app
[two_uris]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
subjectAltName = URI:spiffe://td.example/a,URI:spiffe://td.example/b
[dns_only]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
subjectAltName = DNS:app.td.example
[no_san]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
[foreign]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
subjectAltName = URI:spiffe://other.example/app
[bad_path]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
subjectAltName = URI:spiffe://td.example/a/../b
[client_only]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
subjectAltName = URI:spiffe://td.example/app
[ku_not_critical]
basicConstraints = CA:FALSE
keyUsage = digitalSignature
subjectAltName = URI:spiffe://td.example/app
[ku_no_signature]
basicConstraints = CA:FALSE
keyUsage = critical,keyAgreement
subjectAltName = URI:spiffe://td.example/app
[ku_cert_sign]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyCertSign
subjectAltName = URI:spiffe://td.example/app
[ku_crl_sign]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,cRLSign
subjectAltName = URI:spiffe://td.example/app
[no_ku]
basicConstraints = CA:FALSE
subjectAltName = URI:spiffe://td.example/app
[is_ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,digitalSignature
subjectAltName = URI:spiffe://td.example/app
[no_basic_constraints]
keyUsage = critical,digitalSignature
subjectAltName = URI:spiffe://td.example/app
[san_critical]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
subjectAltName = critical,URI:spiffe://td.example/app
)";

// The tests share one working directory and one CA, made once for the suite, and sign their own
// certificates in it. Files written by one test therefore stay there for the next, and output
// names matter.
class X509SvidTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new testing::OpensslWorkdir();
    ASSERT_TRUE(work_->MakeCa("ca", kExtensions));
  }
  static void TearDownTestSuite() {
    delete work_;
    work_ = nullptr;
  }
  // Signs with the given extension section and returns the DER bytes. The section is also the
  // output name, so calls with the same section use the same file name whatever the subject. A
  // failed signing gives an empty vector, which CheckX509Svid refuses: a test expecting acceptance
  // then fails, but one expecting refusal would pass for the wrong reason, so such tests assert
  // the signing or first check that the certificate is accepted.
  static std::vector<uint8_t> Make(const std::string& section, const std::string& subject = "/CN=w") {
    if (!work_->Sign("ca", section, subject, section)) return {};
    return work_->ReadBytes(section + ".der");
  }
  // Static because SetUpTestSuite fills it before any fixture object exists.
  static inline testing::OpensslWorkdir* work_ = nullptr;
  const std::set<std::string> domains_ = {"td.example"};
};

TEST_F(X509SvidTest, AcceptsSvidsOfAllowedDomains) {
  auto svid = CheckX509Svid(Make("good"), domains_, kMidday);
  // Stops the test here on a refusal, since the next lines dereference the result.
  ASSERT_TRUE(svid);
  EXPECT_EQ(svid->spiffe_id, "spiffe://td.example/ns/app");
  EXPECT_EQ(svid->trust_domain, "td.example");
  // Extended key usage may be absent; it is restricted only when present, as the client_only case
  // shows.
  EXPECT_TRUE(CheckX509Svid(Make("no_eku"), domains_, kMidday));
  // An empty subject is fine when the SAN extension is critical.
  EXPECT_TRUE(CheckX509Svid(Make("san_critical", "/"), domains_, kMidday));
}

// These texts must equal the logged "rule" field exactly, so rewording a rule in the checker means
// changing it here too.
constexpr std::string_view kOneUri = "exactly one URI name";
constexpr std::string_view kAllowedId = "a SPIFFE ID of an allowed trust domain";
constexpr std::string_view kKeyUsage =
    "a critical key usage with digital signature and no certificate or CRL signing";
constexpr std::string_view kConstraints = "basic constraints present and not a CA";

// The rule the debug event of the one refusal names.
std::string RefusedRule(logging::CapturingSink& sink) {
  // No event, several events or another level give a text that equals no expected rule, so the
  // comparison in the caller fails and prints it.
  const auto events = sink.WithMessage("client certificate is not an allowed X.509-SVID");
  if (events.size() != 1 || events[0].level != logging::Level::kDebug)
    return "no single debug event";
  const std::string* rule = events[0].field("rule");
  return rule ? *rule : "no rule";
}

TEST_F(X509SvidTest, RefusesEveryBrokenRuleAndLogsWhich) {
  struct Case {
    std::string section;
    std::string subject;
    std::string_view rule;
  };
  const Case cases[] = {
      {"two_uris", "/CN=w", kOneUri},
      {"dns_only", "/CN=w", kOneUri},
      {"no_san", "/CN=w", "a readable subject alternative name extension"},
      {"foreign", "/CN=w", kAllowedId},
      {"bad_path", "/CN=w", kAllowedId},
      {"client_only", "/CN=w", "an extended key usage with server and client authentication"},
      {"ku_not_critical", "/CN=w", kKeyUsage},
      {"ku_no_signature", "/CN=w", kKeyUsage},
      {"ku_cert_sign", "/CN=w", kKeyUsage},
      {"ku_crl_sign", "/CN=w", kKeyUsage},
      {"no_ku", "/CN=w", kKeyUsage},
      {"is_ca", "/CN=w", kConstraints},
      {"no_basic_constraints", "/CN=w", kConstraints},
      // An empty subject with a SAN extension that is not critical.
      {"no_eku", "/", "a subject, or a critical subject alternative name extension"},
  };
  for (const Case& c : cases) {
    // The suffix keeps the certificate with an empty subject in its own file: no_eku becomes
    // no_eku_empty, apart from the no_eku that another test signs and expects to be accepted.
    const std::string name = c.section + (c.subject == "/" ? "_empty" : "");
    ASSERT_TRUE(work_->Sign("ca", name, c.subject, c.section)) << name;
    // A new capture for each case, because RefusedRule demands exactly one matching event and
    // would otherwise also count those of earlier cases.
    logging::ScopedCapture capture;
    EXPECT_FALSE(CheckX509Svid(work_->ReadBytes(name + ".der"), domains_, kMidday)) << name;
    EXPECT_EQ(RefusedRule(capture.sink()), c.rule) << name;
  }
  logging::ScopedCapture capture;
  // Uses the good extensions, so only the dates, which end almost ten years before kMidday, can
  // cause the refusal.
  ASSERT_TRUE(work_->Sign("ca", "expired", "/CN=w", "good", "20200101000000Z", "20200102000000Z"));
  EXPECT_FALSE(CheckX509Svid(work_->ReadBytes("expired.der"), domains_, kMidday));
  EXPECT_EQ(RefusedRule(capture.sink()), "within its validity period");
  // Drops the event of the expired certificate; with it, the next call would find two and report
  // no single event.
  capture.sink().Clear();
  EXPECT_FALSE(CheckX509Svid({}, domains_, kMidday));
  EXPECT_EQ(RefusedRule(capture.sink()), "one DER certificate and nothing after it");
}

TEST_F(X509SvidTest, ValidityBoundsAreInclusive) {
  const std::vector<uint8_t> der = Make("good");
  EXPECT_TRUE(CheckX509Svid(der, domains_, kNotBefore));
  EXPECT_TRUE(CheckX509Svid(der, domains_, kNotAfter));
  EXPECT_FALSE(CheckX509Svid(der, domains_, kNotBefore - 1ns));
  // One nanosecond past the end must be refused. Cutting the time down to whole seconds before
  // comparing would turn it into kNotAfter itself and wrongly accept it.
  EXPECT_FALSE(CheckX509Svid(der, domains_, kNotAfter + 1ns));
  // Expired and not yet valid as the tool dates them.
  ASSERT_TRUE(work_->Sign("ca", "expired", "/CN=w", "good", "20200101000000Z", "20200102000000Z"));
  EXPECT_FALSE(CheckX509Svid(work_->ReadBytes("expired.der"), domains_, kMidday));
  ASSERT_TRUE(work_->Sign("ca", "future", "/CN=w", "good", "20400101000000Z", "20400102000000Z"));
  EXPECT_FALSE(CheckX509Svid(work_->ReadBytes("future.der"), domains_, kMidday));
}

TEST_F(X509SvidTest, RefusesBytesThatAreNotOneCertificate) {
  std::vector<uint8_t> der = Make("good");
  // Proves the unchanged bytes pass, so each refusal below comes from the one change made. It also
  // rules out an empty vector, for which der.size() - 1 would wrap around.
  ASSERT_TRUE(CheckX509Svid(der, domains_, kMidday));
  std::vector<uint8_t> trailing = der;
  trailing.push_back(0);
  EXPECT_FALSE(CheckX509Svid(trailing, domains_, kMidday));
  EXPECT_FALSE(CheckX509Svid(std::span(der).first(der.size() - 1), domains_, kMidday));
  EXPECT_FALSE(CheckX509Svid({}, domains_, kMidday));
  // Same valid bytes and time, but td.example is not in the caller's set.
  EXPECT_FALSE(CheckX509Svid(der, {"other.example"}, kMidday));
}

}  // namespace
}  // namespace tazu_rpc::tcp

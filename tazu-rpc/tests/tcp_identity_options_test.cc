// Validation of the TCP listener's identity options.
#include "tazu_rpc/tcp/identity_options.h"

#include <gtest/gtest.h>

#include "tazu_rpc/errors.h"

namespace tazu_rpc::tcp {
namespace {

using io::IoErrorKind;

// The defaults must pass Validate as they stand: PROXY v2 is not required, so having no trusted
// proxy breaks no rule.
TEST(TcpIdentityOptions, DefaultsAreTheDocumentedOnes) {
  const TcpIdentityOptions options = TcpIdentityOptions::Default();
  EXPECT_EQ(options.auth, auth::AuthContext::Anonymous());
  EXPECT_EQ(options.proxy_protocol_timeout, std::chrono::seconds(1));
  EXPECT_EQ(options.identity_timeout, std::chrono::seconds(5));
  EXPECT_EQ(options.max_proxy_protocol_bytes, 536u);
  EXPECT_EQ(options.max_concurrent_resolutions, 64u);
  // The provider list is a shared pointer that is set even when there are no providers, so it is
  // checked before it is dereferenced.
  ASSERT_TRUE(options.providers);
  EXPECT_TRUE(options.providers->empty());
  EXPECT_FALSE(options.authenticate);
  EXPECT_FALSE(options.require_proxy_protocol);
  EXPECT_TRUE(options.Validate());
}

// Validate returns one error even when several rules are broken. Two cases break two rules at once
// and so pin the order: limits come before the proxy rule, and the need for a required proxy comes
// before the issuer's own text.
TEST(TcpIdentityOptions, ValidateReportsTheFirstBrokenRule) {
  const std::string limits = "TCP proxy and identity limits must be positive";
  const std::string no_proxy = "PROXY v2 requires at least one exact trusted proxy address";
  const std::string issuer = "ValueError: Iroh issuer must be a non-empty Unicode string without controls";
  const std::string unrequired = "Iroh proxy identity requires required PROXY v2";
  const auto proxy = *net::IpAddress::Parse("10.0.0.1");
  struct Case {
    std::string name;
    // A plain function pointer, which works because the lambdas below capture nothing; the proxy
    // address therefore has to come in as an argument.
    void (*change)(TcpIdentityOptions&, const net::IpAddress&);
    std::string error;  // empty: valid
    // Broken limits and proxy rules are invalid input; the cases for a malformed issuer override
    // this with kOther.
    IoErrorKind kind = IoErrorKind::kInvalidInput;
  };
  // The 15 and 16 byte cases bracket the lower bound of the preamble limit: 15 is refused with the
  // same text as a zero timeout, 16 passes.
  const Case cases[] = {
      {"zero proxy timeout", [](auto& o, auto&) { o.proxy_protocol_timeout = {}; }, limits},
      {"zero identity timeout", [](auto& o, auto&) { o.identity_timeout = {}; }, limits},
      {"15 preamble bytes", [](auto& o, auto&) { o.max_proxy_protocol_bytes = 15; }, limits},
      {"16 preamble bytes", [](auto& o, auto&) { o.max_proxy_protocol_bytes = 16; }, ""},
      {"no slots", [](auto& o, auto&) { o.max_concurrent_resolutions = 0; }, limits},
      {"limits before proxies",
       [](auto& o, auto&) {
         // Breaks both rules: a proxy is required with none trusted, and a timeout is zero. The
         // limits text must win.
         o.require_proxy_protocol = true;
         o.identity_timeout = {};
       },
       limits},
      {"required without proxies", [](auto& o, auto&) { o.require_proxy_protocol = true; }, no_proxy},
      {"required with a proxy",
       [](auto& o, auto& p) {
         o.require_proxy_protocol = true;
         o.trusted_proxies.insert(p);
       },
       ""},
      {"issuer with required proxy",
       [](auto& o, auto& p) {
         o.require_proxy_protocol = true;
         o.trusted_proxies.insert(p);
         o.iroh_issuer = "iroh:relay \xc2\x85";  // U+0085 is accepted
       },
       ""},
      {"empty issuer",
       [](auto& o, auto& p) {
         o.require_proxy_protocol = true;
         o.trusted_proxies.insert(p);
         // An issuer that is set but empty is refused, while one left unset is valid, as the
         // "required with a proxy" case shows.
         o.iroh_issuer = "";
       },
       issuer, IoErrorKind::kOther},
      {"issuer with a control",
       [](auto& o, auto& p) {
         o.require_proxy_protocol = true;
         o.trusted_proxies.insert(p);
         // DEL (0x7f) counts as a control, unlike U+0085 in the valid case above.
         o.iroh_issuer = "iroh\x7f";
       },
       issuer, IoErrorKind::kOther},
      {"issuer without required proxy", [](auto& o, auto&) { o.iroh_issuer = ""; }, unrequired},
  };
  for (const Case& c : cases) {
    // Fresh defaults for each case, so a change cannot leak into the next one.
    TcpIdentityOptions options;
    c.change(options, proxy);
    auto result = options.Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().ToString();
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().ToString(), c.error) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name;
    // A kOther error here wraps an RPC error, whose type is the "ValueError" that also starts the
    // text.
    if (c.kind == IoErrorKind::kOther) {
      ASSERT_TRUE(result.error().payload()) << c.name;
      EXPECT_EQ(result.error().payload()->error_type, "ValueError");
    }
  }
}

TEST(IoErrorKind, NamesAsLogsShowThem) {
  EXPECT_EQ(io::IoErrorKindName(IoErrorKind::kPermissionDenied), "PermissionDenied");
  EXPECT_EQ(io::IoErrorKindName(IoErrorKind::kTimedOut), "TimedOut");
  EXPECT_EQ(io::IoErrorKindName(IoErrorKind::kInvalidInput), "InvalidInput");
  EXPECT_EQ(io::IoErrorKindName(IoErrorKind::kUnexpectedEof), "UnexpectedEof");
  EXPECT_EQ(io::IoErrorKindName(IoErrorKind::kOther), "Other");
  EXPECT_EQ(io::IoError::FromErrno(EACCES).kind(), IoErrorKind::kPermissionDenied);
}

// The kind is what the operating system reported, so that a start-up error
// names the file or address to fix.
TEST(IoErrorKind, FollowsTheOperatingSystemsError) {
  // EDOM stands for codes without a kind of their own: they fall back to "Other". EPERM gives the
  // same name that EACCES maps to in the test above.
  const std::pair<int, std::string_view> cases[] = {
      {ENOENT, "NotFound"},
      {EEXIST, "AlreadyExists"},
      {EISDIR, "IsADirectory"},
      {ENOTDIR, "NotADirectory"},
      {ENOSPC, "StorageFull"},
      {EROFS, "ReadOnlyFilesystem"},
      {EADDRINUSE, "AddrInUse"},
      {EADDRNOTAVAIL, "AddrNotAvailable"},
      {ECONNREFUSED, "ConnectionRefused"},
      {EPERM, "PermissionDenied"},
      {EINVAL, "InvalidInput"},
      {EPIPE, "BrokenPipe"},
      {EOPNOTSUPP, "Unsupported"},
      {EDOM, "Other"},
  };
  for (const auto& [code, name] : cases) {
    const io::IoError error = io::IoError::FromErrno(code);
    EXPECT_EQ(io::IoErrorKindName(error.kind()), name) << code;
    // The original number is kept beside the kind, so even an "Other" error can be told apart.
    EXPECT_EQ(error.os_code(), code);
  }
}

}  // namespace
}  // namespace tazu_rpc::tcp

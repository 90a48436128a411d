// The object-store stub (s3_stub.py) as a child process on 127.0.0.1 port
// 0, started as test_support::PythonStub starts every python stub.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "test_support/python_stub.h"

namespace tazu_rpc_s3::testing {

inline constexpr char kAccessKey[] = "AKIDSTUB";
inline constexpr char kSecret[] = "stub/secret+key";
inline constexpr char kRegion[] = "auto";

class S3Stub {
 public:
  // Extra arguments: a certificate and key file for TLS. `script` is
  // relative to the working directory (tests run in the source tree).
  explicit S3Stub(std::vector<std::string> tls = {}, std::string script = "tazu-rpc-s3/tests/s3_stub.py")
      : process_(std::move(script), Arguments(std::move(tls))) {}

  int port() const { return process_.port(); }
  std::string base(std::string_view scheme = "http", std::string_view host = "127.0.0.1") const {
    return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port());
  }

 private:
  static std::vector<std::string> Arguments(std::vector<std::string> tls) {
    std::vector<std::string> args = {kAccessKey, kSecret, kRegion};
    args.insert(args.end(), tls.begin(), tls.end());
    return args;
  }

  test_support::PythonStub process_;
};

}  // namespace tazu_rpc_s3::testing

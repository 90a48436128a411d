// Starts the python stub collector as a child process for a test and stops
// it when the test ends.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "test_support/python_stub.h"
#include "test_support/temp_dir.h"

namespace otlp::testing {

class StubCollector {
 public:
  StubCollector() : process_(std::string(CORVANE_OTLP_TEST_DIR) + "/stub_collector.py", {dir_}) {}

  int port() const { return process_.port(); }
  std::string url(const std::string& path = "/v1/traces") const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }

  void AnswerWith(int status) { std::ofstream(dir_ + "/status") << status; }

  // The n-th request's saved body or metadata (from 1), if it arrived.
  std::optional<std::string> Body(int n) const { return Read(n, ".body"); }
  std::optional<std::string> Metadata(int n) const { return Read(n, ".json"); }

 private:
  std::optional<std::string> Read(int n, const char* suffix) const {
    std::ifstream in(dir_ + "/request-" + std::to_string(n) + suffix, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  test_support::TempDir temp_{"otlp-collector"};
  const std::string dir_ = temp_.path().string();
  test_support::PythonStub process_;
};

}  // namespace otlp::testing

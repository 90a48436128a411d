// The built corvane-server's result memory under one principal who leaves
// results half-read: what the results hold (the batches read ahead, within
// the configured budget, and the batch each keeps for a repeat) is all the
// process holds for them, and once the sessions have expired the process
// gives it back to the system.
//
// Two measures: the bytes results hold, which the session reaper reports at
// debug level every tick ("result batch memory" held_bytes=...), and the
// resident set. Under AddressSanitizer the resident set says nothing of the
// server's own allocations (the sanitizer's allocator pads every block and
// holds what is freed in quarantine, and malloc_trim does not reach it), so
// there only the reported bytes are checked.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_resources.h"
#include "driver_paths.h"
#include "process_driver.h"
#include "test_support/address_sanitizer.h"

namespace corvane_server::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr bool kResidentSetIsTheServers = !test_support::kAddressSanitizer;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kBudget = 16 * kMiB;
// The second or third batch of a result (16384 rows of 256 bytes, with
// offsets and the integer column), rounded up.
constexpr uint64_t kLargeBatch = 5 * kMiB;
// What the process may hold beyond what it counts: its threads' stacks and
// arenas, the sessions' drivers and connections.
constexpr uint64_t kFew = 32 * kMiB;
constexpr int kSessions = 2;
constexpr int kResultsPerSession = 16;
const std::string kToken = "half-read-token-0123456789abcdefghijklmnopqrstuvwxyz";

uint64_t Resident(pid_t pid) {
  const long kb = StatusKb(pid, "VmRSS");
  return kb < 0 ? 0 : static_cast<uint64_t>(kb) * 1024;
}

// One report of the reaper.
struct Report {
  // The line's time stamp, as the server writes it (UTC, microseconds).
  std::string at;
  uint64_t held = 0;
  bool trimmed = false;
};

// Now in the form of the server's time stamps, which then compare as texts.
std::string StampNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1'000'000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<long long>(micros));
  return text;
}

std::optional<Report> ReportOf(std::string_view line) {
  static const std::regex pattern(
      "result batch memory held_bytes=(\\d+) budget_bytes=(\\d+) trimmed=(\\w+)");
  std::cmatch match;
  if (!std::regex_search(line.begin(), line.end(), match, pattern)) return std::nullopt;
  EXPECT_EQ(std::stoull(match[2].str()), kBudget);
  return Report{std::string(line.substr(0, line.find(' '))), std::stoull(match[1].str()),
                match[3].str() == "true"};
}

class ResultMemoryProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "token") << kToken << "\n";
    std::ofstream(dir_ / "corvane.toml")
        << "[server]\nlisten = \"127.0.0.1:0\"\n"
           "session_ttl_seconds = 15\nsession_reap_interval_seconds = 1\n"
           "max_read_ahead_bytes = "
        << kBudget << "\n[auth.static_bearer_tokens]\n\"" << kToken
        << "\" = \"alice\"\n"
           "[targets.halves]\ndriver = \""
        << SqliteDriverPath()
        << "\"\ndatabase_options = [{ key = \"uri\", type = \"string\", value = \"file:halves.db?mode=rwc\" }]\n";
    server_ = ChildProcess::Start(
        ServerExecutable(),
        {.arguments = {"serve"},
         .environment = {{"NO_COLOR", "1"}, {"CORVANE_LOG", "corvane_server=debug,info"}},
         .working_directory = dir_});
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->WaitForStdoutLine([](std::string_view l) {
      return l.ends_with(" transport=http");
    })) << server_->Stdout();
    const std::vector<ListeningSocket> sockets = server_->ListeningSockets();
    ASSERT_EQ(sockets.size(), 1u);
    port_ = sockets[0].port;
  }

  void TearDown() override {
    if (!server_) return;
    EXPECT_TRUE(server_->Signal(SIGTERM));
    EXPECT_EQ(server_->Wait(), ExitStatus::Exited(0));
  }

  // Leaves kSessions x kResultsPerSession results read `batches` batches
  // far; the client's last line.
  std::string HalfRead(int batches) const {
    return ShellOutput("cd '" + dir_.string() + "' && timeout 120 node '" + CORVANE_SOURCE_DIR +
                       "/tests/interop/half_read_results.mjs' http://127.0.0.1:" +
                       std::to_string(port_) + " token halves " + std::to_string(kSessions) + " " +
                       std::to_string(kResultsPerSession) + " " + std::to_string(batches) + " 2>&1");
  }

  // The reaper's next report; the sessions it reaped on the way are counted
  // in reaped_.
  std::optional<Report> NextReport() {
    std::optional<Report> report;
    server_->WaitForStdoutLine(
        [&](std::string_view l) {
          if (l.find("reaped expired ADBC sessions") != l.npos)
            reaped_ += std::stoi(std::string(l.substr(l.rfind("count=") + 6)));
          return (report = ReportOf(l)).has_value();
        },
        60s);
    if (report) most_held_ = std::max(most_held_, report->held);
    return report;
  }

  test_support::TempDir temp_{"corvane-result-memory"};
  const fs::path dir_ = temp_.path();
  std::unique_ptr<ChildProcess> server_;
  uint16_t port_ = 0;
  // The most any report so far counted.
  uint64_t most_held_ = 0;
  int reaped_ = 0;
};

TEST_F(ResultMemoryProcess, HalfReadResultsHoldNoMoreThanTheBudgetAndTheirKeptBatchesAndItReturns) {
  const pid_t pid = server_->pid();
  const uint64_t base = Resident(pid);
  const std::string held = "held " + std::to_string(kSessions * kResultsPerSession) + "\n";

  // Each result has delivered its small first batch, which it keeps; its
  // large second one is what a worker would hold ahead. Every tick reports
  // while anything is held: the reports while the client ran and two after
  // it was done are within the budget, which a session may pass by the one
  // batch it was reading.
  ASSERT_EQ(HalfRead(1), held);
  std::string done = StampNow();
  for (int after = 0; after < 2;) {
    std::optional<Report> report = NextReport();
    ASSERT_TRUE(report.has_value());
    EXPECT_GT(report->held, 0u);
    EXPECT_LE(report->held, kBudget + kSessions * kLargeBatch);
    if (report->at > done) ++after;
  }
  if (kResidentSetIsTheServers) {
    // Without the budget, 32 large batches: about 140 MB.
    EXPECT_LE(Resident(pid), base + kBudget + kFew)
        << Resident(pid) << " resident, " << base << " at start";
  }

  // Read two batches further, each result of two more sessions keeps its
  // third batch, a large one, for a repeat, which a reader may still ask
  // for: more than the budget, and bounded by the result quota. They are
  // counted (the last session, used just now, is alive at the next report),
  // nothing is read ahead on top of them, and the process holds nothing for
  // the results beyond what they count: neither the driver's room for a
  // next batch nor the large second batch, handed back when the third came.
  // The earlier sessions may expire meanwhile; what they freed is reused or
  // trimmed, so the resident set is held to the most the reports counted.
  ASSERT_EQ(HalfRead(3), held);
  done = StampNow();
  std::optional<Report> burst_report;
  while (!burst_report || burst_report->at <= done) {
    burst_report = NextReport();
    ASSERT_TRUE(burst_report.has_value());
  }
  EXPECT_GE(burst_report->held, kResultsPerSession * 4 * kMiB);
  const uint64_t burst = Resident(pid);
  if (kResidentSetIsTheServers) {
    EXPECT_LE(burst, base + most_held_ + kFew)
        << burst << " resident, " << base << " at start, at most " << most_held_ << " held";
  }

  // Every session expires; after the last is reaped and torn down, a tick
  // trims and nothing is held.
  while (reaped_ < 2 * kSessions) ASSERT_TRUE(NextReport().has_value());
  for (int reports = 0;; ++reports) {
    ASSERT_LT(reports, 30) << "nothing trimmed, or still held";
    std::optional<Report> report = NextReport();
    ASSERT_TRUE(report.has_value());
    if (report->trimmed && report->held == 0) break;
  }
  if (kResidentSetIsTheServers) {
    // The resident set comes back near where it started, far below the
    // burst; the trim lands at the tick after the sessions' teardown, so
    // allow a few more ticks for the last of it.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (Resident(pid) > base + kFew && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(100ms);
    EXPECT_LE(Resident(pid), base + kFew)
        << Resident(pid) << " resident, " << base << " at start, " << burst << " at the burst";
  }
}

}  // namespace
}  // namespace corvane_server::testing

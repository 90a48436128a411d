// The built corvane-server's result memory under one principal who leaves
// results half-read, or reads a result of wide rows slowly, or goes away
// from one: what results hold in memory (the batches read ahead and the
// batch each keeps for a repeat) stays within the configured budget; what
// the budget has no room for waits in the sessions' unnamed temporary
// files, which go with the sessions; a repeat still gets its batch; and
// once the sessions have expired the process gives its memory back to the
// system.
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
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_resources.h"
#include "driver_paths.h"
#include "process_driver.h"
#include "test_support/address_sanitizer.h"
#include "test_support/shape.h"

namespace corvane_server::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr bool kResidentSetIsTheServers = !test_support::kAddressSanitizer;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kBudget = 16 * kMiB;
// The value bound: a value past it is refused before it is built.
constexpr uint64_t kValueBound = 8 * kMiB;
// The SQLite driver's byte bound of a batch, and one of its batches past
// it: the second or third of a half-read result (rows of 256 bytes, with
// offsets and the integer column), or one of 1 MB rows, rounded up.
constexpr uint64_t kBatchBound = 4 * kMiB;
constexpr uint64_t kLargeBatch = 6 * kMiB;
// What the process may hold beyond what it counts: its threads' stacks and
// arenas, the sessions' drivers and connections, and the batches in
// flight (one being read or built, the answer being sent).
constexpr uint64_t kFew = 32 * kMiB;
const std::string kToken = "half-read-token-0123456789abcdefghijklmnopqrstuvwxyz";

uint64_t Resident(pid_t pid) {
  const long kb = StatusKb(pid, "VmRSS");
  return kb < 0 ? 0 : static_cast<uint64_t>(kb) * 1024;
}

// The most the process has been resident since the last ResetPeak.
uint64_t PeakResident(pid_t pid) {
  const long kb = StatusKb(pid, "VmHWM");
  return kb < 0 ? 0 : static_cast<uint64_t>(kb) * 1024;
}

bool ResetPeak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5\n";
  clear.flush();
  return clear.good();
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
  for (const bool trimmed : {false, true}) {
    const auto numbers = test_support::FindShape(
        line, std::string("result batch memory held_bytes=# budget_bytes=# trimmed=") +
                  (trimmed ? "true" : "false"));
    if (!numbers) continue;
    EXPECT_EQ(numbers->at(1), kBudget);
    return Report{std::string(line.substr(0, line.find(' '))), numbers->at(0), trimmed};
  }
  return std::nullopt;
}

class ResultMemoryProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "token") << kToken << "\n";
    std::ofstream(dir_ / "corvane.toml")
        << "[server]\nlisten = \"127.0.0.1:0\"\n"
           "session_ttl_seconds = 30\nsession_reap_interval_seconds = 1\n"
           "max_read_ahead_bytes = "
        << kBudget << "\nmax_value_bytes = " << kValueBound << "\n[auth.static_bearer_tokens]\n\"" << kToken
        << "\" = \"alice\"\n"
           "[targets.halves]\ndriver = \""
        << SqliteDriverPath()
        << "\"\ndatabase_options = [{ key = \"uri\", type = \"string\", value = \"file:halves.db?mode=rwc\" }]\n";
    fs::create_directory(spill_dir_);
    fs::create_directory(settling_dir_);
    server_ = ChildProcess::Start(ServerExecutable(),
                                  {.arguments = {"serve"},
                                   .environment = {{"NO_COLOR", "1"},
                                                   {"CORVANE_LOG", "corvane_server=debug,info"},
                                                   {"TMPDIR", spill_dir_.string()},
                                                   {"SQLITE_TMPDIR", settling_dir_.string()}},
                                   .working_directory = dir_});
    ASSERT_NE(server_, nullptr);
    ASSERT_NE(port_ = AwaitListening(*server_), 0);
  }

  void TearDown() override {
    if (!server_) return;
    EXPECT_TRUE(server_->Signal(SIGTERM));
    EXPECT_EQ(server_->Wait(), ExitStatus::Exited(0));
  }

  // Leaves `sessions` x `results` results read `batches` batches far, the
  // last of each asked for again; the client's last line.
  std::string HalfRead(int sessions, int results, int batches) const {
    return Client("half_read_results.mjs", std::to_string(sessions) + " " + std::to_string(results) +
                                               " " + std::to_string(batches));
  }

  // A client of one result of 16384 rows of 1 MB (wide_result.mjs).
  std::string Wide(const std::string& mode, int batches) const {
    return Client("wide_result.mjs", mode + " " + std::to_string(batches));
  }

  // Executes `SELECT zeroblob(bytes)` `results` times in each of
  // `sessions` sessions at once, leaving the results unread
  // (large_values.mjs).
  std::string LargeValues(int sessions, int results, uint64_t bytes) const {
    return Client("large_values.mjs", std::to_string(sessions) + " " + std::to_string(results) + " " +
                                          std::to_string(bytes));
  }

  std::string Client(const std::string& script, const std::string& arguments) const {
    return ShellOutput("cd '" + dir_.string() + "' && timeout 300 node '" + CORVANE_SOURCE_DIR +
                       "/tests/interop/" + script + "' http://127.0.0.1:" + std::to_string(port_) +
                       " token halves " + arguments + " 2>&1");
  }

  // The sessions' spill files. None ever has a name: the folder stays empty.
  UnnamedFiles SpillFiles() const {
    EXPECT_TRUE(fs::is_empty(spill_dir_)) << "a named file in the server's temporary folder";
    return UnnamedFilesIn(server_->pid(), spill_dir_);
  }

  // Waits until every session has expired and been torn down (no
  // descriptor is left on the target's database: counting the reaper's
  // lines is not enough, as a session opened after another expired reaps
  // it without one), then for a report after the last reap that holds
  // nothing and trimmed, and for the sessions' spill files to close with
  // their teardown.
  void AwaitEveryResultGone() {
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (DescriptorsOn(server_->pid(), dir_ / "halves.db") > 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "a session outlived its time-to-live";
      std::this_thread::sleep_for(100ms);
    }
    std::optional<Report> report = last_report_;
    for (int reports = 0; !report || !report->trimmed || report->held > 0 || report->at <= last_reap_at_;
         ++reports) {
      ASSERT_LT(reports, 30) << "nothing trimmed, or still held";
      report = NextReport();
      ASSERT_TRUE(report.has_value());
    }
    const auto closed_by = std::chrono::steady_clock::now() + 30s;
    while (SpillFiles().count > 0 && std::chrono::steady_clock::now() < closed_by)
      std::this_thread::sleep_for(100ms);
  }

  // The reaper's next report; the time of the last reap on the way is kept
  // in last_reap_at_.
  std::optional<Report> NextReport() {
    std::optional<Report> report;
    server_->WaitForStdoutLine(
        [&](std::string_view l) {
          if (l.find("reaped expired ADBC sessions") != l.npos)
            last_reap_at_ = std::string(l.substr(0, l.find(' ')));
          return (report = ReportOf(l)).has_value();
        },
        60s);
    if (report) {
      most_held_ = std::max(most_held_, report->held);
      last_report_ = report;
    }
    return report;
  }

  test_support::TempDir temp_{"corvane-result-memory"};
  const fs::path dir_ = temp_.path();
  // The server's temporary folder, where its spill files are made.
  const fs::path spill_dir_ = dir_ / "tmp";
  // SQLite's, where the rows that settle a wide result's types wait.
  const fs::path settling_dir_ = dir_ / "sqlite-tmp";
  std::unique_ptr<ChildProcess> server_;
  uint16_t port_ = 0;
  // The most any report so far counted.
  uint64_t most_held_ = 0;
  // The last report read.
  std::optional<Report> last_report_;
  // The time stamp of the last "reaped expired ADBC sessions" line read.
  std::string last_reap_at_;
};

TEST_F(ResultMemoryProcess, HalfReadResultsHoldNoMoreThanTheBudgetAndTheRestWaitsOnDisk) {
  const pid_t pid = server_->pid();
  const uint64_t base = Resident(pid);

  // Each result has delivered its small first batch, which it keeps; its
  // large second one is what a worker would hold ahead. Every tick reports
  // while anything is held: the reports while the client ran and two after
  // it was done are within the budget.
  ASSERT_EQ(HalfRead(2, 16, 1), "held 32\n");
  std::string done = StampNow();
  for (int after = 0; after < 2;) {
    std::optional<Report> report = NextReport();
    ASSERT_TRUE(report.has_value());
    EXPECT_GT(report->held, 0u);
    EXPECT_LE(report->held, kBudget);
    if (report->at > done) ++after;
  }
  if (kResidentSetIsTheServers) {
    // Without the budget, 32 large batches: about 140 MB.
    EXPECT_LE(Resident(pid), base + kBudget + kFew)
        << Resident(pid) << " resident, " << base << " at start";
  }

  // Read a batch further, each result of four more sessions keeps its
  // second batch, a large one, for a repeat (the last of each session's was
  // asked for again, and came): 128 of them, 512 MiB, far past the budget
  // (the session's share is 2 MiB). They wait on disk, in one unnamed file
  // per session, which takes about what they hold; what results hold in
  // memory stays within the budget, and so does the resident set, beyond
  // what it needs anyway.
  ASSERT_EQ(HalfRead(4, 32, 2), "held 128\n");
  done = StampNow();
  std::optional<Report> burst_report;
  while (!burst_report || burst_report->at <= done) {
    burst_report = NextReport();
    ASSERT_TRUE(burst_report.has_value());
  }
  EXPECT_LE(most_held_, kBudget);
  const uint64_t burst = Resident(pid);
  if (kResidentSetIsTheServers) {
    EXPECT_LE(burst, base + kBudget + kFew) << burst << " resident, " << base << " at start";
  }
  // Sessions used longer ago than their time-to-live may have gone meanwhile
  // with their files; the last one is there.
  const UnnamedFiles spilled = SpillFiles();
  EXPECT_GE(spilled.count, 1u);
  EXPECT_GE(spilled.disk_bytes, 32 * 3 * kMiB);
  // Each result keeps at most two batches there: the one for a repeat and
  // one read ahead; each batch in whole chunks of a mebibyte.
  EXPECT_LE(spilled.disk_bytes, 128 * 2 * (kLargeBatch + kMiB));

  // Every session expires; after the last is reaped and torn down, a tick
  // trims, nothing is held, and no spill file is left open.
  AwaitEveryResultGone();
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
  EXPECT_EQ(SpillFiles().count, 0u);
}

// One query of 16384 rows of 1 MB, 16 GB in all, read by a slow client and
// by one that goes away mid-answer and then asks for the lost batch again:
// the server builds and holds a few batches of the driver's byte bound at a
// time, never the result, and its kept batches wait on disk.
TEST_F(ResultMemoryProcess, AWideResultHoldsNoMoreThanTheBudgetAndABatch) {
  const pid_t pid = server_->pid();
  const uint64_t base = Resident(pid);
  ASSERT_TRUE(ResetPeak(pid));
  const uint64_t bound = base + kBudget + kBatchBound + kFew;

  ASSERT_EQ(Wide("slow", 8), "read 8\n");
  if (kResidentSetIsTheServers) {
    EXPECT_LE(PeakResident(pid), bound) << PeakResident(pid) << " at most, " << base << " at start";
  }
  ASSERT_EQ(Wide("vanish", 4), "read 5\n");
  if (kResidentSetIsTheServers) {
    EXPECT_LE(PeakResident(pid), bound) << PeakResident(pid) << " at most, " << base << " at start";
  }
  // Both results are left half-read: what they keep is on disk, within two
  // batches each. The rows that settled their types, the first 1,074 (1
  // GiB of values), wait in SQLite's temporary folder until they are read.
  const UnnamedFiles spilled = SpillFiles();
  EXPECT_EQ(spilled.count, 2u);
  EXPECT_GE(spilled.disk_bytes, 2 * kBatchBound);
  EXPECT_LE(spilled.disk_bytes, 2 * 2 * (kLargeBatch + kMiB));
  EXPECT_TRUE(fs::is_empty(settling_dir_));
  const UnnamedFiles settling = UnnamedFilesIn(pid, settling_dir_);
  EXPECT_EQ(settling.count, 2u);
  EXPECT_LE(settling.disk_bytes, 2 * ((uint64_t{1} << 30) + 64 * kMiB));
  std::optional<Report> report = NextReport();
  ASSERT_TRUE(report.has_value());
  EXPECT_LE(most_held_, kBudget);

  AwaitEveryResultGone();
  EXPECT_EQ(SpillFiles().count, 0u);
}

// A value past the value bound, as one caller's four sessions ask for it at
// once, is refused with the bound named, and never built: the process holds
// no more than it does for anything else. Ten executed, unread results of
// a value under the bound hold no more than the budget either: each
// result's one batch waits on disk once the budget is full, and the driver
// lets go of a result whose last row it has handed out.
TEST_F(ResultMemoryProcess, LargeValuesAndUnreadResultsHoldNoMoreThanTheBudget) {
  const pid_t pid = server_->pid();
  const uint64_t base = Resident(pid);
  ASSERT_TRUE(ResetPeak(pid));
  const uint64_t bound = base + kBudget + kFew;
  const std::string refusal =
      "a value is larger than the value bound of " + std::to_string(kValueBound) + " bytes";
  for (const int sessions : {1, 4}) {
    SCOPED_TRACE(sessions);
    const std::string answer = LargeValues(sessions, 1, 3 * kValueBound);
    EXPECT_TRUE(answer.starts_with("refused " + std::to_string(sessions) + " ")) << answer;
    EXPECT_NE(answer.find(refusal), std::string::npos) << answer;
    if (kResidentSetIsTheServers) {
      EXPECT_LE(PeakResident(pid), bound) << PeakResident(pid) << " at most, " << base << " at start";
    }
  }

  constexpr uint64_t kValue = 6 * kMiB;
  ASSERT_EQ(LargeValues(1, 10, kValue), "executed 10\n");
  std::optional<Report> report = NextReport();
  ASSERT_TRUE(report.has_value());
  EXPECT_LE(most_held_, kBudget);
  if (kResidentSetIsTheServers) {
    EXPECT_LE(PeakResident(pid), bound) << PeakResident(pid) << " at most, " << base << " at start";
  }
  // What the budget had no room for is on disk, one batch a result.
  const UnnamedFiles spilled = SpillFiles();
  EXPECT_EQ(spilled.count, 1u);
  EXPECT_GE(spilled.disk_bytes, (10 * kValue - kBudget) / 2);
  EXPECT_LE(spilled.disk_bytes, 10 * (kValue + kMiB));

  AwaitEveryResultGone();
  EXPECT_EQ(SpillFiles().count, 0u);
}

}  // namespace
}  // namespace corvane_server::testing

// What a child process holds, read from /proc: for tests that check a
// server gives back its descriptors and keeps its memory bounded.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

namespace corvane_server::testing {

// The descriptors open in process `pid` (0 when it is gone).
inline size_t OpenDescriptors(pid_t pid) {
  std::error_code ec;
  size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec))
    ++count;
  return count;
}

// The fewest descriptors open in process `pid` over `window`: what it holds
// at rest, without one it has open for a moment (a file read as it starts,
// a connection it is still ending, the pipe pair the sanitizers open to
// probe memory, many times as threads start and end). One reading is no
// baseline: under the sanitizers it is two high now and then.
inline size_t RestingDescriptors(pid_t pid, std::chrono::milliseconds window = std::chrono::milliseconds(500)) {
  const auto until = std::chrono::steady_clock::now() + window;
  size_t fewest = OpenDescriptors(pid);
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fewest = std::min(fewest, OpenDescriptors(pid));
  }
  return fewest;
}

// The descriptors open in process `pid` once the count has stayed at most
// `at_most` for half a second; the last count when it has not by `within`.
// One reading under the bound says little of the next: connections a
// listener held back before accepting them come out of its backlog for a
// while after their peers have gone, each holding a descriptor while its
// end is read.
inline size_t SettledDescriptors(pid_t pid, size_t at_most, std::chrono::milliseconds within) {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + within;
  auto calm_since = std::chrono::steady_clock::now();
  for (size_t count = OpenDescriptors(pid);; count = OpenDescriptors(pid)) {
    const auto now = std::chrono::steady_clock::now();
    if (count > at_most) calm_since = now;
    if ((count <= at_most && now - calm_since >= 500ms) || now >= until) return count;
    std::this_thread::sleep_for(10ms);
  }
}

// The descriptors process `pid` holds open on the file `path` (a database
// file: one for each open session).
inline size_t DescriptorsOn(pid_t pid, const std::filesystem::path& path) {
  std::error_code ec;
  size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(it->path(), ignored) == path) ++count;
  }
  return count;
}

// The files process `pid` holds open in `directory` that have no name there
// (an unnamed or unlinked file's link reads "<directory>/<name> (deleted)"),
// and the disk blocks they take.
struct UnnamedFiles {
  size_t count = 0;
  uint64_t disk_bytes = 0;
};
inline UnnamedFiles UnnamedFilesIn(pid_t pid, const std::filesystem::path& directory) {
  UnnamedFiles files;
  std::error_code ec;
  const std::string prefix = directory.string() + "/";
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    const std::string target = std::filesystem::read_symlink(it->path(), ignored).string();
    if (!target.starts_with(prefix) || !target.ends_with(" (deleted)")) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;  // closed meanwhile
    ++files.count;
    files.disk_bytes += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  return files;
}

// A field of /proc/PID/status in kB ("VmRSS", "VmHWM"); -1 when absent.
inline long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The user and system time the process has used, in clock ticks.
inline long CpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

}  // namespace corvane_server::testing

// corvane-server: the process entry.
//
// main prepares the process, builds the runtime and runs the main task on
// this thread; the main task's result becomes the exit status (0, or 1 with
// one "Error: " line on standard error). The command-line parser's own
// answers (help, version, usage errors) end the process with its status, and
// a second shutdown signal ends it at once with 128 + the signal's number
// (shutdown.h). `check` reads the files the configuration names as serve
// would (configured_files.h) before it answers.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane_server/cli/args.h"
#include "corvane_server/config/target_reach.h"
#include "corvane_server/hosting/certificate_validity.h"
#include "corvane_server/hosting/configured_files.h"
#include "corvane_server/hosting/process_error.h"
#include "corvane_server/hosting/caller_ledger.h"
#include "corvane_server/hosting/serve.h"
#include "corvane_server/io/fd_write.h"
#include "corvane_server/runtime/env.h"
#include "corvane_server/runtime/released_memory.h"
#include "corvane_server/runtime/threads.h"
#include "corvane_server/telemetry/output_capture.h"
#include "logging/log.h"
#include "tazu_rpc/io_error.h"
#include "tazu_rpc/runtime.h"

namespace corvane_server {
namespace {

using hosting::ProcessError;
using hosting::ProcessResult;

constexpr std::string_view kCheckLine =
    "Configuration is valid (drivers and database connectivity were not checked).\n";

// The parser answered in place of the main task; the process ends with this
// status.
struct ParserExit {
  int status;
};
using MainOutcome = std::variant<ProcessResult, ParserExit>;

// A program started with 0, 1 or 2 closed would otherwise hand those numbers
// to the first files it opens, and its output would land in them.
void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

// A failed write of what the command exists to print is the process's error,
// never a silent success.
ProcessResult WriteStdout(std::string_view text, const std::optional<std::filesystem::path>& created_key) {
  auto written = io::WriteAll(STDOUT_FILENO, text);
  if (written) return {};
  const std::string cause = tazu_rpc::io::IoError::FromErrno(written.error()).ToString();
  if (created_key) {
    // The key exists now; without its endpoint id the user would not know
    // that, nor how to get the id back.
    return std::unexpected(ProcessError::Message(
        "identity key file " + created_key->string() +
        " was created, but its endpoint id could not be written to standard output (" + cause +
        "); `identity show` prints it"));
  }
  return std::unexpected(ProcessError::Message("could not write to standard output: " + cause));
}

MainOutcome async_main(tazu_rpc::runtime::Runtime& runtime, const std::vector<std::string>& arguments) {
  auto parsed = cli::Args::parse(arguments);
  if (!parsed) {
    const cli::ParserAnswer& answer = parsed.error();
    const int fd = answer.stream == cli::ParserAnswer::Stream::kStdout ? STDOUT_FILENO : STDERR_FILENO;
    (void)io::WriteAll(fd, answer.text);
    return ParserExit{answer.status};
  }
  cli::Args args = std::move(*parsed);
  std::optional<std::string> server_id = args.server_id;
  std::optional<std::filesystem::path> created_key;
  if (const auto* identity = args.command ? std::get_if<cli::Identity>(&*args.command) : nullptr) {
    if (const auto* create = std::get_if<cli::IdentityCreate>(&identity->command))
      created_key = create->key_file;
  }

  auto resolved = std::move(args).resolve(std::cerr);
  std::cerr.flush();
  if (!resolved)
    return ProcessResult(std::unexpected(ProcessError::FromConfig(std::move(resolved).error())));
  if (auto* print = std::get_if<cli::Print>(&*resolved)) {
    return WriteStdout(print->text + "\n", created_key);
  }
  if (const auto* check = std::get_if<cli::CheckMode>(&*resolved)) {
    // What serve would read as its listeners start, read the same way: a
    // missing certificate or key file fails here, not at the first serve.
    if (auto files = hosting::read_configured_files(check->config); !files) return ProcessResult(files);
    for (const config::TargetReachWarning& warning : config::target_reach_warnings(check->config)) {
      (void)io::WriteAll(STDERR_FILENO,
                         "warning: target " + warning.target + ": " + warning.message + "\n");
    }
    // Valid, and yet every client would refuse it: said before the answer.
    if (check->config.tcp && check->config.tcp->tls) {
      if (auto outside = hosting::server_certificate_outside_validity(
              *check->config.tcp->tls, std::chrono::system_clock::now())) {
        (void)io::WriteAll(STDERR_FILENO, "warning: " + outside->line() + "\n");
      }
    }
    // Where temporary files go and how much they may take, as serve would
    // find it now.
    const hosting::DiskBound disk = hosting::ResolveDiskBound(
        check->config.server, corvane_server::runtime::Env::Default()->temp_directory());
    return WriteStdout(std::string(kCheckLine) + hosting::DiskBoundLine(disk) + "\n", std::nullopt);
  }
  return hosting::serve(runtime, std::move(std::get<cli::ServeConfig>(*resolved).config),
                        std::move(server_id));
}

}  // namespace
}  // namespace corvane_server

// How long the exit waits for session workers still closing.
constexpr std::chrono::seconds kSessionThreadsBound{10};

int main(int argc, char** argv) {
  corvane_server::OpenStandardDescriptors();
  // Writes to a peer that has gone fail with EPIPE instead of ending us.
  ::signal(SIGPIPE, SIG_IGN);
  corvane_server::runtime::return_large_blocks_at_once();

  auto runtime = tazu_rpc::runtime::Runtime::New();
  if (!runtime) {
    const std::string line = "Failed building the Runtime: " + runtime.error().ToString() + "\n";
    (void)corvane_server::io::WriteAll(STDERR_FILENO, line);
    return 1;
  }
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  corvane_server::MainOutcome outcome = corvane_server::async_main(**runtime, arguments);
  // Pending tasks are dropped; blocking jobs still running are waited for.
  runtime->reset();
  // Sessions are closed by their workers, on threads of their own, after
  // the session manager lets them go - also when start-up failed and no
  // shutdown ran. Exiting under them would leave a database mid-close (a
  // rollback journal behind), so wait for them, within a bound: a driver
  // stuck in a call it cannot cancel must not keep the process alive.
  if (!corvane_server::runtime::wait_for_detached_threads(0, kSessionThreadsBound)) {
    logging::Log(logging::Level::kWarn, "corvane_server", "exiting while session threads still run",
                 {{"threads", std::to_string(corvane_server::runtime::live_detached_threads())}});
  }

  if (const auto* exit = std::get_if<corvane_server::ParserExit>(&outcome)) return exit->status;
  const auto& result = std::get<corvane_server::hosting::ProcessResult>(outcome);
  if (result) return 0;
  // Past the log's capture of standard error, when serving installed it.
  (void)corvane_server::io::WriteAll(corvane_server::telemetry::original_standard_error(),
                                     "Error: " + result.error().DebugString() + "\n");
  return 1;
}

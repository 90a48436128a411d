// The built corvane-server as a child process: the command outcomes, their
// exit statuses and the exact bytes on standard output and error.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "process_driver.h"
#include "test_support/temp_dir.h"

namespace corvane_server::testing {
namespace {

namespace fs = std::filesystem;

// Compared with the part of check's output that Verdict leaves, so the newline counts and an extra
// line before the temporary-files line would fail the test.
const std::string kCheckLine =
    "Configuration is valid (drivers and database connectivity were not checked).\n";

// What `check` answers before its last line, which names where temporary
// files go and their bound (a part of the free space there, so it follows
// the machine): that line checked, the rest as written.
std::string Verdict(const std::string& out) {
  // Only the fixed start of the line is matched, because the folder after it differs between
  // machines.
  static const std::string kDisk = "temporary files (spilled results, staged uploads) go in ";
  const size_t at = out.find(kDisk);
  // Output without that line comes back whole, so a failed check's empty output still compares
  // equal to an empty expectation.
  if (at == std::string::npos) return out;
  // The search starts at the line itself, so the bound must follow the folder. EXPECT is used here
  // because the ASSERT macros return without a value and do not compile in a function that returns
  // a string.
  EXPECT_NE(out.find(" bytes (server.max_disk_bytes", at), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(")\n")) << out;
  // Everything from the temporary-files line on is dropped: kCheckLine followed by that line gives
  // back kCheckLine alone.
  return out.substr(0, at);
}

// One token and one target are enough to pass. The driver is merely named, which suits check,
// since its verdict says that drivers were not checked.
const std::string kValidConfig =
    "[auth.static_bearer_tokens]\n\"token-0123456789\" = \"alice\"\n"
    "[targets.main]\ndriver = \"sqlite\"\n";
// The same authentication section without a target, so the missing target is the one difference
// from the valid configuration.
const std::string kNoTargetConfig = "[auth.static_bearer_tokens]\n\"token-0123456789\" = \"alice\"\n";

// True for 64 lower-case hex digits and a newline. The first character outside the digits must be
// at index 64, which is the newline itself; an upper-case letter at index 3 would give 3 and fail.
bool IsEndpointLine(const std::string& text) {
  return text.size() == 65 && text.back() == '\n' && text.find_first_not_of("0123456789abcdef") == 64;
}

// GoogleTest builds a new fixture object for each test, so TempDir is constructed and both
// configurations are written again before each one. Tests name files relative to that folder, and
// Run starts the server there.
class ExecutableProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    Write("valid.toml", kValidConfig);
    Write("no-target.toml", kNoTargetConfig);
  }

  void Write(const std::string& name, const std::string& text) {
    // The unnamed stream is closed at the end of this statement, so a server started next sees the
    // whole text. An existing file is truncated, which lets tests reuse one name such as
    // case.toml. No folder is created: the parent must exist.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::string Read(const std::string& name) {
    // A file that cannot be opened reads as an empty string, so callers compare the content or
    // size to notice it.
    std::ifstream in(dir_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Runs the server in the scratch directory with `environment` only.
  ProcessOutcome Run(std::vector<std::string> arguments, ProcessOptions options = {}) {
    // The arguments parameter wins over any arguments already set in options.
    options.arguments = std::move(arguments);
    // With this default the tests can pass relative names, and the error messages repeat those
    // names rather than a path that changes from run to run.
    if (options.working_directory.empty()) options.working_directory = dir_;
    std::optional<ProcessOutcome> outcome = RunProcess(ServerExecutable(), std::move(options));
    // No process exits with -2, since exit statuses run from 0 to 255. A server that could not be
    // run therefore fails the status comparison, with the reason in err, instead of dereferencing
    // an empty optional.
    if (!outcome) return ProcessOutcome{ExitStatus::Exited(-2), "", "did not run"};
    return *outcome;
  }

  // Declared before dir_, which is initialised from it: members are built in declaration order, so
  // swapping the two would read an unbuilt TempDir.
  test_support::TempDir temp_{"corvane-process"};
  const fs::path dir_ = temp_.path();
};

TEST_F(ExecutableProcess, CheckWritesItsVerdictAndDiskBoundOrOneErrorLine) {
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    int code;
    std::string out;
    std::string err;
  };
  // Gives the full error line for a named file. The default file's line is written apart because
  // it also carries a hint.
  const auto missing = [](const std::string& path) {
    return "Error: Os { code: 2, kind: NotFound, message: \"No such file or directory\", path: \"" +
           path + "\" }\n";
  };
  const std::string missing_default =
      "Error: Os { code: 2, kind: NotFound, message: \"No such file or directory\", path: \"corvane.toml\", "
      "hint: \"no configuration file named: give one with --config FILE (or CORVANE_CONFIG), or serve a SQLite "
      "file with `serve sqlite FILE`\" }\n";
  // Success rows expect nothing on standard error and failure rows nothing on standard output, so
  // each row also pins which stream the answer uses.
  const Row rows[] = {
      {"valid", {"--config", "valid.toml", "check"}, {}, 0, kCheckLine, ""},
      // Check sets up no logging, whatever the filter asks for.
      {"valid with a log filter", {"--config", "valid.toml", "check"}, {{"CORVANE_LOG", "trace"}}, 0, kCheckLine, ""},
      {"valid from the environment", {"check"}, {{"CORVANE_CONFIG", "valid.toml"}}, 0, kCheckLine, ""},
      {"server id changes nothing", {"--server-id", "gw-7", "--config", "valid.toml", "check"}, {}, 0, kCheckLine, ""},
      {"server id from the environment",
       {"--config", "valid.toml", "check"},
       {{"CORVANE_SERVER_ID", "gw"}},
       0,
       kCheckLine,
       ""},
      {"invalid", {"--config", "no-target.toml", "check"}, {}, 1, "", "Error: \"configuration must define at least one target\"\n"},
      {"unreadable syntax",
       {"--config", "bad.toml", "check"},
       {},
       1,
       "",
       "Error: \"invalid configuration syntax or field type at byte 0\"\n"},
      {"missing file", {"--config", "absent.toml", "check"}, {}, 1, "", missing("absent.toml")},
      // Nothing named and nothing found: the two ways on.
      {"default file missing", {"check"}, {}, 1, "", missing_default},
      {"serve without a configuration", {"serve"}, {}, 1, "", missing_default},
      {"no command without a configuration", {}, {}, 1, "", missing_default},
      // A configuration error at serve ends before any log line.
      {"serve with an invalid configuration",
       {"--config", "no-target.toml", "serve"},
       {{"CORVANE_LOG", "trace"}},
       1,
       "",
       "Error: \"configuration must define at least one target\"\n"},
  };
  // Needed before the loop, since SetUp does not write it. The text starts with an equals sign
  // where a key belongs, hence the expected position of byte 0.
  Write("bad.toml", "= nope\n");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Only the environment is set per row; Run fills in the folder and the arguments.
    const ProcessOutcome outcome = Run(row.arguments, {.environment = row.environment});
    EXPECT_EQ(outcome.status, ExitStatus::Exited(row.code));
    EXPECT_EQ(Verdict(outcome.out), row.out);
    EXPECT_EQ(outcome.err, row.err);
  }
}

// Each file the operating system refused is named as it was given, with the
// configuration key that gave it, after the system's own text.
TEST_F(ExecutableProcess, FileErrorsNameThePathGiven) {
  // All three TLS files are absent, yet the expected error names the certificate chain, so this
  // also pins which of them is reported first. The listeners ask for port 0, so no fixed port is
  // needed.
  Write("tls.toml",
        "[server]\nlisten = \"127.0.0.1:0\"\nrequire_authentication = false\n"
        "[tcp]\nlisten = \"127.0.0.1:0\"\n[tcp.tls]\n"
        "server_certificate_chain = \"pki/absent-chain.pem\"\n"
        "server_private_key = \"pki/absent.key\"\nclient_ca = \"pki/absent-ca.pem\"\n"
        "trust_domains = [\"example.org\"]\n"
        "[targets.main]\ndriver = \"sqlite\"\n");
  // The part shared by the plain file errors. Each row adds the quoted path and the closing brace,
  // so a changed path spelling fails the comparison.
  const std::string kNotFound =
      "Error: Os { code: 2, kind: NotFound, message: \"No such file or directory\", path: ";
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    std::string err;
  };
  // In the token-file row valid.toml is passed as the database: it exists, so the path refused is
  // the token's.
  const Row rows[] = {
      {"identity create under a missing folder",
       {"identity", "create", "nope/node.key"},
       kNotFound + "\"nope/node.key\" }\n"},
      {"identity show of a missing file", {"identity", "show", "absent.key"}, kNotFound + "\"absent.key\" }\n"},
      {"serve sqlite --create under a missing folder",
       {"serve", "sqlite", "nope/demo.db", "--create"},
       kNotFound + "\"nope/demo.db\" }\n"},
      {"serve sqlite with a token file under a missing folder",
       {"serve", "sqlite", "valid.toml", "--token-file", "nope/token"},
       kNotFound + "\"nope/token\" }\n"},
      {"a missing tcp.tls file",
       {"--config", "tls.toml", "serve"},
       "Error: IoError { kind: Other, message: \"IOError: No such file or directory (os error 2) at path "
       "\\\"pki/absent-chain.pem\\\" (tcp.tls.server_certificate_chain)\" }\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ProcessOutcome outcome = Run(row.arguments);
    EXPECT_EQ(outcome.status, ExitStatus::Exited(1));
    // The whole of standard error is compared, so a log line before the error would fail the row
    // too.
    EXPECT_EQ(outcome.err, row.err);
    // Nothing was left behind under a temporary name either.
    EXPECT_FALSE(fs::exists(dir_ / "nope"));
  }
}

// An example configuration as the tree has it, listening on ports the
// system chooses, so that a serve that wrongly got past its files would
// not take the examples' ports.
std::string Example(const std::string& name) {
  // An example that cannot be opened gives empty text. The caller asserts that known paths occur
  // in the result, which catches this before any server runs.
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/examples/" + name, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  for (const std::string port : {"127.0.0.1:8080", "127.0.0.1:9090"}) {
    // Each search starts again from the beginning. That ends because the replacement, with port 0,
    // contains neither of the ports searched for.
    for (size_t at = text.find(port); at != std::string::npos; at = text.find(port))
      text.replace(at, port.size(), "127.0.0.1:0");
  }
  return text;
}

// `text` with the value of the line `key = "..."` set to `value`.
std::string WithValue(std::string text, const std::string& key, const std::string& value) {
  // The leading newline ties the key to the start of a line, so a longer key that ends in the same
  // word is not taken. A key on the very first line would not be found.
  const std::string line = "\n" + key + " = \"";
  const size_t at = text.find(line);
  // The sentence becomes the configuration, so the row fails on its expected error and the output
  // points to the absent key.
  if (at == std::string::npos) return "the line of " + key + " is missing";
  const size_t start = at + line.size();
  // Only the text between the quotes changes. For client_ca the searched text has 14 characters,
  // so a match at 100 puts the value at 114; with the closing quote at 124, ten characters are
  // replaced.
  text.replace(start, text.find('"', start) - start, value);
  return text;
}

// Check reads every file the configuration names as serve does, and fails
// with serve's very line; serve fails before it binds anything.
TEST_F(ExecutableProcess, CheckRefusesTheFilesServeRefusesWithTheSameLine) {
  struct Row {
    const char* name;
    std::string config;
    std::string error;  // the whole standard error of both
  };
  const std::string mtls = Example("corvane-mtls.toml");
  const std::string iroh = Example("corvane-iroh.toml");
  // The expected errors below spell out these paths, so an example that no longer names them stops
  // the test here with a clear cause.
  ASSERT_NE(mtls.find("pki/server.pem"), std::string::npos);
  ASSERT_NE(iroh.find(".corvane-iroh.key"), std::string::npos);
  // Runs check and then serve on the same file and holds both to one error line. Check must print
  // nothing on standard output; for serve only the listening line is ruled out.
  const auto expect_alike = [&](const std::string& config, const std::string& error) {
    Write("case.toml", config);
    const ProcessOutcome check = Run({"--config", "case.toml", "check"});
    EXPECT_EQ(check.status, ExitStatus::Exited(1));
    EXPECT_EQ(check.out, "");
    EXPECT_EQ(check.err, error);
    const ProcessOutcome serve = Run({"--config", "case.toml", "serve"}, {.environment = {{"NO_COLOR", "1"}}});
    EXPECT_EQ(serve.status, ExitStatus::Exited(1));
    EXPECT_EQ(serve.err, error);
    EXPECT_EQ(serve.out.find("Corvane listening"), std::string::npos) << serve.out;
  };
  // The text goes inside a quoted message, so callers must pass inner quotes already escaped with
  // a backslash.
  const auto tls_error = [](const std::string& text, const std::string& key) {
    return "Error: IoError { kind: Other, message: \"" + text + " (tcp.tls." + key + ")\" }\n";
  };
  const std::string kMissing = "IOError: No such file or directory (os error 2) at path ";

  {
    SCOPED_TRACE("the mutual-TLS example before make-pki.sh");
    // This must run before the script below creates the files, or the chain would be found.
    expect_alike(mtls, tls_error(kMissing + "\\\"pki/server.pem\\\"", "server_certificate_chain"));
  }
  // The script's own output is discarded and "made" is echoed only if both the cd and the script
  // succeed, so this one comparison covers each step.
  ASSERT_EQ(ShellOutput("cd '" + dir_.string() + "' && '" + CORVANE_SOURCE_DIR +
                        "/examples/make-pki.sh' >/dev/null 2>&1 && echo made"),
            "made\n");
  // The unchanged example now passes, which shows that the mutual-TLS rows below fail because of
  // the one value each replaces.
  Write("case.toml", mtls);
  EXPECT_EQ(Verdict(Run({"--config", "case.toml", "check"}).out), kCheckLine);

  Write("pki/empty.pem", "no certificate in here\n");
  // Opening a folder for reading can succeed, with the failure coming at the read, so this is a
  // different case from a missing file. The pki folder must exist by now, as neither this call nor
  // Write creates parents.
  ASSERT_EQ(::mkdir((dir_ / "pki/folder.key").c_str(), 0700), 0);
  const Row rows[] = {
      {"a missing private key", WithValue(mtls, "server_private_key", "pki/absent.key"),
       tls_error(kMissing + "\\\"pki/absent.key\\\"", "server_private_key")},
      {"a missing client CA", WithValue(mtls, "client_ca", "pki/absent-ca.pem"),
       tls_error(kMissing + "\\\"pki/absent-ca.pem\\\"", "client_ca")},
      {"a chain without certificates", WithValue(mtls, "server_certificate_chain", "pki/empty.pem"),
       tls_error("ValueError: certificate file \\\"pki/empty.pem\\\" contains no certificates",
                 "server_certificate_chain")},
      {"a key file without a key", WithValue(mtls, "server_private_key", "pki/server.pem"),
       tls_error("ValueError: no items found at path \\\"pki/server.pem\\\"", "server_private_key")},
      {"the identity key missing", iroh,
       "Error: Os { code: 2, kind: NotFound, message: \"No such file or directory\", key: "
       "\"iroh.secret_key_file\", path: \".corvane-iroh.key\" }\n"},
      {"the identity key a folder", WithValue(iroh, "secret_key_file", "pki/folder.key"),
       "Error: Os { code: 21, kind: IsADirectory, message: \"Is a directory\", key: "
       "\"iroh.secret_key_file\", path: \"pki/folder.key\" }\n"},
  };
  // The iroh key file must stay absent until this loop ends, because one row expects it to be
  // missing.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expect_alike(row.config, row.error);
  }

  // Content that is no key: the parser's text, the same from both.
  Write(".corvane-iroh.key", "not a key\n");
  ::chmod((dir_ / ".corvane-iroh.key").c_str(), 0600);
  // The loop left its last row's configuration in case.toml, so the plain example is written
  // again.
  Write("case.toml", iroh);
  const ProcessOutcome check = Run({"--config", "case.toml", "check"});
  EXPECT_EQ(check.status, ExitStatus::Exited(1));
  // Only the prefix of the parser's message is fixed here; the next comparison requires serve to
  // give the same text, whatever its wording.
  EXPECT_TRUE(check.err.starts_with("Error: ")) << check.err;
  EXPECT_EQ(Run({"--config", "case.toml", "serve"}).err, check.err);
  // And a key that is one passes.
  ASSERT_EQ(::unlink((dir_ / ".corvane-iroh.key").c_str()), 0);
  // The bad key had to be removed first, since identity create refuses an existing file. The new
  // key goes to the path that case.toml still names.
  ASSERT_EQ(Run({"identity", "create", ".corvane-iroh.key"}).status, ExitStatus::Exited(0));
  EXPECT_EQ(Verdict(Run({"--config", "case.toml", "check"}).out), kCheckLine);
}

TEST_F(ExecutableProcess, IdentityCreateAndShowPrintTheEndpointId) {
  const ProcessOutcome created = Run({"identity", "create", "node.key"});
  EXPECT_EQ(created.status, ExitStatus::Exited(0));
  EXPECT_TRUE(IsEndpointLine(created.out)) << created.out;
  EXPECT_EQ(created.err, "");
  // The mask keeps the nine permission bits, and the result must be exactly 0600: a key readable
  // by the group or others fails.
  EXPECT_EQ(fs::status(dir_ / "node.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The option is accepted before the command and after it, and in neither place does it change
  // the id that was printed at creation.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"identity", "show", "node.key"},
        std::vector<std::string>{"--server-id", "gw-7", "identity", "show", "node.key"},
        std::vector<std::string>{"identity", "show", "node.key", "--server-id", "gw-7"}}) {
    // Trace logging is asked for so that any log line from this command would show up in the exact
    // comparisons below.
    const ProcessOutcome shown = Run(arguments, {.environment = {{"CORVANE_LOG", "trace"}}});
    EXPECT_EQ(shown.status, ExitStatus::Exited(0));
    EXPECT_EQ(shown.out, created.out);
    EXPECT_EQ(shown.err, "");
  }

  // An existing file is never replaced.
  const std::string key = Read("node.key");
  const ProcessOutcome again = Run({"identity", "create", "node.key"});
  EXPECT_EQ(again.status, ExitStatus::Exited(1));
  EXPECT_EQ(again.out, "");
  EXPECT_TRUE(again.err.starts_with("Error: ")) << again.err;
  // The refused command must leave the content as it was, not merely report an error.
  EXPECT_EQ(Read("node.key"), key);
}

TEST_F(ExecutableProcess, ParserAnswersWithItsOwnStatus) {
  // Help asked for goes to standard output with status 0, a nested
  // command's with its whole command in the usage line.
  const std::pair<std::vector<std::string>, std::string> helps[] = {
      {{"--help"}, "Usage: corvane-server [OPTIONS]"},
      {{"identity", "--help"}, "Usage: corvane-server identity "},
      {{"help", "identity"}, "Usage: corvane-server identity "},
      {{"serve", "sqlite", "--help"}, "Usage: corvane-server serve sqlite "},
  };
  // Only the usage line is searched for, so the descriptions in the help text can change freely.
  for (const auto& [arguments, usage] : helps) {
    const ProcessOutcome help = Run(arguments);
    EXPECT_EQ(help.status, ExitStatus::Exited(0)) << arguments.back();
    EXPECT_NE(help.out.find(usage), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
  }

  // An unknown command, a command without its subcommand and an unknown flag are all refused by
  // the parser with status 2, apart from the status 1 of a command that ran and failed.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"frobnicate"}, std::vector<std::string>{"identity"},
        std::vector<std::string>{"check", "--no-such-flag"}}) {
    const ProcessOutcome usage = Run(arguments);
    EXPECT_EQ(usage.status, ExitStatus::Exited(2)) << arguments[0];
    EXPECT_EQ(usage.out, "");
    EXPECT_NE(usage.err, "");
    // The prefix marks errors from a running command, so its absence shows that the parser
    // answered.
    EXPECT_FALSE(usage.err.starts_with("Error: ")) << usage.err;
  }
}

// Output that cannot be written is a failure, never a silent success.
TEST_F(ExecutableProcess, StdoutThatCannotBeWrittenFailsTheCommand) {
  // Writes to this pipe fail with error 32. An exit status of 1 is expected, so the process must
  // survive the write and not be killed by SIGPIPE.
  const ProcessOptions broken{.stdout_mode = Stdio::kBrokenPipe};
  const ProcessOutcome check = Run({"--config", "valid.toml", "check"}, broken);
  EXPECT_EQ(check.status, ExitStatus::Exited(1));
  EXPECT_EQ(check.err, "Error: \"could not write to standard output: Broken pipe (os error 32)\"\n");

  // The new key exists; the error says so and how to read its id back.
  const ProcessOutcome created = Run({"identity", "create", "lost.key"}, broken);
  EXPECT_EQ(created.status, ExitStatus::Exited(1));
  EXPECT_EQ(created.err,
            "Error: \"identity key file lost.key was created, but its endpoint id could not be written to "
            "standard output (Broken pipe (os error 32)); `identity show` prints it\"\n");
  // This run has a working standard output again, and proves that the key file left behind is
  // complete.
  const ProcessOutcome shown = Run({"identity", "show", "lost.key"});
  EXPECT_EQ(shown.status, ExitStatus::Exited(0));
  EXPECT_TRUE(IsEndpointLine(shown.out)) << shown.out;
}

// With 0, 1 and 2 closed the key file must not land on one of them.
TEST_F(ExecutableProcess, IdentityCreateWithStandardDescriptorsClosed) {
  // A newly opened file takes the lowest free descriptor. With the first three closed, the key
  // file could become number 1, and the endpoint id meant for standard output would be written
  // into it.
  const ProcessOutcome created = Run(
      {"identity", "create", "closed.key"},
      {.stdin_mode = Stdio::kClosed, .stdout_mode = Stdio::kClosed, .stderr_mode = Stdio::kClosed});
  // A closed standard output counts as success here, unlike the broken pipe above.
  EXPECT_EQ(created.status, ExitStatus::Exited(0));
  const std::string key = Read("closed.key");
  // A key file has the same form as an endpoint line, 64 hex digits and a newline, so an id
  // appended to it would show as a larger size.
  EXPECT_EQ(key.size(), 65u);
  EXPECT_TRUE(IsEndpointLine(key));
  const ProcessOutcome shown = Run({"identity", "show", "closed.key"});
  EXPECT_EQ(shown.status, ExitStatus::Exited(0));
  EXPECT_TRUE(IsEndpointLine(shown.out)) << shown.out;
}

}  // namespace
}  // namespace corvane_server::testing

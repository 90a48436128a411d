// The built corvane-server with an `iroh` section, as a child process: the
// listening event and the endpoint-info file for key files made by
// `identity create` and by hand, a broken key file that ends start-up after
// the TCP listener was stopped, and a session over QUIC (through the Go
// peer's TCP forwarding) closed by its worker when the connection goes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "driver_paths.h"
#include "gateway_tcp_client.h"
#include "process_driver.h"
#include "service_test_support.h"

namespace corvane_server::testing {
namespace {

namespace fs = std::filesystem;

const std::string kGoPeer = QUIC_GO_PEER;
const char kInvalidKey[] =
    "Error: \"invalid secret key: expected 64 lowercase hexadecimal digits or 52 base32 characters\"\n";

// The SQLite target "main" on a file of `dir`, without authentication;
// `tail` follows the target.
std::string Config(const fs::path& dir, const std::string& tail) {
  return "[server]\nlisten = \"127.0.0.1:0\"\nrequire_authentication = false\n[targets.main]\ndriver = \"" +
         SqliteDriverPath() + "\"\ndatabase_options = [{ key = \"uri\", type = \"string\", value = \"" +
         (dir / "main.db").string() +
         "\" }]\nconnection_options = [{ key = \"adbc.connection.autocommit\", type = \"string\", value = \"false\" }]\n" +
         tail;
}

std::string Iroh(const fs::path& key, const std::string& extra = "") {
  return "[iroh]\nissuer = \"iroh\"\nsecret_key_file = \"" + key.string() + "\"\n" + extra;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The peer-to-peer listening event's endpoint id and direct addresses.
struct Listening {
  std::string endpoint_id;
  std::vector<std::string> addresses;
};

class ServeIrohProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvane-iroh-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<ChildProcess> Start(const std::string& config) {
    std::ofstream(dir_ / "corvane.toml") << config;
    return ChildProcess::Start(
        ServerExecutable(),
        {.arguments = {"serve"}, .environment = {{"NO_COLOR", "1"}}, .working_directory = dir_});
  }

  // `identity create` of the built executable; the endpoint id it printed.
  std::string CreateKey(const fs::path& path) {
    auto created = RunProcess(ServerExecutable(), {.arguments = {"identity", "create", path.string()}});
    EXPECT_TRUE(created && created->status == ExitStatus::Exited(0));
    if (!created) return "";
    return created->out.substr(0, created->out.find('\n'));
  }

  // Waits for the peer-to-peer listening event and then the HTTP one.
  static std::optional<Listening> WaitListening(ChildProcess& child) {
    const std::string prefix = " INFO corvane_server: Corvane listening endpoint_id=";
    const auto line =
        child.WaitForStdoutLine([](std::string_view l) { return l.ends_with(" transport=iroh"); });
    if (!line) return std::nullopt;
    const size_t at = line->find(prefix);
    EXPECT_NE(at, std::string::npos) << *line;
    if (at == std::string::npos) return std::nullopt;
    Listening listening;
    listening.endpoint_id = line->substr(at + prefix.size(), 64);
    EXPECT_NE(line->find(" endpoint_addr=\"EndpointAddr { id: " + listening.endpoint_id +
                         ", direct_addresses: ["),
              std::string::npos)
        << *line;
    const size_t open = line->find("direct_addresses: [");
    const size_t close = line->find("] }\"", open);
    EXPECT_TRUE(open != std::string::npos && close != std::string::npos) << *line;
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    std::string list = line->substr(open + 19, close - open - 19);
    for (size_t start = 0; start < list.size();) {
      size_t comma = list.find(", ", start);
      if (comma == std::string::npos) comma = list.size();
      listening.addresses.push_back(list.substr(start, comma - start));
      start = comma + 2;
    }
    EXPECT_TRUE(
        child.WaitForStdoutLine([](std::string_view l) { return l.ends_with("transport=http"); }));
    return listening;
  }

  // How many of the child's descriptors are open on the SQLite file.
  size_t DatabaseDescriptors(const ChildProcess& child) const {
    size_t count = 0;
    std::error_code error;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd", error)) {
      std::error_code ignored;
      if (fs::read_symlink(fd.path(), ignored) == dir_ / "main.db") ++count;
    }
    return count;
  }

  bool Journal() const { return fs::exists(dir_ / "main.db-journal"); }

  // Closed by its worker: the pending write rolled back, no journal left.
  void ExpectDatabaseClosedCleanly() {
    EXPECT_FALSE(Journal());
    const std::string db = "sqlite3 '" + (dir_ / "main.db").string() + "' ";
    EXPECT_EQ(ShellOutput(db + "'PRAGMA integrity_check' 2>&1"), "ok\n");
    EXPECT_EQ(ShellOutput(db + "\"SELECT count(*) FROM sqlite_master WHERE name = 'pending'\" 2>&1"),
              "0\n");
  }

  fs::path dir_;
};

TEST_F(ServeIrohProcess, ListensAndWritesItsEndpointInfoForEachKeyFile) {
  const std::string created_id = CreateKey(dir_ / "created.key");
  ASSERT_EQ(created_id.size(), 64u);
  // The same key by hand: readable by others, and reached through a link
  // as a mounted secret is.
  const std::string hex = "ab" + std::string(62, '0');
  std::ofstream(dir_ / "by-hand.key") << "  " << hex << "\n";
  fs::permissions(dir_ / "by-hand.key", fs::perms(0644));
  fs::create_symlink(dir_ / "by-hand.key", dir_ / "mounted.key");
  // Its endpoint id, as `identity show` gives it for a copy with the mode it
  // asks for.
  std::ofstream(dir_ / "copy.key") << hex << "\n";
  fs::permissions(dir_ / "copy.key", fs::perms(0600));
  auto shown = RunProcess(ServerExecutable(),
                          {.arguments = {"identity", "show", (dir_ / "copy.key").string()}});
  ASSERT_TRUE(shown && shown->status == ExitStatus::Exited(0));
  const std::string by_hand_id = shown->out.substr(0, 64);

  struct Row {
    const char* name;
    fs::path key;
    std::string endpoint_id;
    bool readable_warning;
  };
  const Row rows[] = {
      {"identity create", dir_ / "created.key", created_id, false},
      {"by hand, mode 0644, through a symbolic link", dir_ / "mounted.key", by_hand_id, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An older, longer file is replaced in place.
    std::ofstream(dir_ / "endpoint.json") << std::string(2048, '#');
    auto child = Start(Config(dir_, Iroh(row.key, "endpoint_info_file = \"endpoint.json\"\n")));
    ASSERT_NE(child, nullptr);
    auto listening = WaitListening(*child);
    ASSERT_TRUE(listening.has_value()) << child->Stdout();
    EXPECT_EQ(listening->endpoint_id, row.endpoint_id);
    ASSERT_FALSE(listening->addresses.empty());

    std::string expected = "{\n  \"direct_addresses\": [\n";
    for (size_t i = 0; i < listening->addresses.size(); ++i) {
      expected += "    \"" + listening->addresses[i] + "\"" +
                  (i + 1 < listening->addresses.size() ? ",\n" : "\n");
    }
    expected += "  ],\n  \"endpoint_id\": \"" + row.endpoint_id + "\"\n}";
    EXPECT_EQ(ReadFile(dir_ / "endpoint.json"), expected);

    EXPECT_TRUE(child->Signal(SIGTERM));
    EXPECT_EQ(child->Wait(), ExitStatus::Exited(0));
    const std::string out = child->Stdout();
    EXPECT_EQ(out.find(" WARN corvane_server: Iroh identity key file is readable by group or others path=") !=
                  std::string::npos,
              row.readable_warning)
        << out;
    // Nothing of the key in the logs.
    EXPECT_EQ(out.find(hex), std::string::npos);
    // Anonymous service is announced.
    EXPECT_NE(out.find(" WARN corvane_server: Iroh endpoint serves every peer anonymously"),
              std::string::npos);
    EXPECT_EQ(child->Stderr(), "");
    // Left in place at shutdown.
    EXPECT_EQ(ReadFile(dir_ / "endpoint.json"), expected);
  }
}

TEST_F(ServeIrohProcess, BrokenKeyFilesEndStartUp) {
  std::ofstream(dir_ / "upper.key") << std::string(64, 'A') << "\n";
  struct Row {
    const char* name;
    std::string key;
    std::string error;
  } rows[] = {
      {"upper-case hexadecimal", "upper.key", kInvalidKey},
      {"no such file", "absent.key",
       "Error: Os { code: 2, kind: NotFound, message: \"No such file or directory\", key: "
       "\"iroh.secret_key_file\", path: \"absent.key\" }\n"},
      {"a directory", ".",
       "Error: Os { code: 21, kind: IsADirectory, message: \"Is a directory\", key: "
       "\"iroh.secret_key_file\", path: \".\" }\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto child = Start(Config(dir_, Iroh(row.key)));
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->Wait(), ExitStatus::Exited(1));
    EXPECT_EQ(child->Stderr(), row.error);
    EXPECT_EQ(child->Stdout().find("Corvane listening"), std::string::npos) << child->Stdout();
  }
}

// The key file is a FIFO, so start-up waits in the read, after the TCP
// listener has bound, until the test writes a broken key into it.
TEST_F(ServeIrohProcess, BrokenKeyFileStopsTheTcpListenerFirst) {
  const fs::path fifo = dir_ / "iroh.key";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto child = Start(Config(dir_, "[tcp]\nlisten = \"127.0.0.1:0\"\n" + Iroh(fifo)));
  ASSERT_NE(child, nullptr);
  const auto tcp =
      child->WaitForStdoutLine([](std::string_view l) { return l.ends_with(" transport=tcp"); });
  ASSERT_TRUE(tcp.has_value()) << child->Stdout();
  const std::string address = tcp->substr(tcp->find("address=") + 8);
  const uint16_t port = static_cast<uint16_t>(std::stoi(address.substr(address.find(':') + 1)));

  // A TCP client with a session, served while start-up is still under way.
  TcpClient client(port);
  ASSERT_TRUE(client.OpenSessionWithPendingWrite());
  EXPECT_TRUE(Journal());
  EXPECT_EQ(DatabaseDescriptors(*child), 1u);

  {
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const std::string broken = "not a key\n";
    EXPECT_EQ(::write(writer, broken.data(), broken.size()), static_cast<ssize_t>(broken.size()));
    ::close(writer);
  }
  // The listener shut its connection down.
  EXPECT_TRUE(client.ClosedByServer());
  EXPECT_EQ(child->Wait(), ExitStatus::Exited(1));
  EXPECT_EQ(child->Stderr(), kInvalidKey);
  EXPECT_EQ(child->Stdout().find("transport=iroh"), std::string::npos) << child->Stdout();
  EXPECT_EQ(child->Stdout().find("transport=http"), std::string::npos) << child->Stdout();
  // No shutdown ran; the session went with the session manager, closed by
  // its worker.
  ExpectDatabaseClosedCleanly();
}

TEST_F(ServeIrohProcess, SessionOverQuicIsClosedWhenItsConnectionGoes) {
  CreateKey(dir_ / "iroh.key");
  // Idle one second: a peer that vanishes is noticed within it.
  auto child = Start(Config(dir_, Iroh(dir_ / "iroh.key", "connection_idle_timeout_seconds = 1\n")));
  ASSERT_NE(child, nullptr);
  auto listening = WaitListening(*child);
  ASSERT_TRUE(listening.has_value()) << child->Stdout();
  std::string loopback;
  for (const std::string& address : listening->addresses) {
    if (address.starts_with("127.0.0.1:")) loopback = address;
  }
  ASSERT_FALSE(loopback.empty());

  // The Go peer dials the endpoint and forwards a local TCP port over it.
  auto peer = ChildProcess::Start(
      kGoPeer,
      {.arguments = {"dial", "-addr", loopback, "-id", listening->endpoint_id, "-script", "forward"}});
  ASSERT_NE(peer, nullptr) << kGoPeer;
  EXPECT_EQ(peer->ReadStdoutLine(), "connected " + listening->endpoint_id);
  const auto forwarding = peer->ReadStdoutLine();
  ASSERT_TRUE(forwarding && forwarding->starts_with("forwarding ")) << forwarding.value_or("");
  TcpClient client(static_cast<uint16_t>(std::stoi(forwarding->substr(11))));
  ASSERT_TRUE(client.OpenSessionWithPendingWrite());
  EXPECT_TRUE(Journal());
  EXPECT_EQ(DatabaseDescriptors(*child), 1u);

  // The peer vanishes without a word; its connection idles out, and the
  // session's worker closes the SQLite connection.
  EXPECT_TRUE(peer->Signal(SIGKILL));
  peer->Wait();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((DatabaseDescriptors(*child) != 0 || Journal()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(DatabaseDescriptors(*child), 0u);
  ExpectDatabaseClosedCleanly();

  EXPECT_TRUE(child->Signal(SIGTERM));
  EXPECT_EQ(child->Wait(), ExitStatus::Exited(0));
  EXPECT_NE(child->Stdout().find("closed ADBC sessions during shutdown closed=0\n"), std::string::npos)
      << child->Stdout();
}

}  // namespace
}  // namespace corvane_server::testing

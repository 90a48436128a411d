// The built corvane-server with an `iroh` section, as a child process: the
// listening event and the endpoint-info file for key files made by
// `identity create` and by hand, a broken key file that ends start-up after
// the TCP listener was stopped, the endpoint's bind failure, a session over
// QUIC (through the Go peer's TCP forwarding) closed by its worker when the
// connection goes, and the endpoint's streams under peers that hold them:
// idle, half-open and not-reading streams at the stream bound give way to a
// fresh peer, a peer's streams beyond its connection's limit wait instead
// of being reset, and a shutdown beside such peers is quick.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver_paths.h"
#include "gateway_tcp_client.h"
#include "child_resources.h"
#include "process_driver.h"
#include "quic/endpoint.h"
#include "service_test_support.h"
#include "tazu_iroh_transport/endpoint_id.h"
#include "tazu_rpc/server/serve_loop.h"
#include "tazu_rpc/stream/empty_schema.h"
#include "tazu_rpc/wire/writer.h"

namespace corvane_server::testing {
namespace {

namespace fs = std::filesystem;

const std::string kGoPeer = QUIC_GO_PEER;
// The "Error: " line of a key file that holds no key, as configured.
std::string InvalidKey(const std::string& path) {
  return "Error: IoError { kind: InvalidData, message: \"invalid secret key: expected 64 lowercase "
         "hexadecimal digits or 52 base32 characters\", key: \"iroh.secret_key_file\", path: \"" +
         path + "\" }\n";
}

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
  size_t DatabaseDescriptors(const ChildProcess& child) const { return DescriptorsOn(child.pid(), dir_ / "main.db"); }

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
  // The same key by hand, reached through a link as a mounted secret is.
  const std::string hex = "ab" + std::string(62, '0');
  std::ofstream(dir_ / "by-hand.key") << "  " << hex << "\n";
  fs::permissions(dir_ / "by-hand.key", fs::perms(0600));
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
  };
  const Row rows[] = {
      {"identity create", dir_ / "created.key", created_id},
      {"by hand, through a symbolic link", dir_ / "mounted.key", by_hand_id},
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
  fs::permissions(dir_ / "upper.key", fs::perms(0600));
  struct Row {
    const char* name;
    std::string key;
    std::string error;
  } rows[] = {
      {"upper-case hexadecimal", "upper.key", InvalidKey("upper.key")},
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

// One rule for a key file that others may read, whichever command reads
// it, also through a link: refused, saying what to do.
TEST_F(ServeIrohProcess, AKeyOthersMayReadIsRefusedByCheckServeAndIdentityShowAlike) {
  CreateKey(dir_ / "shared.key");
  fs::permissions(dir_ / "shared.key", fs::perms(0644));
  fs::create_symlink(dir_ / "shared.key", dir_ / "mounted.key");
  const std::string refusal = "identity key is accessible to other users; set permissions to 0600";
  for (const char* key : {"shared.key", "mounted.key"}) {
    SCOPED_TRACE(key);
    const std::string served = "Error: IoError { kind: PermissionDenied, message: \"" + refusal +
                               "\", key: \"iroh.secret_key_file\", path: \"" + std::string(key) +
                               "\" }\n";
    std::ofstream(dir_ / "corvane.toml") << Config(dir_, Iroh(key));
    auto checked = RunProcess(ServerExecutable(), {.arguments = {"check"}, .working_directory = dir_});
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->status, ExitStatus::Exited(1));
    EXPECT_EQ(checked->err, served);
    EXPECT_EQ(checked->out, "");

    auto child = Start(Config(dir_, Iroh(key)));
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->Wait(), ExitStatus::Exited(1));
    EXPECT_EQ(child->Stderr(), served);
    EXPECT_EQ(child->Stdout().find("Corvane listening"), std::string::npos) << child->Stdout();
  }
  auto shown = RunProcess(ServerExecutable(), {.arguments = {"identity", "show", "shared.key"},
                                               .working_directory = dir_});
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->status, ExitStatus::Exited(1));
  EXPECT_EQ(shown->err, "Error: \"" + refusal + "\"\n");
}

// The endpoint binds ports the system chooses, so a taken port cannot stop
// it; an exhausted range can. In a network namespace of its own, the
// server's range is two ports whose UDP sockets the server inherits, held
// open: the bind fails, and the error names the section with the address.
TEST_F(ServeIrohProcess, TheEndpointsBindFailureNamesItsSection) {
  CreateKey(dir_ / "iroh.key");
  std::ofstream(dir_ / "corvane.toml") << Config(dir_, Iroh(dir_ / "iroh.key"));
  std::ofstream(dir_ / "exhausted.sh")
      << "set -e\nip link set lo up\nsysctl -q -w net.ipv4.ip_local_port_range='40000 40001'\n"
         "exec python3 -c '\n"
         "import os, socket, sys\n"
         "held = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]\n"
         "for port, s in zip((40000, 40001), held): s.bind((\"0.0.0.0\", port)); s.set_inheritable(True)\n"
         "os.execv(sys.argv[1], sys.argv[1:])\n"
         "' \"$@\"\n";
  const std::optional<ProcessOutcome> outcome = RunProcess(
      "/usr/bin/unshare",
      {.arguments = {"-n", "bash", (dir_ / "exhausted.sh").string(), ServerExecutable().string(), "serve"},
       .environment = {{"PATH", ::getenv("PATH")}, {"NO_COLOR", "1"}},
       .working_directory = dir_});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, ExitStatus::Exited(1)) << outcome->err;
  EXPECT_EQ(outcome->err, "Error: cannot bind UDP socket on 0.0.0.0:0: Address already in use (iroh)\n");
  EXPECT_EQ(outcome->out.find("transport=iroh"), std::string::npos) << outcome->out;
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
  EXPECT_EQ(child->Stderr(), InvalidKey(fifo.string()));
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

// The built gateway with a peer-to-peer endpoint, and the Go peer's streams
// mode against it.
class IrohStreamsProcess : public ServeIrohProcess {
 protected:
  // Starts the gateway with `extra` in its `iroh` section.
  void StartGateway(const std::string& extra) {
    if (!fs::exists(dir_ / "iroh.key")) CreateKey(dir_ / "iroh.key");
    // Answered without a session: the transport options, and a method the
    // gateway does not have, whose long name comes back in the error (an
    // answer large enough that a peer not reading it leaves the server
    // waiting).
    WriteRequest("request.arrows", std::string(tazu_rpc::server::kTransportOptionsMethod));
    WriteRequest("large-answer.arrows", std::string(64 * 1024, 'm'));
    // A request a peer may take minutes to send: its first message (the
    // schema) comes whole at once, the rest at the peer's pace.
    WriteRequest("long-request.arrows", std::string(1 << 20, 'm'));
    gateway_ = Start(Config(dir_, Iroh(dir_ / "iroh.key", extra)));
    ASSERT_NE(gateway_, nullptr);
    auto listening = WaitListening(*gateway_);
    ASSERT_TRUE(listening.has_value()) << gateway_->Stdout();
    for (const std::string& address : listening->addresses) {
      if (address.starts_with("127.0.0.1:")) address_ = address;
    }
    ASSERT_FALSE(address_.empty());
    endpoint_id_ = listening->endpoint_id;
  }

  // A Go peer holding one connection's streams (`streams` mode): `kind`,
  // `count` and the mode's other flags.
  std::unique_ptr<ChildProcess> Peer(const std::string& kind, int count,
                                     std::vector<std::string> flags = {}) {
    const char* request = kind == "noread" ? "large-answer.arrows"
                          : kind == "drip" ? "long-request.arrows"
                                           : "request.arrows";
    std::vector<std::string> arguments = {"streams", "-addr", address_, "-id", endpoint_id_,
                                          "-request", (dir_ / request).string(),
                                          "-kind", kind, "-count", std::to_string(count)};
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    auto peer = ChildProcess::Start(kGoPeer, {.arguments = std::move(arguments), .stdin_mode = Stdio::kPipe});
    EXPECT_NE(peer, nullptr) << kGoPeer;
    return peer;
  }

  static bool Ready(ChildProcess& peer, int count,
                    std::chrono::milliseconds timeout = ChildProcess::kDefaultTimeout) {
    const std::string ready = "streams ready " + std::to_string(count);
    return peer.WaitForStdoutLine([&](std::string_view line) { return line == ready; }, timeout).has_value();
  }

  // The calls line of a peer of kind "call".
  static std::string Calls(ChildProcess& peer, std::chrono::milliseconds timeout) {
    return peer.WaitForStdoutLine([](std::string_view line) { return line.starts_with("calls "); }, timeout)
        .value_or("no calls line");
  }

  // A whole request of `method`, which a stream carries again and again.
  void WriteRequest(const std::string& name, const std::string& method) {
    tazu_rpc::wire::VectorSink sink;
    const arrow::SchemaPtr schema = tazu_rpc::stream::empty_schema();
    auto writer = tazu_rpc::wire::IpcStreamWriter::Open(sink, schema);
    ASSERT_TRUE(writer.has_value());
    auto batch = tazu_rpc::wire::EmptyBatch(schema);
    ASSERT_TRUE(batch.has_value());
    ASSERT_TRUE((*writer)->WriteBatch(**batch, service::testing::CallMetadata(method)).has_value());
    ASSERT_TRUE((*writer)->Finish().has_value());
    std::ofstream(dir_ / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(sink.bytes().data()), static_cast<std::streamsize>(sink.bytes().size()));
  }

  std::unique_ptr<ChildProcess> gateway_;
  std::string address_;
  std::string endpoint_id_;
};

// Eight stream places, two per connection (and per address, a quarter),
// all held by four peers from addresses of their own whose streams wait on
// them; a fresh peer from another is served within five seconds (its
// stream is refused, reset, until one of theirs gives way), and the
// holders' connections live on.
TEST_F(IrohStreamsProcess, AtTheStreamBoundIdleHalfOpenAndNotReadingStreamsGiveWayToAFreshPeer) {
  struct Row {
    const char* kind;
    std::vector<std::string> flags;
  };
  // A peer that does not read: more answers than the server buffers.
  const Row rows[] = {{"idle", {}}, {"half", {}}, {"noread", {"-pipeline", "64"}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    StartGateway("max_active_streams = 8\nmax_active_streams_per_connection = 2\n");
    if (HasFatalFailure()) return;
    std::vector<std::unique_ptr<ChildProcess>> holders;
    for (int i = 0; i < 4; ++i) {
      std::vector<std::string> flags = row.flags;
      flags.insert(flags.end(), {"-from", "127.0.0." + std::to_string(2 + i)});
      holders.push_back(Peer(row.kind, 2, flags));
      ASSERT_NE(holders.back(), nullptr);
      ASSERT_TRUE(Ready(*holders.back(), 2)) << holders.back()->Stdout() << holders.back()->Stderr();
    }
    auto fresh = Peer("call", 1, {"-retry", "5s", "-from", "127.0.0.6"});
    ASSERT_NE(fresh, nullptr);
    const std::string calls = Calls(*fresh, std::chrono::seconds(30));
    EXPECT_TRUE(calls.starts_with("calls ok=1 ")) << calls << "\n" << gateway_->Stdout();
    fresh->CloseStdin();
    EXPECT_EQ(fresh->Wait(), ExitStatus::Exited(0));
    // One holder's stream made way, alone: the holders' connections (and
    // their other streams) did not end. Its holder may tell of it a moment
    // after the fresh peer's call.
    auto ended_streams = [&] {
      size_t ended = 0;
      for (auto& holder : holders) {
        const std::string out = holder->Stdout();
        for (size_t at = out.find("stream ended"); at != std::string::npos;
             at = out.find("stream ended", at + 1))
          ++ended;
      }
      return ended;
    };
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         ended_streams() == 0 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const size_t ended = ended_streams();
    EXPECT_EQ(ended, 1u) << holders[0]->Stdout() << holders[1]->Stdout() << holders[2]->Stdout()
                         << holders[3]->Stdout();
    EXPECT_EQ(gateway_->Stdout().find("Iroh TAZU connection ended with an error"), std::string::npos)
        << gateway_->Stdout();
    for (auto& holder : holders) {
      holder->CloseStdin();
      EXPECT_EQ(holder->Wait(), ExitStatus::Exited(0));
    }
    EXPECT_TRUE(gateway_->Signal(SIGTERM));
    EXPECT_EQ(gateway_->Wait(), ExitStatus::Exited(0));
  }
}

// Seventeen keys from one address, each with a connection of 64 streams
// that drip their requests well above the progress floor (so that none
// stalls, and one ended is opened again at once), more than the server's
// 1024 stream places: they hold no more than their address's share of
// them, so that 24 calls of a fresh peer from another address are all
// served, within 5 s, and the server holds a thread for no more streams
// than the share.
TEST_F(IrohStreamsProcess, DrippersFromOneAddressCannotFillTheStreamPlaces) {
  StartGateway("");
  if (HasFatalFailure()) return;
  constexpr int kKeys = 17;
  auto drippers =
      Peer("drip", 64, {"-conns", std::to_string(kKeys), "-from", "127.0.0.2", "-rate", "16384"});
  ASSERT_NE(drippers, nullptr);
  // Every connection has opened its streams (some refused, and opened again).
  for (int n = 0; n < kKeys; ++n) {
    ASSERT_TRUE(Ready(*drippers, 64, std::chrono::seconds(120))) << n << "\n" << drippers->Stderr();
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto started = std::chrono::steady_clock::now();
    auto fresh = Peer("call", 24, {"-from", "127.0.0.3"});
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(Calls(*fresh, std::chrono::seconds(60)), "calls ok=24 reset=0 failed=0");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    fresh->CloseStdin();
    EXPECT_EQ(fresh->Wait(), ExitStatus::Exited(0));
  }
  // Each stream in the server runs on a thread of its own.
  EXPECT_LT(StatusKb(gateway_->pid(), "Threads"), 1024 / 4 + 128);
  drippers->CloseStdin();
  EXPECT_EQ(drippers->Wait(), ExitStatus::Exited(0));
  EXPECT_TRUE(gateway_->Signal(SIGTERM));
  EXPECT_EQ(gateway_->Wait(), ExitStatus::Exited(0));
}

// Connections of keys nobody configured, all from one address, each
// holding a stream open (so in a call, and never asked to give way), more
// than the server's 256 connection places: they hold no more than their
// address's share of them, and a fresh peer from another address is
// served within 5 s.
TEST_F(IrohStreamsProcess, ConnectionsFromOneAddressCannotFillTheConnectionPlaces) {
  StartGateway("");
  if (HasFatalFailure()) return;
  auto holders = Peer("idle", 1, {"-conns", "260", "-from", "127.0.0.2", "-redial"});
  ASSERT_NE(holders, nullptr);
  // Their address's share of the 256 places.
  for (int n = 0; n < 256 / 4; ++n) {
    ASSERT_TRUE(Ready(*holders, 1, std::chrono::seconds(120))) << n << "\n" << holders->Stderr();
  }
  // The rest of them dial again and again meanwhile, refused each time.
  const auto held = std::chrono::steady_clock::now();
  for (int round = 0;
       round < 3 || std::chrono::steady_clock::now() - held < std::chrono::seconds(5); ++round) {
    SCOPED_TRACE(round);
    const auto started = std::chrono::steady_clock::now();
    auto fresh = Peer("call", 1, {"-from", "127.0.0.3"});
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(Calls(*fresh, std::chrono::seconds(60)), "calls ok=1 reset=0 failed=0")
        << fresh->Stdout();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    fresh->CloseStdin();
    EXPECT_EQ(fresh->Wait(), ExitStatus::Exited(0));
  }
  holders->CloseStdin();
  EXPECT_EQ(holders->Wait(), ExitStatus::Exited(0));
  EXPECT_TRUE(gateway_->Signal(SIGTERM));
  EXPECT_EQ(gateway_->Wait(), ExitStatus::Exited(0));
}

// A peer that sent the first flight of a handshake and then replays that
// datagram alone, never answering the server: a UDP socket of its own (on
// 127.0.0.`from`) takes the Initial that `client` sends when dialling the
// socket's own address and passes it on to `server_port`; when the server
// asks the peer to prove its address first (a Retry), the Retry goes back
// to `client` and the Initial it then sends, the one that proves it, is
// passed on instead. Replay() sends that Initial again.
class ReplayedInitial {
 public:
  ReplayedInitial(quic::Endpoint& client, uint8_t from, uint16_t server_port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl((127u << 24) | from);
    socklen_t length = sizeof local;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0)
      return;
    const timeval wait{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    server_.sin_family = AF_INET;
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server_.sin_port = htons(server_port);
    const quic::EndpointAddr decoy{
        .id = client.id(),
        .direct_addresses = {quic::SocketAddress::Ipv4({127, 0, 0, from}, ntohs(local.sin_port))}};
    quic::Operation dial = client.connect(decoy, std::string(tazu_iroh_transport::kAlpn), [](auto) {});
    sockaddr_in dialler{};
    std::vector<uint8_t> datagram(2048);
    auto receive = [&](sockaddr_in* source) {
      socklen_t size = sizeof *source;
      const ssize_t n = ::recvfrom(fd_, datagram.data(), datagram.size(), 0,
                                   reinterpret_cast<sockaddr*>(source), &size);
      return std::vector<uint8_t>(datagram.begin(), datagram.begin() + std::max<ssize_t>(n, 0));
    };
    initial_ = receive(&dialler);
    Replay();
    sockaddr_in source{};
    const std::vector<uint8_t> answer = receive(&source);
    // A long header of type Retry.
    if (!answer.empty() && (answer[0] & 0xf0) == 0xf0) {
      (void)::sendto(fd_, answer.data(), answer.size(), 0,
                     reinterpret_cast<const sockaddr*>(&dialler), sizeof dialler);
      initial_ = receive(&dialler);
      Replay();
    }
    dial.cancel();
  }
  ReplayedInitial(const ReplayedInitial&) = delete;
  ReplayedInitial& operator=(const ReplayedInitial&) = delete;
  ~ReplayedInitial() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool ready() const { return !initial_.empty(); }
  void Replay() {
    (void)::sendto(fd_, initial_.data(), initial_.size(), 0,
                   reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
  }

 private:
  int fd_ = -1;
  std::vector<uint8_t> initial_;
  sockaddr_in server_{};
};

// Eighty peers, twenty from each of four addresses (more than the server
// holds handshakes, and than each address's share of them), replaying
// their first Initial every 200 ms, about 6 KB/s each: a replayed datagram
// is nothing the handshake takes, so they never progress and give way, and
// every honest dial from another address meanwhile connects and is
// served.
TEST_F(IrohStreamsProcess, HonestDialsConnectBesidePeersReplayingTheirFirstInitial) {
  StartGateway("");
  if (HasFatalFailure()) return;
  const uint16_t port = static_cast<uint16_t>(std::stoi(address_.substr(address_.rfind(':') + 1)));
  quic::EndpointBuilder builder;
  builder.alpns({std::string(tazu_iroh_transport::kAlpn)}).bind_address(quic::SocketAddress::Ipv4Loopback());
  auto client = builder.bind();
  ASSERT_TRUE(client.has_value()) << client.error().message();
  std::vector<std::unique_ptr<ReplayedInitial>> replayers;
  for (int i = 0; i < 80; ++i) {
    replayers.push_back(
        std::make_unique<ReplayedInitial>(**client, static_cast<uint8_t>(2 + i % 4), port));
    ASSERT_TRUE(replayers.back()->ready()) << i;
  }
  std::atomic<bool> stop{false};
  std::thread wave([&] {
    while (!stop.load()) {
      for (auto& replayer : replayers) replayer->Replay();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  // The wave holds the handshakes before the honest dials come.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int dial = 0; dial < 12; ++dial) {
    SCOPED_TRACE(dial);
    auto honest = Peer("call", 1);
    ASSERT_NE(honest, nullptr);
    EXPECT_EQ(Calls(*honest, std::chrono::seconds(30)), "calls ok=1 reset=0 failed=0")
        << honest->Stdout();
    honest->CloseStdin();
    EXPECT_EQ(honest->Wait(), ExitStatus::Exited(0));
  }
  stop = true;
  wave.join();
  EXPECT_TRUE(gateway_->Signal(SIGTERM));
  EXPECT_EQ(gateway_->Wait(), ExitStatus::Exited(0));
}

// The transport grants a peer as many concurrent streams as its connection
// may have admitted: eighty conversations at once over a limit of 64 wait
// for each other in the peer's own stack, and none is reset.
TEST_F(IrohStreamsProcess, EightyConcurrentStreamsOnOneConnectionAreAllServed) {
  StartGateway("");
  if (HasFatalFailure()) return;
  // Each conversation keeps its stream a while, so that all eighty are open
  // at once.
  auto peer = Peer("call", 80, {"-rounds", "10", "-hold", "100ms"});
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(Calls(*peer, std::chrono::seconds(120)), "calls ok=800 reset=0 failed=0");
  peer->CloseStdin();
  EXPECT_EQ(peer->Wait(), ExitStatus::Exited(0));
  EXPECT_TRUE(gateway_->Signal(SIGTERM));
  EXPECT_EQ(gateway_->Wait(), ExitStatus::Exited(0));
}

// Streams that only wait on their peers end at once at shutdown: idle ones,
// half-open ones and ones whose answers are not read, a few and as many as
// the stream bound holds. Such a shutdown is judged against one beside as
// many idle streams, timed in the same run: ending a thousand streams and
// their threads is the machine's work in both (a few times more of it for
// the non-readers, whose buffered answers go and whose streams are reset,
// most of all under a sanitizer), and only waiting on the peers adds
// seconds that no machine's speed explains (the drain's, and the close's
// for answers nobody reads: five to ten of them at the bound).
TEST_F(IrohStreamsProcess, ShutdownBesidePeersThatDoNotReadEndsWithinAFewSeconds) {
  struct Holders {
    const char* kind;
    int peers;
    int count;  // streams each
    std::vector<std::string> flags;
  };
  struct Row {
    const char* name;
    std::vector<Holders> holders;
    // A bound of its own: for a few streams, below the drain's ten
    // seconds, which they used to take (the process's own shutdown takes a
    // second or two of it).
    std::optional<std::chrono::seconds> within;
    // Judged against the reference, the row before.
    bool against_reference;
  };
  // A peer that does not read: many answers pipelined behind its requests.
  const std::vector<std::string> pipelined = {"-pipeline", "64"};
  const Row rows[] = {
      {"a few of each kind",
       {{"idle", 1, 16, {}}, {"half", 1, 16, {}}, {"noread", 1, 4, pipelined}},
       std::chrono::seconds(8),
       false},
      {"the reference: idle streams at the bound", {{"idle", 16, 64, {}}}, std::nullopt, false},
      {"at the bound, nearly all not reading",
       {{"idle", 1, 32, {}}, {"half", 1, 32, {}}, {"noread", 15, 64, pipelined}},
       std::nullopt,
       true},
  };
  std::chrono::steady_clock::duration reference{};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StartGateway("");
    if (HasFatalFailure()) return;
    std::vector<std::pair<std::unique_ptr<ChildProcess>, int>> peers;
    for (const Holders& holders : row.holders) {
      for (int i = 0; i < holders.peers; ++i) {
        // Each from an address of its own, whose share of the stream places
        // holds its streams.
        std::vector<std::string> flags = holders.flags;
        flags.insert(flags.end(), {"-from", "127.0.0." + std::to_string(2 + peers.size())});
        peers.emplace_back(Peer(holders.kind, holders.count, flags), holders.count);
        ASSERT_NE(peers.back().first, nullptr);
      }
    }
    for (auto& [peer, count] : peers) {
      ASSERT_TRUE(Ready(*peer, count, std::chrono::seconds(120))) << peer->Stdout() << peer->Stderr();
    }
    const auto signalled = std::chrono::steady_clock::now();
    EXPECT_TRUE(gateway_->Signal(SIGTERM));
    EXPECT_EQ(gateway_->Wait(), ExitStatus::Exited(0));
    const auto took = std::chrono::steady_clock::now() - signalled;
    if (row.within) {
      EXPECT_LT(took, *row.within) << gateway_->Stdout();
    }
    if (row.against_reference) {
      // Scaled by the reference on a loaded machine, where fifteen peers
      // and the server share a core or two; never so short that it is
      // missed below the drain's ten seconds, which is the fault.
      EXPECT_LT(took, std::max<std::chrono::steady_clock::duration>(4 * reference + std::chrono::seconds(3),
                                                                   std::chrono::seconds(9)))
          << "reference " << std::chrono::duration_cast<std::chrono::milliseconds>(reference).count() << " ms\n"
          << gateway_->Stdout();
    }
    reference = took;
    for (auto& [peer, count] : peers) peer->CloseStdin();
  }
}

// A runaway query over QUIC (the Go peer forwarding a node client's TCP
// connection), in the execute or in a later read of its result: its peer
// vanishes (its connection idles out within a second) or its client waits
// past the driver's time-out. The process stops using a core, and a
// waiting client's session goes on.
TEST_F(ServeIrohProcess, ARunawayOverQuicStopsWhenItsPeerGoesOrItsTimeOutPasses) {
  using namespace std::chrono_literals;
  struct Row {
    const char* mode;
    const char* sql;
  };
  const char* const kExecuteRunaway =
      "WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r) SELECT count(*) FROM r";
  const char* const kReadRunaway =
      "WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r) SELECT x FROM r WHERE x <= 20000 OR x < 0";
  const Row rows[] = {{"execute-leave", kExecuteRunaway},
                      {"execute-wait", kExecuteRunaway},
                      {"read-leave", kReadRunaway},
                      {"read-wait", kReadRunaway}};
  CreateKey(dir_ / "iroh.key");
  auto child = Start("[server]\nlisten = \"127.0.0.1:0\"\nrequire_authentication = false\n"
                     "driver_operation_timeout_seconds = 2\n[targets.main]\ndriver = \"" +
                     SqliteDriverPath() + "\"\ndatabase_options = [{ key = \"uri\", type = \"string\", value = \"" +
                     (dir_ / "main.db").string() + "\" }]\n" +
                     Iroh(dir_ / "iroh.key", "connection_idle_timeout_seconds = 1\n"));
  ASSERT_NE(child, nullptr);
  auto listening = WaitListening(*child);
  ASSERT_TRUE(listening.has_value()) << child->Stdout();
  std::string loopback;
  for (const std::string& address : listening->addresses) {
    if (address.starts_with("127.0.0.1:")) loopback = address;
  }
  ASSERT_FALSE(loopback.empty());
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  // The processor time the server uses in the second after the next one.
  auto cpu_second_after_a_second = [&] {
    std::this_thread::sleep_for(1s);
    const long before = CpuTicks(child->pid());
    std::this_thread::sleep_for(1s);
    return static_cast<double>(CpuTicks(child->pid()) - before) / static_cast<double>(ticks_per_second);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    auto peer = ChildProcess::Start(
        kGoPeer,
        {.arguments = {"dial", "-addr", loopback, "-id", listening->endpoint_id, "-script", "forward"}});
    ASSERT_NE(peer, nullptr) << kGoPeer;
    EXPECT_EQ(peer->ReadStdoutLine(), "connected " + listening->endpoint_id);
    const auto forwarding = peer->ReadStdoutLine();
    ASSERT_TRUE(forwarding && forwarding->starts_with("forwarding ")) << forwarding.value_or("");
    const long before = CpuTicks(child->pid());
    auto client = ChildProcess::Start(
        "/bin/sh", {.arguments = {"-c",
                                  "exec node '" + std::string(CORVANE_SOURCE_DIR) +
                                      "/tests/interop/runaway_client.mjs' tcp " + forwarding->substr(11) +
                                      " none " + row.mode + " \"$0\"",
                                  row.sql},
                    .environment = {{"PATH", ::getenv("PATH")}},
                    .stdin_mode = Stdio::kPipe});
    ASSERT_NE(client, nullptr);
    const std::string mode = row.mode;
    if (mode.ends_with("-leave")) {
      ASSERT_EQ(client->ReadStdoutLine(60s), "sent") << client->Stderr();
      // The query runs: the server spends processor time on it.
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (CpuTicks(child->pid()) - before < ticks_per_second / 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
      // The peer vanishes without a word: its connection idles out.
      ASSERT_TRUE(peer->Signal(SIGKILL));
      (void)peer->Wait();
      ASSERT_TRUE(client->Signal(SIGKILL));
      (void)client->Wait();
      std::this_thread::sleep_for(1s);
      EXPECT_LT(cpu_second_after_a_second(), 0.1);
      continue;
    }
    EXPECT_EQ(client->ReadStdoutLine(60s), "error downstream operation exceeded 2s") << client->Stderr();
    EXPECT_EQ(client->ReadStdoutLine(60s), "next ok") << client->Stderr();
    EXPECT_EQ(client->Wait(), ExitStatus::Exited(0)) << client->Stdout() << client->Stderr();
    EXPECT_LT(cpu_second_after_a_second(), 0.1);
    ASSERT_TRUE(peer->Signal(SIGTERM));
    (void)peer->Wait();
  }
  EXPECT_TRUE(child->Signal(SIGTERM));
  EXPECT_EQ(child->Wait(), ExitStatus::Exited(0));
}

}  // namespace
}  // namespace corvane_server::testing

// The peer-to-peer endpoint of a serving process: the key files it serves
// from, its QUIC settings and server options, the endpoint-info file, and
// a started listener answering over a real connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "corvane_server/cli/identity_key.h"
#include "corvane_server/hosting/iroh_listener.h"
#include "iroh_gateway_support.h"
#include "logging/log.h"

namespace corvane_server::hosting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the peer-to-peer listener from its pieces up to the whole: reading the key file, deriving
// QUIC and server settings, writing the endpoint-info file, then starting it and connecting a
// client. One fixture supplies a temporary directory and a fixed key; a second builds on it with a
// runtime, a session manager over an SQLite target, a server and a cancellation token. Tests with
// many cases loop over a table of rows and name the row in the failure trace. Errors are compared
// by their full debug text and log events through a capture, so a change of wording in either
// shows up here.
const char kAnonymousWarning[] =
    "Iroh endpoint serves every peer anonymously: neither iroh.principals nor iroh.public_targets is configured "
    "and authentication is not required";

// Unpadded RFC 4648 base32.
std::string Base32(const std::array<uint8_t, 32>& bytes) {
  // Works through the bytes as a bit stream, first bit first, and emits a character for each five
  // bits. For the bytes 0xab 0xab, the first gives 10101 (21, 'V') and leaves 011; the second
  // completes 01110 (14, 'O') and 10101 ('V') and leaves one bit.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t byte : bytes) {
    // Old bits fall off the top of the 32-bit buffer harmlessly: at most 4 are still waiting when
    // 8 more arrive, so only the low 12 matter.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // Pads the leftover bits with zeros on the right. 32 bytes are 256 bits: 51 characters take 255
  // of them, and the last bit becomes the 52nd character.
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Gives each test its own directory and the same key, so expected texts can be built from the key
// and the path.
class IrohListenerFiles : public ::testing::Test {
 protected:
  // Creates or overwrites a file and returns its path. The temporary stream closes at the end of
  // its statement, so the content is on file before the mode changes. The mode is set explicitly
  // since the umask would otherwise have a say in it.
  fs::path Write(const std::string& name, const std::string& content, fs::perms mode = fs::perms(0600)) {
    const fs::path path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, mode);
    return path;
  }

  testing::TempDir dir_;
  const quic::SecretKey key_ = iroh_testing::ClientKey(0xab);
};

// Feeds one file name a series of contents and modes, and expects either the fixture's key back or
// one exact error. Both spellings of the key, 64 hexadecimal digits and 52 base32 characters, come
// from the same bytes.
TEST_F(IrohListenerFiles, KeyFilesServedFromAndRefused) {
  const std::string hex = key_.ToHex();
  const std::string base32 = Base32(key_.bytes());
  // Guards the helper above: with a wrong length, the base32 rows would be testing malformed
  // input.
  ASSERT_EQ(base32.size(), 52u);
  // Each refusal names the file and the key that named it.
  const std::string about_the_file =
      ", key: \"iroh.secret_key_file\", path: \"" + (dir_.path() / "key").string() + "\" }";
  const std::string invalid =
      "IoError { kind: InvalidData, message: \"invalid secret key: expected 64 lowercase hexadecimal digits "
      "or 52 base32 characters\"" +
      about_the_file;
  // One text for all three modes that let others in, whether the extra bit is read or write, group
  // or other.
  const std::string accessible =
      "IoError { kind: PermissionDenied, message: \"identity key is accessible to other users; set "
      "permissions to 0600\"" +
      about_the_file;
  struct Row {
    const char* name;
    std::string content;
    fs::perms mode;
    // "" when served from, else the error's debug text.
    std::string error;
  };
  // The size limit counts the raw file, before white space is trimmed: 64 digits and 65472 spaces
  // make 65536 bytes and pass, while one more space is refused although the trimmed text would be
  // a valid key. Case is free in base32 but not in hexadecimal. White space is dropped only around
  // the key, so two keys on two lines are invalid.
  const Row rows[] = {
      {"with the newline identity create writes", hex + "\n", fs::perms(0600), ""},
      {"surrounded by white space", "  \t" + hex + " \r\n ", fs::perms(0600), ""},
      {"base32, lower case", Lower(base32), fs::perms(0600), ""},
      {"base32, upper case", base32 + "\n", fs::perms(0600), ""},
      {"readable by others", hex, fs::perms(0644), accessible},
      {"readable by the group", hex, fs::perms(0640), accessible},
      {"writable by the group", hex, fs::perms(0620), accessible},
      {"padded to the largest size", hex + std::string(kMaxServedKeyFileBytes - hex.size(), ' '),
       fs::perms(0600), ""},
      {"one byte past the largest size",
       hex + std::string(kMaxServedKeyFileBytes - hex.size() + 1, ' '), fs::perms(0600),
       "IoError { kind: InvalidData, message: \"identity key file exceeds 65536 bytes\"" + about_the_file},
      {"upper-case hexadecimal", Upper(hex), fs::perms(0600), invalid},
      {"base32 with padding", base32 + "====", fs::perms(0600), invalid},
      {"two keys", hex + "\n" + hex + "\n", fs::perms(0600), invalid},
      {"empty", "", fs::perms(0600), invalid},
      {"not UTF-8", hex + "\xff", fs::perms(0600),
       "IoError { kind: InvalidData, message: \"stream did not contain valid UTF-8\"" + about_the_file},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logging::ScopedCapture capture;
    // Each row overwrites the same file, which works because every mode in the table leaves the
    // owner read and write access.
    auto read = read_served_identity_key(Write("key", row.content, row.mode));
    if (row.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().DebugString();
      EXPECT_EQ(read->bytes(), key_.bytes());
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().DebugString(), row.error);
    }
    // A refusal names the file, never what it holds.
    if (!read.has_value()) {
      EXPECT_EQ(read.error().DebugString().find(hex), std::string::npos);
    }
  }
}

// Follows a key from its creation to being served, directly and through links, then covers paths
// that lead to no readable file.
TEST_F(IrohListenerFiles, KeyFileFromIdentityCreateThroughSymbolicLinks) {
  const fs::path created = dir_.path() / "created.key";
  auto public_key = cli::create_identity_key(created);
  ASSERT_TRUE(public_key.has_value());
  // As mounted secrets are: a link to a link to the file.
  fs::create_symlink(created, dir_.path() / "data.key");
  // A relative link target is resolved from the link's own directory, so this leads to data.key
  // beside it and from there to created.key.
  fs::create_symlink("data.key", dir_.path() / "mounted.key");
  for (const char* name : {"created.key", "mounted.key"}) {
    SCOPED_TRACE(name);
    auto read = read_served_identity_key(dir_.path() / name);
    ASSERT_TRUE(read.has_value()) << read.error().DebugString();
    // Creation returns only the public key, so the comparison is made on the public half of what
    // was read.
    EXPECT_EQ(read->public_key().bytes(), *public_key);
  }
  auto missing = read_served_identity_key(dir_.path() / "absent.key");
  ASSERT_FALSE(missing.has_value());
  // The file as configured and the key that named it.
  EXPECT_EQ(missing.error().DebugString(),
            "Os { code: 2, kind: NotFound, message: \"No such file or directory\", key: "
            "\"iroh.secret_key_file\", path: \"" + (dir_.path() / "absent.key").string() + "\" }");
  // The link itself exists but its target does not, which must fail like a missing file.
  fs::create_symlink("absent.key", dir_.path() / "dangling.key");
  EXPECT_FALSE(read_served_identity_key(dir_.path() / "dangling.key").has_value());
  // A directory is reported with the system's own error, EISDIR (21), and not as an invalid key.
  auto directory = read_served_identity_key(dir_.path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().DebugString(),
            "Os { code: 21, kind: IsADirectory, message: \"Is a directory\", key: "
            "\"iroh.secret_key_file\", path: \"" + dir_.path().string() + "\" }");
}

TEST(IrohListenerSettings, IdleTimeoutAndKeepAlive) {
  // With no timeout configured the call succeeds but yields no transport config, which is
  // different from failing.
  EXPECT_EQ(*iroh_transport_config(std::nullopt), std::nullopt);
  // The keep-alive interval is a third of the idle timeout, cut to whole nanoseconds and capped at
  // 5 s: 14 s gives 4.666666666 s, 15 s reaches the cap exactly, and 30 s stays at 5 s instead of
  // 10 s. The last row is the largest whole number of seconds that fits: the limit is 2^62 - 1 =
  // 4611686018427387903 ms, and one more second would pass it by 97 ms.
  struct Row {
    uint64_t seconds;
    uint64_t idle_ms;
    std::chrono::nanoseconds keep_alive;
  } rows[] = {
      {1, 1'000, 333'333'333ns},
      {2, 2'000, 666'666'666ns},
      {12, 12'000, 4s},
      {14, 14'000, 4'666'666'666ns},
      {15, 15'000, 5s},
      {30, 30'000, 5s},
      {4'611'686'018'427'387, 4'611'686'018'427'387'000, 5s},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.seconds);
    auto config = iroh_transport_config(row.seconds);
    ASSERT_TRUE(config.has_value()) << config.error().DebugString();
    // Two layers to check: the outer one says the call succeeded, the inner one that there is a
    // config to apply.
    ASSERT_TRUE(config->has_value());
    EXPECT_EQ((*config)->max_idle_timeout_ms(), row.idle_ms);
    EXPECT_EQ((*config)->keep_alive_interval(), row.keep_alive);
  }
  // Past the largest QUIC variable-length integer of milliseconds.
  EXPECT_FALSE(iroh_transport_config(4'611'686'018'427'388).has_value());
  // Here even the conversion to milliseconds exceeds 64 bits; it must be refused as well.
  EXPECT_FALSE(iroh_transport_config(UINT64_MAX).has_value());
}

// Builds the options first from a section with only an issuer, then with its limits set, to tell
// fallbacks from configured values.
TEST(IrohListenerSettings, ServerOptionsFromTheSection) {
  auto lifecycle = std::make_shared<iroh_lifecycle::IrohSessionLifecycle>(
      iroh_lifecycle::IrohSessionLifecycle::New(nullptr));
  config::IrohConfig section{.issuer = "corvane-peers"};
  // Untouched fields are compared with a default-constructed object, so the test holds whatever
  // the transport's own defaults are.
  const tazu_rpc_iroh::IrohServerOptions defaults;

  // The 3600 s passed here is the fallback for a section that sets no stream idle timeout; further
  // down, the configured 45 s wins over it.
  tazu_rpc_iroh::IrohServerOptions options = iroh_server_options(section, 3600s, lifecycle, false);
  EXPECT_EQ(options.issuer, "corvane-peers");
  EXPECT_EQ(options.stream_idle_timeout, 3600s);
  EXPECT_EQ(options.max_active_streams, 1024u);
  EXPECT_EQ(options.max_streams_per_connection, 64u);
  EXPECT_EQ(options.lifecycle, lifecycle);
  EXPECT_NE(options.policy, nullptr);
  // Everything else as the transport has it.
  EXPECT_EQ(options.max_connections_per_endpoint, std::nullopt);
  EXPECT_EQ(options.auth, tazu_rpc::auth::AuthContext::Anonymous());
  EXPECT_EQ(options.handshake_timeout, defaults.handshake_timeout);
  EXPECT_EQ(options.first_stream_timeout, defaults.first_stream_timeout);
  EXPECT_EQ(options.first_request_timeout, defaults.first_request_timeout);
  EXPECT_EQ(options.drain_timeout, defaults.drain_timeout);
  EXPECT_EQ(options.max_pending_handshakes, defaults.max_pending_handshakes);
  EXPECT_EQ(options.max_active_connections, defaults.max_active_connections);
  EXPECT_TRUE(options.validate().has_value());

  // These three now replace the fallbacks of 3600 s, 1024 streams and 64 streams per connection
  // seen above.
  section.stream_idle_timeout_seconds = 45;
  section.max_active_streams = 7;
  section.max_active_streams_per_connection = 3;
  options = iroh_server_options(section, 3600s, lifecycle, false);
  EXPECT_EQ(options.stream_idle_timeout, 45s);
  EXPECT_EQ(options.max_active_streams, 7u);
  EXPECT_EQ(options.max_streams_per_connection, 3u);
  // The peer is granted as many concurrent streams as its connection may
  // have admitted, whatever else its transport settings say.
  quic::TransportConfig idle_timed = *iroh_transport_config(9).value();
  const quic::TransportConfig granted = with_stream_credit(idle_timed, section);
  // The 3 comes from the section's limit per connection. The 9000 ms shows the idle timeout
  // survived, and the plain default of 256 shows the credit really was changed.
  EXPECT_EQ(granted.max_concurrent_bidi_streams(), 3u);
  EXPECT_EQ(granted.max_idle_timeout_ms(), 9000u);
  EXPECT_EQ(quic::TransportConfig().max_concurrent_bidi_streams(), 256u);
  // A configured time far past the clock's range saturates.
  section.stream_idle_timeout_seconds = UINT64_MAX;
  // UINT64_MAX seconds cannot be held as 64-bit nanoseconds, so the longest duration is expected
  // and not a wrapped one.
  EXPECT_EQ(iroh_server_options(section, 3600s, lifecycle, false).stream_idle_timeout,
            std::chrono::nanoseconds::max());
}

// Pins the exact bytes of the endpoint-info JSON, then how it is written over an existing file and
// how failures are reported.
TEST_F(IrohListenerFiles, EndpointInfoBytesWrittenInPlace) {
  quic::EndpointAddr addr{.id = key_.public_key(),
                          .direct_addresses = {*quic::SocketAddress::Parse("127.0.0.1:4433"),
                                               *quic::SocketAddress::Parse("[::1]:4433")}};
  const std::string id = key_.public_key().ToHex();
  // Expected layout: two-space indent, one address per line, IPv6 in brackets, and no newline at
  // the end. With no addresses the list is a bare [] on one line.
  const std::string two =
      "{\n  \"direct_addresses\": [\n    \"127.0.0.1:4433\",\n    \"[::1]:4433\"\n  ],\n"
      "  \"endpoint_id\": \"" +
      id + "\"\n}";
  EXPECT_EQ(endpoint_info_json(addr), two);
  EXPECT_EQ(endpoint_info_json(quic::EndpointAddr{.id = key_.public_key()}),
            "{\n  \"direct_addresses\": [],\n  \"endpoint_id\": \"" + id + "\"\n}");

  // An existing, longer file is replaced whole, through the same inode: a
  // bind-mounted file stays the one mounted.
  const fs::path path = Write("endpoint.json", std::string(4096, 'x'), fs::perms(0644));
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(write_endpoint_info(path, two).has_value());
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // Writing a temporary file and renaming it over the old one would give a new inode and fail
  // here.
  EXPECT_EQ(after.st_ino, before.st_ino);
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), two);

  // The parent directory does not exist, and the write must report that and not create it.
  const fs::path absent = dir_.path() / "absent" / "endpoint.json";
  auto missing = write_endpoint_info(absent, two);
  ASSERT_FALSE(missing.has_value());
  // The file as configured and the key that named it.
  EXPECT_EQ(missing.error().DebugString(),
            "Os { code: 2, kind: NotFound, message: \"No such file or directory\", key: "
            "\"iroh.endpoint_info_file\", path: \"" + absent.string() + "\" }");
  // A device that takes no byte: the write fails, it is not taken as done.
  auto full = write_endpoint_info("/dev/full", two);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().DebugString(),
            "Os { code: 28, kind: StorageFull, message: \"No space left on device\", key: "
            "\"iroh.endpoint_info_file\", path: \"/dev/full\" }");
}

// Adds all that a listener needs to the key and directory. The database lies in the base class's
// directory, which is destroyed after this class's members, so the file outlives the manager that
// uses it.
class IrohListenerStart : public IrohListenerFiles {
 protected:
  void SetUp() override {
    runtime_ = *tazu_rpc::runtime::Runtime::New({.io_threads = 1});
    auto targets = std::make_shared<session::TargetMap>();
    config::TargetConfig target;
    target.driver = testing::SqliteDriverPath();
    target.database_options = {
        {"uri", corvane_protocol::JsonOptionValue::String((dir_.path() / "main.db").string())}};
    (*targets)["main"] = target;
    // The manager is shared: the server is built on it, Start passes it to the listener, and tests
    // query it directly to see which sessions exist.
    sessions_ = session::SessionManager::with_limits_authorizer_and_timeout(
        std::make_shared<backend::DriverManagerBackend>(), targets, 3600s, false, {}, std::nullopt, 30s);
    server_ = service::build_server_with_max_bind(sessions_, "iroh-listener-test", 1 << 20);
  }

  // The smallest section that starts: an issuer and a valid key file. Each call writes the key
  // file again with the same content, so it can be used once per row.
  config::IrohConfig Section() {
    return config::IrohConfig{.issuer = "iroh",
                              .secret_key_file = Write("iroh.key", key_.ToHex() + "\n")};
  }

  // Takes the section by value, so the caller's copy can still be read afterwards, for example for
  // the endpoint-info path.
  std::expected<StartedIrohListener, ProcessError> Start(config::IrohConfig section,
                                                         bool require_authentication) {
    return start_iroh_listener(*runtime_, std::move(section), 3600s, server_, sessions_, token_,
                               require_authentication);
  }

  // Declared first and so destroyed last of these members, after the server and the manager.
  std::shared_ptr<tazu_rpc::runtime::Runtime> runtime_;
  std::shared_ptr<session::SessionManager> sessions_;
  std::shared_ptr<tazu_rpc::server::RpcServer> server_;
  // Shared by all listeners a test starts; cancelling it is meant to stop them all.
  tazu_rpc::runtime::CancellationToken token_;
};

// Runs the whole path once: start, log event, endpoint-info file, a client connection, a session
// visible in the manager, and an orderly stop.
TEST_F(IrohListenerStart, ListensWritesItsEndpointInfoAndServes) {
  logging::ScopedCapture capture;
  config::IrohConfig section = Section();
  section.endpoint_info_file = dir_.path() / "endpoint.json";
  auto started = Start(section, false);
  ASSERT_TRUE(started.has_value()) << started.error().DebugString();
  EXPECT_EQ(started->addr.id, key_.public_key());

  const auto listening = capture.sink().WithMessage("Corvane listening");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening[0].level, logging::Level::kInfo);
  EXPECT_EQ(listening[0].target, "corvane_server");
  EXPECT_EQ(*listening[0].field("endpoint_id"), key_.public_key().ToHex());
  EXPECT_EQ(*listening[0].field("endpoint_addr"), started->addr.ToDebugString());
  EXPECT_EQ(*listening[0].field("transport"), "iroh");
  std::ifstream in(*section.endpoint_info_file, std::ios::binary);
  // The address is compared with the one the started listener reports, as the test fixes no port
  // in advance.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), endpoint_info_json(started->addr));
  // This section has no principals or public targets and requires no authentication, so the
  // warning is due exactly once.
  EXPECT_EQ(capture.sink().WithMessage(kAnonymousWarning).size(), 1u);

  // A peer reaches it on the loopback address among its direct addresses.
  std::optional<quic::SocketAddress> loopback;
  for (const quic::SocketAddress& address : started->addr.direct_addresses) {
    if (address.ToString().starts_with("127.0.0.1:")) loopback = address;
  }
  ASSERT_TRUE(loopback.has_value()) << started->addr.ToDebugString();
  quic::EndpointBuilder builder;
  // The client has to offer the listener's protocol name, or the two sides would not agree on a
  // protocol in the handshake.
  builder.alpns({std::string(tazu_iroh_transport::kAlpn)});
  auto client = quic::testing::Bind(std::move(builder));
  // Connecting reports through a callback; Wait turns that into a result the test can check in
  // line.
  auto connection = quic::testing::Wait<quic::Connection>([&](auto done) {
    client->connect(quic::EndpointAddr{.id = started->addr.id, .direct_addresses = {*loopback}},
                    std::string(tazu_iroh_transport::kAlpn), std::move(done));
  });
  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  auto session = iroh_testing::OpenSession(*connection, "main");
  ASSERT_TRUE(session.has_value()) << session.error().ToString();
  // A peer without an identity owns its session under a NUL byte followed by "anonymous". The NUL
  // is built separately because a literal starting with it would convert to an empty string.
  EXPECT_TRUE(sessions_->get(*session, std::string(1, '\0') + "anonymous").has_value());

  // Cancelling its token ends the accept loop, successfully.
  token_.cancel();
  // Cancelling counts as a normal end, so join returns success; an aborted task, as in the next
  // test, returns an error.
  ProcessResult ended = started->task->join();
  EXPECT_TRUE(ended.has_value()) << ended.error().DebugString();
  EXPECT_EQ(started->task->name(), "Iroh");
}

// The warning is due only when there are no principals, no public targets and no required
// authentication. Rows two to four each have at least one of these and must stay silent.
TEST_F(IrohListenerStart, AnonymousServiceWarnsOnlyWhenNothingGuardsIt) {
  struct Row {
    const char* name;
    bool require_authentication;
    iroh_lifecycle::IrohSessionLifecycle::Principals principals;
    std::vector<std::string> public_targets;
    bool warned;
  } rows[] = {
      {"nothing configured, nothing required", false, {}, {}, true},
      {"authentication required", true, {}, {"main"}, false},
      {"a principal map", false, {{key_.public_key().ToHex(), "alice"}}, {}, false},
      {"public targets", false, {}, {"main"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new capture for each row, so warnings of earlier rows are not counted again.
    logging::ScopedCapture capture;
    config::IrohConfig section = Section();
    section.principals = row.principals;
    section.public_targets = row.public_targets;
    auto started = Start(section, row.require_authentication);
    ASSERT_TRUE(started.has_value()) << started.error().DebugString();
    const auto warnings = capture.sink().WithMessage(kAnonymousWarning);
    ASSERT_EQ(warnings.size(), row.warned ? 1u : 0u);
    if (row.warned) {
      EXPECT_EQ(warnings[0].level, logging::Level::kWarn);
    }
    // Ends this row's listener alone. Cancelling token_ instead would affect the later rows, since
    // they start with the same token.
    started->task->abort();
    EXPECT_FALSE(started->task->join().has_value());
  }
}

// Breaks a working section in one way per row and expects the underlying error text as it is, with
// nothing wrapped around it.
TEST_F(IrohListenerStart, FailuresComeBackUnchanged) {
  struct Row {
    const char* name;
    // Applied to a section that is otherwise valid, so the changed setting is the one that fails.
    std::function<void(config::IrohConfig&)> change;
    std::string error;
    // Whether the listening event came before the failure.
    bool listened;
  };
  const Row rows[] = {
      {"a key file that is not there",
       [&](config::IrohConfig& s) { s.secret_key_file = dir_.path() / "absent.key"; },
       "Os { code: 2, kind: NotFound, message: \"No such file or directory\", key: \"iroh.secret_key_file\", "
       "path: \"" +
           (dir_.path() / "absent.key").string() + "\" }",
       false},
      {"a key file of other text",
       [&](config::IrohConfig& s) { s.secret_key_file = Write("bad.key", "not a key\n"); },
       "IoError { kind: InvalidData, message: \"invalid secret key: expected 64 lowercase hexadecimal digits "
       "or 52 base32 characters\", key: \"iroh.secret_key_file\", path: \"" +
           (dir_.path() / "bad.key").string() + "\" }",
       false},
      {"an idle timeout QUIC cannot express",
       [](config::IrohConfig& s) { s.connection_idle_timeout_seconds = UINT64_MAX; },
       "\"idle timeout of 18446744073709551615 s is too large for QUIC (at most 4611686018427387903 ms)\"",
       false},
      {"an endpoint-info file in a missing directory",
       [&](config::IrohConfig& s) {
         // The file is written only after the listening event, which makes this the one row where
         // the event is logged although the start fails.
         s.endpoint_info_file = dir_.path() / "absent" / "endpoint.json";
       },
       "Os { code: 2, kind: NotFound, message: \"No such file or directory\", key: \"iroh.endpoint_info_file\", "
       "path: \"" +
           (dir_.path() / "absent" / "endpoint.json").string() + "\" }",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logging::ScopedCapture capture;
    config::IrohConfig section = Section();
    row.change(section);
    auto started = Start(section, false);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().DebugString(), row.error);
    // Shows how far the start got: key and timeout errors come before the event, the endpoint-info
    // error after it.
    EXPECT_EQ(capture.sink().WithMessage("Corvane listening").size(), row.listened ? 1u : 0u);
  }
}

}  // namespace
}  // namespace corvane_server::hosting

// Identity key files: creation without replacement (the rename and its link
// fallback, racing creates), the checks of a key file that is read, and the
// derived public key against RFC 8032 and node's crypto, base32 against
// python's encoder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "cli/identity_key_seams.h"
#include "corvane_server/cli/identity_key.h"
#include "driver_paths.h"

namespace corvane_server::cli {
namespace {

namespace fs = std::filesystem;

// Runs the command through the shell and returns its standard output; error output is not
// captured. A non-zero exit status marks the test as failed, yet the text is still returned. If
// the pipe cannot be opened the result is empty and no failure is recorded here, so callers check
// the length of what they got.
std::string RunCommand(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string output;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // The output has been read to its end by now, so the command cannot be stuck on a full pipe
  // while pclose waits for it to exit.
  EXPECT_EQ(::pclose(pipe), 0) << command << "\n" << output;
  return output;
}

std::string Hex(const uint8_t* bytes, size_t size) {
  std::string out;
  // Room for two digits and the terminating zero that snprintf writes. Byte 0x0a becomes "0a", so
  // the result has exactly 2 * size characters.
  char two[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mode is set by chmod after the write, so the umask has no part in it and a file can be given
// content and still end up read-only, as with mode 0400.
fs::path WriteKey(const fs::path& path, std::string_view content, mode_t mode = 0600) {
  // An earlier call may have left the file read-only, and opening it for writing would then fail
  // for an ordinary user.
  fs::remove(path);
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the mode changes.
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
  return path;
}

// Lists the entries of the folder whose names begin with ".tmp". The tests that expect an empty
// list depend on temporary key files keeping this prefix.
std::vector<std::string> Leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".tmp")) names.push_back(name);
  }
  return names;
}

// The 32-byte seed as 64 hex digits. ReadChecks builds most of its file contents from it and
// compares what it reads with the public key below.
constexpr std::string_view kVectorSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kVectorPublic =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(IdentityKey, Rfc8032VectorOne) {
  auto key = parse_identity_key(std::string(kVectorSeed) + "\n");
  ASSERT_TRUE(key.has_value());
  // EndpointId writes the 32 public key bytes as 64 lowercase hex digits, so the result compares
  // directly with the vector's text.
  EXPECT_EQ(EndpointId(key->public_key().bytes()), kVectorPublic);
}

TEST(IdentityKey, PublicKeysAgreeWithNodeAndBase32WithPython) {
  // sodium_init returns 0 the first time, 1 if the library is already set up and -1 on failure, so
  // another test having called it earlier is fine. It must come before randombytes_buf.
  ASSERT_GE(sodium_init(), 0);
  testing::TempDir dir;
  std::string seeds;
  std::vector<std::string> hexes;
  for (int i = 0; i < 6; ++i) {
    uint8_t seed[32];
    randombytes_buf(seed, sizeof seed);
    hexes.push_back(Hex(seed, sizeof seed));
    // The spaces make each seed a separate argument of the two scripts, and hex digits need no
    // quoting in the shell.
    seeds += hexes.back() + " ";
  }
  // node: PKCS#8 DER of each seed to its SPKI public key.
  const std::string node_script =
      "const c = require('crypto');"
      "for (const h of process.argv.slice(1)) {"
      "  const der = Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), Buffer.from(h, 'hex')]);"
      "  const k = c.createPrivateKey({ key: der, format: 'der', type: 'pkcs8' });"
      "  console.log(c.createPublicKey(k).export({ format: 'der', type: 'spki' }).subarray(-32).toString('hex'));"
      "}";
  // The script stands in double quotes for the shell, so it uses single quotes itself. It prints
  // one public key per seed, in the order of the arguments; the raw key is the last 32 bytes of
  // the exported structure.
  std::istringstream publics(RunCommand("node -e \"" + node_script + "\" " + seeds));
  // Python pads 32 bytes to 56 characters: 256 bits need 52 characters of 5 bits, and four "="
  // follow. They are stripped because a key file with padding is refused, as ReadChecks shows.
  std::istringstream base32(
      RunCommand("/usr/bin/python3 -c \"import sys, base64; "
                 "[print(base64.b32encode(bytes.fromhex(h)).decode().rstrip('=')) "
                 "for h in sys.argv[1:]]\" " +
                 seeds));
  // The two streams are read in step with the seeds, so line n of each belongs to seed n.
  for (const std::string& hex : hexes) {
    std::string expected, encoded;
    std::getline(publics, expected);
    std::getline(base32, encoded);
    // A command that did not run or printed too little gives a short line. The lengths stop the
    // test here instead of letting it compare with an empty string.
    ASSERT_EQ(expected.size(), 64u);
    ASSERT_EQ(encoded.size(), 52u);
    SCOPED_TRACE(hex);
    // Six reads for each seed: hex, base32 and base32 within white space, each as it stands and in
    // lower case. The hex is lowercase already, so its two texts are the same.
    for (const std::string& form : {hex, encoded, "  \n" + encoded + "\t\n"}) {
      std::string lower = form;
      // The cast is needed because tolower is undefined for a negative char other than EOF.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      for (const std::string& text : {form, lower}) {
        auto key = read_identity_key(WriteKey(dir.path() / "key", text));
        ASSERT_TRUE(key.has_value()) << key.error().ToString() << " for " << text;
        EXPECT_EQ(EndpointId(*key), expected);
      }
    }
  }
}

TEST(IdentityKey, CreateThenShow) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "iroh.key";
  auto created = create_identity_key(path);
  ASSERT_TRUE(created.has_value()) << created.error().ToString();
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string content = ReadAll(path);
  // 64 hex digits and the final newline.
  ASSERT_EQ(content.size(), 65u);
  EXPECT_EQ(content.back(), '\n');
  // Creation returns the public key, while the file holds the secret one. Deriving the public key
  // from the file again proves that the two belong together.
  EXPECT_EQ(EndpointId(parse_identity_key(content)->public_key().bytes()), EndpointId(*created));
  auto shown = read_identity_key(path);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(*shown, *created);
  EXPECT_TRUE(Leftovers(dir.path()).empty());

  // An existing destination stays as it was, and nothing is left behind.
  auto again = create_identity_key(path);
  ASSERT_FALSE(again.has_value());
  // The expected text is built from the errno value, so it follows the wording of the platform,
  // and ends with the path as the caller gave it.
  EXPECT_EQ(again.error().ToString(), tazu_rpc::io::IoError::FromErrno(EEXIST).ToString() +
                                          " at path \"" + path.string() + "\"");
  EXPECT_EQ(ReadAll(path), content);
  EXPECT_TRUE(Leftovers(dir.path()).empty());
}

TEST(IdentityKey, BareFileNameUsesTheWorkingDirectory) {
  testing::TempDir dir;
  const fs::path before = fs::current_path();
  // A bare name has no parent path, so both the temporary file and the key have to land in the
  // working directory. That directory belongs to the whole process and is restored before the
  // first assertion that could leave the test.
  fs::current_path(dir.path());
  auto created = create_identity_key("bare.key");
  fs::current_path(before);
  ASSERT_TRUE(created.has_value()) << created.error().ToString();
  EXPECT_TRUE(fs::exists(dir.path() / "bare.key"));
  EXPECT_TRUE(Leftovers(dir.path()).empty());
}

TEST(IdentityKey, MissingDirectoryNamesThePathGiven) {
  testing::TempDir dir;
  auto created = create_identity_key(dir.path() / "nope" / "k");
  ASSERT_FALSE(created.has_value());
  ASSERT_NE(created.error().io(), nullptr);
  EXPECT_EQ(created.error().io()->os_code(), ENOENT);
  // Not the temporary file's name, which the user never gave.
  EXPECT_EQ(created.error().ToString(), tazu_rpc::io::IoError::FromErrno(ENOENT).ToString() +
                                            " at path \"" + (dir.path() / "nope" / "k").string() + "\"");
}

TEST(IdentityKey, LinkFallbackWhereRenameCannotRefuseReplacing) {
  testing::TempDir dir;
  int calls = 0;
  // The replacement lambda captures nothing, so it reaches the local count through this static
  // pointer.
  static int* counter = nullptr;
  counter = &calls;
  // EINVAL is what Linux reports where the file system does not support renaming without
  // replacement. The first create must then succeed by the link, and the second must still find
  // the destination taken.
  seams::SetRenameNoReplace([](const char*, const char*) {
    ++*counter;
    errno = EINVAL;
    return -1;
  });
  const fs::path path = dir.path() / "k";
  auto created = create_identity_key(path);
  auto again = create_identity_key(path);
  // Put back before any assertion can end the test; otherwise later tests would run with the
  // failing rename, and the static pointer would refer to a local that is gone.
  seams::SetRenameNoReplace(nullptr);
  ASSERT_TRUE(created.has_value()) << created.error().ToString();
  // Both creates try the rename once before they turn to the link.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(*read_identity_key(path), *created);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().ToString(), tazu_rpc::io::IoError::FromErrno(EEXIST).ToString() +
                                          " at path \"" + path.string() + "\"");
  EXPECT_TRUE(Leftovers(dir.path()).empty());
}

TEST(IdentityKey, RacingCreatesHaveOneWinner) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "k";
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  // One slot for each thread, sized before the threads start. No two threads write the same
  // element, so no lock is needed, and the joins come before the slots are read.
  std::vector<std::optional<PublicKey>> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto key = create_identity_key(path);
      if (key) results[i] = *key;
    });
  }
  for (auto& t : threads) t.join();
  int winners = 0;
  for (const auto& r : results) {
    if (r) {
      ++winners;
      // If a losing thread had replaced the file after the winner returned, the key read here
      // would differ from the winner's.
      EXPECT_EQ(*read_identity_key(path), *r);
    }
  }
  EXPECT_EQ(winners, 1);
  EXPECT_TRUE(Leftovers(dir.path()).empty());
}

TEST(IdentityKey, ReadChecks) {
  testing::TempDir dir;
  const std::string hex(kVectorSeed);
  const std::string kRegular = "identity key must be a regular file, not a symlink";
  const std::string kOthers = "identity key is accessible to other users; set permissions to 0600";
  const std::string kWhatAKeyIs =
      "64 lowercase hex digits or 52 base32 characters, as `identity create` writes";
  const std::string kLarge = "identity key exceeds 256 bytes: it is no identity key (" + kWhatAKeyIs + ")";
  const std::string kEncoding =
      "invalid Iroh private key encoding: the file does not hold an identity key (" + kWhatAKeyIs + ")";
  // The mode is refused first, and a file that holds no key says so too.
  const std::string kOthersAndNoKey =
      kOthers + "; it does not hold an identity key either (" + kWhatAKeyIs + ")";
  // 52 characters carry 260 bits, four more than a key. The last character holds one key bit and
  // four unused ones; A is 0 and B is 1, so the change below leaves the 256 key bits alone and
  // must still be refused.
  std::string base32_unused_bits = "TVQ3DHPP7VNGBOUEJL2JF3BMYRCETRLJPMZGSGLQHOWAGHFOP5QA";  // the vector seed
  base32_unused_bits.back() = 'B';  // a low bit beyond the 256 set
  struct Row {
    const char* name;
    std::string content;
    mode_t mode;
    std::string error;  // empty: reads the vector's key
  };
  // The limit of 256 bytes counts white space: 64 digits and 192 spaces pass, one more space
  // fails. For group and others a single permission bit is enough to refuse, even execute alone
  // (0601, 0610). With mode 0644 the oversized file gets the mode message, not the size message.
  const Row rows[] = {
      {"no newline", hex, 0600, ""},
      {"spaces and blank lines", "  \n\n" + hex + "  \r\n\n", 0600, ""},
      {"256 bytes", hex + std::string(192, ' '), 0600, ""},
      {"257 bytes of mostly spaces", hex + std::string(193, ' '), 0600, kLarge},
      {"base32", "TVQ3DHPP7VNGBOUEJL2JF3BMYRCETRLJPMZGSGLQHOWAGHFOP5QA", 0600, ""},
      {"base32 unused bits set", base32_unused_bits, 0600, kEncoding},
      {"base32 padded", "TVQ3DHPP7VNGBOUEJL2JF3BMYRCETRLJPMZGSGLQHOWAGHFOP5QA====", 0600, kEncoding},
      {"upper-case hex", "9D61B19DEFFD5A60BA844AF492EC2CC44449C5697B326919703BAC031CAE7F60", 0600,
       kEncoding},
      {"63 characters", hex.substr(1), 0600, kEncoding},
      {"65 characters", hex + "0", 0600, kEncoding},
      {"space inside", hex.substr(0, 32) + " " + hex.substr(32), 0600, kEncoding},
      {"not UTF-8", hex + "\xFF", 0600, kEncoding},
      {"empty", "", 0600, kEncoding},
      {"mode 0644, not a key", "garbage", 0644, kOthersAndNoKey},
      {"mode 0644, empty", "", 0644, kOthersAndNoKey},
      {"mode 0644, too large", hex + std::string(193, ' '), 0644, kOthersAndNoKey},
      {"mode 0644, a key", hex + "\n", 0644, kOthers},
      {"mode 0601", hex, 0601, kOthers},
      {"mode 0610", hex, 0610, kOthers},
      {"mode 0400", hex, 0400, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto key = read_identity_key(WriteKey(dir.path() / "key", row.content, row.mode));
    if (row.error.empty()) {
      ASSERT_TRUE(key.has_value()) << key.error().ToString();
      EXPECT_EQ(EndpointId(*key), kVectorPublic);
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().ToString(), row.error);
    }
  }

  // Entries that are not regular files.
  const fs::path good = WriteKey(dir.path() / "good", hex);
  // The link leads to a valid key with mode 0600, so it can be refused only for being a link.
  fs::create_symlink(good, dir.path() / "link");
  fs::create_directory(dir.path() / "folder");
  // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  for (const char* name : {"link", "folder", "fifo"}) {
    SCOPED_TRACE(name);
    auto key = read_identity_key(dir.path() / name);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().ToString(), kRegular);
  }
  // A path with no entry reports the operating system's error, not the message about regular
  // files.
  auto missing = read_identity_key(dir.path() / "absent");
  ASSERT_FALSE(missing.has_value());
  ASSERT_NE(missing.error().io(), nullptr);
  EXPECT_EQ(missing.error().io()->os_code(), ENOENT);
}

}  // namespace
}  // namespace corvane_server::cli

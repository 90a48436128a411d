#include "corvane_server/cli/identity_key.h"

#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "arrow/validate.h"
#include "corvane_server/io/fd_write.h"
#include "tazu_rpc/auth/white_space.h"
#include "identity_key_seams.h"
#include "secret_file.h"

namespace corvane_server::cli {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxKeyFileBytes = 256;
constexpr int kTemporaryNameAttempts = 65536;

int DefaultRenameNoReplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
std::atomic<seams::RenameNoReplace> g_rename{DefaultRenameNoReplace};

// Closes the descriptor and removes the temporary file unless released.
class TemporaryFile {
 public:
  TemporaryFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  // The file now lives under its final name.
  void Installed() { path_.clear(); }

 private:
  int fd_;
  fs::path path_;
};

std::string Quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

}  // namespace

void seams::SetRenameNoReplace(RenameNoReplace rename) {
  g_rename.store(rename ? rename : DefaultRenameNoReplace);
}

std::string EndpointId(const PublicKey& key) { return LowerHex(key.data(), key.size()); }

std::optional<IdentityKey> parse_identity_key(std::string_view text) {
  auto key = quic::SecretKey::Parse(tazu_rpc::auth::TrimWhiteSpace(text));
  if (!key) return std::nullopt;
  return std::move(*key);
}

namespace {

constexpr std::string_view kAccessibleToOthers =
    "identity key is accessible to other users; set permissions to 0600";
constexpr std::string_view kTooLarge = "identity key exceeds 256 bytes";
// What a key file holds, for a user who named some other file.
constexpr std::string_view kWhatAKeyIs =
    "64 lowercase hex digits or 52 base32 characters, as `identity create` writes";

std::optional<IdentityKey> ParseKeyFile(std::string& content) {
  const bool utf8 =
      arrow::IsValidUtf8(reinterpret_cast<const uint8_t*>(content.data()), content.size());
  std::optional<IdentityKey> key = utf8 ? parse_identity_key(content) : std::nullopt;
  sodium_memzero(content.data(), content.size());
  return key;
}

}  // namespace

std::expected<PublicKey, CliError> read_identity_key(const fs::path& path) {
  std::string refused;
  auto content = ReadSecretFile(path, kMaxKeyFileBytes,
                                {"identity key must be a regular file, not a symlink",
                                 kAccessibleToOthers, kTooLarge},
                                &refused);
  if (!content) {
    // The mode is refused first; a file that holds no key at all (some
    // other file named by mistake) says so too, or its user would fix the
    // mode only to meet the next refusal.
    const std::string refusal = content.error().ToString();
    if (refusal == kAccessibleToOthers && !ParseKeyFile(refused)) {
      return std::unexpected(CliError::Message(std::string(kAccessibleToOthers) +
                                               "; it does not hold an identity key either (" +
                                               std::string(kWhatAKeyIs) + ")"));
    }
    if (refusal == kTooLarge) {
      return std::unexpected(CliError::Message(std::string(kTooLarge) + ": it is no identity key (" +
                                               std::string(kWhatAKeyIs) + ")"));
    }
    return std::unexpected(std::move(content).error());
  }
  std::optional<IdentityKey> key = ParseKeyFile(*content);
  if (!key) {
    return std::unexpected(CliError::Message("invalid Iroh private key encoding: the file does not hold an "
                                             "identity key (" + std::string(kWhatAKeyIs) + ")"));
  }
  return key->public_key().bytes();
}

std::expected<PublicKey, CliError> create_identity_key(const fs::path& path) {
  if (sodium_init() < 0) return std::unexpected(CliError::Message("random source unavailable"));
  const IdentityKey key = IdentityKey::Generate();

  fs::path directory = path.parent_path();
  if (directory.empty()) directory = ".";

  // A fresh name for the temporary file, created exclusively.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::optional<TemporaryFile> temporary;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && !temporary; ++attempt) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
    const fs::path candidate = directory / name;
    const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      temporary.emplace(fd, candidate);
    } else if (errno != EEXIST) {
      // The temporary name is ours; the user knows only the path given.
      return std::unexpected(OsError(errno, path));
    }
  }
  if (!temporary) {
    return std::unexpected(
        CliError::Message("too many temporary files exist at path " + Quoted(directory)));
  }

  std::string text = key.ToHex();
  text += '\n';
  auto written = io::WriteAll(temporary->fd(), text);
  sodium_memzero(text.data(), text.size());
  if (!written) return std::unexpected(OsError(written.error(), path));
  if (::fsync(temporary->fd()) != 0) return std::unexpected(OsError(errno, path));

  if (g_rename.load()(temporary->path().c_str(), path.c_str()) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(OsError(errno, path));
    // No atomic no-replace rename here: a hard link never replaces either.
    if (::link(temporary->path().c_str(), path.c_str()) != 0)
      return std::unexpected(OsError(errno, path));
    // The temporary name is removed by TemporaryFile.
  } else {
    temporary->Installed();
  }
  // The new directory entry must survive a crash once the id is printed.
  const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return std::unexpected(OsError(errno, directory));
  const int synced = ::fsync(dir_fd);
  const int sync_error = errno;
  ::close(dir_fd);
  if (synced != 0) return std::unexpected(OsError(sync_error, directory));
  return key.public_key().bytes();
}

}  // namespace corvane_server::cli

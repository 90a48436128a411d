#include "shared_databases.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "arrow/array.h"
#include "arrow_c_bridge.h"
#include "ascii/case.h"
#include "expected/propagate.h"
#include "tazu_rpc/debug_text.h"

namespace corvane_server::backend {
namespace {

// DuckDB's database option naming its file.
constexpr std::string_view kDuckDbPath = "path";
// Run on a DuckDB connection before its release: a query's start ends what
// the one before it left running (its tasks on the database's threads).
constexpr const char* kDuckDbSettlingSql = "SELECT 1";

// The library as the system opened it, symbolic links resolved, so that a
// library named two ways is one; and its entry point.
std::string LibraryKey(const adbc::Driver& driver) {
  std::string key;
  if (driver.library().empty()) {
    // A driver linked into the process: its function table names it.
    key = "table " + std::to_string(reinterpret_cast<uintptr_t>(driver.table()));
  } else {
    std::error_code failed;
    const std::filesystem::path canonical = std::filesystem::canonical(driver.library(), failed);
    key = failed ? driver.library() : canonical.string();
  }
  key.push_back('\0');
  key += driver.entrypoint();
  return key;
}

void AppendPart(std::string& out, std::string_view part) {
  out += std::to_string(part.size());
  out.push_back(':');
  out.append(part);
}

// The option set as one text, each key and value length-prefixed; the
// merged list comes sorted by key, one value a key.
std::string OptionsKey(const OptionList& options) {
  std::string key;
  for (const auto& [name, value] : options) {
    AppendPart(key, name);
    key.push_back(static_cast<char>('0' + value.index()));
    if (const auto* text = std::get_if<std::string>(&value)) {
      AppendPart(key, *text);
    } else if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&value)) {
      AppendPart(key, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    } else if (const auto* number = std::get_if<int64_t>(&value)) {
      AppendPart(key, std::to_string(*number));
    } else {
      const double real = std::get<double>(value);
      uint64_t bits = 0;
      std::memcpy(&bits, &real, sizeof bits);
      AppendPart(key, std::to_string(bits));
    }
  }
  return key;
}

std::optional<std::string> DuckDbPath(const OptionList& options) {
  for (const auto& [name, value] : options) {
    if (name != kDuckDbPath) continue;
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
  }
  return std::nullopt;
}

bool InMemory(const std::optional<std::string>& path) {
  return !path || path->empty() || path->starts_with(":memory:");
}

// The names under which a file is known: its path with symbolic links
// resolved (for a file not made yet, its folder's), and its device and inode
// once it exists (a hard link's other name).
std::vector<std::string> FileIds(const std::string& path) {
  std::vector<std::string> ids;
  std::error_code failed;
  const std::filesystem::path absolute = std::filesystem::absolute(path, failed);
  if (!failed) {
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, failed);
    ids.push_back("path " + (failed ? absolute.lexically_normal() : canonical).string());
  }
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) {
    ids.push_back("inode " + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino));
  }
  return ids;
}

AdbcError FileOpenElsewhere(const std::string& path) {
  return MakeAdbcError(ADBC_STATUS_INVALID_STATE,
                       "the DuckDB file " + tazu_rpc::DebugQuote(path) +
                           " is already open with other database options; DuckDB opens a file "
                           "once per process, so every target and client naming it must give the "
                           "same database options");
}

}  // namespace

Result<std::string> VendorName(adbc::Connection& connection) {
  const uint32_t codes[] = {ADBC_INFO_VENDOR_NAME};
  CORVANE_ASSIGN_OR_RETURN(auto reader, connection.GetInfo(std::span<const uint32_t>(codes)));
  while (true) {
    auto batch = reader.Next();
    if (!batch) return std::unexpected(ArrowFailure(batch.error()));
    if (*batch == nullptr) return std::string();
    const arrow::RecordBatch& rows = **batch;
    if (rows.num_columns() < 2 || !arrow::UInt32Array::Is(*rows.column(0)) ||
        !arrow::UnionArray::Is(*rows.column(1)))
      return std::string();
    const arrow::UInt32Array names(rows.column(0));
    const arrow::UnionArray values(rows.column(1));
    for (int64_t i = 0; i < rows.num_rows(); ++i) {
      if (names.IsNull(i) || names.Value(i) != ADBC_INFO_VENDOR_NAME) continue;
      const int child = values.child_index(i);
      if (child < 0) continue;
      const arrow::ArrayPtr array = values.child(child);
      if (!arrow::StringArray::Is(*array)) continue;
      const arrow::StringArray text(array);
      const int64_t at = values.value_offset(i);
      if (at < 0 || at >= text.length() || text.IsNull(at)) continue;
      return text.GetString(at);
    }
  }
}

DriverKind KindOfVendor(std::string_view vendor) {
  return ascii::EqualsIgnoringCase(vendor, "duckdb") ? DriverKind::kDuckDb : DriverKind::kOther;
}

struct SharedDatabases::State {
  struct Entry {
    uint64_t generation = 0;
    bool opening = true;
    adbc::WeakDatabase database;
    // Connections open on the database one at a time: a driver's database
    // need not take concurrent connection inits.
    std::shared_ptr<std::mutex> connecting = std::make_shared<std::mutex>();
  };
  struct Identity {
    bool identifying = false;
    std::optional<DriverKind> kind;
  };

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Entry> entries;        // by library and option set
  std::map<std::string, std::string> files;    // a DuckDB file's ids to its entry
  std::map<std::string, Identity> identities;  // by library
  uint64_t next_generation = 1;

  // Under `mutex`: the entry of `generation` goes, and the file ids it held.
  void Forget(const std::string& key, uint64_t generation) {
    auto found = entries.find(key);
    if (found == entries.end() || found->second.generation != generation) return;
    entries.erase(found);
    std::erase_if(files, [&](const auto& file) { return file.second == key; });
    changed.notify_all();
  }

  // Under `mutex`: the ids of `entry`'s file point to it.
  void ClaimFiles(const std::string& key, const std::vector<std::string>& ids) {
    for (const std::string& id : ids) files.emplace(id, key);
  }
};

// Held by the driver's database until its release has run: then the option
// set and its file are free for the next open.
struct SharedDatabases::Claim {
  std::shared_ptr<State> state;
  std::string key;
  uint64_t generation = 0;

  ~Claim() {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->Forget(key, generation);
  }
};

SharedDatabases::SharedDatabases() : state_(std::make_shared<State>()) {}

Result<DriverKind> SharedDatabases::identify(const std::shared_ptr<adbc::Driver>& driver) {
  const std::string library = LibraryKey(*driver);
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    State::Identity& identity = state_->identities[library];
    state_->changed.wait(lock, [&] { return !identity.identifying; });
    if (identity.kind) return *identity.kind;
    identity.identifying = true;
  }
  Result<DriverKind> kind = [&]() -> Result<DriverKind> {
    CORVANE_ASSIGN_OR_RETURN(auto database, adbc::Database::Open(driver, {}));
    CORVANE_ASSIGN_OR_RETURN(auto connection, adbc::Connection::Open(database, {}));
    auto vendor = VendorName(connection);
    const DriverKind learnt = vendor ? KindOfVendor(*vendor) : DriverKind::kOther;
    if (learnt == DriverKind::kDuckDb) connection.ReleaseWhileUnwinding(kDuckDbSettlingSql);
    return learnt;
  }();
  std::lock_guard<std::mutex> lock(state_->mutex);
  State::Identity& identity = state_->identities[library];
  identity.identifying = false;
  if (kind) identity.kind = *kind;
  state_->changed.notify_all();
  return kind;
}

size_t SharedDatabases::open_databases() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->entries.size();
}

Result<SharedDatabases::Connected> SharedDatabases::connect(const std::shared_ptr<adbc::Driver>& driver,
                                                            const OptionList& database_options,
                                                            const OptionList& connection_options) {
  const std::string library = LibraryKey(*driver);
  const std::optional<std::string> path = DuckDbPath(database_options);
  std::string key = library;
  key.push_back('\0');
  key += OptionsKey(database_options);

  // Let go of only once the registry is unlocked: the last reference's
  // release takes the lock.
  std::optional<adbc::Database> shared;
  std::shared_ptr<std::mutex> connecting;
  bool identifying = false;
  bool private_database = false;
  DriverKind kind = DriverKind::kOther;
  uint64_t generation = 0;
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // Map nodes stay where they are while others come and go.
    State::Identity& identity = state_->identities[library];
    state_->changed.wait(lock, [&] { return !identity.identifying; });
    if (identity.kind) {
      kind = *identity.kind;
    } else {
      identity.identifying = true;
      identifying = true;
    }
    private_database = !identifying && kind == DriverKind::kDuckDb && InMemory(path);
    // A library not yet known may be DuckDB too.
    const bool may_be_duckdb = identifying || kind == DriverKind::kDuckDb;
    const std::vector<std::string> files =
        may_be_duckdb && !InMemory(path) ? FileIds(*path) : std::vector<std::string>();
    while (!private_database) {
      if (auto found = state_->entries.find(key); found != state_->entries.end()) {
        if (!found->second.opening) {
          shared = found->second.database.Lock();
          if (shared) {
            connecting = found->second.connecting;
            break;
          }
        }
        state_->changed.wait(lock);  // being opened or released
        continue;
      }
      bool closing = false;
      for (const std::string& id : files) {
        auto file = state_->files.find(id);
        if (file == state_->files.end()) continue;
        const State::Entry& other = state_->entries.at(file->second);
        if (!other.opening && other.database.expired()) {
          closing = true;
          continue;
        }
        if (identifying) identity.identifying = false;
        state_->changed.notify_all();
        return std::unexpected(FileOpenElsewhere(*path));
      }
      if (closing) {
        state_->changed.wait(lock);
        continue;
      }
      generation = state_->next_generation++;
      state_->entries[key] = State::Entry{.generation = generation,
                                          .opening = true,
                                          .database = adbc::WeakDatabase(),
                                          .connecting = std::make_shared<std::mutex>()};
      if (!identifying && kind == DriverKind::kDuckDb) state_->ClaimFiles(key, files);
      break;
    }
  }

  if (shared) {
    std::unique_lock<std::mutex> one_at_a_time(*connecting);
    CORVANE_ASSIGN_OR_RETURN(auto connection, adbc::Connection::Open(*shared, connection_options));
    one_at_a_time.unlock();
    if (kind == DriverKind::kDuckDb) connection.ReleaseWhileUnwinding(kDuckDbSettlingSql);
    return Connected{.connection = std::move(connection), .kind = kind};
  }

  auto opened = adbc::Database::Open(driver, database_options);
  if (opened && !private_database) {
    // Made in place: a copy's end would let go of the claim at once.
    opened->HoldUntilReleased(
        std::shared_ptr<Claim>(new Claim{.state = state_, .key = key, .generation = generation}));
  }
  std::optional<Result<adbc::Connection>> connection;
  if (opened) connection = adbc::Connection::Open(*opened, connection_options);
  if (identifying && connection && *connection) {
    auto vendor = VendorName(**connection);
    kind = vendor ? KindOfVendor(*vendor) : DriverKind::kOther;
  }
  const bool connected = connection && *connection;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (identifying) {
      State::Identity& identity = state_->identities[library];
      identity.identifying = false;
      if (connected) identity.kind = kind;
    }
    if (!private_database) {
      auto found = state_->entries.find(key);
      if (found != state_->entries.end() && found->second.generation == generation) {
        if (!opened || (kind == DriverKind::kDuckDb && InMemory(path))) {
          // Failed, or learnt to be DuckDB's private kind: never shared.
          state_->Forget(key, generation);
        } else {
          found->second.opening = false;
          found->second.database = opened->Watch();
          // Once made, the file has an inode to be known by as well.
          if (kind == DriverKind::kDuckDb) state_->ClaimFiles(key, FileIds(*path));
        }
      }
    }
    state_->changed.notify_all();
  }
  if (!opened) return std::unexpected(std::move(opened).error());
  if (!*connection) return std::unexpected(std::move(*connection).error());
  if (kind == DriverKind::kDuckDb) (*connection)->ReleaseWhileUnwinding(kDuckDbSettlingSql);
  return Connected{.connection = std::move(**connection), .kind = kind};
}

}  // namespace corvane_server::backend

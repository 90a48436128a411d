/*
 * Works out how much disk the server's temporary files may use and builds the admission ledger
 * from that and the memory limits. ResolveDiskBound runs first; its result feeds both
 * DiskBoundLine, which words it for the operator, and BuildLedger, which enforces nothing itself
 * but hands the totals to the ledger.
 */
#include "corvane_server/hosting/caller_ledger.h"

#include <sys/statvfs.h>

namespace corvane_server::hosting {

// A configured limit is taken as it is, without looking at the disk. Otherwise the bound is a
// fraction of the free space at this moment and does not follow later changes. If the folder
// cannot be queried, a fixed assumed size is used and free_at_start stays empty, which selects the
// last wording in DiskBoundLine.
DiskBound ResolveDiskBound(const config::ServerConfig& server, const std::filesystem::path& folder) {
  DiskBound bound{.folder = folder, .bytes = 0, .free_at_start = std::nullopt, .configured = false};
  if (server.max_disk_bytes) {
    bound.bytes = *server.max_disk_bytes;
    bound.configured = true;
    return bound;
  }
  struct statvfs fs {};
  uint64_t free_bytes = kUnreadFreeSpaceBytes;
  if (::statvfs(folder.c_str(), &fs) == 0) {
    // f_bavail counts blocks open to unprivileged processes, in units of f_frsize: 1,000,000
    // blocks of 4096 bytes give 4,096,000,000 bytes.
    free_bytes = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
    bound.free_at_start = free_bytes;
  }
  bound.bytes = free_bytes / config::defaults::kDiskFreeSpaceDivisor;
  return bound;
}

std::string DiskBoundLine(const DiskBound& bound) {
  std::string line = "temporary files (spilled results, staged uploads) go in " +
                     bound.folder.string() + ", at most " + std::to_string(bound.bytes) +
                     " bytes (server.max_disk_bytes";
  if (bound.configured) {
    line += ")";
  } else if (bound.free_at_start) {
    line += " unset: a quarter of the " + std::to_string(*bound.free_at_start) + " bytes free there now)";
  } else {
    line += " unset, and the free space there could not be read: a quarter of " +
            std::to_string(kUnreadFreeSpaceBytes) + ")";
  }
  return line;
}

// One source is enough. An iroh section counts only if it lists principals, and a tcp section only
// if it has tls.
bool IdentitiesConfigured(const config::Config& config) {
  return !config.auth.static_bearer_tokens.empty() || config.auth.jwt.has_value() ||
         (config.tcp && config.tcp->tls) || (config.iroh && !config.iroh->principals.empty());
}

tazu_rpc::admission::LedgerPtr BuildLedger(const config::Config& config, const DiskBound& disk) {
  const config::ServerConfig& s = config.server;
  return tazu_rpc::admission::Ledger::New({
      .result_memory = {.total = s.max_read_ahead_bytes, .least_share = 0, .setting = "server.max_read_ahead_bytes"},
      // Every caller may send one message of the largest size.
      .request_memory = {.total = config::RequestMemoryBytes(s),
                         .least_share = s.max_request_body_bytes,
                         .setting = "server.max_request_memory_bytes"},
      .disk = {.total = disk.bytes, .least_share = 0, .setting = "server.max_disk_bytes"},
      .identities_configured = IdentitiesConfigured(config),
  });
}

}  // namespace corvane_server::hosting

// The ledger of what each caller holds (tazu_rpc/admission/ledger.h),
// built once from the configuration for every transport and the sessions,
// and the disk bound its files count against.
//
// The disk bound is max_disk_bytes, or, unset, a quarter of the free space
// of the temporary folder when the process starts: spilled results and
// staged uploads then never take more than a part of what the folder's
// file system had, whatever else shares it (on many machines it is the
// root file system), and a machine with room gets room without a setting.
// A fixed default would be too much for a small disk and too little for a
// large one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "corvane_server/config/config.h"
#include "tazu_rpc/admission/ledger.h"

namespace corvane_server::hosting {

// A free space that cannot be read counts as this much.
inline constexpr uint64_t kUnreadFreeSpaceBytes = uint64_t{4} << 30;

struct DiskBound {
  std::filesystem::path folder;
  uint64_t bytes = 0;
  // The folder's free space at start-up, when the bound was derived from
  // it; nothing when it was configured or could not be read.
  std::optional<uint64_t> free_at_start;
  bool configured = false;
};

// The bound for files in `folder` under `server`.
DiskBound ResolveDiskBound(const config::ServerConfig& server, const std::filesystem::path& folder);

// "temporary files (spilled results, staged uploads) go in <folder>, at
// most <bytes> bytes (server.max_disk_bytes ...)", for `check` and start-up.
std::string DiskBoundLine(const DiskBound& bound);

// Whether any caller can be of a configured identity.
bool IdentitiesConfigured(const config::Config& config);

tazu_rpc::admission::LedgerPtr BuildLedger(const config::Config& config, const DiskBound& disk);

}  // namespace corvane_server::hosting

// Test seams of identity key creation.
#pragma once

namespace corvane_server::cli::seams {

// Moves `from` to `to` without replacing an existing `to`; returns 0 or -1
// with errno. The default is renameat2(RENAME_NOREPLACE); a filesystem
// without it answers EINVAL (or ENOSYS), and creation then links and unlinks.
using RenameNoReplace = int (*)(const char* from, const char* to);
void SetRenameNoReplace(RenameNoReplace rename);  // nullptr: the default

}  // namespace corvane_server::cli::seams

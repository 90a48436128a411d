// The steps of `serve sqlite`, one function each, for Args::resolve and the
// tests.
#pragma once

#include <expected>
#include <filesystem>
#include <iosfwd>
#include <string>

#include "corvane_server/cli/args.h"

namespace corvane_server::cli {

// The absolute canonical path of the database (of its directory, with
// `create`, when the file does not exist yet).
std::expected<std::filesystem::path, CliError> SettleDatabasePath(const std::filesystem::path& database,
                                                                  bool create);
// file:///...?mode=rw (or rwc).
std::expected<std::string, CliError> DatabaseUrl(const std::filesystem::path& absolute, bool create);
// The token of the file at `path`, created with a new random token when
// absent.
std::expected<std::string, CliError> ObtainToken(const std::filesystem::path& path);
config::Config SqliteConfig(const SqliteArgs& args, const std::string& database_url,
                            const std::string& token);
// Every step in order, the probe included; writes the start line.
std::expected<ResolvedCommand, CliError> ServeSqlite(const SqliteArgs& args, bool config_named,
                                                     std::ostream& diagnostics);

namespace seams {
// Makes the next token creations fail at one point, to test the clean-up.
enum class TokenWriteFault { kNone, kRandom, kWrite, kFlush };
void SetTokenWriteFault(TokenWriteFault fault);
}  // namespace seams
using seams::TokenWriteFault;

}  // namespace corvane_server::cli

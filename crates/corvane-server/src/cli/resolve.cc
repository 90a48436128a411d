/*
 * Turns the parsed arguments into the one command to run. A configuration file is loaded just for
 * checking or for serving without a backend; identity commands yield text to print, and `serve
 * sqlite` builds its own configuration. Errors go back to the caller as values, and a missing
 * default file gains a hint on the way.
 */
#include <cerrno>

#include "corvane_server/cli/args.h"
#include "corvane_server/cli/identity_key.h"
#include "serve_sqlite_steps.h"

namespace corvane_server::cli {

std::expected<ResolvedCommand, CliError> Args::resolve(std::ostream& diagnostics) && {
  const auto load = [&]() -> std::expected<config::Config, CliError> {
    auto loaded = config::Config::from_path(config.value_or("corvane.toml"));
    // Without --config the default file is looked for in the working
    // directory; a newcomer who has none needs to hear the two ways on.
    if (!loaded && !config && loaded.error().io() != nullptr && loaded.error().io()->os_code() == ENOENT) {
      // The copy keeps the path of the failed open, so the message still names the file looked
      // for.
      config::IoSubject subject = *loaded.error().subject();
      subject.hint =
          "no configuration file named: give one with --config FILE (or CORVANE_CONFIG), or serve a "
          "SQLite file with `serve sqlite FILE`";
      return std::unexpected(CliError::Io(*loaded.error().io(), std::move(subject)));
    }
    return loaded;
  };
  if (!command || std::holds_alternative<Check>(*command) ||
      (std::holds_alternative<Serve>(*command) && !std::get<Serve>(*command).backend)) {
    auto loaded = load();
    if (!loaded) return std::unexpected(std::move(loaded).error());
    if (command && std::holds_alternative<Check>(*command)) return CheckMode{std::move(*loaded)};
    return ServeConfig{std::move(*loaded)};
  }
  if (const auto* identity = std::get_if<Identity>(&*command)) {
    auto key = std::holds_alternative<IdentityCreate>(identity->command)
                   ? create_identity_key(std::get<IdentityCreate>(identity->command).key_file)
                   : read_identity_key(std::get<IdentityShow>(identity->command).key_file);
    if (!key) return std::unexpected(std::move(key).error());
    return Print{EndpointId(*key)};
  }
  // A missing command, Check, Identity and Serve without a backend have returned above; std::get
  // would throw on another alternative.
  return ServeSqlite(*std::get<Serve>(*command).backend, config.has_value(), diagnostics);
}

}  // namespace corvane_server::cli

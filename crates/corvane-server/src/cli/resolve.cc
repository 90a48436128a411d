#include "corvane_server/cli/args.h"
#include "corvane_server/cli/identity_key.h"
#include "serve_sqlite_steps.h"

namespace corvane_server::cli {

std::expected<ResolvedCommand, CliError> Args::resolve(std::ostream& diagnostics) && {
  const auto load = [&]() { return config::Config::from_path(config.value_or("corvane.toml")); };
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
  return ServeSqlite(*std::get<Serve>(*command).backend, config.has_value(), diagnostics);
}

}  // namespace corvane_server::cli

// The gateway's configuration: the TOML file (corvane.toml) as one record.
//
//   auto config = corvane_server::config::Config::from_path("corvane.toml");
//   if (!config) fail(config.error().ToString());
//
// Loading parses the text as TOML 1.1.0 and reads the root table into the
// records below: keys in ascending byte order, unknown keys refused, each
// value by its kind, absent keys at their defaults. Any fault becomes the one
// message "invalid configuration syntax or field type", followed by
// " at byte N" with the offset of the faulty place when there is one; what
// went wrong is never shown. The record is then validated (validate()), and
// a failing rule's message is the error. The record holds only the values read (no text
// or positions of the file) and is immutable once returned.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_server/config/auth_config.h"
#include "corvane_server/config/config_error.h"
#include "corvane_server/config/external_storage_config.h"
#include "corvane_server/config/iroh_config.h"
#include "corvane_server/config/server_config.h"
#include "corvane_server/config/target_config.h"
#include "corvane_server/config/tcp_config.h"

namespace corvane_server::config {

// Target name -> its configuration; the map the session manager copies.
// Nothing may depend on the order in which targets are visited.
using TargetMap = std::map<std::string, TargetConfig>;

struct Config {
  ServerConfig server;
  AuthConfig auth;
  std::optional<TcpConfig> tcp;
  std::optional<IrohConfig> iroh;
  std::optional<ExternalStorageConfig> external_storage;
  TargetMap targets;

  // Reads the whole file as UTF-8 text, then from_toml. A file that cannot
  // be read is the operating system's error unchanged (no path added); a
  // file that is not UTF-8 an I/O error of kind invalid data.
  static std::expected<Config, ConfigError> from_path(const std::filesystem::path& path);
  // Parses, reads and validates `text`; see the file comment.
  static std::expected<Config, ConfigError> from_toml(std::string_view text);

  // The rules a read configuration must meet; the first failing rule's
  // message is the whole error. Reads nothing but the record.
  std::expected<void, std::string> validate() const;

  // Principal -> the set of targets it may open, from
  // auth.target_permissions; nullopt when that table is empty (no
  // restriction).
  std::optional<TargetAuthorizer> target_authorizer() const;

  bool operator==(const Config&) const = default;
};

}  // namespace corvane_server::config

// What a parsed command line resolves to: a text to print (the identity
// commands), check mode (the configuration was read and validated; the
// files it names are still to be read), or a configuration to serve.
#pragma once

#include <string>
#include <variant>

#include "corvane_server/config/config.h"
#include "corvane_server/config/config_error.h"

namespace corvane_server::cli {

// A single message or the operating system's error, carried unchanged to
// the executable.
using CliError = config::ConfigError;

struct Print {
  std::string text;
};
struct CheckMode {
  config::Config config;
};
struct ServeConfig {
  config::Config config;
};
using ResolvedCommand = std::variant<Print, CheckMode, ServeConfig>;

}  // namespace corvane_server::cli

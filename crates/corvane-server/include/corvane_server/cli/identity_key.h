// The peer-to-peer identity key file: an Ed25519 secret key (the 32-byte
// seed) as 64 lowercase hex characters and a newline, mode 0600.
//
// Read, the file must be a regular file (not a symbolic link) without group
// or other permission bits, of at most 256 bytes of UTF-8; white space
// around the key is ignored, and the key may also be the unpadded RFC 4648
// base32 form of the 32 bytes (52 characters, either case, unused bits 0).
// The secret key is never printed; what these return is the public key, the
// endpoint id.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_server/cli/resolved_command.h"
#include "quic/keys.h"

namespace corvane_server::cli {

using PublicKey = std::array<uint8_t, 32>;

// A secret key with its public key; the secret is overwritten with zeros
// when the object goes.
using IdentityKey = quic::SecretKey;

// The key written in `text` (hex or base32, white space around it ignored),
// or nullopt.
std::optional<IdentityKey> parse_identity_key(std::string_view text);

// Checks and reads an existing key file; its public key.
std::expected<PublicKey, CliError> read_identity_key(const std::filesystem::path& path);

// Creates a new key file at `path` without ever replacing an existing one:
// written to ".tmp" + 6 random letters and digits beside it, flushed, moved
// into place with a rename that refuses an existing destination, and the
// directory flushed. Its public key.
std::expected<PublicKey, CliError> create_identity_key(const std::filesystem::path& path);

// 64 lowercase hex characters.
std::string EndpointId(const PublicKey& key);

}  // namespace corvane_server::cli

// The PEM files of the TCP listener's mutual TLS: certificate lists and the
// server's private key, read once at start-up.
//
// Sections are read one after another; text outside sections is ignored.
// Errors: the operating system's error opening or reading the file (an
// "IOError" that does not name the file), or the PEM reader's format error
// ("ValueError"); nothing read before an error is kept.
#pragma once

#include <filesystem>
#include <vector>

#include "tazu_rpc/errors.h"
#include "tazu_rpc/tcp/mutual_tls_config.h"

namespace corvane_server::hosting {

// The DER bytes of every certificate section, in file order; other sections
// are skipped. A file without certificates fails with "certificate file
// \"<path>\" contains no certificates".
tazu_rpc::Result<std::vector<tazu_rpc::tcp::CertificateDer>> read_certificates(
    const std::filesystem::path& path);

// The first PKCS #1 RSA, PKCS #8 or SEC 1 EC private-key section, tagged with
// its form; other sections are skipped. None fails with "no items found".
tazu_rpc::Result<tazu_rpc::tcp::PrivateKeyDer> read_private_key(const std::filesystem::path& path);

}  // namespace corvane_server::hosting

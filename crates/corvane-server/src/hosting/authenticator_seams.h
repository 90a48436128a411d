// Test seams of the authenticator assembly.
#pragma once

#include <optional>
#include <string>

namespace corvane_server::hosting::seams {

// Makes the JWT verifiers built afterwards trust the certificate
// authorities of this PEM file, in place of the system's, when they fetch
// key sets; nullopt restores the system's. Tests only: no configuration key
// reaches it.
void SetJwksCaFile(std::optional<std::string> path);

}  // namespace corvane_server::hosting::seams

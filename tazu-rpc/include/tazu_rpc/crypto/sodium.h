#pragma once

namespace tazu_rpc::crypto {

// Makes libsodium ready for use; cheap after the first call and safe from any
// thread. libsodium fails to start only when the system has no usable random
// source, and then nothing may be sealed and no identifier drawn, so the
// process stops rather than go on with guessable values.
void EnsureSodium();

}  // namespace tazu_rpc::crypto

/*
 * Initialises libsodium once per process and aborts if that fails.
 */
#include "tazu_rpc/crypto/sodium.h"

#include <sodium.h>

#include <cstdlib>

namespace tazu_rpc::crypto {

void EnsureSodium() {
  static const int ready = sodium_init();
  if (ready < 0) std::abort();
}

}  // namespace tazu_rpc::crypto

// The default JWT verifier, on OpenSSL.
//
// The key's type fixes the algorithms a token may use: RSA keys RS256, RS384
// and RS512 (moduli of 2048 to 8192 bits), EC keys ES256 and ES384 (P-256
// and P-384, coordinates at full size, the point on the curve), OKP keys
// EdDSA (Ed25519). HMAC and RSA-PSS tokens are never accepted. A key's own
// "alg", when it has one, must equal the token's. The verification key is
// built anew for every token from the JWK members. A header with "crit" is
// refused: it lists extensions the verifier must understand, and this one
// understands none (nor may it be empty, no list, or name a standard
// parameter).
//
// After the signature it requires the payload to be a JSON object with a
// numeric "exp" no earlier than now minus the leeway, and a numeric "nbf",
// when present, no later than now plus the leeway. Every refusal is a
// "PermissionError"; no message quotes the token.
#pragma once

#include "tazu_rpc/auth/jwt/authenticator.h"

namespace tazu_rpc::auth::jwt {

// The verifier on the system clock.
JwtVerifyFn default_jwt_verify();
// The verifier on `wall_clock`.
JwtVerifyFn MakeJwtVerifier(std::function<std::chrono::system_clock::time_point()> wall_clock);

}  // namespace tazu_rpc::auth::jwt

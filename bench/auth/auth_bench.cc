// JWT verification throughput for RS256, ES256 and EdDSA.
//
//   BM_Authenticator  the whole authenticator with the key cached: bearer
//                     extraction, key id, cache hit, key built from the JWK,
//                     signature, claims; 1 and 8 threads.
//   BM_EvpPrebuilt    the physical reference: OpenSSL verification of the
//                     same signature with a key built once.
//   BM_EvpRebuilt     the same with the key built from its JWK per token, as
//                     the authenticator does.
// The ratio of BM_Authenticator to BM_EvpPrebuilt is the cost of everything
// around the signature check.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "auth/jwt/base64.h"
#include "auth/jwt/evp_key.h"
#include "tazu_rpc/auth/jwt/authenticator.h"
#include "tazu_rpc/auth/jwt/verifier.h"

namespace {

using namespace tazu_rpc::auth;
namespace internal = jwt::internal;

// Returns the file's bytes as they stand, with no trimming, so a final newline in a token file
// would become part of the token. A file that cannot be opened gives an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The index into this array is the `alg` used throughout: 0 RS256, 1 ES256, 2 EdDSA. Build, Digest
// and the `alg == 1` tests rely on this order, and the names also form the token file names and
// the key ids.
const char* const kAlgorithms[] = {"RS256", "ES256", "EdDSA"};

struct Fixture {
  jwt::Jwks jwks;
  std::string tokens[3];
  AuthenticateFn authenticate;

  Fixture() {
    auto read = jwt::ReadJwks(ReadText(TAZU_JWT_KEYS));
    if (!read) std::abort();
    jwks = *read;
    for (int i = 0; i < 3; ++i)
      tokens[i] = ReadText(std::string(TAZU_JWT_SEEDS) + "/" + kAlgorithms[i] + ".txt");
    // The wall clock stands still at this second, so the stored tokens are judged at the same
    // instant whenever the benchmark runs.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'001));
    jwt::JwtClocks clocks;
    clocks.wall = [now] { return now; };
    // The key source ignores the URL it is given and hands back a copy of the loaded key set, so
    // no network time enters the figures.
    authenticate = jwt::jwt_authenticate_with(
        jwt::JwtConfig::New("https://idp.test").with_audience("corvane").with_jwks_url("fixed"),
        [keys = jwks](std::string_view) -> tazu_rpc::Result<jwt::Jwks> { return keys; },
        jwt::MakeJwtVerifier(clocks.wall), clocks);
  }

  // Looks the key up by id, so alg 1 finds "kid-ES256". The reference points into `jwks` and lives
  // as long as the fixture.
  const jwt::JwksKey& key(int alg) const {
    const std::string kid = std::string("kid-") + kAlgorithms[alg];
    for (const auto& k : jwks.keys) {
      if (k.kid == kid) return k;
    }
    std::abort();
  }
};

// A function-local static is initialised once even when eight benchmark threads arrive together;
// the others wait for it.
const Fixture& Shared() {
  static const Fixture fixture;
  return fixture;
}

// `key` must be the one for `alg`: RSA reads n and e, P-256 reads x and y, Ed25519 reads x alone.
internal::EvpKey Build(const jwt::JwksKey& key, int alg) {
  auto built = alg == 0   ? internal::RsaPublicKey(*key.n, *key.e)
               : alg == 1 ? internal::EcPublicKey(internal::Curve::kP256, *key.x, *key.y)
                          : internal::Ed25519PublicKey(*key.x);
  if (!built) std::abort();
  return std::move(*built);
}

// Ed25519 hashes the message itself, and OpenSSL expects a null digest for it.
const EVP_MD* Digest(int alg) { return alg == 2 ? nullptr : EVP_sha256(); }

// A refused token aborts before the loop starts; inside the loop the result is only kept from
// being optimised away.
void BM_Authenticator(benchmark::State& state) {
  const Fixture& f = Shared();
  const int alg = static_cast<int>(state.range(0));
  const std::string value = "Bearer " + f.tokens[alg];
  const std::vector<HeaderView> headers = {{"authorization", value}};
  AuthRequest request;
  request.headers = headers;
  if (!f.authenticate(request)) std::abort();  // fills the cache
  for (auto _ : state) {
    auto result = f.authenticate(request);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(kAlgorithms[alg]);
}

struct Signed {
  std::vector<uint8_t> signature;
  std::string input;
};

// The signature covers everything before the last dot: "aa.bb.cc" gives the input "aa.bb" and the
// decoded bytes of "cc".
Signed Split(const std::string& token) {
  const size_t last = token.rfind('.');
  auto sig = internal::DecodeBase64(std::string_view(token).substr(last + 1),
                                    internal::Base64Form::kUrlUnpadded);
  if (!sig) std::abort();
  return {*sig, token.substr(0, last)};
}

void BM_EvpPrebuilt(benchmark::State& state) {
  const Fixture& f = Shared();
  const int alg = static_cast<int>(state.range(0));
  const internal::EvpKey key = Build(f.key(alg), alg);
  const Signed s = Split(f.tokens[alg]);
  for (auto _ : state) {
    // The flag is true for ES256 alone, whose JWS signature is the bare r and s pair, not the DER
    // form OpenSSL reads.
    if (!internal::VerifySignature(key, Digest(alg), alg == 1, s.signature, s.input)) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(kAlgorithms[alg]);
}

void BM_EvpRebuilt(benchmark::State& state) {
  const Fixture& f = Shared();
  const int alg = static_cast<int>(state.range(0));
  const Signed s = Split(f.tokens[alg]);
  for (auto _ : state) {
    // The lookup by key id is inside the timed loop too, along with building the key.
    const internal::EvpKey key = Build(f.key(alg), alg);
    if (!internal::VerifySignature(key, Digest(alg), alg == 1, s.signature, s.input)) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(kAlgorithms[alg]);
}

BENCHMARK(BM_Authenticator)->DenseRange(0, 2)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_EvpPrebuilt)->DenseRange(0, 2)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_EvpRebuilt)->DenseRange(0, 2)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

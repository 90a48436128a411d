// Helpers of the JWT authenticator's tests: unsigned tokens for verifiers
// that do not check signatures, requests carrying a bearer token, and fixed
// clocks.
#pragma once

#include <atomic>
#include <barrier>
#include <functional>
#include <thread>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tazu_rpc/auth/auth_request.h"
#include "tazu_rpc/auth/jwt/authenticator.h"

namespace tazu_rpc::auth::jwt::testing {

inline std::string Base64Url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) |
                       (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (rest == 2) out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

// header.payload.signature with the two JSON texts encoded as given.
inline std::string Token(std::string_view header_json, std::string_view payload_json,
                         std::string_view signature = "sig") {
  return Base64Url(header_json) + "." + Base64Url(payload_json) + "." + Base64Url(signature);
}

// Keeps the header vector alive beside the request that points into it.
struct BearerRequest {
  std::vector<HeaderView> headers;
  std::string value;
  AuthRequest request;

  explicit BearerRequest(std::string_view token) : value("Bearer " + std::string(token)) {
    headers.emplace_back("authorization", value);
    request.method = "execute";
    request.headers = headers;
  }
  BearerRequest(const BearerRequest&) = delete;
};

// Clocks a test moves by hand.
struct ManualClocks {
  std::atomic<int64_t> wall_seconds{1'800'000'000};
  std::atomic<int64_t> monotonic_seconds{1'000};

  JwtClocks clocks() {
    return JwtClocks{
        [this] {
          return std::chrono::system_clock::time_point(std::chrono::seconds(wall_seconds.load()));
        },
        [this] {
          return std::chrono::steady_clock::time_point(std::chrono::seconds(monotonic_seconds.load()));
        }};
  }
};

// Runs `call(i)` on `threads` threads released together; the outcomes by i.
inline std::vector<std::string> Burst(int threads, const std::function<std::string(int)>& call) {
  std::barrier start(threads);
  std::vector<std::string> outcomes(static_cast<size_t>(threads));
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i) {
    running.emplace_back([&, i] {
      start.arrive_and_wait();
      outcomes[static_cast<size_t>(i)] = call(i);
    });
  }
  for (std::thread& t : running) t.join();
  return outcomes;
}

}  // namespace tazu_rpc::auth::jwt::testing

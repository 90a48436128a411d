/*
 * Checks that bytes sealed under a key, associated data and a version byte open again only when
 * all three match. One test opens a fixed vector assembled by hand, which pins the byte layout;
 * the others seal first and then open the result, altered or not. A refusal is always expected as
 * nullopt, which is distinct from the empty vector an empty plaintext gives. The tests share one
 * 32-byte key and one associated-data string, both constant, so they can run in any order.
 */
#include "tazu_rpc/crypto/sealed_bytes.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <barrier>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tazu_rpc::crypto {
namespace {

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Takes two digits at a time. The bound i + 1 < size drops an odd last digit and holds for empty
// text, where size - 1 would wrap around.
std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Exactly 32 characters, the one length that is used as the key without hashing; the 31- and
// 33-byte keys below are cut from it and extended from it.
const std::vector<uint8_t> kKey = Bytes("0123456789abcdef0123456789abcdef");
const std::vector<uint8_t> kAad = Bytes("call-token");

TEST(SealedBytes, OpensTheReferenceVectorLaidOutAsASeal) {
  // XChaCha20-Poly1305 AEAD test vector of draft-irtf-cfrg-xchacha, A.3.1.
  const std::vector<uint8_t> plaintext = Bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.");
  const std::vector<uint8_t> aad = Hex("50515253c0c1c2c3c4c5c6c7");
  const std::vector<uint8_t> key =
      Hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const std::vector<uint8_t> nonce = Hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  const std::vector<uint8_t> ciphertext =
      Hex("bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
          "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
          "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
          "21f9664c97637da9768812f615c68b13b52e");
  const std::vector<uint8_t> tag = Hex("c0875924c1c7987947deafd8780acf49");
  // The layout is version, nonce, ciphertext, tag. It is put together here because seal_bytes
  // takes no nonce and so cannot reproduce a fixed vector.
  std::vector<uint8_t> sealed = {kStreamStateTokenVersion};
  sealed.insert(sealed.end(), nonce.begin(), nonce.end());
  sealed.insert(sealed.end(), ciphertext.begin(), ciphertext.end());
  sealed.insert(sealed.end(), tag.begin(), tag.end());
  EXPECT_EQ(open_bytes(sealed, key, aad, kStreamStateTokenVersion), plaintext);
  // Key, nonce and tag still match, so only the version byte can cause this refusal.
  EXPECT_EQ(open_bytes(sealed, key, aad, kStreamCallTokenVersion), std::nullopt);
}

TEST(SealedBytes, RoundTripsWithAFreshNonceEachTime) {
  const std::vector<uint8_t> empty_seal = seal_bytes({}, kKey, kAad, kStickySessionTokenVersion);
  // 1 version byte + 24 nonce bytes + 16 tag bytes = 41, the size of a seal with no ciphertext.
  EXPECT_EQ(empty_seal.size(), 41u);
  EXPECT_EQ(empty_seal[0], kStickySessionTokenVersion);
  EXPECT_EQ(open_bytes(empty_seal, kKey, kAad, kStickySessionTokenVersion), std::vector<uint8_t>{});

  const std::vector<uint8_t> plaintext = Bytes("session 42");
  const std::vector<uint8_t> a = seal_bytes(plaintext, kKey, kAad, 2);
  const std::vector<uint8_t> b = seal_bytes(plaintext, kKey, kAad, 2);
  EXPECT_EQ(a.size(), plaintext.size() + 41);
  // Key, associated data and plaintext are the same, so the two seals differ only through their
  // nonces.
  EXPECT_NE(a, b);
  EXPECT_EQ(open_bytes(a, kKey, kAad, 2), plaintext);
  EXPECT_EQ(open_bytes(b, kKey, kAad, 2), plaintext);
}

TEST(SealedBytes, RefusesShortInputsOtherVersionsAndOtherAad) {
  const std::vector<uint8_t> sealed = seal_bytes({}, kKey, kAad, 2);
  // One byte below the 41-byte minimum.
  const std::vector<uint8_t> forty(sealed.begin(), sealed.end() - 1);
  EXPECT_EQ(open_bytes(forty, kKey, kAad, 2), std::nullopt);
  EXPECT_EQ(open_bytes({}, kKey, kAad, 2), std::nullopt);
  // 41 bytes go on to the tag check, which an all-zero input fails.
  std::vector<uint8_t> zeros(41, 0);
  // The version has to match, or the input would be refused before the tag check.
  zeros[0] = 2;
  EXPECT_EQ(open_bytes(zeros, kKey, kAad, 2), std::nullopt);
  EXPECT_EQ(open_bytes(sealed, kKey, kAad, 6), std::nullopt);
  EXPECT_EQ(open_bytes(sealed, kKey, Bytes("state-token"), 2), std::nullopt);
  EXPECT_EQ(open_bytes(sealed, kKey, {}, 2), std::nullopt);
  // The control: the untouched seal opens, so each refusal of it above comes from the one argument
  // that was changed.
  EXPECT_TRUE(open_bytes(sealed, kKey, kAad, 2).has_value());
}

TEST(SealedBytes, EveryFlippedByteIsRefused) {
  const std::vector<uint8_t> sealed = seal_bytes(Bytes("abcdefgh"), kKey, kAad, 6);
  // Starts at 1 because byte 0 is the version, tested above. The seal has 8 + 41 = 49 bytes: 1 to
  // 24 are nonce, 25 to 32 ciphertext and 33 to 48 tag.
  for (size_t i = 1; i < sealed.size(); ++i) {
    for (uint8_t mask : {0x01, 0x80}) {
      std::vector<uint8_t> altered = sealed;
      altered[i] ^= mask;
      EXPECT_EQ(open_bytes(altered, kKey, kAad, 6), std::nullopt) << "byte " << i;
    }
  }
}

TEST(SealedBytes, KeyMaterialOtherThan32BytesIsHashed) {
  const std::vector<uint8_t> passphrase = Bytes("not thirty-two bytes");
  std::vector<uint8_t> digest(SHA256_DIGEST_LENGTH);
  SHA256(passphrase.data(), passphrase.size(), digest.data());
  const std::vector<uint8_t> by_phrase = seal_bytes(Bytes("x"), passphrase, kAad, 1);
  const std::vector<uint8_t> by_digest = seal_bytes(Bytes("x"), digest, kAad, 1);
  // The digest is 32 bytes long and is used as it is, so opening across the two keys works only if
  // the passphrase was hashed to that same digest.
  EXPECT_EQ(open_bytes(by_phrase, digest, kAad, 1), Bytes("x"));
  EXPECT_EQ(open_bytes(by_digest, passphrase, kAad, 1), Bytes("x"));

  // 31 and 33 bytes are hashed too, so a prefix or extension of a 32-byte
  // key is a different key.
  const std::vector<uint8_t> short_key(kKey.begin(), kKey.end() - 1);
  std::vector<uint8_t> long_key = kKey;
  long_key.push_back('!');
  const std::vector<uint8_t> sealed = seal_bytes(Bytes("x"), kKey, kAad, 1);
  for (const std::vector<uint8_t>& other : {short_key, long_key}) {
    EXPECT_EQ(open_bytes(sealed, other, kAad, 1), std::nullopt);
    std::vector<uint8_t> hashed(SHA256_DIGEST_LENGTH);
    SHA256(other.data(), other.size(), hashed.data());
    EXPECT_EQ(open_bytes(seal_bytes(Bytes("y"), other, kAad, 1), hashed, kAad, 1), Bytes("y"));
  }
  // Empty material is the digest of nothing.
  std::vector<uint8_t> empty_digest(SHA256_DIGEST_LENGTH);
  SHA256(nullptr, 0, empty_digest.data());
  EXPECT_EQ(open_bytes(seal_bytes(Bytes("z"), {}, kAad, 1), empty_digest, kAad, 1), Bytes("z"));
}

TEST(SealedBytes, ConcurrentSealsAndOpens) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::barrier start(kThreads);
  // One slot per thread, so the counts need no lock; they are read only after the joins.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        // Distinct for every thread and round (t = 1, i = 0 gives "200"), so a result mixed up
        // between threads would not compare equal.
        const std::vector<uint8_t> plaintext = Bytes(std::to_string(t * kRounds + i));
        const std::vector<uint8_t> sealed = seal_bytes(plaintext, kKey, kAad, 2);
        if (open_bytes(sealed, kKey, kAad, 2) != plaintext) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace tazu_rpc::crypto

// Client Initial packets made from their plaintext, for the structure-aware
// mode of the datagram target.
//
// Initial packets are protected with keys that anyone derives from the
// packet's destination connection id and a salt published with QUIC v1, so a
// fuzzer may build them: mutating the plaintext (the ClientHello with its
// transport parameters, and the other frames an Initial may carry) reaches the
// frame and handshake parsing that every mutation of a protected packet stops
// short of. Independent of the endpoint's own packet code, on GnuTLS's
// primitives: HKDF-SHA256, AES-128-GCM, and AES-128 on one block for the
// header protection mask (CBC with a zero IV over a single block is ECB).
#pragma once

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace quic_fuzz {

// The connection ids of the client that sent the ClientHello of the seeds:
// its transport parameters name this source id, which the server checks
// against the packet's.
inline constexpr std::array<uint8_t, 16> kClientDcid = {
    0x28, 0x60, 0xce, 0xf4, 0xce, 0xa5, 0xee, 0xae, 0x41, 0x45, 0x08, 0xd5, 0x87, 0xd3, 0xc8, 0x44};
inline constexpr std::array<uint8_t, 16> kClientScid = {
    0x03, 0x68, 0x66, 0xc6, 0xe0, 0xfb, 0xd6, 0x71, 0x48, 0x32, 0x21, 0x7d, 0x92, 0xc8, 0xb1, 0x72};
// A server drops an Initial datagram that is shorter.
inline constexpr size_t kMinInitialDatagram = 1200;
// The largest UDP payload.
inline constexpr size_t kMaxDatagram = 65527;

class ClientInitialSealer {
 public:
  ClientInitialSealer() {
    static constexpr uint8_t kSaltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34,
                                          0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8,
                                          0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
    const gnutls_datum_t dcid = Datum(kClientDcid.data(), kClientDcid.size());
    const gnutls_datum_t salt = Datum(kSaltV1, sizeof kSaltV1);
    uint8_t initial[32];
    Check(gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &dcid, &salt, initial));
    uint8_t client[32];
    ExpandLabel(initial, "client in", client, sizeof client);
    ExpandLabel(client, "quic key", key_.data(), key_.size());
    ExpandLabel(client, "quic iv", iv_.data(), iv_.size());
    ExpandLabel(client, "quic hp", hp_.data(), hp_.size());
    const gnutls_datum_t key = Datum(key_.data(), key_.size());
    Check(gnutls_aead_cipher_init(&aead_, GNUTLS_CIPHER_AES_128_GCM, &key));
  }
  ~ClientInitialSealer() { gnutls_aead_cipher_deinit(aead_); }
  ClientInitialSealer(const ClientInitialSealer&) = delete;
  ClientInitialSealer& operator=(const ClientInitialSealer&) = delete;

  // One datagram holding a client Initial with packet number `number` (two
  // bytes on the wire) whose payload is `frames`, padded with PADDING frames
  // to the smallest datagram a server reads and cut to the largest UDP
  // payload.
  std::vector<uint8_t> Seal(std::span<const uint8_t> frames, uint16_t number) const {
    std::vector<uint8_t> packet;
    packet.push_back(0xc0 | 0x01);  // long header, Initial, 2-byte packet number
    packet.insert(packet.end(), {0x00, 0x00, 0x00, 0x01});
    packet.push_back(kClientDcid.size());
    packet.insert(packet.end(), kClientDcid.begin(), kClientDcid.end());
    packet.push_back(kClientScid.size());
    packet.insert(packet.end(), kClientScid.begin(), kClientScid.end());
    packet.push_back(0x00);  // no token
    const size_t length_at = packet.size();
    packet.insert(packet.end(), 4, 0);  // Length, a 4-byte varint filled in below
    const size_t number_at = packet.size();
    packet.push_back(static_cast<uint8_t>(number >> 8));
    packet.push_back(static_cast<uint8_t>(number));
    const size_t overhead = packet.size() + kTagSize;

    std::vector<uint8_t> payload(frames.begin(), frames.end());
    if (overhead + payload.size() < kMinInitialDatagram)
      payload.resize(kMinInitialDatagram - overhead, 0x00);
    if (overhead + payload.size() > kMaxDatagram) payload.resize(kMaxDatagram - overhead);
    const uint32_t length = static_cast<uint32_t>(2 + payload.size() + kTagSize);
    packet[length_at] = static_cast<uint8_t>(0x80 | length >> 24);
    packet[length_at + 1] = static_cast<uint8_t>(length >> 16);
    packet[length_at + 2] = static_cast<uint8_t>(length >> 8);
    packet[length_at + 3] = static_cast<uint8_t>(length);

    std::array<uint8_t, 12> nonce = iv_;
    nonce[10] ^= static_cast<uint8_t>(number >> 8);
    nonce[11] ^= static_cast<uint8_t>(number);
    const size_t header_size = packet.size();
    packet.resize(header_size + payload.size() + kTagSize);
    size_t sealed = payload.size() + kTagSize;
    Check(gnutls_aead_cipher_encrypt(aead_, nonce.data(), nonce.size(), packet.data(), header_size,
                                     kTagSize, payload.data(), payload.size(),
                                     packet.data() + header_size, &sealed));

    // Header protection: the mask comes from 16 bytes of ciphertext that
    // start 4 bytes after the packet number's first byte.
    const std::array<uint8_t, 16> mask = HeaderMask(packet.data() + number_at + 4);
    packet[0] ^= mask[0] & 0x0f;
    packet[number_at] ^= mask[1];
    packet[number_at + 1] ^= mask[2];
    return packet;
  }

 private:
  static constexpr size_t kTagSize = 16;

  static void Check(int rv) {
    if (rv < 0) std::abort();
  }

  static gnutls_datum_t Datum(const uint8_t* data, size_t size) {
    return {const_cast<uint8_t*>(data), static_cast<unsigned>(size)};
  }

  // HKDF-Expand-Label of TLS 1.3 with an empty context.
  static void ExpandLabel(const uint8_t* secret, std::string_view label, uint8_t* out, size_t size) {
    std::vector<uint8_t> info = {0, static_cast<uint8_t>(size), static_cast<uint8_t>(6 + label.size())};
    for (char c : std::string_view("tls13 ")) info.push_back(static_cast<uint8_t>(c));
    for (char c : label) info.push_back(static_cast<uint8_t>(c));
    info.push_back(0);
    const gnutls_datum_t key = Datum(secret, 32);
    const gnutls_datum_t context = Datum(info.data(), info.size());
    Check(gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &key, &context, out, size));
  }

  std::array<uint8_t, 16> HeaderMask(const uint8_t* sample) const {
    std::array<uint8_t, 16> zero_iv{};
    const gnutls_datum_t key = Datum(hp_.data(), hp_.size());
    const gnutls_datum_t iv = Datum(zero_iv.data(), zero_iv.size());
    gnutls_cipher_hd_t cipher;
    Check(gnutls_cipher_init(&cipher, GNUTLS_CIPHER_AES_128_CBC, &key, &iv));
    std::array<uint8_t, 16> mask;
    Check(gnutls_cipher_encrypt2(cipher, sample, mask.size(), mask.data(), mask.size()));
    gnutls_cipher_deinit(cipher);
    return mask;
  }

  std::array<uint8_t, 16> key_;
  std::array<uint8_t, 12> iv_;
  std::array<uint8_t, 16> hp_;
  gnutls_aead_cipher_hd_t aead_ = nullptr;
};

}  // namespace quic_fuzz

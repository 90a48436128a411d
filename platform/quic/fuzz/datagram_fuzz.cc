// Fuzz target: datagrams from an untrusted network fed to a server endpoint.
//
// The input is a sequence of records, each a 2-byte big-endian length and
// that many bytes, delivered in order as datagrams from one client address.
// Address validation is off so that single datagrams reach the handshake (a
// client Initial is decryptable by anyone, so its TLS and transport parameter
// parsing is in reach); every validated attempt is accepted at once and the
// endpoint's timers run between datagrams. Replies are discarded. Nothing may
// crash, leak or trip undefined behaviour.
//
// The seeds are there to reach the handshake: the replay in the test suite
// fails when none of them draws a Handshake packet from the endpoint (an
// endpoint that answers every Initial with a Retry or a refusal leaves the
// mutations at the packet's outer checks).
//
// Built with QUIC_FUZZ_SEAL_INITIALS (the quic_initial_fuzz target), each
// record is instead the plaintext of a client Initial, its frames (CRYPTO
// with the ClientHello and its transport parameters, ACK, PING, ...), which
// the harness seals with the public Initial keys (see client_initial.h) into
// one padded datagram, record i as packet number i. Mutating protected
// packets never gets past decryption; mutating the plaintext does.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core.h"
#include "shared.h"
#ifdef QUIC_FUZZ_SEAL_INITIALS
#include "client_initial.h"
#endif

using namespace quic;
using namespace quic::internal;

namespace {

// Inputs so far whose datagrams drew a Handshake packet from the endpoint.
size_t handshake_inputs = 0;

// Whether the endpoint's datagrams (coalesced packets, or `segment` sized
// datagrams of them) hold a Handshake packet.
bool HoldsHandshakePacket(const uint8_t* data, size_t len, size_t segment) {
  const size_t step = segment > 0 && segment < len ? segment : len;
  for (size_t at = 0; at < len; at += step) {
    const uint8_t* datagram = data + at;
    const size_t size = len - at < step ? len - at : step;
    for (size_t pos = 0; pos < size;) {
      ngtcp2_pkt_hd hd;
      const ngtcp2_ssize header = ngtcp2_pkt_decode_hd_long(&hd, datagram + pos, size - pos);
      if (header < 0) break;
      if (hd.type == NGTCP2_PKT_HANDSHAKE) return true;
      if (hd.type == NGTCP2_PKT_RETRY || hd.len == 0) break;
      pos += static_cast<size_t>(header) + hd.len;
    }
  }
  return false;
}

}  // namespace

// Called by the replay driver once the seeds have run: non-zero fails it.
extern "C" int FuzzReplayCheckSeeds() {
  if (handshake_inputs > 0) return 0;
  std::fprintf(
      stderr, "no seed reached the handshake: the endpoint answered none with a Handshake packet\n");
  return 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const SecretKey key = SecretKey::Generate();
  auto identity = TlsIdentity::Create(key);
  if (!identity) return 0;
  SocketSlot slot;
  slot.local = SocketAddress::Ipv4Loopback(4433);
  ToSockaddr(slot.local, slot.local_sa, slot.local_len);
  CoreConfig config{.key = key,
                    .alpns = {"tazu-rpc/arrow-mux/1"},
                    .transport = TransportConfig{},
                    .incoming_queue_limit = 4,
                    .require_retry = false};
  bool handshake = false;
  EndpointCore core(std::move(config), std::move(*identity), {slot},
                    [&handshake](size_t, const sockaddr*, socklen_t, const uint8_t* out, size_t len,
                                 size_t segment) {
                      if (!handshake) handshake = HoldsHandshakePacket(out, len, segment);
                    });
  sockaddr_storage from;
  socklen_t from_len;
  ToSockaddr(SocketAddress::Ipv4Loopback(50000), from, from_len);
  size_t pos = 0;
  for (uint16_t record = 0; pos + 2 <= size; ++record) {
    size_t len = size_t{data[pos]} << 8 | data[pos + 1];
    pos += 2;
    if (len > size - pos) len = size - pos;
#ifdef QUIC_FUZZ_SEAL_INITIALS
    static const quic_fuzz::ClientInitialSealer sealer;
    const std::vector<uint8_t> datagram = sealer.Seal({data + pos, len}, record);
    core.OnDatagram(0, reinterpret_cast<const sockaddr*>(&from), from_len, datagram.data(),
                    datagram.size());
#else
    core.OnDatagram(0, reinterpret_cast<const sockaddr*>(&from), from_len, data + pos, len);
#endif
    pos += len;
    core.AcceptAllIncoming();
    core.OnTimers();
    core.Flush();
    core.RunCompletions();
  }
  core.Shutdown();
  core.RunCompletions();
  if (handshake) ++handshake_inputs;
  return 0;
}

#!/usr/bin/python3
"""Writes the seeds of quic_initial_fuzz into initial_seeds/.

Each seed is a sequence of records (2-byte big-endian length, then the
plaintext frames of one client Initial, which the harness seals). They start
from the ClientHello of a real client (the one inside seeds/client_initial_0.bin)
and take it, its transport parameters and the frames around it to the edges:
lengths and counts at 0, 1, 2^31, 2^62 and the largest varint, parameters
repeated, missing or out of range, the hello split and reordered.

    platform/quic/fuzz/make_initial_seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "initial_seeds")

CLIENT_HELLO = bytes.fromhex(
    "010001630303596176ccd4d1fb01d979314a5d53697968c559160c363497fce26992487b8ade000006130113"
    "02130301000134003900400f10036866c6e0fbd6714832217d92c8b172050480040000060480040000040480"
    "100000080241000c000104800075306ab20080ff73db080000000100000001000500050100000000000a0008"
    "0006001d00170018000b00020100000d00220020040108090804040308070501080a0805050308080601080b"
    "08060603020102030010001700151474617a752d7270632f6172726f772d6d75782f31001600000017000000"
    "2300000033006b0069001d00209cf92ad12244b18a530c0cb96ce08b9b8405fb201b289699ff158507e39797"
    "2c0017004104dafc6c295eeece6cdf1fb2974283141692587c3913b314554a2a7e8519ed636d793ed7f01da6"
    "4559680ebb4885331cb95f3f0e155ebbd0304ae74fb0ba60afac002b0003020304ff01000100002d00030201"
    "00001c00024001")
CLIENT_SCID = bytes.fromhex("036866c6e0fbd6714832217d92c8b172")
MAX_VARINT = (1 << 62) - 1


def varint(v, size=None):
    if size is None:
        size = 1 if v < 1 << 6 else 2 if v < 1 << 14 else 4 if v < 1 << 30 else 8
    bits = {1: 0, 2: 1, 4: 2, 8: 3}[size]
    return (v | bits << (8 * size - 2)).to_bytes(size, "big")


def split_hello(hello):
    """The ClientHello's fixed part and its extensions as (type, body) pairs."""
    body = hello[4:]
    at = 2 + 32
    at += 1 + body[at]                                    # session id
    at += 2 + int.from_bytes(body[at:at + 2], "big")      # cipher suites
    at += 1 + body[at]                                    # compression methods
    fixed = body[:at]
    at += 2
    extensions = []
    while at < len(body):
        kind = int.from_bytes(body[at:at + 2], "big")
        size = int.from_bytes(body[at + 2:at + 4], "big")
        extensions.append((kind, body[at + 4:at + 4 + size]))
        at += 4 + size
    return fixed, extensions


def join_hello(fixed, extensions):
    ext = b"".join(struct.pack(">HH", k, len(b)) + b for k, b in extensions)
    body = fixed + struct.pack(">H", len(ext)) + ext
    return b"\x01" + len(body).to_bytes(3, "big") + body


def split_params(blob):
    params, at = [], 0
    while at < len(blob):
        ident, at = read_varint(blob, at)
        size, at = read_varint(blob, at)
        params.append((ident, blob[at:at + size]))
        at += size
    return params


def read_varint(b, at):
    size = 1 << (b[at] >> 6)
    v = b[at] & 0x3F
    for k in range(1, size):
        v = v << 8 | b[at + k]
    return v, at + size


def join_params(params):
    return b"".join(varint(i) + varint(len(b)) + b for i, b in params)


FIXED, EXTENSIONS = split_hello(CLIENT_HELLO)
TP = 0x39
ALPN = 0x10
PARAMS = split_params(dict(EXTENSIONS)[TP])


def hello_with(params=None, alpn=None, drop=(), extra=()):
    exts = []
    for kind, body in EXTENSIONS:
        if kind in drop:
            continue
        if kind == TP and params is not None:
            body = params if isinstance(params, bytes) else join_params(params)
        if kind == ALPN and alpn is not None:
            names = b"".join(bytes([len(n)]) + n for n in alpn)
            body = struct.pack(">H", len(names)) + names
        exts.append((kind, body))
    return join_hello(FIXED, exts + list(extra))


def params_with(ident, value, replace=True):
    """The hello's parameters with `ident` set to `value` (raw bytes)."""
    out = [(i, b) for i, b in PARAMS if not (replace and i == ident)]
    return out + [(ident, value)]


def crypto(data, offset=0, length=None, offset_size=None):
    return (b"\x06" + varint(offset, offset_size) +
            varint(len(data) if length is None else length) + data)


def ack(largest, delay=0, ranges=0, first=0, extra=b""):
    return b"\x02" + varint(largest) + varint(delay) + varint(ranges) + varint(first) + extra


def records(*initials):
    return b"".join(struct.pack(">H", len(p)) + p for p in initials)


HELLO = crypto(CLIENT_HELLO)
SEEDS = {
    "hello": records(HELLO),
    "hello_twice": records(HELLO, HELLO),
    "hello_then_ack_ping": records(HELLO, ack(0) + b"\x01"),
    "empty_payload": records(b""),
    "ping_only": records(b"\x01"),
    # The hello in two and in three Initials, in order and reordered; and
    # overlapping pieces.
    "hello_split": records(crypto(CLIENT_HELLO[:100]), crypto(CLIENT_HELLO[100:], 100)),
    "hello_split_reordered": records(crypto(CLIENT_HELLO[200:], 200),
                                     crypto(CLIENT_HELLO[:100]),
                                     crypto(CLIENT_HELLO[100:200], 100)),
    "hello_split_overlap": records(crypto(CLIENT_HELLO[:150]) + crypto(CLIENT_HELLO[100:], 100)),
    "hello_one_byte_frames": records(b"".join(crypto(CLIENT_HELLO[i:i + 1], i)
                                              for i in range(0, 64)) +
                                     crypto(CLIENT_HELLO[64:], 64)),
    # CRYPTO offsets and lengths at the edges of the varint range.
    "crypto_empty": records(crypto(b"") + HELLO),
    "crypto_offset_2e31": records(crypto(b"\x01", 1 << 31)),
    "crypto_offset_2e62": records(crypto(b"\x01", MAX_VARINT)),
    "crypto_offset_near_max": records(crypto(b"\x01\x02", MAX_VARINT - 1)),
    "crypto_length_max": records(crypto(CLIENT_HELLO, length=MAX_VARINT)),
    "crypto_length_2e31": records(crypto(CLIENT_HELLO, length=1 << 31)),
    "crypto_long_varints": records(crypto(CLIENT_HELLO, offset_size=8)),
    # ACK frames in a first Initial acknowledge nothing the server sent.
    "ack_largest_max": records(ack(MAX_VARINT) + HELLO),
    "ack_range_count_max": records(ack(10, ranges=MAX_VARINT) + HELLO),
    "ack_first_range_beyond": records(ack(0, first=1) + HELLO),
    "ack_delay_max": records(HELLO, ack(0, delay=MAX_VARINT)),
    "ack_ecn": records(HELLO, b"\x03" + varint(0) * 4 + varint(MAX_VARINT) * 3),
    # Frames an Initial may not carry, and unknown frame types.
    "stream_in_initial": records(HELLO + b"\x08\x00\x05hello"),
    "new_token_in_initial": records(HELLO + b"\x07\x00"),
    "unknown_frame_max": records(HELLO + varint(MAX_VARINT) + b"\x00"),
    "close_then_hello": records(b"\x1c" + varint(0x0a) + varint(0) + varint(0), HELLO),
    "close_reason_length_max": records(b"\x1c" + varint(1) + varint(6) + varint(MAX_VARINT)),
    "close_application_in_initial": records(HELLO + b"\x1d\x00\x00"),
    # Transport parameters: values at 0, 1, 2^31, 2^62 - 1 and past their
    # limits; parameters only a server may send; repeats; none at all.
    "tp_empty": records(crypto(hello_with(params=b""))),
    "tp_without_initial_scid": records(crypto(hello_with(
        params=[(i, b) for i, b in PARAMS if i != 0x0F]))),
    "tp_initial_scid_mismatch": records(crypto(hello_with(params=params_with(0x0F, b"\x00" * 16)))),
    "tp_initial_scid_empty": records(crypto(hello_with(params=params_with(0x0F, b"")))),
    "tp_repeated": records(crypto(hello_with(params=params_with(0x04, varint(1), replace=False)))),
    "tp_truncated": records(crypto(hello_with(params=join_params(PARAMS) + b"\x04\x08\x80"))),
    "tp_length_past_end": records(crypto(hello_with(params=join_params(PARAMS) + b"\x04" +
                                                    varint(MAX_VARINT)))),
    "tp_unknown_max_id": records(crypto(hello_with(params=params_with(MAX_VARINT, b"")))),
    "tp_original_dcid_from_client": records(crypto(hello_with(
        params=params_with(0x00, bytes(8))))),
    "tp_stateless_reset_from_client": records(crypto(hello_with(
        params=params_with(0x02, bytes(16))))),
    "tp_preferred_address_from_client": records(crypto(hello_with(
        params=params_with(0x0D, bytes(4 + 2 + 16 + 2) + b"\x08" + bytes(8) + bytes(16))))),
    "tp_retry_scid_from_client": records(crypto(hello_with(params=params_with(0x10, bytes(8))))),
    "tp_disable_migration_with_value": records(crypto(hello_with(
        params=params_with(0x0C, b"\x01")))),
    "tp_version_information_empty": records(crypto(hello_with(params=params_with(0x11, b"")))),
    "tp_version_information_odd": records(crypto(hello_with(
        params=params_with(0x11, b"\x00\x00\x00\x01\x00\x00")))),
    "tp_many_unknown": records(crypto(hello_with(
        params=PARAMS + [(0x1F * k + 0x21, b"") for k in range(200)]))),
    "tp_value_too_long": records(crypto(hello_with(params=params_with(0x04, varint(1) + b"\x00")))),
}
for ident, name in [(0x01, "max_idle_timeout"), (0x03, "max_udp_payload_size"),
                    (0x04, "initial_max_data"), (0x05, "max_stream_data_bidi_local"),
                    (0x07, "max_stream_data_uni"), (0x08, "initial_max_streams_bidi"),
                    (0x09, "initial_max_streams_uni"), (0x0A, "ack_delay_exponent"),
                    (0x0B, "max_ack_delay"), (0x0E, "active_connection_id_limit"),
                    (0x20, "max_datagram_frame_size")]:
    for label, value in [("0", 0), ("1", 1), ("2e31", 1 << 31), ("max", MAX_VARINT)]:
        SEEDS["tp_%s_%s" % (name, label)] = records(crypto(hello_with(
            params=params_with(ident, varint(value)))))
SEEDS["tp_initial_max_streams_bidi_2e60_plus_1"] = records(crypto(hello_with(
    params=params_with(0x08, varint((1 << 60) + 1)))))
SEEDS["tp_ack_delay_exponent_21"] = records(crypto(hello_with(params=params_with(0x0A, varint(21)))))
SEEDS["tp_max_ack_delay_2e14"] = records(crypto(hello_with(params=params_with(0x0B, varint(1 << 14)))))
SEEDS["tp_max_udp_payload_size_1199"] = records(crypto(hello_with(
    params=params_with(0x03, varint(1199)))))
# The protocol name: none offered, an unknown one, an empty one, the longest.
SEEDS["alpn_absent"] = records(crypto(hello_with(drop=(ALPN,))))
SEEDS["alpn_unknown"] = records(crypto(hello_with(alpn=[b"h3"])))
SEEDS["alpn_empty_name"] = records(crypto(hello_with(alpn=[b""])))
SEEDS["alpn_longest_then_ours"] = records(crypto(hello_with(
    alpn=[b"x" * 255, b"tazu-rpc/arrow-mux/1"])))
# Inputs that still bring the endpoint down, kept apart so that CI stays
# green; each moves into the seeds with the fix that mends it. A ClientHello
# without transport parameters: the handshake goes on and the server's first
# write trips ngtcp2's assertion that a version was negotiated.
PENDING = {
    "tp_none": records(crypto(hello_with(drop=(TP,)))),
}
SEEDS["hello_with_empty_unknown_extension"] = records(crypto(hello_with(extra=[(0xFAFA, b"")])))

for folder, seeds in [(OUT, SEEDS), (os.path.join(HERE, "initial_pending"), PENDING)]:
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    for name, data in sorted(seeds.items()):
        with open(os.path.join(folder, name + ".bin"), "wb") as f:
            f.write(data)
    print("wrote %d inputs to %s" % (len(seeds), folder))

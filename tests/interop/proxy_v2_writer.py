#!/usr/bin/python3
"""An independent PROXY v2 sender for the TCP transport's tests.

usage: proxy_v2_writer.py <host> <port> <endpoint id, 64 hex digits> <text>

Connects, sends a PROXY v2 preamble of family UNSPEC that carries the
endpoint-id TLV (type 0xE0: version 1 and the 32 id bytes) behind a TLV the
reader must skip, then <text>, and waits until the server closes.
Built with struct from the protocol's layout, not with the code under test.
"""
import socket
import struct
import sys

SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"
VERSION_2_PROXY = 0x21
FAMILY_UNSPEC = 0x00
TLV_AUTHORITY = 0x02
TLV_ENDPOINT_ID = 0xE0


def tlv(kind, value):
    return struct.pack("!BH", kind, len(value)) + value


def main():
    host, port, endpoint_hex, text = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    endpoint = bytes.fromhex(endpoint_hex)
    assert len(endpoint) == 32
    body = tlv(TLV_AUTHORITY, b"relay.example") + tlv(TLV_ENDPOINT_ID, struct.pack("!B32s", 1, endpoint))
    preamble = SIGNATURE + struct.pack("!BBH", VERSION_2_PROXY, FAMILY_UNSPEC, len(body)) + body
    with socket.create_connection((host, port), timeout=20) as s:
        s.sendall(preamble + text.encode())
        while s.recv(4096):
            pass
    print("sent %d preamble bytes" % len(preamble))


if __name__ == "__main__":
    main()

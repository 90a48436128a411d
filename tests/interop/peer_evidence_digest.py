#!/usr/bin/python3
"""Independent computation of the peer-evidence binding digest.

Writes the 64-character hexadecimal digest of one small, fixed evidence set
(the same set the C++ evidence-set test builds) to standard output. Written
from the recipe: provider names sorted and unique; every text fed as an
8-byte big-endian length and its UTF-8 bytes; per provider its name, its
status word ("off" when it did not report) and its identities as sorted
14-text tuples; then, with an application context, "application_auth", its
domain and its principal. JSON is compact, keys sorted, non-ASCII unescaped.
"""
import hashlib
import json


def compact(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def identity(provider, issuer, subject, assurance, evidence_source, transport, kind,
             stability, verified, attributes):
    return (provider, issuer, subject, assurance, evidence_source, transport, kind, stability,
            "true" if verified else "false", "false", "", "", compact(attributes), compact({}))


STATUSES = {"spiffe": "available", "iroh": "available", "tailscale": "unavailable"}
IDENTITIES = [
    identity("spiffe", "spiffe://td", "spiffe://td/a", "cryptographic_peer", "direct_tls", "tcp",
             "workload", "stable", True, {"b": [1, "x"], "a": {"z": True, "k": "\u00e9\"\n"}}),
    identity("iroh", "iroh://issuer", "f" * 64, "configured_proxy", "proxy_protocol_v2", "tcp",
             "endpoint", "stable", True, {"original_assurance": "cryptographic_peer"}),
    identity("iroh", "iroh://issuer", "0" * 64, "configured_proxy", "proxy_protocol_v2", "tcp",
             "endpoint", "login", False, {}),
]
CHOSEN = ["spiffe", "iroh", "missing", "iroh"]
APPLICATION = ("bearer", "alice")


def feed(digest, text):
    data = text.encode("utf-8")
    digest.update(len(data).to_bytes(8, "big"))
    digest.update(data)


def main():
    digest = hashlib.sha256()
    for name in sorted(set(CHOSEN), key=lambda n: n.encode("utf-8")):
        feed(digest, name)
        feed(digest, STATUSES.get(name, "off"))
        tuples = sorted((t for t in IDENTITIES if t[0] == name),
                        key=lambda t: [part.encode("utf-8") for part in t])
        for t in tuples:
            for text in t:
                feed(digest, text)
    feed(digest, "application_auth")
    feed(digest, APPLICATION[0])
    feed(digest, APPLICATION[1])
    print(digest.hexdigest())


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Writes the seeds of the content-coding, sealed-token, request and head fuzz targets.

The seeds sit at the edges: empty and one-byte bodies, limits of 0, 1 and
2^31 and above, lengths of 0, 1, 2^31 and 2^32 - 1 in the u32 fields, times
at 0 and at 2^63 - 1, budgets at 2^62 and 2^64 - 1, and every coding alone
and stacked. Run from anywhere; the files are committed.
"""
import gzip
import os
import struct
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))


def zstd(data, *flags):
    return subprocess.run(["zstd", "-q", "-c", *flags], input=data, check=True,
                          capture_output=True).stdout


def write(folder, name, data):
    path = os.path.join(HERE, "seeds", folder)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as f:
        f.write(data)


def encoding_seeds():
    text = b"arrow " * 300
    gz = gzip.compress(text, mtime=0)
    zs = zstd(text)
    # Frame without a declared content size, a 1 MiB window asked for.
    streamed = zstd(text, "--no-content-size", "--long=20")
    both = zstd(gzip.compress(text, mtime=0))
    # Mode 0: decode under limit index; header, '\n', body.
    for limit in range(8):
        mode_byte = bytes([0 | limit << 2, 1])
        write("http_encoding", f"decode_zstd_limit{limit}", mode_byte + b"zstd\n" + zs)
        write("http_encoding", f"decode_gzip_limit{limit}", mode_byte + b"gzip\n" + gz)
    write("http_encoding", "decode_stacked", bytes([5 << 2, 1]) + b"gzip, zstd\n" + both)
    write("http_encoding", "decode_streamed", bytes([6 << 2, 1]) + b"zstd\n" + streamed)
    write("http_encoding", "decode_truncated", bytes([6 << 2, 1]) + b"zstd\n" + zs[:-3])
    write("http_encoding", "decode_gzip_trailing", bytes([6 << 2, 1]) + b"GZIP\n" + gz + b"junk")
    write("http_encoding", "decode_empty_gzip", bytes([6 << 2, 1]) + b"gzip\n")
    write("http_encoding", "decode_one_byte", bytes([1 << 2, 1]) + b"identity\nx")
    write("http_encoding", "decode_five_codings", bytes([6 << 2, 1]) + b"gzip,gzip,gzip,gzip,gzip\n" + gz)
    write("http_encoding", "decode_unknown", bytes([6 << 2, 1]) + b"br, deflate ,\n" + gz)
    # Mode 1: round trips at each level.
    for level in range(6):
        write("http_encoding", f"roundtrip_level{level}", bytes([1, level]) + b"gzip, zstd\n" + text[:700])
    write("http_encoding", "roundtrip_empty", bytes([1, 2]) + b"zstd,gzip\n")
    write("http_encoding", "roundtrip_one", bytes([1, 2]) + b"zstd\n\x00")
    # Mode 2: accepted codings.
    write("http_encoding", "accept_both", bytes([2, 1]) + b"zstd;q=0\ngzip, zstd, *\n" + text[:40])
    write("http_encoding", "accept_custom_only", bytes([2, 2]) + b"gzip\nidentity\n" + text[:3])
    write("http_encoding", "accept_disabled", bytes([2, 0x81]) + b"GZIP , identity;q=1\nidentity\nab")
    write("http_encoding", "accept_empty", bytes([2, 1]) + b"\n\n")
    # Mode 3: the size gate with the largest limits.
    for limit in range(6):
        write("http_encoding", f"gate_limit{limit}", bytes([3 | limit << 2, 1]) + b"gzip\n" + gz)


def u32(n):
    return struct.pack("<I", n)


def u64(n):
    return struct.pack("<Q", n)


NOW = 1_700_000_000
CALL_ID = bytes(range(16))


def token_seeds():
    # Mode 1: state token bodies (mark 0: plaintext as it is).
    for who in range(4):
        body = b"\x00" + u64(NOW) + CALL_ID + u32(3) + b"abc"
        write("sealed_token", f"state_caller{who}", bytes([1 | who << 3]) + body)
    for name, length in [("len0", 0), ("len1", 1), ("len2e31", 2**31), ("len_max", 2**32 - 1)]:
        write("sealed_token", f"state_{name}", bytes([1]) + b"\x00" + u64(NOW) + CALL_ID + u32(length) + b"x")
    for name, when in [("time0", 0), ("time_future", 2**63 - 1), ("time_edge", NOW - 300),
                       ("time_ahead", NOW + 60), ("time_max", 2**64 - 1)]:
        write("sealed_token", f"state_{name}", bytes([1]) + b"\x00" + u64(when) + CALL_ID + u32(0))
    plain = u64(NOW) + CALL_ID + u32(600) + b"s" * 600
    write("sealed_token", "state_zstd", bytes([1]) + b"\x01" + zstd(plain))
    write("sealed_token", "state_zstd_streamed", bytes([1]) + b"\x01" + zstd(plain, "--no-content-size"))
    write("sealed_token", "state_mark2", bytes([1]) + b"\x02" + plain)
    write("sealed_token", "state_empty", bytes([1]))
    # Mode 2: call token bodies.
    def call(output, inp, stream_id, response, ceiling):
        return (b"\x00" + u64(NOW) + CALL_ID + u32(len(output)) + output + u32(len(inp)) + inp +
                u32(len(stream_id)) + stream_id + u64(response) + u64(ceiling))
    write("sealed_token", "call_plain", bytes([2]) + call(b"schema", b"", b"0123abcd", 0, 0))
    write("sealed_token", "call_budgets", bytes([2 | 1 << 3]) + call(b"o", b"i", b"s", 2**62, 2**64 - 1))
    write("sealed_token", "call_budget_edge", bytes([2 | 2 << 3]) + call(b"", b"", b"", 1, 2**63 - 1))
    write("sealed_token", "call_bad_utf8", bytes([2]) + call(b"", b"", b"\xff\xfe", 0, 0))
    write("sealed_token", "call_len_max", bytes([2]) + b"\x00" + u64(NOW) + CALL_ID + u32(2**32 - 1))
    write("sealed_token", "call_zstd", bytes([2]) + b"\x01" + zstd(call(b"o" * 300, b"i" * 300, b"id", 5, 6)[1:]))
    # Mode 0 / 3 / 5: texts.
    write("sealed_token", "text_empty", bytes([0]))
    write("sealed_token", "text_base64", bytes([0]) + b"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")
    write("sealed_token", "text_padding", bytes([0]) + b"QUJD=")
    write("sealed_token", "session_text", bytes([3]) + b"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8w")
    write("sealed_token", "base64_last_bits", bytes([5]) + b"QR==")
    write("sealed_token", "base64_url", bytes([5]) + b"-_8")
    write("sealed_token", "base64_one", bytes([5]) + b"A")
    # Mode 4: session plaintexts (issued, L, server id, 12-byte id, expires).
    for name, server_id, when in [("session_empty_id", b"", 0), ("session_one", b"w", 1),
                                  ("session_max_id", b"s" * 255, 2**63 - 1),
                                  ("session_times", b"worker-1", 2**62)]:
        plain = u64(when) + bytes([len(server_id)]) + server_id + bytes(12) + u64(2**64 - 1 - when)
        write("sealed_token", name, bytes([4]) + plain)
    write("sealed_token", "session_short", bytes([4]) + u64(0))
    write("sealed_token", "session_long", bytes([4]) + u64(0) + b"\x01" + b"w" + bytes(12) + u64(0) + b"!")


encoding_seeds()
token_seeds()


def svid_seeds():
    import tempfile
    good = bytes([1 | 4 | 16 | 32 | 64 | 128, 1 | (2 << 4), 0x01])
    ids = [b"spiffe://td.example/ns/app", b"spiffe://a/b", b"spiffe://td.example/a/../b",
           b"spiffe://TD.example/x", b"spiffe://td.example", b"spiffe://td.example/",
           b"spiffe://td.example/%41", b"spiffe://td.example//x", b"spiffe://example.org/" + b"s" * 2027,
           b"spiffe://example.org/" + b"s" * 2028, b"", b"spiffe://-a/x", b"spiffe://a./x"]
    for i, spiffe_id in enumerate(ids):
        write("x509_svid", f"id_{i:02}", b"\x02" + spiffe_id)
        write("x509_svid", f"built_{i:02}", b"\x01" + good + spiffe_id)
    # Each rule broken once, and the times at the edges.
    for bit in range(8):
        flags = bytes([good[0] ^ (1 << bit), good[1], good[2]])
        write("x509_svid", f"built_flag{bit}", b"\x01" + flags + ids[0])
    for flag, name in [(2, "dns"), (4, "two_uris"), (8, "no_uri")]:
        write("x509_svid", f"built_{name}", b"\x01" + bytes([good[0], good[1] | flag, good[2]]) + ids[0])
    for when in range(5):
        write("x509_svid", f"built_time{when}", b"\x01" + bytes([good[0], 1 | when << 4, good[2]]) + ids[0])
    for usage in (0x00, 0x21, 0x41, 0xFF, 0x81):
        write("x509_svid", f"built_usage{usage:02x}", b"\x01" + bytes([good[0], good[1], usage]) + ids[0])
    # DER made by the openssl tool, valid from today for 5000 days (2030 included).
    with tempfile.TemporaryDirectory() as tmp:
        conf = os.path.join(tmp, "ext.cnf")
        with open(conf, "w") as f:
            f.write("[svid]\nbasicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature\n"
                    "extendedKeyUsage = serverAuth,clientAuth\n"
                    "subjectAltName = URI:spiffe://td.example/ns/app\n")
        key = os.path.join(tmp, "key.pem")
        der = os.path.join(tmp, "cert.der")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", key], check=True)
        subprocess.run(["openssl", "req", "-new", "-x509", "-key", key, "-subj", "/O=w", "-outform", "DER",
                        "-out", der, "-days", "5000",
                        "-extensions", "svid", "-config", conf], check=True, capture_output=True)
        with open(der, "rb") as f:
            cert = f.read()
    write("x509_svid", "der_good", b"\x00" + cert)
    write("x509_svid", "der_trailing", b"\x00" + cert + b"\x00")
    write("x509_svid", "der_truncated", b"\x00" + cert[:-1])
    write("x509_svid", "der_empty", b"\x00")


svid_seeds()


def request_seeds():
    # Byte 0: head limit (2 = 1024, 5 = 1 MiB), byte 1: body limit (3 = 1024,
    # 4 = 2^31, 5 = 2^62, 6 = 2^63 - 1, 7 = 2^64 - 1), byte 2: piece size.
    def req(name, head, body=b"", head_limit=2, body_limit=3, piece=2):
        write("http_request", name, bytes([head_limit, body_limit, piece]) + head + b"\r\n" + body)
    host = b"Host: h\r\n"
    req("get", b"GET / HTTP/1.1\r\n" + host)
    req("get_10", b"GET /x?y HTTP/1.0\r\n")
    req("head", b"HEAD /a HTTP/1.1\r\n" + host + b"Content-Length: 5\r\n")
    req("post_len0", b"POST /p HTTP/1.1\r\n" + host + b"Content-Length: 0\r\n")
    req("post_len1", b"POST /p HTTP/1.1\r\n" + host + b"Content-Length: 1\r\n", b"x")
    for name, value, limit in [("2e31", 2**31, 4), ("2e62", 2**62, 5), ("2e63m1", 2**63 - 1, 6),
                               ("2e64m1", 2**64 - 1, 7), ("2e64", 2**64, 7)]:
        req(f"post_len_{name}", b"POST /p HTTP/1.1\r\nContent-Length: %d\r\n" % value, b"abc", body_limit=limit)
        req(f"post_len_{name}_over", b"POST /p HTTP/1.1\r\nContent-Length: %d\r\n" % value, b"abc", body_limit=3)
    req("post_len_over_limit", b"POST /p HTTP/1.1\r\nContent-Length: 1025\r\n", b"a" * 1025)
    req("two_lengths", b"POST /p HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n", b"ab")
    req("same_lengths", b"POST /p HTTP/1.1\r\nContent-Length: 2, 2\r\n", b"ab")
    req("length_and_chunked", b"POST /p HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n",
        b"1\r\na\r\n0\r\n\r\n")
    chunked = b"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
    req("chunked", chunked, b"3\r\nabc\r\n1;ext=v\r\nd\r\n0\r\nTrailer: t\r\n\r\n")
    req("chunked_empty", chunked, b"0\r\n\r\n")
    req("chunked_over", chunked, b"401\r\n" + b"a" * 1025 + b"\r\n0\r\n\r\n")
    req("chunked_huge_size", chunked, b"ffffffffffffffff\r\nab", body_limit=7)
    req("chunked_size_2e63", chunked, b"8000000000000000\r\nab", body_limit=6)
    req("chunked_size_overflow", chunked, b"10000000000000000\r\nab", body_limit=7)
    req("chunked_truncated", chunked, b"5\r\nab")
    req("chunked_bad", chunked, b"zz\r\nab\r\n0\r\n\r\n")
    req("chunked_not_last", b"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n", b"0\r\n\r\n")
    req("obs_fold", b"GET / HTTP/1.1\r\nX-A: one\r\n two\r\n")
    req("bare_lf", b"GET / HTTP/1.1\nHost: h\n")
    req("http2", b"GET / HTTP/2.0\r\n")
    req("response_line", b"HTTP/1.1 200 OK\r\n")
    req("long_head", b"GET /" + b"a" * 2000 + b" HTTP/1.1\r\n", head_limit=2)
    req("long_field", b"GET / HTTP/1.1\r\nX-Big: " + b"v" * 70000 + b"\r\n", head_limit=5)
    req("field_ctl", b"GET / HTTP/1.1\r\nX-A: a\x00b\r\nX-B: \x7fc\x80\r\n")
    req("field_name_space", b"GET / HTTP/1.1\r\nX A: a\r\n")
    req("empty_value", b"GET / HTTP/1.1\r\nX-A:\r\nX-B:   \t \r\n")
    req("pipelined", b"GET /1 HTTP/1.1\r\n" + host, b"GET /2 HTTP/1.1\r\n\r\n")
    req("expect", b"POST /p HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n", b"ok", piece=0)
    req("connection_close", b"GET / HTTP/1.1\r\nConnection: close\r\n", piece=5)
    req("empty", b"", piece=1)
    req("leading_crlf", b"\r\n\r\nGET / HTTP/1.1\r\n")
    req("method_odd", b"M-SEARCH * HTTP/1.1\r\n")
    req("absolute_target", b"GET http://h:1/p?q#f HTTP/1.1\r\n")


request_seeds()


def head_seeds():
    # Byte 0: the setting (1 CORS origin, 2 bearer authenticator, 4 URL
    # prefix "/api", 8 request limit of 64 bytes) and, in bits 4-5, the head
    # limit (0 = 1024 ... 3 = 128 KiB).
    def req(name, setting, head):
        write("http_head", name, bytes([setting]) + head + b"\r\n")
    host = b"Host: h\r\n"
    arrow = b"Content-Type: application/vnd.apache.arrow.stream\r\nContent-Length: 0\r\n"
    req("preflight", 3, b"OPTIONS /echo HTTP/1.1\r\n" + host + b"Origin: https://app.example\r\n"
        b"Access-Control-Request-Headers: content-type, authorization\r\n")
    req("preflight_long_list", 0x31, b"OPTIONS /Fuzz.v1/echo/init HTTP/1.1\r\n" + host +
        b"Access-Control-Request-Headers: " + b"x-a, " * 400 + b"x-b\r\n")
    req("preflight_bad_cap", 1, b"OPTIONS /echo/exchange HTTP/1.1\r\n" + host +
        b"TAZU-Accept-Max-Response-Bytes: lots\r\n")
    req("preflight_health", 1, b"OPTIONS /health HTTP/1.1\r\n" + host)
    req("bearer_good", 2, b"POST /echo HTTP/1.1\r\n" + host + b"Authorization: Bearer good-token\r\n" + arrow)
    req("bearer_blanks", 3, b"POST /echo HTTP/1.1\r\n" + host + b"authorization: bEaReR   good-token \t\r\n" + arrow)
    req("bearer_other", 2, b"POST /echo HTTP/1.1\r\n" + host + b"Authorization: Bearer other\r\n"
        b"Authorization: Bearer good-token\r\n" + arrow)
    req("bearer_tab", 2, b"POST /echo HTTP/1.1\r\n" + host + b"Authorization: Bearer\tgood-token\r\n" + arrow)
    req("bearer_blank", 2, b"POST /echo HTTP/1.1\r\n" + host + b"Authorization: Bearer \t \r\n" + arrow)
    req("basic", 2, b"POST /echo/init HTTP/1.1\r\n" + host + b"Authorization: Basic YTpi\r\n" + arrow)
    req("bearer_control", 2, b"POST /echo HTTP/1.1\r\n" + host + b"Authorization: Bearer good\x01token\r\n" + arrow)
    req("cookies", 6, b"POST /api/Fuzz.v1/echo/init HTTP/1.1\r\n" + host +
        b"Cookie: a=1; b=\"2\" ; c; =x; a=3;\t d = \"\r\nCookie: e=5\r\n" + arrow)
    req("declared_over_limit", 9, b"POST /echo HTTP/1.1\r\n" + host + b"Content-Length: 65\r\n")
    req("declared_plus", 8, b"POST /echo HTTP/1.1\r\n" + host + b"Content-Length: +64\r\n")
    req("health", 8, b"GET /health HTTP/1.1\r\n" + host + b"Content-Length: 100\r\n")
    req("describe", 4, b"GET /api/describe?x=1 HTTP/1.1\r\n" + host + b"Accept-Encoding: gzip;q=0, zstd\r\n")
    req("head_root", 0, b"HEAD / HTTP/1.0\r\nX-TAZU-Accept-Encoding: gzip\r\n")
    req("unknown_path", 1, b"GET /a/b/c/d HTTP/1.1\r\n" + host)
    req("wrong_method", 3, b"PUT /echo HTTP/1.1\r\n" + host)
    req("percent_euro", 2, b"POST /%E2%82%AC HTTP/1.1\r\n" + host + arrow)
    req("percent_bad_utf8", 2, b"POST /%C3%28/echo HTTP/1.1\r\n" + host + arrow)
    req("percent_cut", 0, b"POST /ab%4 HTTP/1.1\r\n" + host + arrow)
    req("request_ids", 0, b"POST /echo HTTP/1.1\r\n" + host + b"X-Request-Id: " + b"r" * 129 +
        b"\r\nX-Request-Id: ok\r\n" + arrow)
    req("request_id_usable", 1, b"POST /echo HTTP/1.1\r\n" + host + b"X-Request-Id: abc-123\r\n"
        b"Accept-Encoding: zstd\r\n" + arrow)
    req("absolute_target", 1, b"GET http://h/health HTTP/1.1\r\n" + host)
    req("no_host", 3, b"POST /echo HTTP/1.1\r\nAuthorization: Bearer good-token\r\n" + arrow)


head_seeds()

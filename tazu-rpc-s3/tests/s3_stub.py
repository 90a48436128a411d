"""A small S3-compatible object store for the storage tests.

Runs on 127.0.0.1, port 0, and prints its port on the first line of
standard output. Objects live under /<bucket>/<key>; every request to them
must carry a valid query-string Signature Version 4 (service "s3", signed
header "host", unsigned payload) that has not expired, else 403. PUT keeps
the body and its content-encoding, GET sends both back. Keys holding
"status-NNN" answer PUT with that status instead.

Paths under /fault/ need no signature and misbehave on purpose:
  /fault/chain/N            302 to the relative chain/N-1; chain/0 answers "ok"
  /fault/to?u=URL           302 to URL
  /fault/304                304 without Location
  /fault/status/N           status N
  /fault/length/N           N bytes with Content-Length
  /fault/chunked/N          N bytes, chunked, no Content-Length
  /fault/short/N            declares N bytes, sends half, closes
  /fault/encoding/VALUE     "abc" with content-encoding VALUE
GET /__log__ answers the paths requested so far, one per line; GET
/__forget__ drops every stored object (benchmarks store large ones).

Arguments: access key id, secret access key, region, and optionally a
certificate and key file for TLS.
"""
import hashlib
import hmac
import sys
import threading
import time
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, quote, unquote, urlsplit

ACCESS_KEY, SECRET, REGION = sys.argv[1], sys.argv[2], sys.argv[3]
objects = {}
log = []
lock = threading.Lock()


def uri_encode(text, encode_slash=True):
    return quote(text, safe="-_.~" if encode_slash else "-_.~/")


def signature_problem(method, raw_path, raw_query, host):
    params = dict(parse_qsl(raw_query, keep_blank_values=True))
    signature = params.pop("X-Amz-Signature", None)
    if signature is None or params.get("X-Amz-Algorithm") != "AWS4-HMAC-SHA256":
        return "unsigned"
    if params.get("X-Amz-SignedHeaders") != "host":
        return "signed headers"
    credential = params.get("X-Amz-Credential", "").split("/")
    if len(credential) != 5 or credential[0] != ACCESS_KEY or credential[2] != REGION:
        return "credential"
    amz_date = params.get("X-Amz-Date", "")
    signed_at = datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(tzinfo=timezone.utc)
    if time.time() > signed_at.timestamp() + int(params.get("X-Amz-Expires", "0")):
        return "expired"
    canonical_query = "&".join(sorted(uri_encode(k) + "=" + uri_encode(v) for k, v in params.items()))
    canonical = "\n".join([method, raw_path, canonical_query, "host:" + host, "", "host",
                           "UNSIGNED-PAYLOAD"])
    scope = "/".join(credential[1:])
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope,
                         hashlib.sha256(canonical.encode()).hexdigest()])
    key = ("AWS4" + SECRET).encode()
    for part in (credential[1], REGION, "s3", "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    expected = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    return None if hmac.compare_digest(expected, signature) else "signature"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def fault(self, path):
        parts = path.split("/")[2:]
        kind = parts[0]
        if kind == "chain":
            n = int(parts[1])
            if n == 0:
                return self.answer(200, b"ok")
            return self.answer(302, headers=[("Location", "%d" % (n - 1))])
        if kind == "to":
            target = dict(parse_qsl(urlsplit(self.path).query))["u"]
            return self.answer(302, headers=[("Location", target)])
        if kind == "304":
            return self.answer(304)
        if kind == "status":
            return self.answer(int(parts[1]), b"failure body")
        if kind == "length":
            return self.answer(200, b"x" * int(parts[1]))
        if kind == "chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            remaining = int(parts[1])
            while remaining > 0:
                n = min(remaining, 1000)
                self.wfile.write(b"%x\r\n%s\r\n" % (n, b"y" * n))
                remaining -= n
            self.wfile.write(b"0\r\n\r\n")
            return None
        if kind == "short":
            n = int(parts[1])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            self.wfile.write(b"z" * (n // 2))
            self.wfile.flush()
            self.close_connection = True
            return None
        if kind == "encoding":
            return self.answer(200, b"abc", [("Content-Encoding", unquote(parts[1]))])
        return self.answer(404)

    def handle_any(self, method):
        split = urlsplit(self.path)
        with lock:
            log.append(method + " " + split.path)
        if split.path == "/__log__":
            with lock:
                return self.answer(200, "\n".join(log).encode())
        if split.path == "/__forget__":
            with lock:
                objects.clear()
            return self.answer(204)
        if split.path.startswith("/fault/"):
            return self.fault(split.path)
        body = b""
        if method == "PUT":
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        problem = signature_problem(method, split.path, split.query, self.headers.get("Host", ""))
        if problem is not None:
            return self.answer(403, problem.encode())
        if method == "PUT":
            for word in split.path.split("status-")[1:]:
                return self.answer(int(word[:3]))
            with lock:
                objects[split.path] = (body, self.headers.get("Content-Encoding"),
                                       self.headers.get("Content-Type"))
            return self.answer(200)
        with lock:
            stored = objects.get(split.path)
        if stored is None:
            return self.answer(404)
        headers = [("Content-Type", stored[2] or "application/octet-stream")]
        if stored[1] is not None:
            headers.append(("Content-Encoding", stored[1]))
        return self.answer(200, stored[0], headers)

    def do_GET(self):
        self.handle_any("GET")

    def do_PUT(self):
        self.handle_any("PUT")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) > 5:
        import ssl
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[4], sys.argv[5])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    # Ends with its parent: standard input closes when the test goes.
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()

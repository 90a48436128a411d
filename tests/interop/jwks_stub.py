#!/usr/bin/python3
"""A key-set server for the JWT authenticator's tests (python3 stdlib only).

    jwks_stub.py [--tls CERT KEY]

Listens on 127.0.0.1 port 0 and prints the port on its first line. It serves
the key set at /jwks and is steered through /control/... requests, which are
not counted:

  /control/set?file=PATH      serve the contents of PATH at /jwks (rotation)
  /control/status?code=N      answer /jwks with status N (200 serves the set)
  /control/stall?on=1|0       hold /jwks answers until stall is turned off
  /control/count              the number of GETs of /jwks so far
  /redirect                   302 to /jwks
  /oversend?length=1|0[&status=N]
                              2 MiB of body, with or without a Content-Length,
                              under status N (default 200)

It stops when its standard input closes.
"""
import http.server
import socketserver
import ssl
import sys
import threading
import urllib.parse


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.body = b'{"keys":[]}'
        self.status = 200
        self.count = 0
        self.released = threading.Event()
        self.released.set()


STATE = State()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_length=True, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if content_length:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        if url.path == "/jwks":
            with STATE.lock:
                STATE.count += 1
            STATE.released.wait()
            with STATE.lock:
                status, body = STATE.status, STATE.body
            self.reply(status, body if status == 200 else b"{}")
        elif url.path == "/control/set":
            with open(query["file"], "rb") as f:
                data = f.read()
            with STATE.lock:
                STATE.body = data
            self.reply(200, b"ok", content_type="text/plain")
        elif url.path == "/control/status":
            with STATE.lock:
                STATE.status = int(query["code"])
            self.reply(200, b"ok", content_type="text/plain")
        elif url.path == "/control/stall":
            if query.get("on") == "1":
                STATE.released.clear()
            else:
                STATE.released.set()
            self.reply(200, b"ok", content_type="text/plain")
        elif url.path == "/control/count":
            with STATE.lock:
                count = STATE.count
            self.reply(200, str(count).encode(), content_type="text/plain")
        elif url.path == "/redirect":
            self.send_response(302)
            self.send_header("Location", "/jwks")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif url.path == "/oversend":
            body = b'{"keys":[' + b" " * (2 << 20) + b"]}"
            self.reply(int(query.get("status", "200")), body,
                       content_length=query.get("length") == "1")
        else:
            self.reply(404, b"{}")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # Clients that hang up mid-answer (the oversend cap, time-outs, a
        # refused TLS handshake) are expected here.
        pass


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    STATE.released.set()
    server.shutdown()


if __name__ == "__main__":
    main()

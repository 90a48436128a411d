"""A stand-in OTLP/HTTP collector for the exporter tests.

Usage: stub_collector.py DIR

Listens on 127.0.0.1 on a free port and prints the port on the first line
of standard output. Each POST is saved as DIR/request-N.body (the body,
gunzipped when it came gzip-encoded) and DIR/request-N.json (method, path,
headers). The answer's status is the number in DIR/status when that file
exists, else 200.
"""

import gzip
import http.server
import json
import os
import sys

directory = sys.argv[1]
counter = 0


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        global counter
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if self.headers.get("Content-Encoding") == "gzip":
            body = gzip.decompress(body)
        counter += 1
        base = os.path.join(directory, "request-%d" % counter)
        with open(base + ".json", "w") as f:
            json.dump({"method": self.command, "path": self.path,
                       "headers": {k.lower(): v for k, v in self.headers.items()}}, f)
        with open(base + ".body", "wb") as f:
            f.write(body)
        status = 200
        status_path = os.path.join(directory, "status")
        if os.path.exists(status_path):
            with open(status_path) as f:
                status = int(f.read().strip())
        self.send_response(status)
        self.send_header("Content-Type", "application/x-protobuf")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()

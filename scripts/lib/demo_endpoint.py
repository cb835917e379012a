#!/usr/bin/env python3
"""A loopback chat-completions endpoint for the demo: every request gets the same translation.

Usage: demo_endpoint.py PORT_FILE TRANSLATION
Listens on 127.0.0.1 on a free port, writes the port into PORT_FILE and serves until killed.
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    port_file, translation = sys.argv[1], sys.argv[2]

    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            self.rfile.read(length)
            if not self.path.endswith("/chat/completions"):
                self.send_error(404)
                return
            body = json.dumps({
                "object": "chat.completion",
                "choices": [{"index": 0, "message": {"role": "assistant", "content": translation},
                             "finish_reason": "stop"}],
            }).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.replace(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Serves the browser build on localhost with the headers that shared memory needs.

A page's program runs in a worker on a SharedArrayBuffer, which the browser allows only on a
cross-origin-isolated, secure origin: localhost with Cross-Origin-Opener-Policy and
Cross-Origin-Embedder-Policy. Only the loopback interface is bound.

    serve.py FOLDER [PORT]      (PORT 0: any free port; the line printed names it)
"""
import functools
import http.server
import sys


class IsolatedHandler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {
        **http.server.SimpleHTTPRequestHandler.extensions_map,
        ".wasm": "application/wasm",
        ".js": "text/javascript",
        ".html": "text/html",
        ".css": "text/css",
    }

    def end_headers(self):
        self.send_header("Cross-Origin-Opener-Policy", "same-origin")
        self.send_header("Cross-Origin-Embedder-Policy", "require-corp")
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def log_message(self, *args):
        pass


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__.strip().splitlines()[-1].strip())
    folder = sys.argv[1]
    port = int(sys.argv[2]) if len(sys.argv) == 3 else 8020
    handler = functools.partial(IsolatedHandler, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    print(f"kiv: serving {folder} at http://localhost:{server.server_port}/", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()

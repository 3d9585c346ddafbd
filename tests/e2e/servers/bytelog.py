#!/usr/bin/env python3
"""Static HTTP server that logs every block of a body it sends, with the time it left.

  bytelog.py --root DIR --port-file FILE --log FILE [--block N]

Each block of N bytes (default 8192) goes out with one send on a socket whose send buffer
is small, so a send returns only once the client has read most of what came before: the log
says when the bytes reached the client, give or take the client's receive buffer. One JSON
object per block, appended and flushed: {"path", "t" (monotonic seconds), "bytes"}.
Loopback only; GET of plain files, no ranges.
"""
import argparse
import http.server
import json
import os
import socket
import threading
import time

SEND_BUFFER = 16384


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        self.request.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SEND_BUFFER)
        super().setup()

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        full = os.path.realpath(os.path.join(self.server.root, path.lstrip("/")))
        if not full.startswith(self.server.root + "/") or not os.path.isfile(full):
            body = b"not found\n"
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(os.path.getsize(full)))
        self.end_headers()
        with open(full, "rb") as stream:
            while True:
                block = stream.read(self.server.block)
                if not block:
                    break
                self.wfile.write(block)
                self.server.record({"path": path, "t": time.monotonic(), "bytes": len(block)})


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, args):
        super().__init__(("127.0.0.1", 0), Handler)
        self.root = os.path.realpath(args.root)
        self.block = args.block
        self.lock = threading.Lock()
        self.log = open(args.log, "a", encoding="utf-8")

    def record(self, entry):
        with self.lock:
            self.log.write(json.dumps(entry) + "\n")
            self.log.flush()


def main():
    parser = argparse.ArgumentParser(description="HTTP server with a byte log")
    parser.add_argument("--root", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--block", type=int, default=8192)
    args = parser.parse_args()
    server = Server(args)
    with open(args.port_file + ".tmp", "w") as stream:
        stream.write(str(server.server_address[1]))
    os.rename(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A collector of pushed run reports for the tests and the fleet benchmark: an HTTP server
on loopback (or a namespace's address) that takes POSTs and answers as told.

  --bind ADDR        listen address, default 127.0.0.1
  --port PORT        listen port, default any free one
  --port-file FILE   the chosen port is written there once the server listens
  --log FILE         one JSON line per request: method, path, whether an Authorization
                     header came, the body's length; with --keep DIR the body is kept there
                     as NNNNNN.json
  --mode MODE        ok (200), fail (500), stall (read the request, never answer),
                     redirect:URL (307 to URL + the request's path)
  --auth USER:PASS   ask for Digest authentication (401, RFC 2617 with qop=auth and MD5)
                     until a request brings it
"""
import argparse
import json
import os
import secrets
import socketserver
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from testserver import announce_and_serve, md5hex, parse_auth_params  # noqa: E402

REALM = "fleet"


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 1024


def make_handler(args):
    lock = threading.Lock()
    counter = [0]
    nonces = set()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, format, *a):
            pass

        def record(self, body, authorized):
            with lock:
                counter[0] += 1
                number = counter[0]
                if args.keep:
                    with open(os.path.join(args.keep, "%06d.json" % number), "wb") as stream:
                        stream.write(body)
                if args.log:
                    with open(args.log, "a") as stream:
                        stream.write(json.dumps({"method": self.command, "path": self.path,
                                                 "authorization": authorized,
                                                 "contentType": self.headers.get("Content-Type"),
                                                 "length": len(body), "time": time.time()}) + "\n")

        def answer(self, code, headers=()):
            self.send_response(code)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def authorized(self):
            user, _, password = args.auth.partition(":")
            header = self.headers.get("Authorization", "")
            if header.startswith("Digest "):
                p = parse_auth_params(header[7:])
                ha1 = md5hex("%s:%s:%s" % (user, REALM, password))
                ha2 = md5hex("%s:%s" % (self.command, p.get("uri")))
                expected = md5hex("%s:%s:%s:%s:auth:%s" % (ha1, p.get("nonce", ""), p.get("nc", ""),
                                                           p.get("cnonce", ""), ha2))
                if p.get("username") == user and p.get("nonce") in nonces and expected == p.get("response"):
                    return True
            nonce = secrets.token_hex(16)
            with lock:
                nonces.add(nonce)
            self.answer(401, [("WWW-Authenticate",
                               'Digest realm="%s", qop="auth", algorithm=MD5, nonce="%s", opaque="%s"'
                               % (REALM, nonce, secrets.token_hex(8)))])
            return False

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            given = self.headers.get("Authorization")
            self.record(body, given is not None)
            if args.auth and not self.authorized():
                return
            if args.mode == "ok":
                self.answer(200)
            elif args.mode == "fail":
                self.answer(500)
            elif args.mode == "stall":
                time.sleep(3600)
            elif args.mode.startswith("redirect:"):
                self.answer(307, [("Location", args.mode[len("redirect:"):] + self.path)])

        do_PUT = do_POST

        def do_GET(self):
            self.record(b"", self.headers.get("Authorization") is not None)
            self.answer(404)

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--log")
    parser.add_argument("--keep")
    parser.add_argument("--mode", default="ok")
    parser.add_argument("--auth")
    args = parser.parse_args()
    server = Server((args.bind, args.port), make_handler(args))
    return announce_and_serve(server, args.port_file)


if __name__ == "__main__":
    sys.exit(main())

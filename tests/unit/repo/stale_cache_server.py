#!/usr/bin/env python3
"""A stand-in for an HTTP cache on the way to a repository that holds outdated copies:

  stale_cache_server.py --root DIR --stale DIR --port-file FILE [--log FILE]

A GET is answered from --stale when that directory has the file and the request does not ask
for a fresh copy ("Cache-Control: no-cache"), otherwise from --root. Listens on 127.0.0.1 on
a free port, written to FILE once listening. --log gets one line per request:
"PATH fresh" or "PATH stale".
"""
import argparse
import http.server
import os
import socketserver
import urllib.parse


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--stale", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--log")
    args = p.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_GET(self):
            path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path).lstrip("/")
            if ".." in path.split("/"):
                self.send_error(403)
                return
            fresh = "no-cache" in (self.headers.get("Cache-Control") or "")
            stale = os.path.join(args.stale, path)
            source = stale if not fresh and os.path.isfile(stale) else os.path.join(args.root, path)
            if args.log:
                with open(args.log, "a") as f:
                    f.write("/%s %s\n" % (path, "stale" if source == stale else "fresh"))
            if not os.path.isfile(source):
                self.send_error(404)
                return
            with open(source, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Handler)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()

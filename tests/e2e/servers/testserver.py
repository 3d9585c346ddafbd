#!/usr/bin/env python3
"""HTTP(S) server and HTTP proxy for the tests of the network layer and the update run.

Command line (every option optional):

  testserver.py --root DIR [--bind ADDR] [--port N] [--port-file FILE] [--log FILE]
                [--config FILE] [--tls CERT KEY] [--proxy] [--silent]
  testserver.py --make-ca DIR --names NAME[,NAME...]

  --root DIR        files are served from DIR (the request path below it; "..", NUL refused)
  --bind ADDR       listen address, default 127.0.0.1 ("::1" for IPv6); loopback only
  --port N          port, default 0 (a free port chosen by the kernel)
  --port-file FILE  once listening, the port is written to FILE (atomically, by rename)
  --log FILE        one JSON object per request, appended and flushed:
                    {"port", "method", "target", "path", "headers": {name: value}, "time"}
                    (time: seconds since the epoch, when the request arrived)
  --config FILE     JSON behaviour, read again whenever the file changes (see below)
  --sent-log FILE   one JSON object per file body served: {"path", "start", "sent", "time"} (the
                    range's first byte, the bytes really sent, and when the body ended)
  --tls CERT KEY    serve HTTPS with this certificate chain and key
  --proxy           act as an HTTP proxy: absolute-URI requests ("GET http://h:p/x") are
                    answered by this server itself from --root; CONNECT is answered with 200
                    and then, by "connect" in the config: "tunnel" (default) relays to the
                    target, which must be a loopback address, "silent" never sends a byte
  --silent          accept connections and never read or write anything on them (a server
                    that stalls a client before the first byte, also in a TLS handshake);
                    --bind, --port and --port-file apply, nothing else does
  --make-ca DIR     writes DIR/ca.pem (a test CA), DIR/server.pem and DIR/server.key
                    (a server certificate for the comma-separated host names and IP
                    addresses of --names, signed by that CA), then exits

Config file (all keys optional):
  {"auth": [{"path": "/secret/", "scheme": "Basic"|"Digest", "realm": "R",
             "users": {"name": "password"}, "hostile": H}],  first rule whose path prefixes
                                                    the request
   "proxy_auth": {"user": "u", "password": "p", "scheme": "Basic"|"Digest", "hostile": H},
                                                    --proxy only: proxy authentication (Basic
                                                    by default), also for CONNECT
   "connect": "tunnel"|"silent",                    --proxy only: what follows a CONNECT
   "redirects": {"/from": {"status": 302, "location": "http://127.0.0.1:8/to?y=1"}},
   "hop_base": "http://127.0.0.1:PORT",             where /hop/N/REST redirects go (default: self)
   "range": "ignore", "etag": "changing", "bad_range": "start"|"total", "last_modified": true,
                                                    file answers: see serve_file
   "latency": SECONDS,                              every answer waits that long first (a long
                                                    round trip, as a satellite link has)
   "conditional": true,                             304 to an If-None-Match that names the
                                                    file's ETag or an If-Modified-Since that is
                                                    its Last-Modified date (off by default)
   "not_modified": {"/path": "always"|"unasked"},   304 to every conditional request of that
                                                    path whatever the file ("always"), or to
                                                    every request, with no validator as well
   "faults": {"/path": {"mode": MODE, "times": K}}}  the fault applies to the first K requests
                                                    of that path (default: all of them)
  "reset" and "truncate" announce a body of "size" bytes (default 65536) in the fault entry;
  "trickle" sends one byte every "interval" seconds (default 1) of a body of "size" bytes
  (default 3600).
  /hop/N/REST answers 302 to {hop_base}/hop/N-1/REST while N > 0 and serves /REST at 0.
  MODE: "slow" (the real file in blocks of "size" bytes, default 1024, one every "interval"
  seconds, default 0.05), "status:CODE" (answer CODE with a short body), "reset" (half the body, then a TCP
  reset), "truncate" (half the announced body, then close), "endless" (zeros without end, no
  length), "trickle" (one byte a second), "hang" (read the request, never answer),
  "close" (close the connection without an answer), "cut" (the real file, and a TCP reset
  once the file position reaches the fraction "at" of its size, default 0.5, or with "then":
  "hang" a stall there; a range that starts beyond it is served whole).
  Faults, redirects and authentication rules are keyed by the request path without its query.
  H, a hostile authenticator that never lets anybody in: "stale" answers every answered
  challenge, a correct answer included, with a new one carrying stale=true and a fresh nonce;
  "alternate" challenges with Basic and Digest by turns.

In the device sandbox: spawn it with dev.spawn (the device's network namespace), give the
device host names through dev.write("/etc/hosts", ...), and make it trust the test CA with
dev.add_ca_certificate(open(DIR + "/ca.pem").read()).
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import re
import secrets
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.config = {}
        self.config_stamp = None
        self.counts = {}
        self.nonces = set()
        self.log = open(args.log, "a", encoding="utf-8") if args.log else None
        self.sent_log = open(args.sent_log, "a", encoding="utf-8") if args.sent_log else None

    def current_config(self):
        path = self.args.config
        if not path:
            return {}
        with self.lock:
            try:
                st = os.stat(path)
                stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
                if stamp != self.config_stamp:
                    with open(path, encoding="utf-8") as f:
                        self.config = json.load(f)
                    self.config_stamp = stamp
            except (OSError, ValueError):
                pass
            return self.config

    def count(self, path):
        with self.lock:
            self.counts[path] = self.counts.get(path, 0) + 1
            return self.counts[path]

    def record_sent(self, entry):
        entry["time"] = time.time()
        if self.sent_log:
            with self.lock:
                self.sent_log.write(json.dumps(entry) + "\n")
                self.sent_log.flush()

    def record(self, entry):
        entry["time"] = time.time()
        if self.log:
            with self.lock:
                self.log.write(json.dumps(entry) + "\n")
                self.log.flush()


def md5hex(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def parse_auth_params(text):
    params = {}
    i = 0
    while i < len(text):
        while i < len(text) and text[i] in " ,":
            i += 1
        eq = text.find("=", i)
        if eq < 0:
            break
        key = text[i:eq].strip().lower()
        i = eq + 1
        if i < len(text) and text[i] == '"':
            end = i + 1
            value = ""
            while end < len(text) and text[end] != '"':
                if text[end] == "\\" and end + 1 < len(text):
                    end += 1
                value += text[end]
                end += 1
            i = end + 1
        else:
            end = text.find(",", i)
            if end < 0:
                end = len(text)
            value = text[i:end].strip()
            i = end
        params[key] = value
    return params


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "testserver"
    sys_version = ""

    def log_message(self, format, *args):
        pass

    @property
    def state(self):
        return self.server.state

    def do_HEAD(self):
        self.handle_request(head=True)

    def do_GET(self):
        self.handle_request(head=False)

    def send_simple(self, code, body=b"", headers=(), head=False):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head:
            self.wfile.write(body)

    def handle_request(self, head):
        state = self.state
        config = state.current_config()
        target = self.path
        path = target
        if state.args.proxy:
            parsed = urllib.parse.urlsplit(target)
            if not parsed.scheme:
                self.send_simple(400, b"proxy expects absolute URIs\n", head=head)
                return
            path = parsed.path + ("?" + parsed.query if parsed.query else "")
        state.record({"port": self.server.server_address[1], "method": self.command, "target": target,
                      "path": path, "headers": {k: v for k, v in self.headers.items()}})

        if state.args.proxy and not self.proxy_authorized(config):
            return

        if config.get("latency"):
            # Without Nagle's wait for the headers' ACK: the delay alone is the round trip.
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            time.sleep(float(config["latency"]))
        plain = urllib.parse.unquote(path.split("?", 1)[0])
        fault = config.get("faults", {}).get(plain)
        if fault is not None:
            n = state.count(plain)
            times = fault.get("times")
            if times is None or n <= times:
                mode = fault.get("mode", "")
                if mode == "slow":
                    self.serve_file(plain, head, pace=float(fault.get("interval", 0.05)),
                                    block=int(fault.get("size", 1024)))
                    return
                if mode == "cut":
                    full = self.file_for(plain)
                    at = int(os.path.getsize(full) * float(fault.get("at", 0.5))) if full else None
                    self.serve_file(plain, head, cut=at, then=fault.get("then", "reset"))
                    return
                size = int(fault.get("size", 3600 if mode == "trickle" else 65536))
                if self.apply_fault(mode, head, size, float(fault.get("interval", 1))):
                    return

        redirect = config.get("redirects", {}).get(plain)
        if redirect is not None:
            self.send_simple(int(redirect.get("status", 302)), b"moved\n",
                             [("Location", redirect["location"])], head)
            return

        if plain.startswith("/hop/"):
            parts = plain.split("/", 3)
            if len(parts) == 4 and parts[2].isdigit():
                hops = int(parts[2])
                if hops > 0:
                    base = config.get("hop_base") or self.own_base()
                    self.send_simple(302, b"hop\n", [("Location", "%s/hop/%d/%s" % (base, hops - 1, parts[3]))],
                                     head)
                    return
                plain = "/" + parts[3]

        for rule in config.get("auth", []):
            if plain.startswith(rule.get("path", "/")):
                if not self.authorized(rule):
                    return
                break

        self.serve_file(plain, head)

    def own_base(self):
        scheme = "https" if self.state.args.tls else "http"
        host = self.server.server_address[0]
        if ":" in host:
            host = "[%s]" % host
        return "%s://%s:%d" % (scheme, host, self.server.server_address[1])

    def authorized(self, rule, proxy=False):
        """Checks the request against an authentication rule; answers the challenge and returns
        False when it does not pass. proxy: the Proxy- headers and 407 instead of 401."""
        scheme = rule.get("scheme", "Basic")
        realm = rule.get("realm", "")
        users = rule.get("users", {})
        hostile = rule.get("hostile")
        prefix = "Proxy-" if proxy else ""
        code = 407 if proxy else 401
        challenge_header = "Proxy-Authenticate" if proxy else "WWW-Authenticate"
        header = self.headers.get(prefix + "Authorization", "")
        if hostile == "alternate":
            scheme = "Basic" if self.state.count(("alternate", proxy)) % 2 else "Digest"
        if scheme == "Basic":
            if header.startswith("Basic ") and not hostile:
                try:
                    user, _, password = base64.b64decode(header[6:]).decode("utf-8").partition(":")
                except (ValueError, UnicodeDecodeError):
                    user, password = None, None
                if user in users and users[user] == password:
                    return True
            self.send_simple(code, b"unauthorized\n", [(challenge_header, 'Basic realm="%s"' % realm)])
            return False
        # Digest, RFC 2617 with qop=auth and MD5.
        stale = hostile == "stale" and header.startswith("Digest ")
        if header.startswith("Digest ") and not hostile:
            p = parse_auth_params(header[7:])
            user = p.get("username")
            if (user in users and p.get("realm") == realm and p.get("qop") == "auth"
                    and p.get("uri") == self.path):
                nonce = p.get("nonce", "")
                ha1 = md5hex("%s:%s:%s" % (user, realm, users[user]))
                ha2 = md5hex("%s:%s" % (self.command, p.get("uri")))
                expected = md5hex("%s:%s:%s:%s:%s:%s" % (ha1, nonce, p.get("nc", ""), p.get("cnonce", ""),
                                                         "auth", ha2))
                if expected == p.get("response"):
                    if nonce in self.state.nonces:
                        return True
                    stale = True
        nonce = secrets.token_hex(16)
        with self.state.lock:
            self.state.nonces.add(nonce)
        challenge = 'Digest realm="%s", qop="auth", algorithm=MD5, nonce="%s", opaque="%s"%s' % (
            realm, nonce, secrets.token_hex(8), ", stale=true" if stale else "")
        self.send_simple(code, b"unauthorized\n", [(challenge_header, challenge)])
        return False

    def proxy_authorized(self, config):
        if "proxy_auth" not in config:
            return True
        pa = config["proxy_auth"]
        rule = {"scheme": pa.get("scheme", "Basic"), "realm": pa.get("realm", "proxy"),
                "users": {pa.get("user", ""): pa.get("password", "")}, "hostile": pa.get("hostile")}
        return self.authorized(rule, proxy=True)

    def do_CONNECT(self):
        state = self.state
        config = state.current_config()
        state.record({"port": self.server.server_address[1], "method": self.command, "target": self.path,
                      "path": self.path, "headers": {k: v for k, v in self.headers.items()}})
        if not state.args.proxy:
            self.send_simple(405, b"not a proxy\n")
            return
        if not self.proxy_authorized(config):
            return
        host, _, port = self.path.rpartition(":")
        host = host.strip("[]")
        mode = config.get("connect", "tunnel")
        upstream = None
        if mode == "tunnel":
            try:
                address = socket.getaddrinfo(host, int(port), proto=socket.IPPROTO_TCP)[0][4]
                if not address[0].startswith("127.") and address[0] != "::1":
                    raise OSError("not a loopback address")
                upstream = socket.create_connection(address[:2], timeout=10)
            except (OSError, ValueError):
                self.send_simple(502, b"cannot connect\n")
                return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        if upstream is None:
            time.sleep(3600)  # silent: the client's TLS handshake waits for ever
            return
        upstream.settimeout(None)
        relay = threading.Thread(target=pump, args=(upstream, self.connection), daemon=True)
        relay.start()
        pump(self.connection, upstream)
        relay.join(10)

    def file_for(self, plain):
        if "\0" in plain or ".." in plain.split("/"):
            return None
        full = os.path.join(self.state.args.root, plain.lstrip("/"))
        return full if os.path.isfile(full) else None

    def serve_file(self, plain, head, cut=None, then="reset", pace=None, block=1 << 20):
        """Serves a file with ETag (and Last-Modified with "last_modified": true in the config),
        and a single "bytes=N-" range when asked
        (unless the config says "range": "ignore"); If-Range with another validator gets the
        whole file. cut: reset the connection once the file position reaches that offset
        (then "hang": stop sending and hold the connection instead).
        Config "etag": "changing" gives a new ETag every request; "bad_range": "start" or
        "total" answers a range with a Content-Range that starts elsewhere or announces
        another total."""
        full = self.file_for(plain)
        if full is None:
            self.send_simple(404, b"not found\n", head=head)
            return
        config = self.state.current_config()
        st = os.stat(full)
        size = st.st_size
        etag = '"%x-%x"' % (st.st_size, st.st_mtime_ns)
        if config.get("etag") == "changing":
            etag = '"%x-%d"' % (st.st_size, self.state.count(("etag", plain)))
        modified = self.date_time_string(int(st.st_mtime))
        forced = config.get("not_modified", {}).get(plain)
        asked = self.headers.get("If-None-Match") is not None or self.headers.get("If-Modified-Since") is not None
        unchanged = (config.get("conditional") and
                     (self.headers.get("If-None-Match") == etag or self.headers.get("If-Modified-Since") == modified))
        if unchanged or (forced == "always" and asked) or forced == "unasked":
            self.send_response(304)
            self.send_header("ETag", etag)
            self.end_headers()
            self.state.record_sent({"path": plain, "start": 0, "sent": 0})
            return
        start = 0
        end = size  # one past the last byte served
        wanted = self.headers.get("Range", "")
        if_range = self.headers.get("If-Range")
        usable = config.get("range") != "ignore" and (if_range is None or if_range in (etag, modified))
        if wanted.startswith("bytes=") and wanted.endswith("-") and wanted[6:-1].isdigit() and usable:
            start = int(wanted[6:-1])
        elif re.fullmatch(r"bytes=\d+-\d+", wanted) and usable:
            # one closed range, as a chunked download asks for its missing chunks
            first, last = (int(part) for part in wanted[6:].split("-"))
            if first <= last < size:
                start, end = first, last + 1
        if start >= size:
            start = 0
        if end < size:
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end - 1, size))
        elif start > 0:
            self.send_response(206)
            first, total = start, size
            if config.get("bad_range") == "start":
                first = start - 1
            elif config.get("bad_range") == "total":
                total = size + 1
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, size - 1, total))
        else:
            self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(end - start))
        self.send_header("ETag", etag)
        # Off by default: a caching proxy would take a file that was just written for stale.
        if config.get("last_modified"):
            self.send_header("Last-Modified", modified)
        self.end_headers()
        if head:
            return
        sent = 0
        try:
            with open(full, "rb") as f:
                f.seek(start)
                position = start
                while True:
                    chunk = f.read(min(block, end - position))
                    if not chunk:
                        break
                    if pace is not None and position > start:
                        self.wfile.flush()
                        time.sleep(pace)
                    if cut is not None and position < cut <= position + len(chunk):
                        self.wfile.write(chunk[: cut - position])
                        sent += cut - position
                        self.wfile.flush()
                        if then == "hang":
                            self.state.record_sent({"path": plain, "start": start, "sent": sent, "hung": True})
                            time.sleep(3600)
                        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        self.close_connection = True
                        break
                    self.wfile.write(chunk)
                    sent += len(chunk)
                    position += len(chunk)
        finally:
            self.state.record_sent({"path": plain, "start": start, "sent": sent})

    def apply_fault(self, mode, head, size, interval):
        """Returns True when the request was handled by the fault."""
        if mode.startswith("status:"):
            code = int(mode[7:])
            self.send_simple(code, ("status %d\n" % code).encode(), head=head)
            return True
        if mode == "hang":
            self.close_connection = True
            time.sleep(3600)
            return True
        if mode == "close":
            self.close_connection = True
            return True
        if mode in ("reset", "truncate"):
            body = b"x" * size
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            if mode == "reset":
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            return True
        if mode == "endless":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            block = b"\0" * 65536
            try:
                while True:
                    self.wfile.write(block)
            except OSError:
                pass
            return True
        if mode == "trickle":
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self.close_connection = True
            try:
                for _ in range(size):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(interval)
            except OSError:
                pass
            return True
        return False


def pump(source, sink):
    """Copies bytes from one socket to the other until either side ends."""
    try:
        while True:
            block = source.recv(65536)
            if not block:
                break
            sink.sendall(block)
    except OSError:
        pass
    for s in (source, sink):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def make_ca(directory, names):
    os.makedirs(directory, exist_ok=True)
    j = lambda name: os.path.join(directory, name)
    def run(*cmd):
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=updater test CA",
        "-keyout", j("ca.key"), "-out", j("ca.pem"),
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=%s" % names[0],
        "-keyout", j("server.key"), "-out", j("server.csr"))
    alt = ",".join(("IP:%s" if all(c in "0123456789.:" for c in n) else "DNS:%s") % n for n in names)
    with open(j("server.ext"), "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" % alt)
    run("openssl", "x509", "-req", "-in", j("server.csr"), "-CA", j("ca.pem"), "-CAkey", j("ca.key"),
        "-CAcreateserial", "-days", "2", "-extfile", j("server.ext"), "-out", j("server.pem"))


def write_port_file(path, port):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.rename(tmp, path)


def serve_silently(args):
    listener = socket.socket(socket.AF_INET6 if ":" in args.bind else socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.bind, args.port))
    listener.listen(16)
    if args.port_file:
        write_port_file(args.port_file, listener.getsockname()[1])
    held = []
    try:
        while True:
            connection, _ = listener.accept()
            held.append(connection)  # kept open, never answered
    except KeyboardInterrupt:
        pass
    return 0


def main():
    parser = argparse.ArgumentParser(description="test HTTP server")
    parser.add_argument("--root", default=".")
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--log")
    parser.add_argument("--config")
    parser.add_argument("--sent-log")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--proxy", action="store_true")
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--make-ca")
    parser.add_argument("--names", default="localhost,127.0.0.1")
    args = parser.parse_args()

    if args.make_ca:
        make_ca(args.make_ca, args.names.split(","))
        return 0

    if args.silent:
        return serve_silently(args)

    Server.address_family = socket.AF_INET6 if ":" in args.bind else socket.AF_INET
    server = Server((args.bind, args.port), Handler)
    server.state = State(args)
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    return announce_and_serve(server, args.port_file)


def announce_and_serve(server, port_file):
    """Writes the bound port to port_file (renamed into place, so a reader never sees half of
    it), then serves until interrupted. Shared by the servers of this folder."""
    if port_file:
        tmp = port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % server.server_address[1])
        os.rename(tmp, port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The network layer in the real program: a check-only run of build/updater in the device
sandbox against the test server (tests/e2e/servers/testserver.py) with the device's own
identity files, Digest authentication with the default credential, a proxy with
credentials, the credentials file, and a redirect from http to https with a test CA."""
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from updatecase import SERVER, UpdateCase, config_text  # noqa: E402

SERIAL = "00c0ffee"
REVISION = "0210"
CPUINFO = "processor\t: 0\nSerial\t\t: %s\nRevision\t: %s\nHardware\t: Moriel\n" % (SERIAL, REVISION)
EEPROM_RECORD = b"device-0001-core02-12"
DEFAULT_USER = "P-" + REVISION
ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"


def default_password(record):
    """What the servers of the device family derive from one 21-byte secret data record."""
    digest = hashlib.md5(record).digest()
    return "".join(ALPHABET[b & 0x3F] for b in digest[:12])


class NetworkCase(UpdateCase):
    """A device with identity files and the test servers in its network."""

    def net_device(self):
        dev = self.device("three")
        self.scratch = tempfile.mkdtemp(dir=self.work)
        cpuinfo = os.path.join(self.scratch, "cpuinfo")
        with open(cpuinfo, "w") as stream:
            stream.write(CPUINFO)
        dev.bind_file(cpuinfo, "/proc/cpuinfo")
        # The first two EEPROM files of the table are absent; the fourth one holds the record.
        dev.write_eeprom("qel-eeprom/1-0052/data", EEPROM_RECORD + b"rest of the eeprom")
        dev.write("/etc/hosts", "127.0.0.1 localhost local.test\n192.0.2.10 remote.test\n")
        return dev

    def serve(self, dev, name, config=None, extra=()):
        directory = os.path.join(self.scratch, name)
        os.makedirs(directory)
        port_file = os.path.join(directory, "port")
        argv = [sys.executable, SERVER, "--root", self.fx.repos["three"], "--port-file", port_file,
                "--log", os.path.join(directory, "requests.log")] + list(extra)
        if config is not None:
            with open(os.path.join(directory, "config.json"), "w") as stream:
                json.dump(config, stream)
            argv += ["--config", os.path.join(directory, "config.json")]
        dev.spawn(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not os.path.exists(port_file):
            self.assertLess(time.monotonic(), deadline, "test server %s did not start" % name)
            time.sleep(0.02)
        with open(port_file) as stream:
            return int(stream.read())

    def requests(self, name):
        with open(os.path.join(self.scratch, name, "requests.log")) as stream:
            return [json.loads(line) for line in stream if line.strip()]

    @staticmethod
    def configure(dev, location):
        text = config_text(location).replace(
            "</updater>", "<user-agent><base>B</base><prodname>P</prodname></user-agent>\n</updater>")
        dev.write("/etc/updater.conf", text)

    def check(self, dev, *args):
        r = self.updater(dev, "--check-only", *args)
        self.assertExit(r, 0)
        self.assertRecordsInOrder(r, ["INFO: --- 3 UPDATE(S) ---", "INFO: --- EXIT OK ---"])
        return r


class NetworkRunTest(NetworkCase):

    def test_digest_server_gets_the_default_credential_and_the_user_agent(self):
        dev = self.net_device()
        port = self.serve(dev, "web", {"auth": [{"path": "/", "scheme": "Digest", "realm": "updates",
                                                  "users": {DEFAULT_USER: default_password(EEPROM_RECORD)}}]})
        self.configure(dev, "http://local.test:%d/" % port)
        self.check(dev)
        seen = self.requests("web")
        # exactly the device's text, nothing of the HTTP library appended
        agents = {r["headers"].get("User-Agent", "") for r in seen}
        self.assertEqual(agents, {"B/1.8.2 (P-%s)" % SERIAL})
        answered = [r for r in seen if "Authorization" in r["headers"]]
        self.assertTrue(answered)
        for r in answered:
            self.assertIn('username="%s"' % DEFAULT_USER, r["headers"]["Authorization"])
        # the index and its signature bypass caches
        index = [r for r in seen if r["path"].endswith("repomd.xml")]
        self.assertTrue(all(r["headers"].get("Cache-Control") == "no-cache" for r in index))

    def test_proxy_and_file_credentials_and_no_password_in_the_trace_log(self):
        dev = self.net_device()
        proxy_password, file_password = "proxy-pw-4711", "file-pw-0815"
        proxy = self.serve(dev, "proxy", {
            "proxy_auth": {"user": "pxuser", "password": proxy_password},
            "auth": [{"path": "/", "scheme": "Basic", "realm": "updates", "users": {"fileuser": file_password}}],
        }, ["--proxy"])
        location = "http://remote.test:8080/"
        dev.write("/etc/network/qelproxy.conf",
                  '<proxyconf><proxy server="127.0.0.1" port="%d" username="pxuser" password="%s"/></proxyconf>\n'
                  % (proxy, proxy_password))
        dev.write("/etc/tovalin/qelpasswd.xml",
                  "<credits xmlns:xlink='http://www.w3.org/1999/xlink'>"
                  "<creditentials xlink:href='%s' username='fileuser' password='%s'/></credits>\n"
                  % (location, file_password))
        self.configure(dev, location)
        r = self.check(dev, "--log-level", "trace")
        seen = self.requests("proxy")
        self.assertTrue(all(x["target"].startswith(location) for x in seen), seen)
        self.assertTrue(any("Proxy-Authorization" in x["headers"] for x in seen))
        self.assertTrue(any("Authorization" in x["headers"] for x in seen))
        self.assertIn("DEBUG: using proxy for remote.test", self.records(r))
        output = r.stdout + r.stderr + (dev.read("/var/log/updater/lastlog") or "")
        self.assertIn("attempting proxy authentication as user 'pxuser'", output)
        self.assertIn("default user '%s'" % DEFAULT_USER, output)
        for secret in (proxy_password, file_password, default_password(EEPROM_RECORD)):
            self.assertNotIn(secret, output)

    def test_redirect_from_http_to_https_with_the_test_ca(self):
        dev = self.net_device()
        ca = os.path.join(self.scratch, "ca")
        subprocess.run([sys.executable, SERVER, "--make-ca", ca, "--names", "local.test"], check=True)
        with open(os.path.join(ca, "ca.pem")) as stream:
            dev.add_ca_certificate(stream.read())
        secure = self.serve(dev, "secure", None,
                            ["--tls", os.path.join(ca, "server.pem"), os.path.join(ca, "server.key")])
        # /hop/1/X on the plain server answers 302 to https://local.test:S/hop/0/X, served as /X.
        plain = self.serve(dev, "plain", {"hop_base": "https://local.test:%d" % secure})
        self.configure(dev, "http://local.test:%d/hop/1/" % plain)
        self.check(dev)
        self.assertTrue(self.requests("plain"))
        paths = [r["path"] for r in self.requests("secure")]
        self.assertIn("/hop/0/repodata/repomd.xml", paths)
        self.assertIn("/hop/0/repodata/repomd.xml.asc", paths)


if __name__ == "__main__":
    unittest.main()

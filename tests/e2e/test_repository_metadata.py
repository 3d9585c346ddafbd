"""Repository metadata as publishers make it, end to end with the real updater in a throwaway
device: primary lists in other compressions and checksum types, packages that lie where the
list's base URL says, and an index that is older than the one accepted before (a replayed or
frozen repository), or older than the repository's max-index-age, refused.
"""
import gzip
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rpmfixtures  # noqa: E402
from device import SANITIZER_DIR, Device  # noqa: E402
from updatecase import config_text, requests_seen, serve_http  # noqa: E402

V = "1.8.2"
CACHE = "/var/cache/updater/base/"
DAY = 86400


def createrepo(directory, rpms, key, timestamp, *options):
    """A signed repository of the rpms whose data entries carry the given timestamp."""
    os.makedirs(directory, exist_ok=True)
    for rpm in rpms:
        shutil.copyfile(rpm, os.path.join(directory, os.path.basename(rpm)))
    subprocess.run(["createrepo_c", "--quiet", "--no-database", "--revision", str(timestamp),
                    "--set-timestamp-to-revision"] + list(options) + [directory], check=True)
    repomd = os.path.join(directory, "repodata", "repomd.xml")
    rpmfixtures.sign_file(repomd, key, output=repomd + ".asc")
    return directory


def rewrite_primary(directory, key, edit=None, command=("gzip", "-c"), suffix=".gz"):
    """The primary list of a createrepo_c repository rewritten by hand: its text edited, packed
    by command (createrepo_c 0.17 cannot write zstd), and the index's checksums, sizes and href
    rewritten to match, signed again."""
    repomd = os.path.join(directory, "repodata", "repomd.xml")
    with open(repomd) as stream:
        text = stream.read()
    block = re.search(r'<data type="primary">.*?</data>', text, re.S).group(0)
    href = re.search(r'<location href="([^"]+)"', block).group(1)
    kind, digest = re.search(r'<checksum type="([^"]+)">([^<]+)</checksum>', block).groups()
    open_digest = re.search(r'<open-checksum type="[^"]+">([^<]+)</open-checksum>', block).group(1)
    with gzip.open(os.path.join(directory, href)) as stream:
        content = stream.read()
    if edit:
        content = edit(content)
    packed = subprocess.run(list(command), input=content, stdout=subprocess.PIPE, check=True).stdout
    os.remove(os.path.join(directory, href))
    new_href = href[:-len(".gz")] + suffix
    with open(os.path.join(directory, new_href), "wb") as stream:
        stream.write(packed)
    new_block = block.replace(href, new_href).replace(
        ">%s</checksum>" % digest, ">%s</checksum>" % hashlib.new(kind, packed).hexdigest()).replace(
        ">%s</open-checksum>" % open_digest, ">%s</open-checksum>" % hashlib.new(kind, content).hexdigest())
    new_block = re.sub(r"<size>\d+</size>", "<size>%d</size>" % len(packed), new_block)
    new_block = re.sub(r"<open-size>\d+</open-size>", "<open-size>%d</open-size>" % len(content), new_block)
    with open(repomd, "w") as stream:
        stream.write(text.replace(block, new_block))
    rpmfixtures.sign_file(repomd, key, output=repomd + ".asc")
    return new_href


def with_other_packages(count):
    """An edit for rewrite_primary: count more packages of names of their own at the list's
    end, each with provides and requires of the kinds real lists carry."""
    def edit(content):
        entries = []
        for i in range(count):
            name = "filler-%05d" % i
            entries.append(
                '<package type="rpm"><name>%s</name><arch>noarch</arch>'
                '<version epoch="0" ver="1.%d" rel="1"/>'
                '<checksum type="sha256" pkgid="YES">%s</checksum>'
                '<location href="Packages/f/%s-1.%d-1.noarch.rpm"/><format>'
                '<rpm:provides><rpm:entry name="%s" flags="EQ" epoch="0" ver="1.%d" rel="1"/>'
                '<rpm:entry name="lib%s.so.1()(64bit)"/></rpm:provides>'
                '<rpm:requires><rpm:entry name="alpha" flags="GE" epoch="0" ver="1.0"/>'
                '<rpm:entry name="/bin/sh"/></rpm:requires>'
                '<file>/usr/bin/%s</file></format></package>\n'
                % (name, i, hashlib.sha256(name.encode()).hexdigest(), name, i, name, i, name, name))
        text = content.decode()
        total = int(re.search(r'packages="(\d+)"', text).group(1)) + count
        text = re.sub(r'packages="\d+"', 'packages="%d"' % total, text, count=1)
        return text.replace("</metadata>", "".join(entries) + "</metadata>").encode()
    return edit


def publish(source, served):
    """Replaces what the server serves by source, as a mirror that syncs would."""
    shutil.rmtree(served, ignore_errors=True)
    shutil.copytree(source, served)


class MetadataRuns(unittest.TestCase):
    # One test entry: the cases share a key, packages and repositories made for them.
    SHARED_SET_UP = True

    @classmethod
    def setUpClass(cls):
        if not Device.supported():
            raise unittest.SkipTest("no device sandbox on this machine")
        cls.work = tempfile.mkdtemp(prefix="updater-metadata-test.")
        w = lambda *p: os.path.join(cls.work, *p)  # noqa: E731
        key = rpmfixtures.make_key(w("key"))
        installed = [rpmfixtures.build_rpm(w("installed"), "updater", V, provides=["updater-running = " + V]),
                     rpmfixtures.build_rpm(w("installed"), "alpha", "1.0")]
        cls.alpha2 = rpmfixtures.build_rpm(w("newer"), "alpha", "2.0")
        for path in installed + [cls.alpha2]:
            rpmfixtures.sign_rpm(path, key)
        cls.rpmdb = w("rpmdb")
        rpmfixtures.make_rpmdb(cls.rpmdb, installed, keys=[key])

        # Last week's signed repository, before alpha 2.0 was published, and today's.
        now = int(time.time())
        cls.previous = createrepo(w("previous"), installed, key, now - 7 * DAY)
        # a day and an hour ago: past a one-day limit also when the check runs in this second
        cls.current = createrepo(w("current"), installed + [cls.alpha2], key, now - DAY - 3600)

        # Checksums of another type and a zstd primary list, as recent createrepo_c writes.
        cls.zstd = createrepo(w("zstd"), installed + [cls.alpha2], key, now, "--checksum", "sha512")
        cls.zstd_href = rewrite_primary(cls.zstd, key, command=["zstd", "-q", "-c"], suffix=".zst")

        # A list long enough that the read of the installed packages, which runs beside its
        # parse, ends well before the parse does.
        cls.long = createrepo(w("long"), installed + [cls.alpha2], key, now)
        rewrite_primary(cls.long, key, edit=with_other_packages(30000), command=["gzip", "-1", "-c"])
        cls.empty = createrepo(w("empty"), [], key, now)

        # An index whose packages lie elsewhere (createrepo_c --baseurl): the packages on a
        # mirror, the index written for the mirror's URL once the test knows it.
        cls.mirror = w("mirror")
        os.makedirs(cls.mirror)
        shutil.copy(cls.alpha2, cls.mirror)
        cls.installed = installed
        cls.key = key

    @classmethod
    def tearDownClass(cls):
        cls.key.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def device(self, repository_attributes=""):
        dev = self.enterContext(Device())
        shutil.copytree(os.path.join(self.rpmdb, "var/lib/rpm"), dev.path("/var/lib/rpm"), dirs_exist_ok=True)
        for folder in ("/var/lib/updater", "/var/cache/updater", "/var/log/updater"):
            dev.mkdir(folder)
        dev.write("/usr/lib/updater/hook", "#!/bin/sh\nexit 0\n", mode=0o755)
        self.served = tempfile.mkdtemp(dir=self.work)
        location, _ = serve_http(dev, self.served, tempfile.mkdtemp(dir=self.work))
        conf = config_text(location, addons=False, release=False)
        dev.write("/etc/updater.conf", conf.replace('<repository id="base">',
                                                    '<repository id="base"%s>' % repository_attributes))
        return dev

    def check(self, dev):
        return dev.run(["updater", "--max-wait-time=-1", "--check-only"], timeout=120)

    def update(self, dev):
        r = dev.run(["updater", "--max-wait-time=-1"], timeout=120)
        installed = dev.run(["/usr/bin/rpm", "-q", "alpha"]).stdout.split()
        return r, installed

    def test_zstd_primary_with_sha512_checksums_updates(self):
        dev = self.device()
        publish(self.zstd, self.served)
        with open(os.path.join(self.served, self.zstd_href), "rb") as stream:
            self.assertEqual(stream.read(4), b"\x28\xb5\x2f\xfd")
        r, installed = self.update(dev)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("INFO: packages installed OK", r.stderr.splitlines())
        self.assertEqual(installed, ["alpha-2.0-1.noarch"])

    def test_the_installed_packages_read_beside_the_parse_are_taken_up_in_its_midst_or_after_it(self):
        # The read's texts go into the string pool between two packages of the parse, which
        # holds the pool, or after a parse that added none; either way its records are written
        # where the resolver starts.
        for repository, updates in ((self.long, [os.path.basename(self.alpha2)]), (self.empty, [])):
            with self.subTest(repository=os.path.basename(repository)):
                dev = self.device()
                publish(repository, self.served)
                r = dev.run(["updater", "--max-wait-time=-1", "--check-only", "--log-level", "debug"], timeout=300)
                self.assertEqual(r.returncode, 0, r.stderr)
                lines = r.stderr.splitlines()
                listed = max(i for i, l in enumerate(lines) if "-primary.xml" in l)
                read = [i for i, l in enumerate(lines) if l == "DEBUG: opened rpm transaction (NOT checking headers)"]
                resolving = lines.index("DEBUG: resolving for newer packages")
                self.assertTrue(read and listed < read[0] < resolving, r.stderr[-3000:])
                self.assertEqual(len([i for i in read if i < resolving]), 1, r.stderr[-3000:])
                self.assertEqual([l for l in lines if "UPDATE(S)" in l or l.startswith("INFO: \t")],
                                 ["INFO: --- %d UPDATE(S) ---" % len(updates)] + ["INFO: \t" + u for u in updates])

    def test_packages_come_from_the_base_url_of_the_list(self):
        dev = self.device()
        mirror_url, mirror_log = serve_http(dev, self.mirror, tempfile.mkdtemp(dir=self.work))
        index = createrepo(tempfile.mkdtemp(dir=self.work), self.installed + [self.alpha2], self.key,
                           int(time.time()), "--baseurl", mirror_url)
        # Only the index is served by the repository server; the packages are on the mirror.
        for name in os.listdir(index):
            if name.endswith(".rpm"):
                os.remove(os.path.join(index, name))
        publish(index, self.served)
        r, installed = self.update(dev)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(installed, ["alpha-2.0-1.noarch"])
        self.assertEqual([p for p in requests_seen(mirror_log) if p.endswith(".rpm")],
                         ["/" + os.path.basename(self.alpha2)])

        # A base that names a file of the device, in a list of a web repository: skipped.
        dev = self.device()
        index = createrepo(tempfile.mkdtemp(dir=self.work), self.installed + [self.alpha2], self.key,
                           int(time.time()), "--baseurl", "file:///etc/")
        publish(index, self.served)
        r = self.check(dev)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stderr.splitlines()
        self.assertIn("WARNING: skipping package 'alpha' with unsafe location 'file:///etc/%s'"
                      % os.path.basename(self.alpha2), lines)
        self.assertIn("INFO: --- 0 UPDATE(S) ---", lines)

    def test_previous_signed_repository_served_after_the_current_one_is_refused(self):
        dev = self.device()
        publish(self.current, self.served)
        r = self.check(dev)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("INFO: --- 1 UPDATE(S) ---", r.stderr.splitlines())
        accepted = {name: dev.read(CACHE + name, binary=True) for name in dev.listdir(CACHE) if name != "packages"}

        # A stale mirror, or anyone on the plain-HTTP path, serves last week's signed index: it
        # would report no update for ever. It is refused, and the run says so.
        publish(self.previous, self.served)
        r = self.check(dev)
        self.assertEqual(r.returncode, 1, r.stderr)
        lines = r.stderr.splitlines()
        refusal = lines.index("ERROR: refusing repository index older than the last accepted one")
        self.assertEqual(lines[refusal + 1], "ERROR: could not update repository data", r.stderr)
        self.assertNotIn("INFO: --- 0 UPDATE(S) ---", lines)
        # The newer index, its signature and its primary list stay in the cache, unchanged.
        kept = {name: dev.read(CACHE + name, binary=True) for name in dev.listdir(CACHE) if name != "packages"}
        self.assertEqual(kept, accepted)

        # The cache alone still answers from the accepted index.
        r = dev.run(["updater", "--max-wait-time=-1", "--check-only", "--cache-only"], timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("INFO: --- 1 UPDATE(S) ---", r.stderr.splitlines())

        # The current repository again, unchanged: the same timestamps are accepted.
        publish(self.current, self.served)
        r = self.check(dev)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("INFO: --- 1 UPDATE(S) ---", r.stderr.splitlines())

    def test_index_dated_ahead_of_the_clock_never_strands_the_device(self):
        # One device, run after run: an index signed with a date far ahead (a server whose
        # clock was wrong, or a holder of the key) and a device clock that is wrong must
        # never make the device refuse the honest index for good.
        faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
        if not os.path.exists(faketime):
            self.skipTest("no libfaketime")
        future = createrepo(os.path.join(self.work, "future"), self.installed + [self.alpha2], self.key, 4000000000)
        ahead = re.compile(r"WARNING: repository index dated (\S+) is later than the device clock allows; replay "
                           r"protection is limited until the clock is right")
        lowering = "WARNING: lowering the index mark from"
        replay = "ERROR: refusing repository index older than the last accepted one"
        dev = self.device()
        rows = [
            # repository, device clock (None: the real one), refused, WARNING date of the index
            (self.current, None, False, None),
            (future, None, False, "2096-10-02T07:06:40Z"),
            (self.current, None, False, None),
            (self.previous, None, True, None),
            (self.current, "@1970-01-05 00:00:00", False, "*"),
            (self.current, "@2100-01-01 00:00:00", False, None),
            (self.previous, None, True, None),
        ]
        for step, (repository, clock, refused, dated) in enumerate(rows):
            with self.subTest(step=step, clock=clock):
                publish(repository, self.served)
                env = None
                if clock:
                    env = {"LD_PRELOAD": faketime, "FAKETIME": clock}
                    # A sanitizer build takes the clock library before its runtime.
                    if "ASAN_OPTIONS" in os.environ:
                        env["ASAN_OPTIONS"] = (os.environ["ASAN_OPTIONS"] + ":log_path=%s/report:verify_asan_link_order=0"
                                               % SANITIZER_DIR)
                r = dev.run(["updater", "--max-wait-time=-1", "--check-only"], timeout=120, env=env)
                lines = r.stderr.splitlines()
                self.assertEqual(r.returncode, 1 if refused else 0, r.stderr)
                self.assertEqual(replay in lines, refused, r.stderr)
                found = [m.group(1) for m in map(ahead.match, lines) if m]
                self.assertEqual(len(found), 0 if dated is None else 1, r.stderr)
                if dated not in (None, "*"):
                    self.assertEqual(found, [dated])
                self.assertEqual(any(line.startswith(lowering) for line in lines), clock is not None and
                                 clock.startswith("@1970"), r.stderr)
                mark = int(dev.read(CACHE + "index-mark"))
                # never beyond what the device clock (and a day) can vouch for
                self.assertLessEqual(mark, (86400 * 5 if clock and clock.startswith("@1970") else
                                            4102444800 if clock else time.time()) + 86400)
        # The operator moves the mark back: the older snapshot is accepted once.
        r = dev.run(["updater", "--max-wait-time=-1", "--check-only", "--reset-index-mark"], timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("WARNING: index mark reset: accepting the repository index whatever its date",
                      r.stderr.splitlines())

    def test_bombs_in_place_of_the_primary_list_are_never_decompressed_beyond_its_size(self):
        # A man in the middle serves, under the primary list's name, a few KiB that stand for
        # GiB of content or ask for a decoder of 128 MiB. The index's checksum of the stored
        # bytes fails them; what is decoded for the open checksum stops at the open size; the
        # file is removed, and the honest list is fetched by the next run.
        zeros = subprocess.run(["head", "-c", str(64 << 20), "/dev/zero"], stdout=subprocess.PIPE, check=True).stdout
        bzip2 = subprocess.run(["bzip2", "-c"], input=zeros, stdout=subprocess.PIPE, check=True).stdout
        small = zeros[:1 << 20]
        bombs = [
            ("bzip2 of 4 GiB", bzip2 * 64),
            ("zstd window of 128 MiB", subprocess.run(["zstd", "-q", "--long=27", "-c"], input=small,
                                                      stdout=subprocess.PIPE, check=True).stdout),
            ("xz dictionary of 128 MiB", subprocess.run(["xz", "--lzma2=dict=128MiB", "-c"], input=small,
                                                        stdout=subprocess.PIPE, check=True).stdout),
        ]
        # The long list announces a size that the bombs fit in.
        with open(os.path.join(self.long, "repodata", "repomd.xml")) as stream:
            href = re.search(r'<data type="primary">.*?<location href="([^"]+)"', stream.read(), re.S).group(1)
        self.assertGreater(os.path.getsize(os.path.join(self.long, href)), max(len(bomb) for _, bomb in bombs))
        for name, bomb in bombs:
            with self.subTest(name):
                dev = self.device()
                publish(self.long, self.served)
                with open(os.path.join(self.served, href), "wb") as stream:
                    stream.write(bomb)
                started = time.monotonic()
                r = self.check(dev)
                self.assertLess(time.monotonic() - started, 30)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("ERROR: invalid checksum on '%s'" % href, r.stderr.splitlines())
                self.assertFalse(dev.exists(CACHE + os.path.basename(href)))
                publish(self.long, self.served)
                r = self.check(dev)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("INFO: --- 1 UPDATE(S) ---", r.stderr.splitlines())

    def test_max_index_age_refuses_a_frozen_repository(self):
        # Published a day and an hour ago: within a limit of two days, beyond a limit of one.
        for days, refused in ((2, False), (1, True)):
            with self.subTest(days=days):
                dev = self.device(' max-index-age="%d"' % days)
                publish(self.current, self.served)
                r = self.check(dev)
                lines = r.stderr.splitlines()
                if refused:
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn("ERROR: refusing repository index older than 1 days", lines)
                    self.assertIn("ERROR: could not update repository data", lines)
                    self.assertFalse(dev.exists(CACHE + "repomd.xml"), dev.listdir(CACHE))
                else:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertIn("INFO: --- 1 UPDATE(S) ---", lines)


if __name__ == "__main__":
    unittest.main()

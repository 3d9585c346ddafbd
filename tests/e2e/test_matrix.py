"""Compatibility matrix: repositories in the shapes vendors publish, made with the real
createrepo_c and modifyrepo_c, served over HTTP in a device sandbox. For each shape
`updater --check-only` must find exactly the updates that `dnf check-update` finds on the
same rpm database (dnf reads the device's database and a repository file inside the
device), apart from the differences listed with the shape; then a real update must install
exactly those packages.

Listed differences: the updater also names the packages its dependency closure pulls in
(dnf check-update lists upgrades only).
"""
import gzip
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rpmfixtures  # noqa: E402
from device import Device  # noqa: E402
from updatecase import serve_http  # noqa: E402

VERSION = "1.8.2"

# The device of every shape: name -> build arguments (noarch unless an arch is given).
INSTALLED = {
    "updater": dict(version=VERSION, provides=["updater-running = " + VERSION]),
    "alpha": dict(version="1.0"),
    "beta": dict(version="1.0"),
    "app": dict(version="1.0", arch="x86_64"),
    "ep": dict(version="1.0", epoch=1),
    "tl": dict(version="1.0~rc1"),
    "cr": dict(version="1.0"),
    "old": dict(version="1.0"),
    "app-f": dict(version="1.0"),
    "app-r": dict(version="1.0"),
}
# Installed only on the devices of the shapes that name them.
EXTRA_INSTALLED = {
    # an installed package with a rich requirement that the installed packages meet
    "richinst": dict(version="1.0", requires=["(alpha or beta)"]),
    # an application whose update needs a file that only the file lists name
    "app-l": dict(version="1.0"),
    # an application whose update has an alternative that conflicts with an installed package
    "app-c": dict(version="1.0"),
    "water": dict(version="1.0"),
}

# Repository packages by key.
OFFERED = {
    "alpha": dict(name="alpha", version="2.0"),
    "beta": dict(name="beta", version="2.0"),
    "alpha-1.5": dict(name="alpha", version="1.5"),
    "alpha-2.1-1": dict(name="alpha", version="2.1", release="1"),
    "alpha-2.1-2": dict(name="alpha", version="2.1", release="2"),
    "app-x86_64": dict(name="app", version="2.0", arch="x86_64"),
    "app-i686": dict(name="app", version="3.0", arch="i686"),
    "ep-0-2.0": dict(name="ep", version="2.0", epoch=0),
    "ep-1-1.1": dict(name="ep", version="1.1", epoch=1),
    "tl-1.0": dict(name="tl", version="1.0"),
    "tl-0.9": dict(name="tl", version="0.9"),
    "cr-caret": dict(name="cr", version="1.0^git1"),
    "cr-tilde": dict(name="cr", version="1.0~beta"),
    "newname": dict(name="newname", version="1.0", obsoletes=["old < 2.0"]),
    "alpha-needs-newdep": dict(name="alpha", version="2.0", requires=["newdep"]),
    "newdep": dict(name="newdep", version="1.0"),
    "app-f": dict(name="app-f", version="2.0", requires=["/usr/bin/matrix-tool"]),
    "toolpkg": dict(name="toolpkg", version="1.0", files={"/usr/bin/matrix-tool": "#!/bin/sh\n"}),
    "app-r": dict(name="app-r", version="2.0", requires=["(richlib or gamma)", "(beta if alpha)"]),
    "richlib": dict(name="richlib", version="1.0"),
    "app-l": dict(name="app-l", version="2.0", requires=["/usr/share/matrix/data"]),
    "datapkg": dict(name="datapkg", version="1.0", files={"/usr/share/matrix/data": "data\n"}),
    "app-c": dict(name="app-c", version="2.0", requires=["(milk or cream)"]),
    "milk": dict(name="milk", version="1.0", conflicts=["water"]),
    "cream": dict(name="cream", version="1.0"),
}

BASIC = ["alpha", "beta"]

UPDATEINFO = """<?xml version="1.0" encoding="UTF-8"?>
<updates>
  <update from="security@example.invalid" status="stable" type="security" version="2.0">
    <id>MATRIX-2026-1</id><title>alpha update</title><issued date="2026-12-01 00:00:00"/>
    <description>Fixes.</description>
    <pkglist><collection short="matrix"><name>matrix</name>
      <package name="alpha" version="2.0" release="1" epoch="0" arch="noarch">
        <filename>alpha-2.0-1.noarch.rpm</filename></package>
    </collection></pkglist>
  </update>
</updates>
"""
COMPS = """<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE comps PUBLIC "-//Red Hat, Inc.//DTD Comps info//EN" "comps.dtd">
<comps>
  <group><id>base</id><name>Base</name><description>Base packages</description>
    <default>true</default><uservisible>true</uservisible>
    <packagelist><packagereq type="default">alpha</packagereq></packagelist>
  </group>
</comps>
"""
MODULES = """---
document: modulemd
version: 2
data:
  name: tools
  stream: "1"
  version: 1
  context: c0ffee42
  arch: x86_64
  summary: Tools
  description: A module none of whose packages the device has.
  license:
    module: [MIT]
  artifacts:
    rpms:
    - tools-0:1.0-1.x86_64
...
"""


def shape(name, offered=BASIC, createrepo=(), post=None, pulled=(), removed=(), installed_extra=(),
          layout=None, xfail=None):
    """One row of the matrix. offered: keys of OFFERED; createrepo: extra createrepo_c options;
    post: what is done to the repository afterwards (before the index is signed); layout:
    where the package files go; pulled: the names the updater lists beyond dnf (its
    dependency closure); removed: installed names the update replaces under another name;
    xfail: why the updater does not agree yet."""
    return dict(name=name, offered=offered, createrepo=list(createrepo), post=post, pulled=set(pulled),
                removed=set(removed), installed_extra=list(installed_extra), layout=layout, xfail=xfail)


def _recompress(directory, data_type, tool):
    """Recompresses one data file of the index with an outside tool (createrepo_c here cannot
    write zstd) and rewrites its location, checksum and size in repomd.xml."""
    repodata = os.path.join(directory, "repodata")
    repomd_path = os.path.join(repodata, "repomd.xml")
    with open(repomd_path) as stream:
        repomd = stream.read()
    block = re.search(r'<data type="%s">.*?</data>' % data_type, repomd, re.S).group(0)
    href = re.search(r'<location href="([^"]+)"', block).group(1)
    old = os.path.join(directory, href)
    with gzip.open(old) as stream:
        content = stream.read()
    extension = {"zstd": ".zst", "xz": ".xz", "bzip2": ".bz2"}[tool]
    plain = os.path.join(repodata, "%s.xml" % data_type)
    with open(plain, "wb") as stream:
        stream.write(content)
    subprocess.run([tool, "-q", "-f", plain], check=True)
    os.unlink(old)
    packed = plain + extension
    with open(packed, "rb") as stream:
        data = stream.read()
    checksum = hashlib.sha256(data).hexdigest()
    new_href = "repodata/%s-%s.xml%s" % (checksum, data_type, extension)
    os.rename(packed, os.path.join(directory, new_href))
    if os.path.exists(plain):
        os.unlink(plain)
    new_block = re.sub(r'<checksum type="sha256">[0-9a-f]+</checksum>',
                       '<checksum type="sha256">%s</checksum>' % checksum, block, count=1)
    new_block = new_block.replace(href, new_href)
    new_block = re.sub(r"<size>\d+</size>", "<size>%d</size>" % len(data), new_block, count=1)
    with open(repomd_path, "w") as stream:
        stream.write(repomd.replace(block, new_block))


def _modify(directory, text, file_name, data_type):
    source = os.path.join(tempfile.mkdtemp(), file_name)
    with open(source, "w") as stream:
        stream.write(text)
    subprocess.run(["modifyrepo_c", "--mdtype", data_type, source, os.path.join(directory, "repodata")],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def _extra_data(directory):
    _modify(directory, UPDATEINFO, "updateinfo.xml", "updateinfo")
    _modify(directory, COMPS, "comps.xml", "group")
    _modify(directory, MODULES, "modules.yaml", "modules")


def _nested(directory, rpm):
    name = os.path.basename(rpm)
    return os.path.join(directory, "Packages", name[0], name)


def _prefixed(directory, rpm):
    return os.path.join(directory, os.path.basename(rpm))



# clang-format off
SHAPES = [
    shape("default"),
    shape("simple names", createrepo=["--simple-md-filenames"]),
    shape("checksum sha1", createrepo=["--checksum", "sha1"]),
    shape("checksum sha224", createrepo=["--checksum", "sha224"]),
    shape("checksum sha384", createrepo=["--checksum", "sha384"]),
    shape("checksum sha512", createrepo=["--checksum", "sha512"]),
    shape("xz", createrepo=["--compress-type", "xz"]),
    shape("bzip2", createrepo=["--compress-type", "bz2"]),
    shape("zstd primary", post=lambda d: _recompress(d, "primary", "zstd")),
    shape("updateinfo, comps and modules beside", post=_extra_data),
    shape("nested package folders", layout=_nested),
    shape("location prefix", createrepo=["--location-prefix", "mirror/"], layout="mirror"),
    shape("base URL", createrepo=["--baseurl", "{base}files/"], layout="files"),
    shape("several versions of a name", offered=["alpha-1.5", "alpha", "alpha-2.1-1", "alpha-2.1-2"]),
    shape("several architectures", offered=["app-x86_64", "app-i686"]),
    shape("epochs", offered=["ep-0-2.0", "ep-1-1.1"]),
    shape("tilde and caret versions", offered=["tl-1.0", "tl-0.9", "cr-caret", "cr-tilde"]),
    shape("obsoletes", offered=["newname", "beta"], removed=["old"]),
    shape("new requirement", offered=["alpha-needs-newdep", "newdep"], pulled=["newdep"]),
    shape("file requirement", offered=["app-f", "toolpkg"], pulled=["toolpkg"]),
    shape("rich requirements", offered=["app-r", "richlib", "alpha", "beta"], pulled=["richlib"],
          installed_extra=["richinst"]),
    shape("file only in the file lists", offered=["app-l", "datapkg"], pulled=["datapkg"],
          installed_extra=["app-l"]),
    shape("conflicting alternative", offered=["app-c", "milk", "cream"], pulled=["cream"],
          installed_extra=["app-c", "water"]),
    shape("binary signature", post="binary-signature"),
]
# clang-format on


def _nevra(path):
    base = os.path.basename(path)
    match = re.match(r"^(.+)-([^-]+)-([^-]+)\.([^.]+)\.rpm$", base)
    return match.groups()


class Matrix(unittest.TestCase):
    """Shared fixtures: the packages, one device, one server; a repository per shape."""

    # One test entry: a process per case would build and sign every package again.
    SHARED_SET_UP = True

    @classmethod
    def setUpClass(cls):
        if not Device.supported():
            raise unittest.SkipTest("no device sandbox on this machine")
        cls.work = tempfile.mkdtemp(prefix="updater-matrix.")
        cls.key = rpmfixtures.make_key(os.path.join(cls.work, "key"))
        cls.installed = {}
        for name, args in list(INSTALLED.items()) + list(EXTRA_INSTALLED.items()):
            path = rpmfixtures.build_rpm(os.path.join(cls.work, "installed"), name, **args)
            rpmfixtures.sign_rpm(path, cls.key)
            cls.installed[name] = path
        cls.offered = {}
        for key, args in OFFERED.items():
            args = dict(args)
            path = rpmfixtures.build_rpm(os.path.join(cls.work, "offered", key), args.pop("name"), **args)
            rpmfixtures.sign_rpm(path, cls.key)
            cls.offered[key] = path
        cls.root = os.path.join(cls.work, "served")
        os.makedirs(cls.root)
        cls.dev = Device()
        cls.dev.start()
        cls.base, cls.request_log = serve_http(cls.dev, cls.root, os.path.join(cls.work, "server"))
        for folder in ("/var/lib/updater", "/var/cache/updater", "/var/log/updater", "/etc/matrix"):
            cls.dev.mkdir(folder)
        cls.dev.write("/usr/lib/updater/hook", "#!/bin/sh\nexit 0\n", mode=0o755)

    @classmethod
    def tearDownClass(cls):
        cls.dev.close()
        cls.key.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    # ------------------------------------------------------------------ one shape

    def _make_repo(self, row, slug):
        directory = os.path.join(self.root, slug)
        url = "%s%s/" % (self.base, slug)
        os.makedirs(directory)
        rpms = [self.offered[key] for key in row["offered"]]
        layout = row["layout"]
        for rpm in rpms:
            if callable(layout):
                target = layout(directory, rpm)
            elif layout:
                target = os.path.join(directory, layout, os.path.basename(rpm))
            else:
                target = os.path.join(directory, os.path.basename(rpm))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(rpm, target)
        scan = directory
        if isinstance(layout, str):
            # the index is made from the files where the prefix or base URL finds them
            scan = os.path.join(directory, layout)
        options = [option.replace("{base}", url) for option in row["createrepo"]]
        subprocess.run(["createrepo_c", "--quiet", "--no-database", "--outputdir", directory] + options + [scan],
                       check=True)
        if callable(row["post"]):
            row["post"](directory)
        repomd = os.path.join(directory, "repodata", "repomd.xml")
        if row["post"] == "binary-signature":
            binary = rpmfixtures.sign_file(repomd, self.key, output=repomd + ".sig", armor=False)
            os.rename(binary, repomd + ".asc")
        else:
            rpmfixtures.sign_file(repomd, self.key, output=repomd + ".asc")
        return url

    def _prepare_device(self, row, url):
        dev = self.dev
        for folder in ("/var/lib/updater", "/var/cache/updater", "/var/lib/rpm"):
            dev.remove(folder)
            dev.mkdir(folder)
        db = os.path.join(self.work, "db-" + str(len(os.listdir(self.work))))
        installed = [self.installed[name] for name in INSTALLED] + [self.installed[n] for n in row["installed_extra"]]
        rpmfixtures.make_rpmdb(db, installed, keys=[self.key])
        shutil.copytree(os.path.join(db, "var/lib/rpm"), dev.path("/var/lib/rpm"), dirs_exist_ok=True)
        dev.write("/etc/updater.conf", "\n".join([
            '<?xml version="1.0"?>', "<updater>",
            '<repository id="matrix"><name>Matrix</name><location href="%s"/></repository>' % url,
            '<log level="info"><logger type="stderr"/></log>', "</updater>", ""]))
        dev.write("/etc/matrix/matrix.repo", "[matrix]\nname=matrix\nbaseurl=%s\nenabled=1\ngpgcheck=0\n"
                  "repo_gpgcheck=0\nmetadata_expire=0\n" % url)
        dev.remove("/var/cache/matrix-dnf")

    def _dnf_updates(self):
        r = self.dev.run(["dnf", "-q", "--releasever=1", "--disableplugin=*", "--setopt=reposdir=/etc/matrix",
                          "--setopt=cachedir=/var/cache/matrix-dnf", "--setopt=install_weak_deps=0",
                          "check-update"], timeout=300)
        self.assertIn(r.returncode, (0, 100), r.stdout + r.stderr)
        found = set()
        for line in r.stdout.splitlines():
            fields = line.split()
            if len(fields) == 3 and fields[2] == "matrix" and not line.startswith(" "):
                name, arch = fields[0].rsplit(".", 1)
                version, release = fields[1].split(":")[-1].rsplit("-", 1)
                found.add((name, version, release, arch))
        return found

    def _updater_updates(self, result):
        lines = result.stderr.splitlines()
        marker = [i for i, line in enumerate(lines) if re.match(r"INFO: need to update \(\d+ packages\):", line)]
        if not marker:
            return set()
        found = set()
        for line in lines[marker[0] + 1:]:
            if not line.startswith("INFO: \t"):
                break
            found.add(_nevra(line[len("INFO: \t"):]))
        return found

    def _installed(self):
        r = self.dev.run(["/usr/bin/rpm", "-qa", "--qf", "%{NAME} %{VERSION} %{RELEASE} %{ARCH}\\n"])
        return {tuple(line.split()) for line in r.stdout.splitlines() if not line.startswith("gpg-pubkey ")}

    def check(self, row):
        slug = re.sub(r"[^a-z0-9]+", "-", row["name"])
        url = self._make_repo(row, slug)
        self._prepare_device(row, url)
        before = self._installed()
        expected = self._dnf_updates()
        self.assertTrue(expected, "dnf finds no update in the shape")
        r = self.dev.run(["updater", "--check-only", "--max-wait-time=-1"], timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        listed = self._updater_updates(r)
        self.assertEqual({n for n, _v, _r, _a in listed - expected}, row["pulled"], r.stderr)
        self.assertEqual(expected - listed, set(), r.stderr)

        r = self.dev.run(["updater", "--no-reboot", "--max-wait-time=-1"], timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        replaced = {n for n, _v, _r, _a in listed} | row["removed"]
        after = {p for p in before if p[0] not in replaced} | listed
        self.assertEqual(self._installed(), after, r.stderr)


def _case(row):
    def test(self):
        self.check(row)
    test.__doc__ = row["name"]
    if row["xfail"]:
        test = unittest.expectedFailure(test)
    return test


for _row in SHAPES:
    setattr(Matrix, "test_" + re.sub(r"[^a-z0-9]+", "_", _row["name"]), _case(_row))


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Real RPM fixtures for the tests: throwaway GnuPG keys, tiny noarch packages built with
rpmbuild and signed with rpmsign, rpm-md repositories made with createrepo_c with a signed
repomd.xml, and rpm databases under a test root.

Everything happens below directories the caller names; GNUPGHOME and HOME of every child
point into those directories, and every rpm call names its root and database path, so the
machine's own ~/.gnupg, /etc, /var and rpm database are never touched.

Module API (all paths absolute or relative to the current directory; every function raises
FixtureError when a tool fails, with the tool's output in the message):

  key = make_key(directory, name="Updater Test Key", email=None, key_type="RSA",
                 key_length=2048, subkey=False)
      A new unprotected signing key in its own GnuPG home `directory/gnupg`. With subkey=True
      the primary key only certifies and a separate RSA subkey signs (signatures then carry
      the subkey's ID). key_type "DSA" gives a DSA key. Writes `directory/key.asc` (armored
      export), `directory/key.gpg` (binary export, what `gpgv --keyring` wants),
      `directory/keyid` (16 upper-case hex digits of the signing (sub)key) and
      `directory/primary_keyid`, `directory/fingerprint` and `directory/uid` (name and e-mail
      lines, for load_key). Returns a GpgKey with the fields
        home, name, email, uid ("name <email>"), keyid, primary_keyid, fingerprint,
        armored, binary, directory
      and the methods
        key.sign_detached(path, output=None, armor=True) -> signature path
            (default output path + ".asc" armored, path + ".sig" binary)
        key.env() -> environment dict with GNUPGHOME and HOME set for this key
        key.close() -> stops the gpg-agent of this key's home (also done at exit)
      load_key(directory) gives the GpgKey of a directory made earlier by make_key.

  path = build_rpm(outdir, name, version, release="1", epoch=None, provides=(), requires=(),
                   obsoletes=(), conflicts=(), group=None, files=None, scripts=None,
                   summary=None, arch="noarch")
      Builds outdir/NAME-VERSION-RELEASE.noarch.rpm with one rpmbuild run (AutoReqProv: no,
      no scriptlets unless `scripts` is given). provides/requires/obsoletes/conflicts are
      lists of rpm dependency texts ("foo", "bar >= 1:2.0-1"). `files` maps absolute paths
      to their text content (put them under a directory the test owns, e.g. /opt/updater-test);
      `scripts` maps scriptlet names ("pre", "post", "preun", "postun") to shell text. Within
      one process a package with the same parameters is built once and copied afterwards.

  sign_rpm(path, key)
      Adds a header signature with rpmsign and proves it with `rpm -Kv` against a scratch
      database holding only this key (rpmsign can leave a package unsigned and still exit 0).

  make_repo(directory, rpms=(), key=None, copy=True)
      Copies the packages into `directory` (unless copy=False and they are already there),
      runs createrepo_c (sha256, gzip primary) and, with a key, writes the armored detached
      signature directory/repodata/repomd.xml.asc. Returns the path of repodata/repomd.xml.

  sign_file(path, key, output=None, armor=True)
      -> detached signature of any file (armored path + ".asc", or binary path + ".sig").

  make_rpmdb(root, rpms=(), keys=(), dbpath="/var/lib/rpm")
      Creates an rpm database at ROOT/DBPATH (`rpm --root R --dbpath DBPATH --initdb`), enters
      the packages with `-i --justdb --nodeps --nosignature` (in the given order, one rpm call)
      and imports the keys (GpgKey objects or paths of armored key files) with `--import`.
      Returns ROOT/DBPATH. install_justdb(root, rpms, dbpath=...) and
      import_keys(root, keys, dbpath=...) add to an existing database.

  rpm_query(root, args, dbpath="/var/lib/rpm") -> stdout of `rpm --root R --dbpath D ARGS...`

  add_header_blob(root, name, blob_path, dbpath="/var/lib/rpm")
      Appends a header that a test built itself (librpm's headerExport output in the file
      blob_path) to an sqlite rpm database made by make_rpmdb, and enters `name` in its Name
      index, so that rpm finds it by name too. For headers that rpmbuild cannot make (other
      tag types, odd dependency flags, broken tags). Returns the new header number.
  patch_header_blob(root, name, old, new, dbpath="/var/lib/rpm")
      Replaces the bytes `old` by `new` (same length) in the stored header of the first
      package called `name`: a damaged database entry.
  damage_header_blob(root, name, dbpath="/var/lib/rpm")
      Overwrites the first index entry of the stored header of the first package called
      `name`, so that rpm cannot read the header at all (it reports it and skips it).

Command line (for C++ tests through a shell; prints nothing on success unless stated):

  rpmfixtures.py key DIR [--name N] [--email E] [--type RSA|DSA] [--length BITS] [--subkey]
      make_key; prints the key ID.
  rpmfixtures.py rpm OUTDIR NAME VERSION [--release R] [--epoch E] [--provides DEP]...
      [--requires DEP]... [--obsoletes DEP]... [--conflicts DEP]... [--group G]
      [--file PATH=CONTENT]... [--script NAME=TEXT]... [--sign KEYDIR]
      build_rpm (and sign_rpm with the key made earlier in KEYDIR); prints the package path.
  rpmfixtures.py sign KEYDIR RPM...                 sign_rpm for each package.
  rpmfixtures.py sign-file KEYDIR FILE [--output OUT] [--binary]   prints the signature path.
  rpmfixtures.py repo DIR [--sign KEYDIR] [RPM...]  make_repo; prints the repomd.xml path.
  rpmfixtures.py rpmdb ROOT [--dbpath P] [--key KEYDIR_OR_ASC]... [RPM...]   make_rpmdb.
  rpmfixtures.py install ROOT [--dbpath P] RPM...   install_justdb into an existing database.
  rpmfixtures.py import ROOT [--dbpath P] KEYDIR_OR_ASC...
  rpmfixtures.py add-header ROOT NAME BLOB [--dbpath P]   add_header_blob.
  rpmfixtures.py patch-header ROOT NAME OLD NEW [--dbpath P]   patch_header_blob (texts).
  rpmfixtures.py plan FILE.json
      Runs many steps in one process (one Python start, shared build cache): a JSON list of
      objects, each with "op" and the fields below (optional ones in brackets); key fields
      name key directories made by an earlier "key" step.
        key          directory, [name, email, key_type, key_length, subkey]
        rpm          outdir, name, version, [release, epoch, provides, requires, obsoletes,
                     conflicts, group, files, scripts, summary, arch, sign (key)]
        sign         rpms, key
        sign-file    path, key, [output, armor]
        repo         directory, [rpms, key, copy]
        rpmdb        root, [rpms, keys, dbpath]
        install      root, rpms, [dbpath]
        import       root, keys, [dbpath]
        add-header   root, name, blob, [dbpath]
        patch-header root, name, old, new, [dbpath]
        damage-header root, name, [dbpath]
      Example:
        [{"op": "key", "directory": "/tmp/t/k1"},
         {"op": "rpm", "outdir": "/tmp/t/rpms", "name": "a", "version": "1.0", "sign": "/tmp/t/k1"},
         {"op": "rpmdb", "root": "/tmp/t/root", "rpms": ["/tmp/t/rpms/a-1.0-1.noarch.rpm"],
          "keys": ["/tmp/t/k1"]}]
  Exit status 0 on success, 1 with the failure on standard error otherwise.
"""

import argparse
import atexit
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

__all__ = [
    "FixtureError", "GpgKey", "make_key", "load_key", "build_rpm", "sign_rpm", "sign_file",
    "make_repo", "make_rpmdb", "install_justdb", "import_keys", "rpm_query", "rpm_filename",
    "add_header_blob", "patch_header_blob", "damage_header_blob",
]


class FixtureError(RuntimeError):
    pass


_homes_with_agents = set()
_build_cache = {}
_scratch = None


def _scratch_dir():
    """A private directory for this process: HOME of tool runs, build trees, build cache."""
    global _scratch
    if _scratch is None:
        _scratch = tempfile.mkdtemp(prefix="rpmfixtures.")
        atexit.register(_cleanup)
    return _scratch


_short_homes = {}


def _short_home(home):
    """gpg-agent's sockets live in the GnuPG home, and a socket path may not exceed 107
    bytes: a home deep in a build tree is reached through a short link in the scratch
    directory instead."""
    if len(home) < 60:
        return home
    link = _short_homes.get(home)
    if link is None:
        link = os.path.join(_scratch_dir(), "g%d" % len(_short_homes))
        os.symlink(home, link)
        _short_homes[home] = link
    return link


def _env(gnupghome=None):
    env = dict(os.environ)
    env["HOME"] = _scratch_dir()
    env["LC_ALL"] = "C"
    env.pop("GPG_AGENT_INFO", None)
    if gnupghome:
        env["GNUPGHOME"] = _short_home(gnupghome)
    else:
        env["GNUPGHOME"] = os.path.join(_scratch_dir(), "gnupg-none")
    return env


def _run(argv, env=None, input=None, cwd=None):
    r = subprocess.run(argv, env=env or _env(), input=input, cwd=cwd,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       stdin=None if input is not None else subprocess.DEVNULL)
    if r.returncode != 0:
        raise FixtureError("%s failed with status %d:\n%s%s"
                           % (" ".join(argv), r.returncode, r.stdout, r.stderr))
    return r.stdout


def _stop_agents():
    for home in list(_homes_with_agents):
        subprocess.run(["gpgconf", "--kill", "gpg-agent"], env=_env(home),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _homes_with_agents.discard(home)


def _cleanup():
    # The agents first: their homes may be reached through links in the scratch directory.
    _stop_agents()
    if _scratch:
        shutil.rmtree(_scratch, True)


class GpgKey:
    def __init__(self, directory, name, email, keyid, primary_keyid, fingerprint):
        self.directory = os.path.abspath(directory)
        self.home = os.path.join(self.directory, "gnupg")
        self.name = name
        self.email = email
        self.uid = "%s <%s>" % (name, email)
        self.keyid = keyid
        self.primary_keyid = primary_keyid
        self.fingerprint = fingerprint
        self.armored = os.path.join(self.directory, "key.asc")
        self.binary = os.path.join(self.directory, "key.gpg")

    def env(self):
        return _env(self.home)

    def sign_detached(self, path, output=None, armor=True):
        if output is None:
            output = path + (".asc" if armor else ".sig")
        if os.path.exists(output):
            os.unlink(output)
        argv = ["gpg", "--batch", "--yes", "--no-tty", "--local-user", self.keyid + "!",
                "--detach-sign", "--output", output]
        if armor:
            argv.append("--armor")
        argv.append(path)
        _homes_with_agents.add(self.home)
        _run(argv, env=self.env())
        return output

    def close(self):
        if self.home in _homes_with_agents:
            subprocess.run(["gpgconf", "--kill", "gpg-agent"], env=self.env(),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            _homes_with_agents.discard(self.home)

    def __repr__(self):
        return "GpgKey(%s, %s)" % (self.uid, self.keyid)


def make_key(directory, name="Updater Test Key", email=None, key_type="RSA", key_length=2048,
             subkey=False):
    directory = os.path.abspath(directory)
    home = os.path.join(directory, "gnupg")
    os.makedirs(home, mode=0o700, exist_ok=True)
    os.chmod(home, 0o700)
    if email is None:
        email = "%s@example.invalid" % name.lower().replace(" ", ".")
    if key_type == "DSA" and key_length > 3072:
        key_length = 3072
    lines = ["%no-protection", "Key-Type: %s" % key_type, "Key-Length: %d" % key_length]
    if subkey:
        lines += ["Key-Usage: cert", "Subkey-Type: RSA", "Subkey-Length: 2048",
                  "Subkey-Usage: sign"]
    else:
        lines.append("Key-Usage: sign")
    lines += ["Name-Real: %s" % name, "Name-Email: %s" % email, "Expire-Date: 0", "%commit", ""]
    env = _env(home)
    _homes_with_agents.add(home)
    _run(["gpg", "--batch", "--no-tty", "--gen-key"], env=env, input="\n".join(lines))
    listing = _run(["gpg", "--batch", "--with-colons", "--list-secret-keys", email], env=env)
    primary = signing = fingerprint = None
    current = None
    for line in listing.splitlines():
        f = line.split(":")
        if f[0] in ("sec", "ssb"):
            current = f
            if f[0] == "sec":
                primary = f[4]
            if "s" in f[11]:
                signing = f[4]
        elif f[0] == "fpr" and current is not None and current[0] == "sec" and fingerprint is None:
            fingerprint = f[9]
    if not primary or not signing or not fingerprint:
        raise FixtureError("cannot read the new key:\n" + listing)
    with open(os.path.join(directory, "key.asc"), "w") as f:
        f.write(_run(["gpg", "--batch", "--armor", "--export", primary], env=env))
    with open(os.path.join(directory, "key.gpg"), "wb") as f:
        r = subprocess.run(["gpg", "--batch", "--export", primary], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           stdin=subprocess.DEVNULL)
        if r.returncode != 0 or not r.stdout:
            raise FixtureError("gpg --export failed: " + r.stderr.decode(errors="replace"))
        f.write(r.stdout)
    with open(os.path.join(directory, "keyid"), "w") as f:
        f.write(signing + "\n")
    with open(os.path.join(directory, "primary_keyid"), "w") as f:
        f.write(primary + "\n")
    with open(os.path.join(directory, "fingerprint"), "w") as f:
        f.write(fingerprint + "\n")
    with open(os.path.join(directory, "uid"), "w") as f:
        f.write(name + "\n" + email + "\n")
    return GpgKey(directory, name, email, signing, primary, fingerprint)


def load_key(directory):
    if isinstance(directory, GpgKey):
        return directory
    directory = os.path.abspath(directory)

    def read(name):
        with open(os.path.join(directory, name)) as f:
            return f.read().split("\n")

    name, email = read("uid")[:2]
    return GpgKey(directory, name, email, read("keyid")[0], read("primary_keyid")[0],
                  read("fingerprint")[0])


def rpm_filename(name, version, release="1", arch="noarch"):
    return "%s-%s-%s.%s.rpm" % (name, version, release, arch)


def _spec_text(name, version, release, epoch, provides, requires, obsoletes, conflicts, group,
               files, scripts, summary, arch, auto_provides=False):
    lines = ["Name: %s" % name, "Version: %s" % version, "Release: %s" % release]
    if epoch is not None:
        lines.append("Epoch: %d" % int(epoch))
    # rpm's own provides of the files (a library's soname) come with the files' colors
    lines += ["Summary: %s" % (summary or "Test package %s" % name), "License: none",
              "AutoReq: no" if auto_provides else "AutoReqProv: no"]
    if arch == "noarch":
        # other architectures come from the build's target
        lines.append("BuildArch: noarch")
    if group:
        lines.append("Group: %s" % group)
    for tag, deps in (("Provides", provides), ("Requires", requires),
                      ("Obsoletes", obsoletes), ("Conflicts", conflicts)):
        for dep in deps or ():
            lines.append("%s: %s" % (tag, dep))
    lines += ["", "%description", "Test package %s." % name, "", "%install", "rm -rf %{buildroot}",
              "mkdir -p %{buildroot}"]
    sources = {}
    for i, (path, content) in enumerate(sorted((files or {}).items())):
        if not path.startswith("/"):
            raise FixtureError("file path must be absolute: " + path)
        sources[path] = i
        lines.append("mkdir -p \"%%{buildroot}%s\"" % os.path.dirname(path))
        lines.append("cp \"%%{_sourcedir}/file%d\" \"%%{buildroot}%s\"" % (i, path))
        if isinstance(files[path], bytes) and files[path].startswith(b"\x7fELF"):
            # rpm colors only the ELF files it may run or load
            lines.append("chmod 0755 \"%%{buildroot}%s\"" % path)
    for script, text in sorted((scripts or {}).items()):
        lines += ["", "%%%s" % script, text]
    lines += ["", "%files"]
    for path in sorted(files or {}):
        lines.append("\"%s\"" % path)
    lines.append("")
    return "\n".join(lines), sources


def _text_of(content):
    return content.hex() if isinstance(content, bytes) else content


def build_rpm(outdir, name, version, release="1", epoch=None, provides=(), requires=(),
              obsoletes=(), conflicts=(), group=None, files=None, scripts=None, summary=None,
              arch="noarch", uncompressed=False, auto_provides=False):
    """uncompressed: the payload is stored as it is (large test packages build fast and keep
    their size); auto_provides: rpmbuild adds what the files provide and marks the colors of
    ELF files."""
    outdir = os.path.abspath(outdir)
    os.makedirs(outdir, exist_ok=True)
    target = os.path.join(outdir, rpm_filename(name, version, release, arch))
    recipe, sources = _spec_text(name, version, release, epoch, provides, requires, obsoletes,
                               conflicts, group, files, scripts, summary, arch, auto_provides)
    digest = hashlib.sha256(
        (arch + recipe + json.dumps(sorted((path, _text_of(content)) for path, content in (files or {}).items()))
         + ("u" if uncompressed else "")).encode()
    ).hexdigest()
    cached = _build_cache.get(digest)
    if cached and os.path.exists(cached):
        if os.path.abspath(cached) != target:
            shutil.copyfile(cached, target)
        return target
    top = tempfile.mkdtemp(prefix="build.", dir=_scratch_dir())
    try:
        for sub in ("SPECS", "SOURCES", "BUILD", "RPMS", "SRPMS", "BUILDROOT"):
            os.mkdir(os.path.join(top, sub))
        for path, index in sources.items():
            content = files[path]
            # bytes are written as they are (a built library), text as text
            with open(os.path.join(top, "SOURCES", "file%d" % index), "wb" if isinstance(content, bytes) else "w") as f:
                f.write(content)
        spec_path = os.path.join(top, "SPECS", "%s.spec" % name)
        with open(spec_path, "w") as f:
            f.write(recipe)
        # a build for another architecture than the machine's must name it as the target
        target_args = [] if arch == "noarch" else ["--target", arch]
        _run(["rpmbuild", "-bb", "--quiet"] + target_args + ["--define", "_topdir %s" % top,
              "--define", "_build_id_links none", "--define", "_rpmdir %s/RPMS" % top,
              "--define", "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm",
              ] + (["--define", "_binary_payload w0.ufdio"] if uncompressed else []) + [
              "--dbpath", os.path.join(top, "db"), spec_path])
        built = os.path.join(top, "RPMS", rpm_filename(name, version, release, arch))
        if not os.path.exists(built):
            raise FixtureError("rpmbuild made no %s" % built)
        shutil.copyfile(built, target)
    finally:
        shutil.rmtree(top, True)
    cache_copy = os.path.join(_scratch_dir(), "cache-" + digest + ".rpm")
    shutil.copyfile(target, cache_copy)
    _build_cache[digest] = cache_copy
    return target


def _scratch_keydb(key):
    """A scratch rpm database holding only this key, for rpm -K."""
    db = os.path.join(_scratch_dir(), "kdb-" + key.keyid)
    if not os.path.isdir(db):
        os.makedirs(db)
        _run(["rpm", "--dbpath", db, "--initdb"])
        _run(["rpm", "--dbpath", db, "--import", key.armored])
    return db


def sign_rpm(path, key):
    key = load_key(key)
    path = os.path.abspath(path)
    _homes_with_agents.add(key.home)
    _run(["rpmsign", "--define", "__gpg /usr/bin/gpg", "--define", "_gpg_name %s" % key.keyid,
          "--define", "_gpg_path %s" % _short_home(key.home), "--addsign", path], env=key.env())
    out = _run(["rpm", "--dbpath", _scratch_keydb(key), "-Kv", path])
    short = key.keyid[-8:].lower()
    if "Signature, key ID %s: OK" % short not in out:
        raise FixtureError("rpmsign left %s without a good signature by %s:\n%s"
                           % (path, key.keyid, out))
    return path


def sign_file(path, key, output=None, armor=True):
    return load_key(key).sign_detached(path, output=output, armor=armor)


def make_repo(directory, rpms=(), key=None, copy=True):
    directory = os.path.abspath(directory)
    os.makedirs(directory, exist_ok=True)
    for rpm in rpms:
        dest = os.path.join(directory, os.path.basename(rpm))
        if copy and os.path.abspath(rpm) != dest:
            shutil.copyfile(rpm, dest)
    _run(["createrepo_c", "--quiet", "--no-database", "--checksum", "sha256", directory])
    repomd = os.path.join(directory, "repodata", "repomd.xml")
    if key is not None:
        sign_file(repomd, key, output=repomd + ".asc")
    return repomd


def _rpm_root(root, dbpath):
    return ["rpm", "--root", os.path.abspath(root), "--dbpath", dbpath]


def install_justdb(root, rpms, dbpath="/var/lib/rpm"):
    rpms = [os.path.abspath(r) for r in rpms]
    if rpms:
        _run(_rpm_root(root, dbpath) + ["-i", "--justdb", "--nodeps", "--nosignature",
                                        "--noscripts", "--notriggers", "--ignorearch",
                                        "--ignoreos"] + rpms)


def import_keys(root, keys, dbpath="/var/lib/rpm"):
    for key in keys:
        if isinstance(key, GpgKey):
            path = key.armored
        elif os.path.isdir(key):
            path = load_key(key).armored
        else:
            path = key
        _run(_rpm_root(root, dbpath) + ["--import", os.path.abspath(path)])


def make_rpmdb(root, rpms=(), keys=(), dbpath="/var/lib/rpm"):
    root = os.path.abspath(root)
    full = os.path.join(root, dbpath.lstrip("/"))
    os.makedirs(full, exist_ok=True)
    _run(_rpm_root(root, dbpath) + ["--initdb"])
    install_justdb(root, rpms, dbpath)
    import_keys(root, keys, dbpath)
    return full


def rpm_query(root, args, dbpath="/var/lib/rpm"):
    return _run(_rpm_root(root, dbpath) + list(args))


def _sqlite_path(root, dbpath):
    path = os.path.join(os.path.abspath(root), dbpath.lstrip("/"), "rpmdb.sqlite")
    if not os.path.exists(path):
        raise FixtureError("no sqlite rpm database at " + path)
    return path


def add_header_blob(root, name, blob_path, dbpath="/var/lib/rpm"):
    import sqlite3
    with open(blob_path, "rb") as f:
        blob = f.read()
    db = sqlite3.connect(_sqlite_path(root, dbpath))
    try:
        cur = db.execute("INSERT INTO Packages (blob) VALUES (?)", (blob,))
        hnum = cur.lastrowid
        db.execute("INSERT INTO Name (key, hnum, idx) VALUES (?, ?, 0)", (name, hnum))
        db.commit()
    finally:
        db.close()
    return hnum


def patch_header_blob(root, name, old, new, dbpath="/var/lib/rpm"):
    import sqlite3
    old = old.encode() if isinstance(old, str) else old
    new = new.encode() if isinstance(new, str) else new
    if len(old) != len(new):
        raise FixtureError("replacement must keep the length")
    db = sqlite3.connect(_sqlite_path(root, dbpath))
    try:
        row = db.execute("SELECT p.hnum, p.blob FROM Packages p JOIN Name n ON n.hnum = p.hnum "
                         "WHERE n.key = ? ORDER BY p.hnum LIMIT 1", (name,)).fetchone()
        if row is None or old not in row[1]:
            raise FixtureError("no header of %s containing %r" % (name, old))
        db.execute("UPDATE Packages SET blob = ? WHERE hnum = ?",
                   (row[1].replace(old, new, 1), row[0]))
        db.commit()
    finally:
        db.close()


def damage_header_blob(root, name, dbpath="/var/lib/rpm"):
    import sqlite3
    db = sqlite3.connect(_sqlite_path(root, dbpath))
    try:
        row = db.execute("SELECT p.hnum, p.blob FROM Packages p JOIN Name n ON n.hnum = p.hnum "
                         "WHERE n.key = ? ORDER BY p.hnum LIMIT 1", (name,)).fetchone()
        if row is None:
            raise FixtureError("no header of %s" % name)
        # after the two counts: tag, type, offset and count of the first entry
        blob = bytearray(row[1])
        blob[8:24] = b"\xff" * 16
        db.execute("UPDATE Packages SET blob = ? WHERE hnum = ?", (bytes(blob), row[0]))
        db.commit()
    finally:
        db.close()


def _pairs(items):
    result = {}
    for item in items or ():
        if "=" not in item:
            raise FixtureError("expected NAME=VALUE: " + item)
        k, v = item.split("=", 1)
        result[k] = v
    return result


def _plan(steps):
    for step in steps:
        step = dict(step)
        op = step.pop("op")
        if op == "key":
            make_key(**step)
        elif op == "rpm":
            sign = step.pop("sign", None)
            path = build_rpm(**step)
            if sign:
                sign_rpm(path, sign)
        elif op == "sign":
            for rpm in step["rpms"]:
                sign_rpm(rpm, step["key"])
        elif op == "sign-file":
            sign_file(step["path"], step["key"], step.get("output"), step.get("armor", True))
        elif op == "repo":
            make_repo(step["directory"], step.get("rpms", ()), step.get("key"),
                      step.get("copy", True))
        elif op == "rpmdb":
            make_rpmdb(step["root"], step.get("rpms", ()), step.get("keys", ()),
                       step.get("dbpath", "/var/lib/rpm"))
        elif op == "install":
            install_justdb(step["root"], step["rpms"], step.get("dbpath", "/var/lib/rpm"))
        elif op == "import":
            import_keys(step["root"], step["keys"], step.get("dbpath", "/var/lib/rpm"))
        elif op == "add-header":
            add_header_blob(step["root"], step["name"], step["blob"], step.get("dbpath", "/var/lib/rpm"))
        elif op == "patch-header":
            patch_header_blob(step["root"], step["name"], step["old"], step["new"],
                              step.get("dbpath", "/var/lib/rpm"))
        elif op == "damage-header":
            damage_header_blob(step["root"], step["name"], step.get("dbpath", "/var/lib/rpm"))
        else:
            raise FixtureError("unknown step %r" % op)


def main(argv=None):
    p = argparse.ArgumentParser(description="Real RPM test fixtures (see the module docstring).")
    sub = p.add_subparsers(dest="cmd", required=True)
    k = sub.add_parser("key")
    k.add_argument("dir")
    k.add_argument("--name", default="Updater Test Key")
    k.add_argument("--email")
    k.add_argument("--type", default="RSA", choices=["RSA", "DSA"])
    k.add_argument("--length", type=int, default=2048)
    k.add_argument("--subkey", action="store_true")
    r = sub.add_parser("rpm")
    r.add_argument("outdir")
    r.add_argument("name")
    r.add_argument("version")
    r.add_argument("--release", default="1")
    r.add_argument("--epoch", type=int)
    for dep in ("provides", "requires", "obsoletes", "conflicts"):
        r.add_argument("--" + dep, action="append", default=[])
    r.add_argument("--group")
    r.add_argument("--file", action="append", default=[])
    r.add_argument("--script", action="append", default=[])
    r.add_argument("--sign")
    s = sub.add_parser("sign")
    s.add_argument("keydir")
    s.add_argument("rpms", nargs="+")
    sf = sub.add_parser("sign-file")
    sf.add_argument("keydir")
    sf.add_argument("file")
    sf.add_argument("--output")
    sf.add_argument("--binary", action="store_true")
    rp = sub.add_parser("repo")
    rp.add_argument("dir")
    rp.add_argument("--sign")
    rp.add_argument("rpms", nargs="*")
    for cmd in ("rpmdb", "install", "import"):
        d = sub.add_parser(cmd)
        d.add_argument("root")
        d.add_argument("--dbpath", default="/var/lib/rpm")
        if cmd == "rpmdb":
            d.add_argument("--key", action="append", default=[])
        d.add_argument("items", nargs="*" if cmd == "rpmdb" else "+")
    ah = sub.add_parser("add-header")
    ah.add_argument("root")
    ah.add_argument("name")
    ah.add_argument("blob")
    ah.add_argument("--dbpath", default="/var/lib/rpm")
    ph = sub.add_parser("patch-header")
    ph.add_argument("root")
    ph.add_argument("name")
    ph.add_argument("old")
    ph.add_argument("new")
    ph.add_argument("--dbpath", default="/var/lib/rpm")
    pl = sub.add_parser("plan")
    pl.add_argument("file")
    a, extra = p.parse_known_args(argv)
    # Package paths may also follow the options (repo DIR --sign K A.rpm B.rpm).
    if extra:
        if a.cmd == "repo" and not any(x.startswith("-") for x in extra):
            a.rpms += extra
        elif a.cmd in ("rpmdb", "install", "import") and not any(x.startswith("-") for x in extra):
            a.items += extra
        else:
            p.error("unrecognized arguments: %s" % " ".join(extra))
    try:
        if a.cmd == "key":
            print(make_key(a.dir, a.name, a.email, a.type, a.length, a.subkey).keyid)
        elif a.cmd == "rpm":
            path = build_rpm(a.outdir, a.name, a.version, a.release, a.epoch, a.provides,
                             a.requires, a.obsoletes, a.conflicts, a.group, _pairs(a.file),
                             _pairs(a.script))
            if a.sign:
                sign_rpm(path, a.sign)
            print(path)
        elif a.cmd == "sign":
            for rpm in a.rpms:
                sign_rpm(rpm, a.keydir)
        elif a.cmd == "sign-file":
            print(sign_file(a.file, a.keydir, a.output, not a.binary))
        elif a.cmd == "repo":
            print(make_repo(a.dir, a.rpms, a.sign))
        elif a.cmd == "rpmdb":
            make_rpmdb(a.root, a.items, a.key, a.dbpath)
        elif a.cmd == "install":
            install_justdb(a.root, a.items, a.dbpath)
        elif a.cmd == "import":
            import_keys(a.root, a.items, a.dbpath)
        elif a.cmd == "add-header":
            add_header_blob(a.root, a.name, a.blob, a.dbpath)
        elif a.cmd == "patch-header":
            patch_header_blob(a.root, a.name, a.old, a.new, a.dbpath)
        elif a.cmd == "plan":
            with open(a.file) as f:
                _plan(json.load(f))
    except Exception as e:  # the command line reports every failure the same way
        print("rpmfixtures: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Deterministic synthetic rpm-md repositories and installed rpm databases.

    rpmmd.py repo    OUT_DIR --packages N [--seed S] [--gpg-home DIR --gpg-name NAME]
    rpmmd.py primary OUT.xml.gz --packages N [--seed S]
    rpmmd.py rpmdb   ROOT --repo REPO_DIR --installed K [--seed S] [--up-to-date]
    rpmmd.py update  OUT_DIR --packages N --gpg-home DIR --gpg-name NAME [--per-source K]

`repo` writes OUT_DIR/repodata/{repomd.xml, <sha256>-primary.xml.gz} in the shape of
a large distribution repository: about 10 provides and 15 requires per package,
some versioned, some rpmlib() and file requirements, groups, obsoletes, a few
names offered in two versions. Package files are not written: a check-only run
reads metadata only. OUT_DIR/names.json records every package for `rpmdb`.

With --filelists N the index also names OUT_DIR/repodata/<sha256>-filelists.xml.gz, which
lists N files below /usr/share/NAME/ for every package besides the one the primary list
names. With --needs-file every package but the first also requires
/usr/share/bench-shared/data, which only the file lists name, held by the extra package
bench-shared-data that nothing else needs: a check-only run must read the file lists and
pull that package (one update more than expected-updates says).

`primary` writes only the compressed primary list, byte for byte the one `repo`
writes for the same N and seed: what the benchmarks of the list reader alone read.
The same arguments always give the same bytes (gzip without a time stamp).

`rpmdb` installs older versions of the first K names of the repository into the
rpm database ROOT/var/lib/rpm (tiny empty packages made by one rpmbuild call with
one sub-package per name, installed with --justdb --nodeps), and writes
ROOT/expected-updates: how many installed names the repository offers newer.
With --up-to-date every installed name runs the repository's version: the device
of a daily check that finds nothing (expected-updates 0).
Every requirement of an installed name points at capabilities that installed
names provide, so no update pulls in further packages and every tool must report
exactly that number.

`update` makes a real update of N small packages (one file of 1 KiB each, the
payload an embedded device's configuration packages carry): OUT_DIR/old (version 1,
really installed, files and all, into OUT_DIR/root with the key imported), OUT_DIR/new
(version 2, signed) and OUT_DIR/repo (version 2 as a repository with a signed index).
Built by one rpmbuild call per version; rpm's own timestamps make the bytes differ
between calls, but not the work an update of them makes. With --per-source K the packages
come K to a source package (one rpmbuild call each, up to six at once), as a distribution's
do: createrepo_c --zck cuts the primary list into one chunk per source package, so a
change of one package then changes one small chunk rather than all of the list.
"""
import argparse
import gzip
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from xml.sax.saxutils import escape, quoteattr

GROUPS = ["System Environment/Base", "System Environment/Libraries", "Development/Libraries",
          "Applications/System", "Applications/Internet", "Development/Tools", "Unspecified"]
WORDS = ["lib", "python3", "perl", "gnome", "kde", "qt", "font", "texlive", "golang", "rust",
         "ghc", "php", "nodejs", "java", "xorg", "mingw", "R", "ocaml", "erlang", "ruby"]
FILE_REQUIRES = ["/bin/sh", "/usr/bin/python3", "/usr/bin/perl", "/sbin/ldconfig"]
RPMLIB = ["rpmlib(CompressedFileNames)", "rpmlib(PayloadFilesHavePrefix)",
          "rpmlib(FileDigests)", "rpmlib(PayloadIsZstd)"]
FLAG_WORDS = {"EQ": "=", "GE": ">=", "LE": "<=", "GT": ">", "LT": "<"}


def make_packages(count, seed):
    rnd = random.Random(seed)
    names = []
    for i in range(count):
        names.append("%s-%s-%05d" % (rnd.choice(WORDS), rnd.choice(["core", "devel", "libs", "doc",
                                                                    "tools", "data", "common"]), i))
    packages = []
    for i, name in enumerate(names):
        major, minor = rnd.randint(0, 9), rnd.randint(0, 40)
        pkg = {
            "name": name,
            "arch": "noarch" if rnd.random() < 0.3 else "x86_64",
            "epoch": "1" if rnd.random() < 0.05 else "0",
            "ver": "%d.%d.%d" % (major, minor, rnd.randint(0, 20)),
            "rel": "%d.fc40" % rnd.randint(1, 9),
            "group": rnd.choice(GROUPS),
            "index": i,
        }
        cap = "lib%s.so.%d()(64bit)" % (name.replace("-", "_"), major)
        provides = [(name, "EQ", pkg), ("%s(x86-64)" % name, "EQ", pkg), (cap, None, None),
                    ("config(%s)" % name, "EQ", pkg)]
        for k in range(6):
            provides.append(("%s-cap%d" % (name, k), "EQ" if k % 2 else None, pkg if k % 2 else None))
        pkg["provides"] = provides
        packages.append(pkg)
    # Requirements point at earlier packages, so that the first K names form a closed
    # set: an installed name only needs what other installed names provide.
    for pkg in packages:
        requires = []
        i = pkg["index"]
        for k in range(11):
            if i == 0:
                break
            target = packages[rnd.randrange(0, i)]
            kind = rnd.random()
            if kind < 0.4:
                requires.append((target["name"], None, None))
            elif kind < 0.7:
                requires.append(("%s-cap%d" % (target["name"], rnd.randrange(0, 6)), None, None))
            else:
                # Versioned, but satisfied by the older installed version as well.
                requires.append((target["name"], "GE", {"epoch": "0", "ver": "0", "rel": None}))
        requires.append((rnd.choice(FILE_REQUIRES), None, None))
        requires += [(r, "LE", {"epoch": "0", "ver": "4.0.4-1", "rel": None}) for r in rnd.sample(RPMLIB, 2)]
        pkg["requires"] = requires
        pkg["obsoletes"] = ([("%s-compat" % pkg["name"], "LT", {"epoch": "0", "ver": pkg["ver"], "rel": None})]
                            if rnd.random() < 0.1 else [])
    # A few names are offered twice, an older build beside the current one.
    extra = []
    for pkg in packages[::50]:
        old = dict(pkg)
        old["rel"] = "0.fc39"
        extra.append(old)
    return packages + extra


def entry_xml(tag, entries):
    if not entries:
        return ""
    out = ["      <rpm:%s>" % tag]
    for name, flags, evr in entries:
        if flags:
            attrs = ' flags="%s" epoch="%s" ver=%s' % (flags, evr["epoch"], quoteattr(evr["ver"]))
            if evr.get("rel"):
                attrs += " rel=%s" % quoteattr(evr["rel"])
            out.append("        <rpm:entry name=%s%s/>" % (quoteattr(name), attrs))
        else:
            out.append("        <rpm:entry name=%s/>" % quoteattr(name))
    out.append("      </rpm:%s>" % tag)
    return "\n".join(out) + "\n"


def package_xml(pkg):
    digest = hashlib.sha256(("%(name)s-%(ver)s-%(rel)s" % pkg).encode()).hexdigest()
    location = "Packages/%s/%s-%s-%s.%s.rpm" % (pkg["name"][0], pkg["name"], pkg["ver"], pkg["rel"], pkg["arch"])
    return (
        '<package type="rpm">\n'
        "  <name>%s</name>\n"
        "  <arch>%s</arch>\n"
        '  <version epoch="%s" ver="%s" rel="%s"/>\n'
        '  <checksum type="sha256" pkgid="YES">%s</checksum>\n'
        "  <summary>Synthetic package %s</summary>\n"
        "  <description>Synthetic package %s of a generated repository.</description>\n"
        "  <packager>Bench</packager>\n"
        "  <url>https://example.com/</url>\n"
        '  <time file="1700000000" build="1700000000"/>\n'
        '  <size package="8192" installed="16384" archive="16500"/>\n'
        '  <location href="%s"/>\n'
        "  <format>\n"
        "      <rpm:license>MIT</rpm:license>\n"
        "      <rpm:vendor>Bench</rpm:vendor>\n"
        "      <rpm:group>%s</rpm:group>\n"
        "      <rpm:buildhost>bench</rpm:buildhost>\n"
        "      <rpm:sourcerpm>%s-%s-%s.src.rpm</rpm:sourcerpm>\n"
        '      <rpm:header-range start="4504" end="9000"/>\n'
        "%s%s%s"
        "      <file>/usr/share/doc/%s/README</file>\n"
        "  </format>\n"
        "</package>\n"
    ) % (escape(pkg["name"]), pkg["arch"], pkg["epoch"], pkg["ver"], pkg["rel"], digest, escape(pkg["name"]),
         escape(pkg["name"]), location, escape(pkg["group"]), escape(pkg["name"]), pkg["ver"], pkg["rel"],
         entry_xml("provides", pkg["provides"]), entry_xml("requires", pkg["requires"]),
         entry_xml("obsoletes", pkg["obsoletes"]), escape(pkg["name"]))


def primary_xml(packages):
    """The uncompressed primary list of the packages."""
    text = ['<?xml version="1.0" encoding="UTF-8"?>\n'
            '<metadata xmlns="http://linux.duke.edu/metadata/common" '
            'xmlns:rpm="http://linux.duke.edu/metadata/rpm" packages="%d">\n' % len(packages)]
    text += [package_xml(p) for p in packages]
    text.append("</metadata>\n")
    return "".join(text).encode()


def compress(raw):
    # No time stamp in the gzip header: the same list always gives the same file and digest.
    return gzip.compress(raw, compresslevel=6, mtime=0)


def write_primary(path, count, seed):
    packages = make_packages(count, seed)
    with open(path, "wb") as f:
        f.write(compress(primary_xml(packages)))
    return len(packages)


SHARED_FILE = "/usr/share/bench-shared/data"


def filelists_xml(packages, per_package):
    """The uncompressed file lists: the primary list's file of every package and
    per_package more; the shared file for its holder."""
    text = ['<?xml version="1.0" encoding="UTF-8"?>\n'
            '<filelists xmlns="http://linux.duke.edu/metadata/filelists" packages="%d">\n' % len(packages)]
    for pkg in packages:
        digest = hashlib.sha256(("%(name)s-%(ver)s-%(rel)s" % pkg).encode()).hexdigest()
        name = escape(pkg["name"])
        files = ["/usr/share/doc/%s/README" % name] + ["/usr/share/%s/file-%d" % (name, k) for k in range(per_package)]
        if pkg["name"] == "bench-shared-data":
            files.append(SHARED_FILE)
        text.append('<package pkgid="%s" name="%s" arch="%s"><version epoch="%s" ver="%s" rel="%s"/>\n%s</package>\n' % (
            digest, name, pkg["arch"], pkg["epoch"], pkg["ver"], pkg["rel"],
            "".join("<file>%s</file>\n" % f for f in files)))
    text.append("</filelists>\n")
    return "".join(text).encode()


def data_entry(kind, repodata, raw):
    """Writes the compressed data file and returns its entry of the index."""
    packed = compress(raw)
    digest = hashlib.sha256(packed).hexdigest()
    name = "%s-%s.xml.gz" % (digest, kind)
    with open(os.path.join(repodata, name), "wb") as f:
        f.write(packed)
    return (
        '  <data type="%s">\n'
        '    <checksum type="sha256">%s</checksum>\n'
        '    <open-checksum type="sha256">%s</open-checksum>\n'
        '    <location href="repodata/%s"/>\n'
        "    <timestamp>1700000000</timestamp>\n"
        "    <size>%d</size>\n"
        "    <open-size>%d</open-size>\n"
        "  </data>\n"
    ) % (kind, digest, hashlib.sha256(raw).hexdigest(), name, len(packed), len(raw))


def write_repo(out, count, seed, gpg_home=None, gpg_name=None, filelists=None, needs_file=False):
    packages = make_packages(count, seed)
    if needs_file:
        for pkg in packages[1:]:
            pkg["requires"] = pkg["requires"] + [(SHARED_FILE, None, None)]
        holder = {"name": "bench-shared-data", "arch": "noarch", "epoch": "0", "ver": "1.0", "rel": "1.fc40",
                  "group": GROUPS[0], "index": len(packages), "requires": [], "obsoletes": []}
        holder["provides"] = [(holder["name"], "EQ", holder)]
        packages.append(holder)
    repodata = os.path.join(out, "repodata")
    shutil.rmtree(repodata, ignore_errors=True)
    os.makedirs(repodata)
    entries = data_entry("primary", repodata, primary_xml(packages))
    if filelists is not None:
        entries += data_entry("filelists", repodata, filelists_xml(packages, filelists))
    repomd = (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<repomd xmlns="http://linux.duke.edu/metadata/repo" xmlns:rpm="http://linux.duke.edu/metadata/rpm">\n'
        "  <revision>%d</revision>\n%s</repomd>\n"
    ) % (seed, entries)
    with open(os.path.join(repodata, "repomd.xml"), "w") as f:
        f.write(repomd)
    if gpg_home:
        env = dict(os.environ, GNUPGHOME=gpg_home, HOME=gpg_home)
        subprocess.run(["gpg", "--batch", "--yes", "--local-user", gpg_name, "--armor", "--detach-sign",
                        os.path.join(repodata, "repomd.xml")], check=True, env=env, capture_output=True)
    records = [{"name": p["name"], "epoch": p["epoch"], "ver": p["ver"], "rel": p["rel"], "arch": p["arch"],
                "provides": [[name, flags] for name, flags, _ in p["provides"]],
                "requires": p["requires"]} for p in packages[:count]]
    with open(os.path.join(out, "names.json"), "w") as f:
        json.dump({"seed": seed, "packages": records}, f)
    return len(packages)


def older(version):
    parts = version.split(".")
    last = int(parts[-1])
    if last > 0:
        parts[-1] = str(last - 1)
        return ".".join(parts), True
    return version, False


def write_rpmdb(root, repo, installed, seed, up_to_date=False):
    data = json.load(open(os.path.join(repo, "names.json")))
    chosen = data["packages"][:installed]
    rnd = random.Random(seed + 1)
    expected = 0
    recipe = ["Name: bench-installed", "Version: 1", "Release: 1", "Summary: s", "License: MIT",
            "Vendor: Bench", "%description", "generated", "%define _binary_payload w0.gzdio", ""]
    for p in chosen:
        ver, is_older = older(p["ver"])
        # A fifth of the installed names already run the repository's version.
        if rnd.random() < 0.2 or up_to_date:
            ver, is_older = p["ver"], False
        expected += 1 if is_older else 0
        recipe.append("%%package -n %s" % p["name"])
        recipe.append("Version: %s" % ver)
        recipe.append("Release: %s" % p["rel"])
        if p["epoch"] != "0":
            recipe.append("Epoch: %s" % p["epoch"])
        if p["arch"] == "noarch":
            # Sub-packages take the build's architecture (--target) unless noarch.
            recipe.append("BuildArch: noarch")
        recipe.append("Summary: installed %s" % p["name"])
        recipe.append("AutoReqProv: no")
        for name, flags in p["provides"][2:]:
            recipe.append("Provides: %s" % name if not flags else "Provides: %s = %s" % (name, ver))
        for name, flags, evr in p["requires"]:
            if name.startswith("rpmlib(") or name.startswith("/"):
                continue
            recipe.append("Requires: %s" % name if not flags else "Requires: %s %s %s" % (name, FLAG_WORDS[flags], evr["ver"]))
        recipe.append("%%description -n %s" % p["name"])
        recipe.append("installed")
        recipe.append("%%files -n %s" % p["name"])
        recipe.append("")
    # The base system that provides the file requirements of the repository's packages, as a
    # device's base package would: a solver refuses updates whose requirements nothing meets.
    recipe += ["%package -n bench-filesystem", "Summary: files of the base system", "BuildArch: noarch",
             "AutoReqProv: no"] + ["Provides: %s" % f for f in FILE_REQUIRES] + [
             "%description -n bench-filesystem", "base", "%files -n bench-filesystem", ""]
    work = tempfile.mkdtemp(prefix="bench-rpmdb.")
    try:
        with open(os.path.join(work, "installed.recipe"), "w") as f:
            f.write("\n".join(recipe) + "\n")
        subprocess.run(["rpmbuild", "-bb", "--quiet", "--nodeps", "--define", "_topdir %s" % work,
                        "--define", "_build_id_links none", "--target", "x86_64",
                        os.path.join(work, "installed.recipe")], check=True, capture_output=True)
        rpms = []
        for dirpath, _, files in os.walk(os.path.join(work, "RPMS")):
            rpms += [os.path.join(dirpath, f) for f in files if f.endswith(".rpm")]
        dbpath = os.path.join(root, "var/lib/rpm")
        shutil.rmtree(dbpath, ignore_errors=True)
        os.makedirs(dbpath)
        base = ["rpm", "--root", root, "--dbpath", "/var/lib/rpm"]
        subprocess.run(base + ["--initdb"], check=True)
        subprocess.run(base + ["-i", "--justdb", "--nodeps", "--noscripts", "--nosignature",
                               "--ignorearch", "--ignoreos"] + sorted(rpms), check=True, capture_output=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    with open(os.path.join(root, "expected-updates"), "w") as f:
        f.write("%d\n" % expected)
    return expected


def build_update_set(out, count, version, per_source=0):
    """N sub-packages bench-update-NNNN of one version, one file each; returns their paths.
    per_source: that many to a source package (0: all of them from one)."""
    if per_source:
        from concurrent.futures import ThreadPoolExecutor
        groups = [range(first, min(first + per_source, count)) for first in range(0, count, per_source)]
        with ThreadPoolExecutor(max_workers=6) as pool:
            built = list(pool.map(lambda g: build_update_group(out, g, version, "bench-update-src%04d" % (
                g.start // per_source)), groups))
        return sorted(path for paths in built for path in paths)
    return build_update_group(out, range(count), version, "bench-update")


def build_update_group(out, numbers, version, source):
    """The sub-packages bench-update-NNNN of the numbers, of one source package."""
    recipe = ["Name: %s" % source, "Version: %d" % version, "Release: 1", "Summary: s", "License: MIT",
              "BuildArch: noarch", "%description", "generated", "%define _build_id_links none", ""]
    install = ["%install", "mkdir -p %{buildroot}/usr/share/bench-update"]
    for i in numbers:
        name = "bench-update-%04d" % i
        recipe += ["%%package -n %s" % name, "Summary: update %d" % i, "AutoReqProv: no",
                   "%%description -n %s" % name, "small", "%%files -n %s" % name,
                   "/usr/share/bench-update/%s" % name, ""]
        install.append("head -c 1024 /dev/zero | tr '\\0' '%s' > %%{buildroot}/usr/share/bench-update/%s"
                       % ("ab"[version % 2], name))
    work = tempfile.mkdtemp(prefix="bench-update.")
    try:
        with open(os.path.join(work, "update.recipe"), "w") as f:
            f.write("\n".join(recipe + install) + "\n")
        subprocess.run(["rpmbuild", "-bb", "--quiet", "--define", "_topdir %s" % work,
                        os.path.join(work, "update.recipe")], check=True, capture_output=True)
        target = os.path.join(out, "old" if version == 1 else "new")
        os.makedirs(target, exist_ok=True)
        paths = []
        for dirpath, _, files in os.walk(os.path.join(work, "RPMS")):
            for f in sorted(files):
                if f.startswith("bench-update-") and f.endswith(".rpm"):
                    shutil.move(os.path.join(dirpath, f), os.path.join(target, f))
                    paths.append(os.path.join(target, f))
        return sorted(paths)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def write_update(out, count, gpg_home, gpg_name, per_source=0):
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    old = build_update_set(out, count, 1, per_source)
    new = build_update_set(out, count, 2, per_source)
    env = dict(os.environ, GNUPGHOME=gpg_home, HOME=gpg_home)
    subprocess.run(["rpmsign", "--addsign", "--define", "__gpg /usr/bin/gpg", "--define", "_gpg_name %s" % gpg_name,
                    "--define", "_gpg_path %s" % gpg_home] + new, check=True, env=env, capture_output=True)
    repo = os.path.join(out, "repo")
    os.makedirs(repo)
    for path in new:
        os.link(path, os.path.join(repo, os.path.basename(path)))
    subprocess.run(["createrepo_c", "--quiet", "--no-database", repo], check=True)
    subprocess.run(["gpg", "--batch", "--yes", "--local-user", gpg_name, "--armor", "--detach-sign",
                    os.path.join(repo, "repodata", "repomd.xml")], check=True, env=env, capture_output=True)
    root = os.path.join(out, "root")
    base = ["rpm", "--root", root, "--dbpath", "/var/lib/rpm"]
    os.makedirs(os.path.join(root, "var/lib/rpm"))
    subprocess.run(base + ["--initdb"], check=True)
    subprocess.run(base + ["--import", os.path.join(gpg_home, "key.asc")], check=True)
    subprocess.run(base + ["-i", "--nodeps", "--noscripts"] + old, check=True, capture_output=True)
    return len(new)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    repo = sub.add_parser("repo")
    repo.add_argument("out")
    repo.add_argument("--packages", type=int, required=True)
    repo.add_argument("--seed", type=int, default=1)
    repo.add_argument("--gpg-home")
    repo.add_argument("--gpg-name")
    repo.add_argument("--filelists", type=int)
    repo.add_argument("--needs-file", action="store_true")
    primary = sub.add_parser("primary")
    primary.add_argument("out")
    primary.add_argument("--packages", type=int, required=True)
    primary.add_argument("--seed", type=int, default=1)
    db = sub.add_parser("rpmdb")
    db.add_argument("root")
    db.add_argument("--repo", required=True)
    db.add_argument("--installed", type=int, required=True)
    db.add_argument("--seed", type=int, default=1)
    db.add_argument("--up-to-date", action="store_true")
    update = sub.add_parser("update")
    update.add_argument("out")
    update.add_argument("--packages", type=int, required=True)
    update.add_argument("--gpg-home", required=True)
    update.add_argument("--gpg-name", required=True)
    update.add_argument("--per-source", type=int, default=0)
    args = parser.parse_args()
    start = time.time()
    if args.command == "repo":
        n = write_repo(args.out, args.packages, args.seed, args.gpg_home, args.gpg_name, args.filelists,
                       args.needs_file)
        print("%s: %d packages in %.1f s" % (args.out, n, time.time() - start))
    elif args.command == "primary":
        n = write_primary(args.out, args.packages, args.seed)
        print("%s: %d packages in %.1f s" % (args.out, n, time.time() - start))
    elif args.command == "update":
        n = write_update(args.out, args.packages, args.gpg_home, args.gpg_name, args.per_source)
        print("%s: %d packages to update, %.1f s" % (args.out, n, time.time() - start))
    else:
        n = write_rpmdb(args.root, args.repo, args.installed, args.seed, args.up_to_date)
        print("%s: %d installed, %d expected updates, %.1f s" % (args.root, args.installed, n, time.time() - start))


if __name__ == "__main__":
    sys.exit(main())

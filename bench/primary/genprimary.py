#!/usr/bin/env python3
"""genprimary.py OUT.xml.gz PACKAGES [SEED]

Writes a deterministic synthetic primary package list shaped like a large distribution's:
about 10 provides and 15 requires per package, a third of them versioned, rpmlib() and file
requirements, groups, a few obsoletes, and some names offered in two versions. The same
arguments always give the same bytes (gzip without a time stamp).
"""
import gzip
import random
import sys
from xml.sax.saxutils import quoteattr

WORDS = ["lib", "python3", "perl", "gnome", "kde", "qt", "font", "texlive", "golang", "rust",
         "ghc", "php", "nodejs", "java", "xorg", "mingw", "R", "ocaml", "erlang", "ruby"]
KINDS = ["core", "devel", "libs", "doc", "tools", "data", "common"]
GROUPS = ["System Environment/Base", "System Environment/Libraries", "Development/Libraries",
          "Applications/System", "Applications/Internet", "Unspecified"]
FILES = ["/bin/sh", "/usr/bin/python3", "/usr/bin/perl", "/sbin/ldconfig", "/usr/bin/env"]
RPMLIB = ["rpmlib(CompressedFileNames)", "rpmlib(PayloadFilesHavePrefix)", "rpmlib(FileDigests)",
          "rpmlib(PayloadIsZstd)"]
FLAGS = ["EQ", "GE", "LE", "GT", "LT"]


def entry(rnd, name, versioned):
    if not versioned:
        return '<rpm:entry name=%s/>' % quoteattr(name)
    return '<rpm:entry name=%s flags="%s" epoch="0" ver="%d.%d" rel="%d.fc40"/>' % (
        quoteattr(name), rnd.choice(FLAGS), rnd.randint(0, 9), rnd.randint(0, 30), rnd.randint(1, 5))


def main():
    out, count = sys.argv[1], int(sys.argv[2])
    rnd = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    names = ["%s-%s-%05d" % (rnd.choice(WORDS), rnd.choice(KINDS), i) for i in range(count)]
    parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<metadata xmlns="http://linux.duke.edu/metadata/common" '
             'xmlns:rpm="http://linux.duke.edu/metadata/rpm" packages="%d">\n' % count]
    for i, name in enumerate(names):
        # Every fiftieth name comes twice: an older build next to the newer one.
        name = names[i - 1] if i % 50 == 1 else name
        arch = "noarch" if rnd.random() < 0.3 else "x86_64"
        ver = "%d.%d.%d" % (rnd.randint(0, 9), rnd.randint(0, 40), rnd.randint(0, 20))
        rel = "%d.fc40" % rnd.randint(1, 9)
        digest = "%064x" % rnd.getrandbits(256)
        provides = [entry(rnd, name, True)]
        provides += [entry(rnd, "%s(%s-%d)" % (rnd.choice(WORDS), name, k), rnd.random() < 0.3) for k in range(4)]
        provides += [entry(rnd, "lib%s.so.%d()(64bit)" % (name.split("-")[0], k), False) for k in range(3)]
        provides += [entry(rnd, "config(%s)" % name, True), entry(rnd, "%s-common" % name, False)]
        requires = [entry(rnd, r, False) for r in rnd.sample(RPMLIB, 2)]
        requires += [entry(rnd, rnd.choice(FILES), False)]
        requires += [entry(rnd, rnd.choice(names), rnd.random() < 0.35) for _ in range(9)]
        requires += [entry(rnd, "lib%s.so.%d()(64bit)" % (rnd.choice(WORDS), rnd.randint(0, 6)), False)
                     for _ in range(3)]
        obsoletes = [entry(rnd, "%s-old" % name, True)] if rnd.random() < 0.1 else []
        location = "Packages/%s/%s-%s-%s.%s.rpm" % (name[0], name, ver, rel, arch)
        parts.append(
            '<package type="rpm"><name>%s</name><arch>%s</arch><version epoch="0" ver="%s" rel="%s"/>'
            '<checksum type="sha256" pkgid="YES">%s</checksum><summary>Synthetic package %d</summary>'
            '<description>A package made up for measuring the primary list reader.</description>'
            '<packager>Bench</packager><url>https://example.invalid/%s</url>'
            '<time file="1700000000" build="1690000000"/><size package="%d" installed="%d" archive="%d"/>'
            '<location href="%s"/><format><rpm:license>MIT</rpm:license><rpm:vendor>Bench</rpm:vendor>'
            '<rpm:group>%s</rpm:group><rpm:buildhost>build</rpm:buildhost>'
            '<rpm:sourcerpm>%s-%s-%s.src.rpm</rpm:sourcerpm><rpm:header-range start="4504" end="%d"/>'
            '<rpm:provides>%s</rpm:provides><rpm:requires>%s</rpm:requires>%s'
            '<file>/usr/share/doc/%s/README</file></format></package>\n'
            % (name, arch, ver, rel, digest, i, name, rnd.randint(5000, 9000000), rnd.randint(10000, 30000000),
               rnd.randint(10000, 30000000), location, rnd.choice(GROUPS), name, ver, rel, rnd.randint(5000, 90000),
               "".join(provides), "".join(requires),
               "<rpm:obsoletes>%s</rpm:obsoletes>" % "".join(obsoletes) if obsoletes else "", name))
    parts.append("</metadata>\n")
    with open(out, "wb") as raw:
        with gzip.GzipFile(fileobj=raw, mode="wb", mtime=0, filename="") as f:
            f.write("".join(parts).encode())


if __name__ == "__main__":
    main()

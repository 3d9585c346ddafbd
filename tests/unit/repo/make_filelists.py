"""Replaces the file lists of a repository made by createrepo_c with generated ones and
rewrites their entry in repomd.xml (location, checksums, sizes), for the tests of the
look-up of files that only the file lists name.

Usage: make_filelists.py REPO KIND [COUNT]
  KIND: listed     alpha (of the fixture's primary list) holds /usr/share/foo/data; a package
                   that the primary list does not have names it too
        many       COUNT files over packages of 1000 files each, then alpha with the file
        one-huge   one package element naming COUNT files (a small file that inflates)
        truncated  the listed file lists cut in the middle of their compressed data
        badsum     the listed file lists with checksums in the index that do not match
        malformed  a document that ends inside an element
        long       the listed file lists, longer than the open size the index announces
"""
import gzip
import hashlib
import os
import re
import sys

NS = "http://linux.duke.edu/metadata/filelists"


def package(name, version, release, files, pkgid="0" * 64):
    entries = "".join("<file>%s</file>" % path for path in files)
    return ('<package pkgid="%s" name="%s" arch="noarch"><version epoch="0" ver="%s" rel="%s"/>%s</package>\n'
            % (pkgid, name, version, release, entries))


def listed():
    return [package("alpha", "1.0", "1", ["/usr/bin/alpha", "/usr/share/foo/data"]),
            package("alpha", "0.9", "1", ["/usr/share/foo/old"]),
            package("stranger", "1.0", "1", ["/usr/share/foo/data"]),
            package("beta", "2.0", "1", ["/usr/share/beta/notes"])]


def document(parts):
    yield '<?xml version="1.0" encoding="UTF-8"?>\n<filelists xmlns="%s" packages="%d">\n' % (NS, 0)
    for part in parts:
        yield part
    yield "</filelists>\n"


def many(count):
    per = 1000
    for first in range(0, count, per):
        files = ["/usr/share/many/p%d/file-%d" % (first // per, n) for n in range(first, min(count, first + per))]
        yield package("filler%d" % (first // per), "1.0", "1", files)
    yield package("alpha", "1.0", "1", ["/usr/share/foo/data"])


def one_huge(count):
    yield '<package pkgid="%s" name="alpha" arch="noarch"><version epoch="0" ver="1.0" rel="1"/>' % ("0" * 64)
    for n in range(count):
        yield "<file>/usr/share/huge/file-%d</file>" % n
    yield "</package>\n"


def main():
    repo, kind = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    parts = {"many": lambda: many(count), "one-huge": lambda: one_huge(count)}.get(kind, listed)()
    repodata = os.path.join(repo, "repodata")
    plain = os.path.join(repodata, "filelists.xml.tmp")
    packed = plain + ".gz"
    opened = hashlib.sha256()
    size = 0
    with gzip.open(packed, "wb", compresslevel=1) as out:
        text = "".join(document(parts)) if kind not in ("many", "one-huge") else None
        if kind == "malformed":
            text = text[:len(text) // 2]
        chunks = [text] if text is not None else document(parts)
        for chunk in chunks:
            data = chunk.encode()
            opened.update(data)
            size += len(data)
            out.write(data)
    if kind == "truncated":
        with open(packed, "rb") as f:
            data = f.read()
        with open(packed, "wb") as f:
            f.write(data[:len(data) // 2])
    with open(packed, "rb") as f:
        data = f.read()
    checksum = hashlib.sha256(data).hexdigest()
    open_checksum = opened.hexdigest()
    if kind == "badsum":
        checksum, open_checksum = "1" * 64, "2" * 64
    href = "repodata/%s-filelists.xml.gz" % hashlib.sha256(data).hexdigest()
    repomd_path = os.path.join(repodata, "repomd.xml")
    with open(repomd_path) as f:
        repomd = f.read()
    block = re.search(r'<data type="filelists">.*?</data>', repomd, re.S).group(0)
    old = re.search(r'<location href="([^"]+)"', block).group(1)
    if os.path.exists(os.path.join(repo, old)):
        os.unlink(os.path.join(repo, old))
    os.rename(packed, os.path.join(repo, href))
    new = re.sub(r'<checksum type="sha256">[0-9a-f]+</checksum>',
                 '<checksum type="sha256">%s</checksum>' % checksum, block)
    new = re.sub(r'<open-checksum type="sha256">[0-9a-f]+</open-checksum>',
                 '<open-checksum type="sha256">%s</open-checksum>' % open_checksum, new)
    new = new.replace(old, href)
    new = re.sub(r"<size>\d+</size>", "<size>%d</size>" % len(data), new)
    if kind == "long":
        size //= 2
    new = re.sub(r"<open-size>\d+</open-size>", "<open-size>%d</open-size>" % size, new)
    with open(repomd_path, "w") as f:
        f.write(repomd.replace(block, new))
    print(href)


if __name__ == "__main__":
    main()

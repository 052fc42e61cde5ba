#!/usr/bin/python3
"""A bag of words ten times the bundled Debian set's, for timing the settled fit on text.

usage: python3 bench/make_debdesc_long.py PACKAGES TRANSLATION OUT.svm.gz

PACKAGES is Debian 12's main Packages list (amd64 then i386, as apt keeps them
under /var/lib/apt/lists, decompressed and joined); TRANSLATION its
main/i18n/Translation-en (from dists/bookworm/main/i18n/Translation-en.xz on any
Debian mirror, decompressed).  The task is the bundled set's (is the package's
Section libs or libdevel), one document per package name (its first record), but
the text is the synopsis and the long description, so that a document holds some
43 words where a synopsis holds 6.  Tokens: lower-cased runs of [a-z0-9][a-z0-9+]*;
vocabulary: the tokens of 3 documents or more, sorted; value 1 where the document
holds the token.  All rows are written, in package-name order, as svmlight.
"""
import collections
import gzip
import re
import sys

TOKEN = re.compile(r"[a-z0-9][a-z0-9+]*")
POSITIVE = {"libs", "libdevel"}
MIN_DF = 3


def records(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    for block in text.split("\n\n"):
        d, key = {}, None
        for line in block.split("\n"):
            if line.startswith(" ") and key is not None:
                d[key] += "\n" + line
                continue
            m = re.match(r"^([A-Za-z0-9-]+): ?(.*)$", line)
            if m:
                key = m.group(1)
                d[key] = m.group(2)
        if "Package" in d:
            yield d


def main():
    packages, translation, out = sys.argv[1:4]
    first = {}
    for d in records(packages):
        first.setdefault(d["Package"], d)
    long_text = {}
    for d in records(translation):
        long_text[(d["Package"], d.get("Description-md5"))] = d.get("Description-en", "")
    names = sorted(first)
    target = [1 if first[n].get("Section", "?").split("/")[-1] in POSITIVE else 0 for n in names]
    docs = []
    for n in names:
        d = first[n]
        text = d.get("Description", "") + "\n" + long_text.get((n, d.get("Description-md5")), "")
        docs.append(sorted(set(TOKEN.findall(text.lower()))))
    df = collections.Counter(t for ts in docs for t in ts)
    vocab = sorted(t for t, c in df.items() if c >= MIN_DF)
    column = {t: j + 1 for j, t in enumerate(vocab)}
    stored = 0
    with gzip.open(out, "wt") as f:
        for y, ts in zip(target, docs):
            js = sorted(column[t] for t in ts if t in column)
            stored += len(js)
            f.write(str(y) + "".join(" %d:1" % j for j in js) + "\n")
    print("M=%d P=%d stored=%d positives=%d" % (len(names), len(vocab), stored, sum(target)))


if __name__ == "__main__":
    main()

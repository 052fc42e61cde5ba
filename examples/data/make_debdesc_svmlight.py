#!/usr/bin/python3
"""Writes the Debian package-synopsis set as svmlight files for tarnfit-cli.

usage: python3 make_debdesc_svmlight.py SRCDIR OUTDIR

SRCDIR holds debdesc_libs.mtx.gz, .labels.txt, .test_rows.txt and
.vocab.txt (see README.md here).  Writes debdesc_train.svm.gz (the rows not
held out) and debdesc_test.svm.gz (the held-out third), both in row order,
one "label index:1 ..." line per package, feature index k (1-based) being
word k of debdesc_vocab.txt.gz, the vocabulary compressed alongside.  The gzip streams
carry no name or time, so the same input gives the same bytes.
"""
import gzip
import os
import sys


def read_matrix(path):
    """Column indices (1-based) of each row of a MatrixMarket coordinate file."""
    with gzip.open(path, "rt", encoding="ascii") as f:
        line = f.readline()
        while line.startswith("%"):
            line = f.readline()
        M, P, nnz = (int(v) for v in line.split())
        rows = [[] for _ in range(M)]
        for _ in range(nnz):
            i, j, v = f.readline().split()
            if v != "1":
                raise ValueError("expected binary values, found " + v)
            rows[int(i) - 1].append(int(j))
    for r in rows:
        r.sort()
    return M, P, rows


def write_part(path, comment, which, labels, rows):
    with open(path, "wb") as raw, \
            gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=9, mtime=0) as f:
        f.write(("# " + comment + "\n").encode("ascii"))
        for i in which:
            f.write((labels[i] + "".join(" %d:1" % j for j in rows[i]) + "\n").encode("ascii"))


def main():
    src, out = sys.argv[1], sys.argv[2]
    base = os.path.join(src, "debdesc_libs")
    M, P, rows = read_matrix(base + ".mtx.gz")
    with open(base + ".labels.txt") as f:
        labels = f.read().split()
    with open(base + ".test_rows.txt") as f:
        test = {int(v) for v in f.read().split()}
    if len(labels) != M or any(v not in ("0", "1") for v in labels):
        raise ValueError("expected %d 0/1 labels" % M)
    train = [i for i in range(M) if i not in test]
    held = sorted(test)
    about = ("Debian 12 package synopses, is the package a C/C++ library (Section libs or "
             "libdevel); feature k = word k of debdesc_vocab.txt.gz (%d words)" % P)
    write_part(os.path.join(out, "debdesc_train.svm.gz"),
               about + "; training part, %d rows" % len(train), train, labels, rows)
    write_part(os.path.join(out, "debdesc_test.svm.gz"),
               about + "; held-out third, %d rows" % len(held), held, labels, rows)
    with open(base + ".vocab.txt", "rb") as src_vocab, \
            open(os.path.join(out, "debdesc_vocab.txt.gz"), "wb") as raw, \
            gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=9, mtime=0) as f:
        f.write(src_vocab.read())


if __name__ == "__main__":
    main()

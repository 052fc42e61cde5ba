"""Shared data and helpers for the Python tests.

TARNFIT_CLI names the tarnfit-cli to compare with (scripts/test sets it);
without it the tests against the CLI are skipped."""

import gzip
import io
import json
import os
import pty
import subprocess
import threading
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
DATA = ROOT / "examples" / "data"


def load_csv(name):
    """(features, targets) of a bundled CSV set, as the CLI reads it."""
    with gzip.open(DATA / f"{name}.csv.gz", "rt") as f:
        table = np.loadtxt(f, delimiter=",", skiprows=1)
    return table[:, 1:], table[:, 0]


def with_bias(F):
    return np.column_stack([np.ones(F.shape[0]), F])


def bits(a):
    """The exact bit patterns of a float64 array or number."""
    return np.asarray(a, dtype=np.float64).view(np.uint64)


@pytest.fixture(scope="session")
def cli():
    path = os.environ.get("TARNFIT_CLI")
    if not path:
        pytest.skip("TARNFIT_CLI is not set (scripts/test sets it to build/tarnfit-cli)")
    return path


def run_cli(cli, *args):
    """The CLI's JSON and its standard error text."""
    done = subprocess.run([cli, *map(str, args)], capture_output=True, check=True)
    return json.loads(done.stdout), done.stderr.decode()


def run_cli_on_terminal(cli, *args):
    """The CLI's JSON and the bytes of its standard error on a terminal (a
    pseudo-terminal, which passes them through as they are; it would make a
    newline CR LF)."""
    master, slave = pty.openpty()
    try:
        child = subprocess.Popen([cli, *map(str, args)], stdout=subprocess.PIPE, stderr=slave)
    finally:
        os.close(slave)
    shown = []

    def read_terminal():
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: the child's side is closed
                break
            if not chunk:
                break
            shown.append(chunk)

    reader = threading.Thread(target=read_terminal)
    reader.start()
    out = child.stdout.read()
    assert child.wait() == 0
    reader.join()
    os.close(master)
    return json.loads(out), b"".join(shown).decode()


class Terminal(io.StringIO):
    """A text stream that says it is a terminal."""

    def isatty(self):
        return True


def as_lines(redrawn):
    """The plain lines of the messages of a redrawn progress text: each less
    its trailing blanks, the wipe left out."""
    return "".join(m.rstrip(" ") + "\n" for m in redrawn.split("\b") if m.strip(" "))


def small_problem(M=60, F=4, seed=1):
    """A small separable-enough fixture: X with its bias column, 0/1 targets."""
    rng = np.random.default_rng(seed)
    F_ = rng.normal(size=(M, F))
    t = (F_[:, 0] - 0.5 * F_[:, 1] + 0.7 * rng.normal(size=M) > 0).astype(float)
    return with_bias(F_), t

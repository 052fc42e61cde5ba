"""Shared data and helpers for the Python tests.

TARNFIT_CLI names the tarnfit-cli to compare with (scripts/test sets it);
without it the tests against the CLI are skipped."""

import gzip
import json
import os
import subprocess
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


def small_problem(M=60, F=4, seed=1):
    """A small separable-enough fixture: X with its bias column, 0/1 targets."""
    rng = np.random.default_rng(seed)
    F_ = rng.normal(size=(M, F))
    t = (F_[:, 0] - 0.5 * F_[:, 1] + 0.7 * rng.normal(size=M) > 0).astype(float)
    return with_bias(F_), t

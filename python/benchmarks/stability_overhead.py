"""What TarnfitStability costs beyond its fits, on the leukaemia data.

    python3 python/benchmarks/stability_overhead.py [--repeats 5] [--resamples 100]

Times, interleaved and repeated, with n_jobs=1:
  selector      TarnfitStability(n_resamples, random_state=0).fit(X, T)
  classifiers   TarnfitClassifier().fit on the same subsamples, one after another
  standardized  each subsample taken and standardized as the classifier does,
                then the compiled settled fit (no checks)
  bare fits     the compiled settled fit of the same standardized subsamples
                (standardization not timed)
and prints the medians and selector / classifiers, selector / bare fits.
Pin it (taskset) and set TARNFIT_NUM_THREADS=1 for figures worth comparing.
"""

import argparse
import statistics
import time
import warnings
from pathlib import Path

import numpy as np
import scipy.io
from sklearn.exceptions import ConvergenceWarning

from tarnfit import TarnfitClassifier, TarnfitStability, _fit
from tarnfit._classifier import _columns
from tarnfit._stability import subsample

ROOT = Path(__file__).resolve().parents[2]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--resamples", type=int, default=100)
    args = parser.parse_args()
    warnings.simplefilter("ignore", ConvergenceWarning)
    d = scipy.io.loadmat(ROOT / "examples" / "data" / "all_bcrabl.mat")
    X, T = d["X"], d["T"][:, 0]
    codes = T.astype(np.int32)
    rows = [subsample(codes, 0, r) for r in range(args.resamples)]
    prepared = []
    for r in rows:
        Z = _columns(X[r], True).toarray()
        prepared.append((Z, np.ascontiguousarray(T[r], dtype=np.float64)))

    def selector():
        TarnfitStability(n_resamples=args.resamples, random_state=0, n_jobs=1).fit(X, T)

    Xc = np.ascontiguousarray(X)  # as the selector keeps it

    def classifiers():
        for r in rows:
            TarnfitClassifier().fit(Xc[r], T[r])

    def bare():
        for Z, t in prepared:
            _fit._run_engine(Z, t, 1e-6, None, "settle", False)

    def standardized():
        for (_, t), r in zip(prepared, rows):
            Z = _columns(Xc[r], True).toarray()
            _fit._run_engine(Z, t, 1e-6, None, "settle", False)

    runs = (("selector", selector), ("classifiers", classifiers),
            ("standardized", standardized), ("bare fits", bare))
    times = {name: [] for name, _ in runs}
    for _ in range(args.repeats):
        for name, f in runs:
            start = time.perf_counter()
            f()
            times[name].append(time.perf_counter() - start)
    med = {k: statistics.median(v) for k, v in times.items()}
    print(f"leukaemia {X.shape[0]} x {X.shape[1]}, {args.resamples} resamples, "
          f"medians of {args.repeats}:")
    for k, v in med.items():
        print(f"  {k:<12s} {v:8.3f} s")
    print(f"  selector / classifiers {med['selector'] / med['classifiers']:.3f}")
    print(f"  selector / standardized {med['selector'] / med['standardized']:.3f}")
    print(f"  selector / bare fits   {med['selector'] / med['bare fits']:.3f}")


if __name__ == "__main__":
    main()

"""What TarnfitClassifier.fit costs beyond the fit itself.

    python3 python/benchmarks/fit_overhead.py [--repeats N]

On the leukaemia data (the demo's 84 training patients by 12625 genes, and
all 111), for each solver, times, interleaved and repeated:
  standardize   the engine's columns of X (_columns): centred and scaled
  bare fit      the compiled fit of those columns, no checks, no signal checks
  fit()         tarnfit.fit on them: the checks and the signal checks
  classifier    TarnfitClassifier(solver=...).fit(X, y): everything
and prints the medians and classifier / (standardize + bare fit).
Pin it (taskset) and set TARNFIT_NUM_THREADS for figures worth comparing.
"""

import argparse
import statistics
import time
from pathlib import Path

import numpy as np
import scipy.io

import tarnfit
from tarnfit import _tarnfit
from tarnfit._classifier import _columns

ROOT = Path(__file__).resolve().parents[2]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=15)
    args = parser.parse_args()
    d = scipy.io.loadmat(ROOT / "examples" / "data" / "all_bcrabl.mat")
    X_all, T_all = d["X"], d["T"][:, 0]
    held = np.zeros(X_all.shape[0], dtype=bool)
    held[3::4] = True
    sets = {"training split 84 x 12625": (X_all[~held], T_all[~held]),
            "all 111 x 12625": (X_all, T_all)}

    print(f"{'data':28s} {'solver':7s} {'standardize':>12s} {'bare fit':>10s} {'fit()':>10s} "
          f"{'classifier':>11s} {'passes':>7s} {'ratio':>6s}")
    for name, (X, y) in sets.items():
        X = np.asfortranarray(X)
        T = y.astype(np.float64)
        Z = _columns(X, True).toarray()
        for solver in ("passes", "settle"):
            times = {"standardize": [], "bare": [], "fit": [], "classifier": []}
            for _ in range(args.repeats):
                t0 = time.perf_counter()
                _columns(X, True)
                t1 = time.perf_counter()
                out = _tarnfit.fit_dense(Z, T, 1e-6, None, solver, False, False)
                t2 = time.perf_counter()
                tarnfit.fit(Z, T, solver=solver)
                t3 = time.perf_counter()
                tarnfit.TarnfitClassifier(solver=solver).fit(X, y)
                t4 = time.perf_counter()
                for key, dt in zip(times, (t1 - t0, t2 - t1, t3 - t2, t4 - t3)):
                    times[key].append(dt)
            med = {k: statistics.median(v) * 1e3 for k, v in times.items()}
            ratio = med["classifier"] / (med["standardize"] + med["bare"])
            print(f"{name:28s} {solver:7s} {med['standardize']:9.2f} ms {med['bare']:7.2f} ms "
                  f"{med['fit']:7.2f} ms {med['classifier']:8.2f} ms {out[6]:7d} {ratio:5.2f}x")


if __name__ == "__main__":
    main()

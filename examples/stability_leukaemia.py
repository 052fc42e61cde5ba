"""Stability selection on the leukaemia data: which genes does the
self-tuned fit select on most halves of the 111 patients (BCR/ABL against
NEG; see examples/data/README.md)?

    python3 examples/stability_leukaemia.py [--resamples 100] [--seed 0]
        [--n-jobs 4] [--png PATH]

with the tarnfit package installed (docs/python.md).  It prints the genes
selected most often, those at the selector's threshold and the bound on the
expected number of false selections, and plots every gene's selection
frequency to PATH (default build/stability_leukaemia.png).
"""

import argparse
import time
import warnings
from pathlib import Path

import numpy as np
import scipy.io
from sklearn.exceptions import ConvergenceWarning

from tarnfit import TarnfitStability

HERE = Path(__file__).resolve().parent


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--resamples", type=int, default=100)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--n-jobs", type=int, default=4)
    parser.add_argument("--png", type=Path, default=HERE.parent / "build" / "stability_leukaemia.png")
    args = parser.parse_args()

    data = scipy.io.loadmat(HERE / "data" / "all_bcrabl.mat")
    X, T = data["X"], data["T"][:, 0]
    genes = np.array([str(g[0][0]) for g in data["genes"]])
    M, G = X.shape
    print(f"{args.resamples} fits on halves of {M} patients by {G} genes (seed {args.seed}).")
    start = time.perf_counter()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ConvergenceWarning)
        sel = TarnfitStability(n_resamples=args.resamples, random_state=args.seed,
                               n_jobs=args.n_jobs).fit(X, T)
    seconds = time.perf_counter() - start
    for w in caught:
        print(f"  note: {w.message}")
    print(f"Done in {seconds:.2f} s; each fit selected {sel.n_selected_.min()} to "
          f"{sel.n_selected_.max()} genes (mean {sel.n_selected_.mean():.1f}).")

    order = np.argsort(-sel.frequencies_, kind="stable")[:15]
    print(f"\n  {'probe set':<14s} {'frequency':>9s}")
    for j in order:
        print(f"  {genes[j]:<14s} {sel.frequencies_[j]:9.2f}")
    chosen = np.flatnonzero(sel.get_support())
    print(f"\nAt threshold {sel.threshold:g}: {chosen.size} genes "
          f"({', '.join(genes[chosen]) or 'none'}); expected false selections "
          f"<= {sel.error_bound_:.3f}.")
    for t in (0.4, 0.3):
        print(f"At threshold {t:g}: {(sel.frequencies_ >= t).sum()} genes; "
              f"no bound (it needs a threshold above 1/2).")

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 3.5))
    ax.plot(np.arange(1, G + 1), sel.frequencies_, ".", markersize=3, color="0.4")
    for j in order[:5]:
        ax.annotate(genes[j], (j + 1, sel.frequencies_[j]), fontsize=7,
                    xytext=(3, 2), textcoords="offset points")
    ax.axhline(sel.threshold, color="tab:red", linewidth=1, label=f"threshold {sel.threshold:g}")
    ax.set_xlabel("gene (probe set, in the order of the data)")
    ax.set_ylabel("selection frequency")
    ax.set_ylim(0, 1)
    ax.set_title(f"Leukaemia, BCR/ABL vs NEG: {args.resamples} halves")
    ax.legend(loc="upper right", fontsize=8)
    fig.tight_layout()
    args.png.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(args.png, dpi=120)
    print(f"\nPlot: {args.png}")


if __name__ == "__main__":
    main()

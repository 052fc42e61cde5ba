"""Leukaemia demo: which genes tell BCR/ABL from NEG acute lymphoblastic
leukaemia?  111 patients by 12625 gene-expression values (the ALL data of
Chiaretti et al., 2004; see examples/data/README.md).  Every fourth patient
is held out; a TarnfitClassifier is fitted to the other 84 and judged on the
27.  The same as examples/leukaemia_demo.m, in Python.

    python3 examples/leukaemia_demo.py [--png PATH]

with the tarnfit package installed (docs/python.md).  It writes a bar chart
of the selected weights to PATH (default build/leukaemia_weights_python.png).
"""

import argparse
import time
from pathlib import Path

import numpy as np
import scipy.io

from tarnfit import TarnfitClassifier

HERE = Path(__file__).resolve().parent


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--png", type=Path, default=HERE.parent / "build" / "leukaemia_weights_python.png",
                        help="where the bar chart goes")
    args = parser.parse_args()

    data = scipy.io.loadmat(HERE / "data" / "all_bcrabl.mat")
    X, T = data["X"], data["T"][:, 0]
    genes = [str(g[0][0]) for g in data["genes"]]
    M, G = X.shape
    held = np.zeros(M, dtype=bool)
    held[3::4] = True                # a fixed hold-out set: every fourth patient
    fit = ~held

    print(f"Fitting {fit.sum()} patients ({(T[fit] == 1).sum()} BCR/ABL, {(T[fit] == 0).sum()} NEG) "
          f"by {G} genes; {held.sum()} held out.")
    start = time.perf_counter()
    model = TarnfitClassifier(solver="passes").fit(X[fit], T[fit])
    seconds = time.perf_counter() - start

    # Target 1 is BCR/ABL (model.classes_[1]): a positive weight points to
    # BCR/ABL (more expression, higher odds of BCR/ABL), a negative one to
    # NEG.  The weights are printed on two scales, each with its own bias:
    #   per SD: per standard deviation of each gene's training values (the
    #           sample standard deviation, normalised by M - 1), which ranks
    #           the genes; the log-odds are bias_sd + sum(w_sd (x - mean) / sd),
    #           so bias_sd is the log-odds of a patient at every gene's mean;
    #   raw:    per unit of log2 expression; the log-odds are
    #           intercept_ + x @ coef_[0].
    sd = X[fit].std(axis=0, ddof=1)
    weights = model.coef_[0]
    chosen = np.flatnonzero(weights)
    w_sd = weights[chosen] * sd[chosen]
    order = np.argsort(-np.abs(w_sd), kind="stable")
    chosen, w_sd = chosen[order], w_sd[order]
    print(f"\n{chosen.size} of {G} genes selected in {seconds:.2f} s; "
          "a positive weight points to BCR/ABL, a negative one to NEG.")
    print(f"  {'probe set':<14s} {'per SD':>10s} {'raw':>10s}")
    print(f"  {'bias':<14s} {model.fit_result_.alpha[0]:10.4f} {model.intercept_[0]:10.4f}")
    for j, w in zip(chosen, w_sd):
        print(f"  {genes[j]:<14s} {w:10.4f} {weights[j]:10.4f}")

    train_acc = np.mean(model.predict(X[fit]) == T[fit])
    held_acc = np.mean(model.predict(X[held]) == T[held])
    print(f"\nTraining accuracy: {100 * train_acc:.1f}% ({fit.sum()} patients)")
    print(f"Held-out accuracy: {100 * held_acc:.1f}% "
          f"({round(held_acc * held.sum())} of {held.sum()} patients)")

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    n = chosen.size
    fig, ax = plt.subplots(figsize=(8, 6), dpi=100)
    ax.barh(np.arange(1, n + 1), w_sd[::-1])
    ax.set_yticks(np.arange(1, n + 1), [genes[j] for j in chosen[::-1]], fontsize=9)
    ax.set_ylim(0.4, n + 0.6)
    ax.set_ylabel("probe set")
    ax.set_xlabel("weight per SD (> 0: BCR/ABL, < 0: NEG)")
    ax.set_title(f"{n} of {G} genes; held out: {100 * held_acc:.0f}% correct", fontsize=13)
    ax.grid(True)
    fig.tight_layout()
    args.png.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(args.png)
    plt.close(fig)
    print(f"\nWrote {args.png}")


if __name__ == "__main__":
    main()

"""Debian text demo: which words of a package's one-line synopsis say that it
is a C/C++ library?  42677 training and 21339 held-out packages of Debian 12,
each a bag of 6258 words (examples/data/README.md, "debdesc").  A
TarnfitClassifier is fitted on the training part, as sparse columns, and
judged on the held-out part.

    python3 examples/debdesc_words.py [--solver passes|settle] [--png PATH]

with the tarnfit package installed (docs/python.md).  It prints the words
with the largest weights of each sign and the held-out accuracy, and writes
a bar chart of those words to PATH (default build/debdesc_words.png).

The solver is "passes" by default, the method's own pass-limited fit: about
a second here, with some 40 words, cut off by its pass limit (a
ConvergenceWarning says so).  "settle" runs the fit to the method's end,
some 2000 words, which takes half a minute or more and classifies a few
more packages right; the quick fit keeps the demo (and CI, which runs it)
short.
"""

import argparse
import gzip
import time
import warnings
from pathlib import Path

import numpy as np
from sklearn.datasets import load_svmlight_file
from sklearn.exceptions import ConvergenceWarning

from tarnfit import TarnfitClassifier

HERE = Path(__file__).resolve().parent
DATA = HERE / "data"
WORDS = 6258  # both parts span the whole vocabulary
SHOWN = 12    # words shown for each sign


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--solver", choices=("passes", "settle"), default="passes",
                        help="passes (default): quick, stops at the pass limit; "
                             "settle: the method's end, slow here")
    parser.add_argument("--png", type=Path, default=HERE.parent / "build" / "debdesc_words.png",
                        help="where the bar chart goes")
    args = parser.parse_args()

    # The files are 1-based svmlight: column j of X is word j + 1 of the
    # vocabulary, line j + 1 of debdesc_vocab.txt.gz.
    X, y = load_svmlight_file(str(DATA / "debdesc_train.svm.gz"), n_features=WORDS,
                              zero_based=False)
    X_test, y_test = load_svmlight_file(str(DATA / "debdesc_test.svm.gz"), n_features=WORDS,
                                        zero_based=False)
    with gzip.open(DATA / "debdesc_vocab.txt.gz", "rt", encoding="utf-8") as f:
        vocab = np.array(f.read().split("\n")[:WORDS])

    print(f"Fitting {X.shape[0]} packages ({int(y.sum())} libraries) by {X.shape[1]} words "
          f"({X.nnz} stored values); {X_test.shape[0]} held out.")
    model = TarnfitClassifier(solver=args.solver)
    start = time.perf_counter()
    with warnings.catch_warnings():
        # The pass-limited fit stops at its limit by design; converged_ says so below.
        warnings.simplefilter("ignore", ConvergenceWarning)
        model.fit(X, y)
    seconds = time.perf_counter() - start

    # Target 1 is a library (model.classes_[1]): a positive weight points to
    # a library, a negative one to any other package.  The weights are on the
    # raw 0/1 presence of each word: the change in the log-odds of a library
    # when the word occurs in the synopsis.  They are ranked per standard
    # deviation of each word's presence, the scale the fit weighs them on,
    # so that a rare word with a large weight ranks below a common one that
    # sways more packages.
    w = model.coef_[0]
    chosen = np.flatnonzero(w)
    mean = np.asarray(X.mean(axis=0)).ravel()
    sd = np.sqrt(np.maximum(np.asarray(X.multiply(X).mean(axis=0)).ravel() - mean**2, 0.0))
    print(f"\n{chosen.size} words selected in {seconds:.2f} s (solver {args.solver!r}, "
          f"{'converged' if model.converged_ else 'stopped short of convergence'}).")
    up = chosen[np.argsort(-(w * sd)[chosen], kind="stable")][:SHOWN]
    up = up[w[up] > 0]
    down = chosen[np.argsort((w * sd)[chosen], kind="stable")][:SHOWN]
    down = down[w[down] < 0]
    print("Words that point to a library (weight > 0):")
    print("  " + ", ".join(f"{vocab[j]} {w[j]:+.2f}" for j in up))
    print("Words that point away from one (weight < 0):")
    print("  " + ", ".join(f"{vocab[j]} {w[j]:+.2f}" for j in down))

    accuracy = np.mean(model.predict(X_test) == y_test)
    baseline = max(np.mean(y_test), 1 - np.mean(y_test))
    print(f"\nHeld-out accuracy: {100 * accuracy:.1f}% of {X_test.shape[0]} packages "
          f"(always 'not a library': {100 * baseline:.1f}%)")

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    shown = np.concatenate([down[::-1], up[::-1]])  # the largest weights on top
    fig, ax = plt.subplots(figsize=(8, 6), dpi=100)
    ax.barh(np.arange(shown.size), w[shown],
            color=["tab:blue" if w[j] > 0 else "tab:orange" for j in shown])
    ax.set_yticks(np.arange(shown.size), vocab[shown], fontsize=9)
    ax.set_ylabel("word of the synopsis (ranked per SD)")
    ax.set_xlabel("weight: change in the log-odds of a library when the word occurs")
    ax.set_title(f"{chosen.size} of {WORDS} words; held out: {100 * accuracy:.1f}% correct",
                 fontsize=12)
    ax.grid(True, axis="x")
    fig.tight_layout()
    args.png.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(args.png)
    plt.close(fig)
    print(f"\nWrote {args.png}")


if __name__ == "__main__":
    main()

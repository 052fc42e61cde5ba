"""The model-level fit on scikit-learn's bundled data and on families of our
own: one model from dense X and from CSR, how each fit ends, held-out
accuracy beside scikit-learn's cross-validated L1 fit, and settle's end
beside the method's own pass loop run without its limit.

    build/venv/bin/python bench/model_check.py [--seeds N] [--no-loop]

One line per data set (each class against the rest for wine, iris and
digits): the end of the dense and the CSR fit, N of each, the largest
relative difference of their raw-scale weights and of lambda, the held-out
accuracy of both and of LogisticRegressionCV(penalty="l1",
solver="liblinear") behind a StandardScaler on the same 75/25 split, and
where the pass loop (limit raised to 3 million passes) converges on the
standardized training rows, its N and lambda and whether settle's match
(N equal, lambda within 1e-4 relative).  docs/performance.md quotes a run.
"""

import argparse
import sys
import time
import warnings

import numpy as np
import scipy.sparse as sp
from sklearn.datasets import load_breast_cancer, load_digits, load_iris, load_wine
from sklearn.linear_model import LogisticRegressionCV
from sklearn.model_selection import train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from tarnfit import TarnfitClassifier, _fit
from tarnfit._classifier import _columns


def bundled():
    for name, load in (("wine", load_wine), ("iris", load_iris), ("digits", load_digits),
                       ("breast_cancer", load_breast_cancer)):
        X, y = load(return_X_y=True)
        classes = np.unique(y)
        if classes.size == 2:
            yield name, X, y
        else:
            for c in classes:
                yield f"{name} {c}", X, (y == c).astype(int)


def counts(seed, F, means, weights, M=400, true=4):
    """Poisson count columns with means uniform in `means`, the first `true`
    of them with weights of magnitude uniform in `weights`."""
    r = np.random.default_rng(seed)
    mean = r.uniform(*means, F)
    X = r.poisson(mean, size=(M, F)).astype(float)
    w = np.zeros(F)
    w[:true] = r.choice([-1, 1], true) * r.uniform(*weights, true)
    y = ((X - mean) @ w + r.normal(0, 0.5, M) > 0).astype(int)
    return X, y


def poisson_counts(seed):
    """Count columns with means from 1 to 6, a few of them with a weight."""
    return counts(seed, 30, (1, 6), (0.3, 0.8))


def sparse_counts(seed):
    """Rarer counts (means 0.05 to 0.6): mostly zeros, as words are."""
    return counts(seed, 40, (0.05, 0.6), (1.0, 2.0))


def one_sided(seed, M=400, F=30):
    """Columns at 0 on every pattern of class 0, counts on most of class 1."""
    r = np.random.default_rng(seed)
    y = r.integers(0, 2, M)
    X = r.normal(size=(M, F))
    for j in range(5):
        X[:, j] = np.where(y == 1, r.poisson(2.0, M), 0.0) * (r.random(M) < 0.6)
    X[:, 5:8] += 0.4 * y[:, None]
    return X, y


def shifted(seed, M=300, F=20):
    """Normal columns in units of their own: scaled and shifted far from 0."""
    r = np.random.default_rng(seed)
    X = r.normal(size=(M, F))
    y = (X[:, 0] - 0.7 * X[:, 1] + 0.5 * X[:, 2] + r.normal(0, 1, M) > 0).astype(int)
    return X * r.uniform(0.01, 100, F) + r.uniform(-1000, 1000, F), y


def families(seeds):
    for s in range(seeds):
        for name, make in (("poisson", poisson_counts), ("sparse counts", sparse_counts),
                           ("one-sided", one_sided), ("shifted", shifted)):
            yield f"{name} {s}", *make(s)


def loop_end(X, y, max_passes=3_000_000):
    Z = _columns(X, True).toarray()
    out = _fit._tarnfit.fit_dense(Z, y.astype(float), 1e-6, None, "passes", False, False,
                                  max_passes=max_passes)
    return out[5], out[1], out[8]  # N, lambda, converged


def check(name, X, y, loop):
    Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.25, random_state=0, stratify=y)
    fits = {}
    for form in ("dense", "csr"):
        to = sp.csr_matrix if form == "csr" else np.asarray
        start = time.perf_counter()
        clf = TarnfitClassifier().fit(to(Xtr), ytr)
        fits[form] = (clf, (clf.predict(to(Xte)) == yte).mean(), time.perf_counter() - start)
    (d, acc_d, t_d), (s, acc_s, t_s) = fits["dense"], fits["csr"]
    rd, rs = d.fit_result_, s.fit_result_
    scale = np.abs(d.coef_).max() or 1.0
    dw = np.abs(d.coef_ - s.coef_).max() / scale
    dl = abs(rd.lambda_ - rs.lambda_) / rd.lambda_ if rd.lambda_ else 0.0
    same = rd.N == rs.N and np.array_equal(np.sign(d.coef_), np.sign(s.coef_))
    lr = make_pipeline(StandardScaler(), LogisticRegressionCV(penalty="l1", solver="liblinear"))
    acc_lr = (lr.fit(Xtr, ytr).predict(Xte) == yte).mean()
    line = (f"| {name} | {rd.stopped} / {rs.stopped} | {rd.N} / {rs.N} | "
            f"{'yes' if same else 'NO'} | {dw:.0e} | {dl:.0e} | {acc_d:.3f} / {acc_s:.3f} | "
            f"{acc_lr:.3f} | {t_d * 1e3:.0f} / {t_s * 1e3:.0f} ms |")
    if loop:
        N, lam, converged = loop_end(Xtr, ytr)
        if converged:
            ok = N == rd.N and abs(lam - rd.lambda_) <= 1e-4 * lam
            line += f" {N}, {lam:.5g}: {'same' if ok else 'OTHER'} |"
        else:
            line += " no end (limit) |"
    print(line, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seeds", type=int, default=6)
    parser.add_argument("--no-loop", action="store_true")
    args = parser.parse_args()
    warnings.simplefilter("ignore")
    print("| data | end (dense / CSR) | N | same support | weights | lambda | accuracy "
          "| LRCV | time | unlimited loop |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for name, X, y in list(bundled()) + list(families(args.seeds)):
        check(name, X, y, not args.no_loop)
    return 0


if __name__ == "__main__":
    sys.exit(main())

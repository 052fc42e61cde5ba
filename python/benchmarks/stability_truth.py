"""Stability selection against known truth: false-discovery and true-positive
rates of TarnfitStability, of one TarnfitClassifier fit on all the data, and
of cv.glmnet's lambda.min and lambda.1se (when R's glmnet is installed).

    /usr/bin/python3 python/benchmarks/stability_truth.py [--seeds 5]
        [--resamples 100] [--n-jobs 8] [--thresholds 0.6,0.7,0.8]

Each set: M patterns by P = 1000 iid standard normal features, 10 of them
true with weights of random sign times U(0.5, 1.5), bias 0; targets
Bernoulli with P(t = 1) = logistic(score / noise).  noise 1 is the logistic
model itself; noise 0.5 doubles the signal.  Sets M = 1000 and 200, noise
0.5 and 1, seeds 1 .. --seeds (numpy's default_rng).  Printed: the mean FDR
(false selections over selections, 0 when none) and TPR (true selections
over 10) over the seeds, and the mean number selected.
"""

import argparse
import os
import shutil
import subprocess
import tempfile
import warnings

import numpy as np
from sklearn.exceptions import ConvergenceWarning

from tarnfit import TarnfitClassifier, TarnfitStability

K = 10
P = 1000

GLMNET = r"""
suppressPackageStartupMessages(library(glmnet))
a <- commandArgs(trailingOnly = TRUE)
d <- as.matrix(read.csv(a[1], header = FALSE)); y <- d[, 1]; x <- d[, -1]
set.seed(1)
cv <- cv.glmnet(x, y, family = "binomial", nfolds = 10)
for (s in c("lambda.min", "lambda.1se")) {
  b <- as.numeric(coef(cv, s = s))[-1]
  cat(paste(which(b != 0) - 1, collapse = " "), "\n")
}
"""


def make(M, noise, seed):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((M, P))
    true = rng.choice(P, K, replace=False)
    w = np.zeros(P)
    w[true] = rng.choice([-1.0, 1.0], K) * rng.uniform(0.5, 1.5, K)
    y = (rng.random(M) < 1.0 / (1.0 + np.exp(-(X @ w) / noise))).astype(int)
    return X, y, set(true.tolist())


def rates(chosen, true):
    chosen = set(chosen)
    hits = len(chosen & true)
    return (1 - hits / len(chosen) if chosen else 0.0), hits / len(true), len(chosen)


def glmnet_selections(X, y, tmp):
    path = os.path.join(tmp, "set.csv")
    np.savetxt(path, np.column_stack([y, X]), fmt="%.17g", delimiter=",")
    script = os.path.join(tmp, "cv.R")
    with open(script, "w") as f:
        f.write(GLMNET)
    out = subprocess.run(["Rscript", script, path], capture_output=True, text=True,
                         check=True).stdout.splitlines()
    return [[int(v) for v in line.split()] for line in out[:2]]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seeds", type=int, default=5)
    ap.add_argument("--resamples", type=int, default=100)
    ap.add_argument("--n-jobs", type=int, default=8)
    ap.add_argument("--thresholds", default="0.6,0.7,0.8")
    args = ap.parse_args()
    thresholds = [float(t) for t in args.thresholds.split(",")]
    have_glmnet = shutil.which("Rscript") and subprocess.run(
        ["Rscript", "-e", "library(glmnet)"], capture_output=True).returncode == 0
    methods = ["single fit"] + [f"stability {t:g}" for t in thresholds]
    if have_glmnet:
        methods += ["cv.glmnet min", "cv.glmnet 1se"]
    print(f"{'M':>5} {'noise':>5} | " + " | ".join(f"{m:>17}" for m in methods))
    print(f"{'':>5} {'':>5} | " + " | ".join(f"{'FDR  TPR  sel':>17}" for _ in methods))
    warnings.simplefilter("ignore", ConvergenceWarning)
    with tempfile.TemporaryDirectory() as tmp:
        for M in (1000, 200):
            for noise in (0.5, 1.0):
                table = {m: [] for m in methods}
                for seed in range(1, args.seeds + 1):
                    X, y, true = make(M, noise, seed)
                    single = TarnfitClassifier().fit(X, y)
                    table["single fit"].append(rates(np.flatnonzero(single.coef_[0]), true))
                    stab = TarnfitStability(n_resamples=args.resamples, random_state=seed,
                                            n_jobs=args.n_jobs).fit(X, y)
                    for t in thresholds:
                        table[f"stability {t:g}"].append(
                            rates(np.flatnonzero(stab.frequencies_ >= t), true))
                    if have_glmnet:
                        lo, hi = glmnet_selections(X, y, tmp)
                        table["cv.glmnet min"].append(rates(lo, true))
                        table["cv.glmnet 1se"].append(rates(hi, true))
                cells = []
                for m in methods:
                    fdr, tpr, n = np.mean(table[m], axis=0)
                    cells.append(f"{fdr:4.2f} {tpr:4.2f} {n:5.1f}")
                print(f"{M:>5} {noise:>5g} | " + " | ".join(f"{c:>17}" for c in cells),
                      flush=True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The settled fit against the pass-limited one and one glmnet fit at the
settled fit's lambda, on synthetic sets of a grid of sizes.  Not run by CI.

    /usr/bin/python3 bench/settle_grid.py [--cli build/tarnfit-cli] [--m 1000,10000]
        [--p 100,1000] [--k 10,100] [--timeout 300]

Each set: iid normal columns, standardized; K true weights at random columns,
random sign times U(0.5, 1.5), bias 0; Bernoulli targets from the logistic of
the score (numpy's default_rng, seed 1).  Both tarnfit fits run at TOL 1e-6
on one thread; glmnet (Debian's r-cran-glmnet) fits the same data at
lambda_glmnet = lambda / M, alpha = 1, standardize = FALSE, thresh 1e-7, and
its time is that of glmnet() alone.  Printed: each fit's time, N and how it
ended.
"""
import argparse, json, os, subprocess, tempfile, time
import numpy as np


def make(m, p, k, seed=1):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((m, p))
    X = (X - X.mean(0)) / X.std(0)
    idx = rng.choice(p, min(k, p), replace=False)
    w = np.zeros(p)
    w[idx] = rng.choice([-1.0, 1.0], len(idx)) * rng.uniform(0.5, 1.5, len(idx))
    y = (rng.random(m) < 1.0 / (1.0 + np.exp(-(X @ w)))).astype(int)
    return X, y


def tarnfit(cli, path, solver, timeout):
    env = dict(os.environ, TARNFIT_NUM_THREADS="1")
    try:
        out = subprocess.run([cli, "--solver", solver, path], capture_output=True, text=True,
                             env=env, timeout=timeout).stdout
    except subprocess.TimeoutExpired:
        return None
    return json.loads(out)


GLMNET = r"""
suppressPackageStartupMessages(library(glmnet))
a <- commandArgs(trailingOnly = TRUE)
d <- as.matrix(read.csv(a[1])); y <- d[, 1]; x <- d[, -1]
lam <- as.numeric(a[2]) / nrow(x)
t0 <- proc.time()[["elapsed"]]
f <- glmnet(x, y, family = "binomial", alpha = 1, lambda = lam, standardize = FALSE, thresh = 1e-7)
cat(proc.time()[["elapsed"]] - t0, sum(coef(f)[-1] != 0), "\n")
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", default="build/tarnfit-cli")
    ap.add_argument("--m", default="1000,10000")
    ap.add_argument("--p", default="100,1000")
    ap.add_argument("--k", default="10,100")
    ap.add_argument("--timeout", type=float, default=300)
    args = ap.parse_args()
    print(f"{'M':>6} {'P':>6} {'K':>4} | {'passes':>8} {'N':>5} {'stopped':9} | "
          f"{'settle':>8} {'N':>5} {'stopped':9} | {'glmnet':>8} {'N':>5} | settle/glmnet")
    with tempfile.TemporaryDirectory() as tmp:
        rfile = os.path.join(tmp, "glmnet.R")
        with open(rfile, "w") as f:
            f.write(GLMNET)
        for m in map(int, args.m.split(",")):
            for p in map(int, args.p.split(",")):
                for k in map(int, args.k.split(",")):
                    if k > p:
                        continue
                    X, y = make(m, p, k)
                    path = os.path.join(tmp, "set.csv")
                    header = "target," + ",".join(f"x{j + 1}" for j in range(p))
                    np.savetxt(path, np.column_stack([y, X]), fmt=["%d"] + ["%.17g"] * p,
                               delimiter=",", header=header, comments="")
                    row = f"{m:>6} {p:>6} {k:>4} |"
                    fits = {}
                    for solver in ("passes", "settle"):
                        r = tarnfit(args.cli, path, solver, args.timeout)
                        fits[solver] = r
                        row += (f" {r['seconds']:8.2f} {r['N']:5d} {r['stopped']:9} |" if r else
                                f" {'>' + str(int(args.timeout)):>8} {'-':>5} {'-':9} |")
                    s = fits["settle"]
                    if s:
                        g = subprocess.run(["Rscript", rfile, path, repr(s["lambda"])],
                                           capture_output=True, text=True).stdout.split()
                        row += f" {float(g[0]):8.2f} {int(g[1]):5d} | {s['seconds'] / max(float(g[0]), 1e-3):8.1f}x"
                    print(row, flush=True)


if __name__ == "__main__":
    main()

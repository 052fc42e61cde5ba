"""Stability selection on a Dask LocalCluster of 4 worker processes against
one worker, on the Debian training set (examples/data/debdesc_train.svm.gz).

    python3 python/benchmarks/stability_dask_scaling.py [--resamples 8]
        [--workers 1,4]

Each cluster: W worker processes of one thread each, over TCP on 127.0.0.1,
their fits on one engine thread each (TARNFIT_NUM_THREADS=1), so that the
figures show what the resamples gain from the workers alone.  Printed per
cluster: the wall time of TarnfitStability(n_resamples).fit under
joblib.parallel_backend("dask"), the peak resident memory of each worker
(ru_maxrss), and the time per fit.  X goes to the workers once (joblib's
Dask backend scatters it; python/tests/test_many_fits.py checks that).
Pin it with taskset to as many CPUs as the largest cluster has workers.
"""

import argparse
import os
import resource
import time
import warnings
from pathlib import Path

import joblib
from sklearn.datasets import load_svmlight_file
from sklearn.exceptions import ConvergenceWarning

from tarnfit import TarnfitStability

ROOT = Path(__file__).resolve().parents[2]


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def main():
    import distributed

    ap = argparse.ArgumentParser()
    ap.add_argument("--resamples", type=int, default=8)
    ap.add_argument("--workers", default="1,4")
    args = ap.parse_args()
    warnings.simplefilter("ignore", ConvergenceWarning)
    X, y = load_svmlight_file(str(ROOT / "examples" / "data" / "debdesc_train.svm.gz"))
    print(f"Debian training set: {X.shape[0]} x {X.shape[1]}, {X.nnz} stored values "
          f"({(X.data.nbytes + X.indices.nbytes + X.indptr.nbytes) / 1e6:.1f} MB as CSR); "
          f"{args.resamples} resamples")
    os.environ["TARNFIT_NUM_THREADS"] = "1"  # inherited by the workers
    base = None
    for W in map(int, args.workers.split(",")):
        with distributed.LocalCluster(n_workers=W, threads_per_worker=1, processes=True,
                                      protocol="tcp", host="127.0.0.1",
                                      dashboard_address="127.0.0.1:0") as cluster, \
                distributed.Client(cluster) as client:
            start = time.perf_counter()
            with joblib.parallel_backend("dask"):
                sel = TarnfitStability(n_resamples=args.resamples, random_state=0).fit(X, y)
            seconds = time.perf_counter() - start
            rss = sorted(client.run(peak_rss_mb).values())
        base = base or seconds
        print(f"  {W} worker{'s' if W > 1 else ' '}: {seconds:8.1f} s "
              f"({seconds / args.resamples:.1f} s per fit, {base / seconds:.2f}x of one worker); "
              f"peak memory per worker {', '.join(f'{r:.0f}' for r in rss)} MB; "
              f"mean selected {sel.n_selected_.mean():.0f}", flush=True)


if __name__ == "__main__":
    main()

"""The many-fit workloads on every joblib backend: threads, processes (loky)
and a real Dask cluster (two worker processes over TCP on localhost) give the
bits of n_jobs=1, and the Dask backend ships X to the workers once.

WORKLOADS is a table: a workload is a function of no arguments that runs its
fits through joblib and returns the arrays whose bits must not change."""

import os
import signal
import subprocess
import sys
import time

import joblib
import numpy as np
import pytest
from sklearn.model_selection import GridSearchCV, KFold, cross_val_score

from tarnfit import TarnfitClassifier, TarnfitStability

from conftest import bits

pytestmark = pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")


def problem(M=120, F=30, seed=8):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(M, F))
    y = (X[:, 0] - X[:, 1] + 0.8 * rng.normal(size=M) > 0).astype(int)
    return X, y


def stability():
    X, y = problem()
    s = TarnfitStability(n_resamples=16, random_state=3).fit(X, y)
    return s.frequencies_, s.lambda_, s.n_selected_


def cross_validation():
    X, y = problem()
    return (cross_val_score(TarnfitClassifier(), X, y, cv=KFold(5), scoring="neg_log_loss"),)


def grid_search():
    X, y = problem()
    g = GridSearchCV(TarnfitClassifier(), {"tol": [1e-6, 1e-3], "solver": ["passes", "settle"]},
                     cv=KFold(3), scoring="neg_log_loss").fit(X, y)
    return g.cv_results_["mean_test_score"], g.best_estimator_.coef_


def one_vs_rest():
    X, _ = problem()
    y = np.digitize(X[:, 0] - X[:, 2], [-0.5, 0.5])  # three classes
    c = TarnfitClassifier(n_jobs=-1).fit(X, y)
    return c.coef_, c.intercept_, c.lambda_, c.predict_proba(X)


WORKLOADS = {"stability": stability, "cross_val_score": cross_validation,
             "grid_search": grid_search, "one_vs_rest": one_vs_rest}


def same_bits(a, b):
    assert len(a) == len(b)
    for x, y in zip(a, b):
        assert np.array_equal(bits(x), bits(y))


@pytest.fixture(scope="module")
def serial():
    with joblib.parallel_backend("sequential"):
        return {name: run() for name, run in WORKLOADS.items()}


@pytest.mark.parametrize("backend", ["threading", "loky"])
@pytest.mark.parametrize("name", WORKLOADS)
def test_local_backends_give_the_serial_bits(serial, name, backend):
    with joblib.parallel_backend(backend, n_jobs=4):
        same_bits(WORKLOADS[name](), serial[name])


def test_n_jobs_gives_the_serial_bits(serial):
    X, y = problem()
    s = TarnfitStability(n_resamples=16, random_state=3, n_jobs=4).fit(X, y)
    same_bits((s.frequencies_, s.lambda_, s.n_selected_), serial["stability"])


@pytest.fixture(scope="module")
def dask_cluster():
    distributed = pytest.importorskip("distributed")
    from distributed.diagnostics.plugin import SchedulerPlugin

    class Dependencies(SchedulerPlugin):
        """Each task's dependencies and their sizes, as it starts."""

        def __init__(self, scheduler):
            self.scheduler = scheduler
            self.tasks = {}
            self.specs = {}  # bytes of each task itself

        def transition(self, key, start, finish, *args, **kwargs):
            if finish == "processing":
                ts = self.scheduler.tasks[key]
                self.tasks[key] = {d.key: d.nbytes for d in ts.dependencies}
                # The task as the scheduler holds it: serialized frames.
                self.specs[key] = sum(memoryview(f).nbytes for f in ts.run_spec.frames)

    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       protocol="tcp", host="127.0.0.1",
                                       dashboard_address="127.0.0.1:0")
    client = distributed.Client(cluster)
    # LocalCluster runs the scheduler in this process.
    plugin = Dependencies(cluster.scheduler)
    cluster.scheduler.add_plugin(plugin)
    try:
        yield client, plugin
    finally:
        client.close()
        cluster.close()


@pytest.mark.parametrize("name", WORKLOADS)
def test_dask_gives_the_serial_bits(serial, dask_cluster, name):
    client, _ = dask_cluster
    with joblib.parallel_backend("dask"):
        same_bits(WORKLOADS[name](), serial[name])
    assert len(client.scheduler_info()["workers"]) == 2


def test_dask_ships_x_to_the_workers_once(dask_cluster):
    client, plugin = dask_cluster
    plugin.tasks.clear()
    plugin.specs.clear()
    X, y = problem(M=400, F=50)
    with joblib.parallel_backend("dask"):
        TarnfitStability(n_resamples=20, random_state=1).fit(X, y)
    assert plugin.tasks
    # Every task depends on one stored copy of X, the same for all; nothing
    # X-sized travels inside the tasks themselves.
    big = {key for deps in plugin.tasks.values() for key, n in deps.items() if n >= X.nbytes}
    assert len(big) == 1
    key = big.pop()
    assert all(key in deps for deps in plugin.tasks.values())
    assert max(plugin.specs.values()) < X.nbytes / 10


# A child that runs three long fits at once on threads (10000 passes of
# 10000 patterns, some seconds each, at a tol they never meet), then, once interrupted, reports how
# much CPU time it uses in the next second.
_INTERRUPTED = """
import time
import numpy as np
from tarnfit import TarnfitClassifier, TarnfitStability

rng = np.random.default_rng(0)
X = rng.normal(size=(10000, 40))
y = np.arange(10000) % 3
fits = {{
    "classifier": lambda: TarnfitClassifier(solver="passes", tol=1e-300, n_jobs=3).fit(X, y),
    "stability": lambda: TarnfitStability(TarnfitClassifier(solver="passes", tol=1e-300),
                                          n_resamples=6, n_jobs=3).fit(X, y > 0),
}}
print("fitting", flush=True)
try:
    fits["{call}"]()
except KeyboardInterrupt:
    start = time.process_time()
    time.sleep(1.0)
    print("interrupted; cpu", time.process_time() - start, flush=True)
else:
    print("not interrupted", flush=True)
"""


def _cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.parametrize("call", ["classifier", "stability"])
def test_ctrl_c_stops_every_fit_of_the_call(call):
    env = dict(os.environ, TARNFIT_NUM_THREADS="1")
    child = subprocess.Popen([sys.executable, "-c", _INTERRUPTED.format(call=call)],
                             stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline() == "fitting\n"
        # The fits are under way once they have used a second of CPU time.
        began, cpu0 = time.monotonic(), _cpu_seconds(child.pid)
        while _cpu_seconds(child.pid) - cpu0 < 1.0:
            time.sleep(0.05)
            assert time.monotonic() - began < 60, "the fits did not run"
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=120)
    finally:
        child.kill()
        child.wait()
    assert out.startswith("interrupted; cpu "), out
    # No fit of the call runs on after KeyboardInterrupt reaches the caller.
    assert float(out.split()[-1]) < 0.3, out

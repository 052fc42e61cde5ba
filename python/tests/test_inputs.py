"""What a fit does with its inputs: never changes them, never reads memory
that other Python code can change under it, takes any alignment, and
reports the statistics of the weights it returns."""

import hashlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp

import tarnfit
from tarnfit import TarnfitClassifier, _fit

from conftest import bits, load_csv, small_problem, with_bias


def _digest(a):
    """The bytes, shape, dtype and layout of an array or sparse matrix."""
    h = hashlib.sha256()
    if sp.issparse(a):
        h.update(a.format.encode())
        parts = [a.data, a.row, a.col] if a.format == "coo" else [a.data, a.indices, a.indptr]
    else:
        parts = [np.asarray(a)]
    for p in parts:
        h.update(repr((p.shape, p.dtype.str, p.strides)).encode())
        h.update(np.ascontiguousarray(p).tobytes())
    return h.hexdigest()


def _messy(csc):
    """csc with the row indices of each column reversed and its first stored
    value split into two duplicates: the same matrix, not canonical."""
    data, rows, starts = [], [], [0]
    for k in range(csc.shape[1]):
        d = csc.data[csc.indptr[k]:csc.indptr[k + 1]][::-1]
        r = csc.indices[csc.indptr[k]:csc.indptr[k + 1]][::-1]
        if k == 1 and d.size:
            d = np.concatenate([[d[0] / 2, d[0] / 2], d[1:]])
            r = np.concatenate([[r[0], r[0]], r[1:]])
        data.extend(d)
        rows.extend(r)
        starts.append(len(data))
    m = sp.csc_matrix((np.array(data), np.array(rows, dtype=np.int32),
                       np.array(starts, dtype=np.int32)), shape=csc.shape)
    assert not m.has_canonical_format
    return m


def _input_kinds(X):
    """Every accepted kind of X, canonical or not."""
    X = X.copy()
    X[:, 1:][np.abs(X[:, 1:]) < 0.6] = 0
    csc = sp.csc_matrix(X)
    messy = _messy(csc)
    coo = sp.coo_matrix(X)
    dup = sp.coo_matrix((np.concatenate([coo.data / 2, coo.data / 2]),
                         (np.concatenate([coo.row, coo.row]), np.concatenate([coo.col, coo.col]))),
                        shape=X.shape)
    return {
        "dense F": np.asfortranarray(X),
        "dense C": np.ascontiguousarray(X),
        "dense int": np.column_stack([np.rint(X[:, :1]), np.rint(X[:, 1:] * 3)]).astype(np.int64),
        "csc": csc,
        "csc not canonical": messy,
        "csc int64": sp.csc_matrix((csc.data, csc.indices.astype(np.int64),
                                    csc.indptr.astype(np.int64)), shape=X.shape),
        "csr": sp.csr_matrix(X),
        "csr not canonical": messy.tocsr(copy=True),
        "coo": coo,
        "coo with duplicates": dup,
    }


@pytest.mark.parametrize("kind", list(_input_kinds(small_problem()[0])))
def test_no_entry_point_changes_its_inputs(kind):
    X, t = small_problem(M=80, F=5)
    form = _input_kinds(X)[kind]
    # The classifier adds its own bias: the same kind of the features alone.
    features = _input_kinds(X[:, 1:])[kind]
    alpha0 = np.full(X.shape[1], 0.05)
    labels = np.where(t == 1, "yes", "no")
    calls = {
        "fit": lambda: tarnfit.fit(form, t),
        "fit settle": lambda: tarnfit.fit(form, t, solver="settle"),
        "fit warm": lambda: tarnfit.fit(form, t, alpha0=alpha0),
        "classifier": lambda: TarnfitClassifier().fit(features, labels).predict_proba(features),
        "classifier raw": lambda: TarnfitClassifier(standardize=False, solver="passes")
        .fit(features, t).decision_function(features),
    }
    for label, call in calls.items():
        before = [_digest(a) for a in (form, features, t, alpha0, labels)]
        call()
        after = [_digest(a) for a in (form, features, t, alpha0, labels)]
        assert after == before, label
    # The sums still agree with the matrix: nothing was summed in place.
    if sp.issparse(form):
        assert form.data.sum() == pytest.approx(form.sum(), rel=1e-12)


def _misaligned(a):
    """A copy of `a` whose data start one byte past an aligned address."""
    a = np.ascontiguousarray(a)
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    m = raw[1:].view(a.dtype).reshape(a.shape)
    m[...] = a
    assert not m.flags.aligned
    return m


def test_misaligned_arrays_are_taken():
    X, t = small_problem(M=80, F=5)
    X[:, 1:][np.abs(X[:, 1:]) < 0.6] = 0
    reference = tarnfit.fit(X, t)
    csc = sp.csc_matrix(X)
    wide = (csc.data, csc.indices.astype(np.int64), csc.indptr.astype(np.int64))
    for label, (values, rows, starts) in {
        "values": (_misaligned(csc.data), csc.indices, csc.indptr),
        "int32 indices": (csc.data, _misaligned(csc.indices), _misaligned(csc.indptr)),
        "int64 indices": (wide[0], _misaligned(wide[1]), _misaligned(wide[2])),
        "all": (_misaligned(csc.data), _misaligned(csc.indices), _misaligned(csc.indptr)),
    }.items():
        out = _fit._tarnfit.fit_sparse(values, rows, starts, X.shape[0], t, 1e-6, None, "passes",
                                       False, False)
        assert np.array_equal(bits(out[0]), bits(reference.alpha)), label
        m = sp.csc_matrix((values, rows, starts), shape=X.shape)
        r = tarnfit.fit(m, t)
        assert np.array_equal(bits(r.alpha), bits(reference.alpha)), label
    # Misaligned dense X, targets and starting weights.
    r = tarnfit.fit(_misaligned(np.asfortranarray(X).T).T, _misaligned(t),
                    alpha0=_misaligned(np.zeros(X.shape[1])))
    assert np.array_equal(bits(r.alpha), bits(reference.alpha))
    # The module says why it refuses what it cannot read.
    with pytest.raises(TypeError, match="aligned"):
        _fit._tarnfit.fit_dense(_misaligned(np.asfortranarray(X).T).T, t, 1e-6, None, "passes",
                                False, False)
    with pytest.raises(TypeError, match="t must be an aligned"):
        _fit._tarnfit.fit_dense(np.asfortranarray(X), _misaligned(t), 1e-6, None, "passes",
                                False, False)


# Run in a child interpreter, so that a fault ends the child and not the tests.
_SCRIBBLE = textwrap.dedent("""
    import sys, threading
    import numpy as np, scipy.sparse as sp
    import tarnfit

    rng = np.random.default_rng(7)
    M, F = 2000, 150
    Z = rng.normal(size=(M, F)) * (rng.random((M, F)) < 0.1)
    t = (Z[:, :6].sum(axis=1) + rng.normal(size=M) > 0).astype(float)
    X = sp.csc_matrix(np.column_stack([np.ones(M), Z]))
    X.indices = X.indices.astype(np.{index})
    X.indptr = X.indptr.astype(np.{index})
    clean = tarnfit.fit(X.copy(), t, solver="{solver}")

    fit_running, scribbled, done = threading.Event(), threading.Event(), threading.Event()
    count = [0]

    # Column starts past the stored values, and rows far past M.
    far_starts = (X.indptr * 5 + 7).astype(X.indptr.dtype)
    far_starts[0] = 0

    def scribble():
        fit_running.wait()
        while not done.is_set():
            X.indices[:] = 2**31 - 1 - count[0] % 3
            X.indptr[:] = far_starts
            count[0] += 1
            scribbled.set()

    class Stderr:
        # The fit's first progress text comes once it is under way: from then
        # on the other thread rewrites X's index arrays.
        def write(self, text):
            if not fit_running.is_set():
                fit_running.set()
                scribbled.wait()
        def flush(self):
            pass

    thread = threading.Thread(target=scribble)
    thread.start()
    sys.stderr = Stderr()
    try:
        r = tarnfit.fit(X, t, solver="{solver}", progress=True)
    finally:
        done.set()
        thread.join()
        sys.stderr = sys.__stderr__
    assert count[0] > 0
    assert np.array_equal(r.alpha.view(np.uint64), clean.alpha.view(np.uint64))
    print("same bits after", count[0], "scribbles")
""")


@pytest.mark.parametrize("index", ["int32", "int64"])
@pytest.mark.parametrize("solver", ["passes", "settle"])
def test_a_thread_that_rewrites_the_index_arrays_during_a_fit(index, solver):
    done = subprocess.run([sys.executable, "-c", _SCRIBBLE.format(index=index, solver=solver)],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    assert "same bits after" in done.stdout


def _statistics(X, t, alpha):
    """E_D, E_w, N and Q of the weights alpha, from X itself."""
    u = -(2 * np.asarray(t) - 1) * (X @ alpha)
    E_D = np.logaddexp(0.0, u).sum()
    E_w = np.abs(alpha[1:]).sum()
    N = int(np.count_nonzero(alpha[1:]))
    return E_D, E_w, N, (E_D + N * np.log(E_w) if E_w else E_D)


@pytest.mark.parametrize("name,solver,tol", [("sonar", "passes", 1e-6),
                                             ("ionosphere", "passes", 1e-6),
                                             ("sonar", "passes", 0.0),
                                             ("sonar", "settle", 1e-6)])
def test_statistics_are_those_of_the_returned_weights(name, solver, tol):
    F, t = load_csv(name)
    X = with_bias(F)
    r = tarnfit.fit(X, t, tol=tol, solver=solver)
    E_D, E_w, N, Q = _statistics(X, t, r.alpha)
    assert r.N == N
    assert r.E_w == pytest.approx(E_w, rel=1e-12)
    assert r.E_D == pytest.approx(E_D, rel=1e-12)
    assert r.Q == pytest.approx(Q, rel=1e-12)
    # The classifier's result too (on its own standardized columns).
    if solver == "passes" and tol > 0:
        clf = TarnfitClassifier(solver=solver, tol=tol).fit(F, t)
        res = clf.fit_result_
        Z = (F - F.mean(axis=0)) / F.std(axis=0)
        E_D, E_w, N, Q = _statistics(with_bias(Z), t, res.alpha)
        assert res.E_D == pytest.approx(E_D, rel=1e-9)
        assert res.Q == pytest.approx(Q, rel=1e-9)


def test_columns_that_store_nothing_take_no_storage_and_keep_the_bits():
    X, t = small_problem(M=80, F=6)
    X[:, 1:][np.abs(X[:, 1:]) < 0.6] = 0
    X[:, [2, 5]] = 0  # columns of zeros: stored as nothing in CSC
    dense = tarnfit.fit(X, t)
    csc = sp.csc_matrix(X)
    assert np.diff(csc.indptr)[[2, 5]].tolist() == [0, 0]
    # The same matrix with a stored zero in each of those columns, which
    # then take part in the fit as columns of zeros.
    data, rows, starts = [], [], [0]
    for k in range(X.shape[1]):
        r = np.flatnonzero(X[:, k])
        if k in (2, 5):
            r = np.array([0])
        data.extend(X[r, k])
        rows.extend(r)
        starts.append(len(data))
    stored = sp.csc_matrix((np.array(data, dtype=float), np.array(rows, dtype=np.int32),
                            np.array(starts, dtype=np.int32)), shape=X.shape)
    assert np.diff(stored.indptr)[[2, 5]].tolist() == [1, 1]
    for solver, reference in (("passes", X), ("passes", stored), ("settle", stored)):
        d = tarnfit.fit(reference, t, solver=solver)
        s = tarnfit.fit(csc, t, solver=solver)
        assert np.array_equal(bits(s.alpha), bits(d.alpha)), solver
        assert (s.passes, s.N, bits(s.lambda_), bits(s.E_D)) == (
            d.passes, d.N, bits(d.lambda_), bits(d.E_D)), solver
    # A warm start with a weight on an empty column keeps that column in play.
    alpha0 = dense.alpha.copy()
    alpha0[5] = 0.25
    d = tarnfit.fit(X, t, alpha0=alpha0)
    s = tarnfit.fit(csc, t, alpha0=alpha0)
    assert np.array_equal(bits(s.alpha), bits(d.alpha))
    # Two million columns of which three are stored: the fit's storage is
    # that of the stored columns.
    M = 40
    rng = np.random.default_rng(2)
    x = rng.normal(size=M)
    y = (x + rng.normal(size=M) > 0).astype(float)
    wide = sp.csc_matrix((np.concatenate([np.ones(M), x]),
                          (np.concatenate([np.arange(M), np.arange(M)]),
                           np.concatenate([np.zeros(M, int), np.full(M, 1_999_999)]))),
                         shape=(M, 2_000_000))
    r = tarnfit.fit(wide, y)
    small = tarnfit.fit(np.column_stack([np.ones(M), x]), y)
    assert r.alpha.shape == (2_000_000,)
    assert np.array_equal(bits(r.alpha[[0, 1_999_999]]), bits(small.alpha))
    assert np.count_nonzero(r.alpha[1:1_999_999]) == 0

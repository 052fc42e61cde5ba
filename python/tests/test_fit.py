"""tarnfit.fit: the engine's bits, input forms, checks, progress and Ctrl-C."""

import ctypes
import functools
import io
import signal
import sys
import threading

import numpy as np
import pytest
import scipy.sparse as sp

import tarnfit
from tarnfit import _fit

from conftest import (Terminal, as_lines, bits, load_csv, run_cli, run_cli_on_terminal,
                      small_problem, with_bias)

STATS = ("lambda_", "Q", "E_D", "E_w")


@pytest.mark.parametrize("name", ["sonar", "ionosphere"])
@pytest.mark.parametrize("terminal", [True, False], ids=["terminal", "log"])
def test_same_bits_and_progress_as_cli(cli, name, terminal, monkeypatch):
    # Every epoch's line, where the lines are plain.
    monkeypatch.setenv("TARNFIT_PROGRESS_INTERVAL", "0")
    F, t = load_csv(name)
    run = run_cli_on_terminal if terminal else run_cli
    expected, cli_progress = run(cli, "--progress", f"{_fit_data(name)}")
    err = Terminal() if terminal else io.StringIO()
    monkeypatch.setattr(sys, "stderr", err)
    r = tarnfit.fit(with_bias(F), t, progress=True)
    assert np.array_equal(bits(r.alpha), bits(expected["alpha"]))
    for ours, theirs in [("lambda_", "lambda"), ("Q", "Q"), ("E_D", "E_D"), ("E_w", "E_w")]:
        assert bits(getattr(r, ours)) == bits(expected[theirs]), ours
    assert (r.N, r.passes, r.epochs, r.converged) == (
        expected["N"], expected["passes"], expected["epochs"], expected["converged"])
    assert r.stopped == ("converged" if r.converged else "limit")
    # The CLI's progress, then its one warning line for a fit that stops short.
    progress, _, warning = cli_progress.partition("tarnfit-cli: warning: ")
    assert err.getvalue() == progress
    assert ("\b" in progress) == terminal and (progress.count("\n") > 1) != terminal
    assert bool(warning) == (not r.converged) and warning.count("\n") == int(not r.converged)


def _fit_data(name):
    from conftest import DATA
    return DATA / f"{name}.csv.gz"


def test_cli_tolerance_gives_same_bits(cli):
    F, t = load_csv("sonar")
    expected, _ = run_cli(cli, "--tol", "0.01", _fit_data("sonar"))
    r = tarnfit.fit(with_bias(F), t, tol=0.01)
    assert np.array_equal(bits(r.alpha), bits(expected["alpha"]))
    assert r.passes == expected["passes"]


@pytest.mark.parametrize("name", ["sonar", "ionosphere"])
def test_settled_fit_has_the_bits_of_cli_solver_settle(cli, name):
    F, t = load_csv(name)
    expected, _ = run_cli(cli, "--solver", "settle", _fit_data(name))
    r = tarnfit.fit(with_bias(F), t, solver="settle")
    assert np.array_equal(bits(r.alpha), bits(expected["alpha"]))
    assert bits(r.lambda_) == bits(expected["lambda"])
    assert (r.passes, r.epochs, r.converged, r.stopped) == (
        expected["passes"], expected["epochs"], expected["converged"], expected["stopped"])


def test_fortran_float64_is_read_in_place_and_other_forms_converted():
    X, t = small_problem()
    F = np.asfortranarray(X)
    assert _fit._dense_input(F) is F
    reference = tarnfit.fit(F, t)
    forms = {
        "C order": np.ascontiguousarray(X),
        "list": X.tolist(),
        "strided view": np.asfortranarray(np.repeat(X, 2, axis=1))[:, ::2],
        "big-endian": X.astype(">f8"),
        "object": X.astype(object),
    }
    for label, form in forms.items():
        converted = _fit._dense_input(form)
        assert converted.flags.f_contiguous and converted.dtype == np.float64, label
        r = tarnfit.fit(form, t)
        assert np.array_equal(bits(r.alpha), bits(reference.alpha)), label
        assert r.passes == reference.passes, label
    # Integer and boolean X and targets are read as their float64 values.
    Xi = np.column_stack([X[:, 0], np.rint(X[:, 1:] * 4)])
    ti = t.astype(int)
    a = tarnfit.fit(Xi.astype(np.int32), ti.astype(bool))
    b = tarnfit.fit(Xi, ti.astype(np.float64))
    assert np.array_equal(bits(a.alpha), bits(b.alpha))


def test_input_arrays_are_left_unchanged():
    X, t = small_problem()
    X = np.asfortranarray(X)
    alpha0 = np.full(X.shape[1], 0.1)
    copies = [X.copy(), t.copy(), alpha0.copy()]
    tarnfit.fit(X, t, alpha0=alpha0)
    for before, after in zip(copies, [X, t, alpha0]):
        assert np.array_equal(before, after)


def test_warm_starts():
    X, t = small_problem()
    cold = tarnfit.fit(X, t)
    zero = tarnfit.fit(X, t, alpha0=np.zeros(X.shape[1]))
    assert np.array_equal(bits(zero.alpha), bits(cold.alpha))
    assert zero.passes == cold.passes
    # A fit's own result as the start has nothing left to do.
    again = tarnfit.fit(X, t, alpha0=cold.alpha)
    assert again.converged and again.passes <= 2
    assert np.allclose(again.alpha, cold.alpha, rtol=1e-9, atol=1e-12)


def test_result_is_a_fresh_array_each_call():
    X, t = small_problem()
    a = tarnfit.fit(X, t)
    b = tarnfit.fit(X, t)
    assert a.alpha is not b.alpha and not np.shares_memory(a.alpha, b.alpha)
    assert a.alpha.shape == (X.shape[1],) and a.alpha.dtype == np.float64


def _bad_calls():
    X, t = small_problem(M=10, F=2)
    P = X.shape[1]
    nan_X = X.copy()
    nan_X[3, 1] = np.nan
    inf_X = X.copy()
    inf_X[0, 2] = -np.inf
    t_nan = t.copy()
    t_nan[0] = np.nan
    return [
        # (label, args, kwargs, words the message must hold)
        ("X 1-D", (X[:, 0], t), {}, "2-D"),
        ("X 3-D", (X[None], t), {}, "2-D"),
        ("X NaN", (nan_X, t), {}, "NaN or Inf"),
        ("X Inf", (inf_X, t), {}, "NaN or Inf"),
        ("X complex", (X + 1j, t), {}, "real numbers"),
        ("X strings", (X.astype(str), t), {}, "real numbers"),
        ("X no rows", (np.empty((0, 3)), np.empty(0)), {}, "at least one row"),
        ("X no columns", (np.empty((10, 0)), t), {}, "at least one column"),
        ("t too short", (X, t[:-1]), {}, "one target per row"),
        ("t 2-D", (X, np.column_stack([t, t])), {}, "vector"),
        ("t NaN", (X, t_nan), {}, "NaN or Inf"),
        ("t not 0/1", (X, 2 * t), {}, "0/1"),
        ("t strings", (X, t.astype(str)), {}, "0/1"),
        ("tol negative", (X, t), {"tol": -0.5}, "tol"),
        ("tol NaN", (X, t), {"tol": float("nan")}, "tol"),
        ("tol Inf", (X, t), {"tol": float("inf")}, "tol"),
        ("tol text", (X, t), {"tol": "1e-3"}, "tol"),
        ("tol bool", (X, t), {"tol": True}, "tol"),
        ("alpha0 short", (X, t), {"alpha0": np.zeros(P - 1)}, "alpha0"),
        ("alpha0 NaN", (X, t), {"alpha0": np.full(P, np.nan)}, "NaN or Inf"),
        ("solver", (X, t), {"solver": "newton"}, "solver"),
    ]


@pytest.mark.parametrize("label,args,kwargs,words", _bad_calls(), ids=[c[0] for c in _bad_calls()])
def test_bad_arguments_raise_value_error_before_any_fit(label, args, kwargs, words, monkeypatch):
    def no_fit(*a, **k):
        raise AssertionError("the engine ran")
    monkeypatch.setattr(_fit._tarnfit, "fit_dense", no_fit)
    with pytest.raises(ValueError, match=words):
        tarnfit.fit(*args, **kwargs)


def test_column_targets_and_column_alpha0_are_taken():
    X, t = small_problem()
    a = tarnfit.fit(X, t)
    b = tarnfit.fit(X, t[:, None], alpha0=np.zeros((X.shape[1], 1)))
    assert np.array_equal(bits(a.alpha), bits(b.alpha))


def test_sparse_x_gives_the_dense_bits():
    X, t = small_problem(M=80, F=6)
    X[:, 1:][np.abs(X[:, 1:]) < 0.8] = 0
    dense = tarnfit.fit(X, t, progress=False)
    csc = sp.csc_matrix(X)
    wide = csc.copy()
    wide.indices = wide.indices.astype(np.int64)
    wide.indptr = wide.indptr.astype(np.int64)
    mixed = sp.csc_matrix(X)
    mixed.indices = mixed.indices.astype(np.int64)   # int64 rows, int32 starts
    for label, form in {"csc": csc, "csc int64": wide, "mixed index types": mixed,
                        "csr": sp.csr_matrix(X), "coo": sp.coo_matrix(X)}.items():
        r = tarnfit.fit(form, t)
        assert np.array_equal(bits(r.alpha), bits(dense.alpha)), label
        assert (r.passes, r.N) == (dense.passes, dense.N), label
    assert _fit._sparse_input(csc) is csc
    warm = tarnfit.fit(csc, t, alpha0=dense.alpha)
    assert warm.passes <= 2


def test_malformed_sparse_structure_is_refused_by_the_module():
    X, t = small_problem(M=10, F=2)
    csc = sp.csc_matrix(X)
    T = np.ascontiguousarray(t)
    cases = {
        "rows out of order": (csc.data, csc.indices[::-1].copy(), csc.indptr),
        "row beyond M": (csc.data, csc.indices + 10, csc.indptr),
        "starts falling": (csc.data, csc.indices, csc.indptr[::-1].copy()),
        "starts past the values": (csc.data[:-1], csc.indices[:-1], csc.indptr),
    }
    for label, (values, rows, starts) in cases.items():
        with pytest.raises(ValueError):
            _fit._tarnfit.fit_sparse(values, rows, starts, 10, T, 1e-6, None, "passes", False,
                                     False)


def test_sparse_input_is_checked_first():
    X, t = small_problem()
    bad = sp.csr_matrix(X)
    bad.data[0] = np.nan
    with pytest.raises(ValueError, match="NaN or Inf"):
        tarnfit.fit(bad, t)
    canonical = sp.csc_matrix(X)
    assert _fit._sparse_input(canonical) is canonical
    # Duplicate entries are summed, as scipy reads them.
    dup = sp.coo_matrix((np.array([1.0, 2.0, 1.0]), (np.array([0, 0, 1]), np.array([0, 0, 0]))),
                        shape=(2, 1))
    assert _fit._sparse_input(dup).toarray().tolist() == [[3.0], [1.0]]


def test_settle_agrees_with_passes_where_they_converge():
    X, t = small_problem(M=120, F=6)
    passes = tarnfit.fit(X, t)
    settle = tarnfit.fit(X, t, solver="settle")
    assert passes.converged and settle.converged and settle.stopped == "converged"
    assert np.array_equal(settle.alpha != 0, passes.alpha != 0) and settle.N == passes.N
    np.testing.assert_allclose(settle.alpha, passes.alpha, rtol=1e-6, atol=1e-12)
    np.testing.assert_allclose(settle.lambda_, passes.lambda_, rtol=1e-6)


def test_no_progress_unless_asked(monkeypatch):
    X, t = small_problem()
    err = Terminal()
    monkeypatch.setattr(sys, "stderr", err)
    tarnfit.fit(X, t)
    assert err.getvalue() == ""
    tarnfit.fit(X, t, progress=True)
    text = err.getvalue()
    assert text.startswith("epoch = 0   : Q = ") and text.endswith(" " * 78 + "\b" * 78)


class _NoIsatty:
    def __init__(self):
        self.text = ""

    def write(self, text):
        self.text += text

    def flush(self):
        pass

    def getvalue(self):
        return self.text


class _BrokenIsatty(io.StringIO):
    def isatty(self):
        raise ValueError("I/O operation on closed file")


@pytest.mark.parametrize("stream, redrawn", [
    (Terminal, True),
    (io.StringIO, False),
    (_NoIsatty, False),       # a stream without isatty is no terminal
    (_BrokenIsatty, False),
], ids=["terminal", "StringIO", "no isatty", "isatty fails"])
@pytest.mark.parametrize("solver", ["passes", "settle"])
def test_progress_is_redrawn_on_a_terminal_and_plain_lines_elsewhere(monkeypatch, stream,
                                                                     redrawn, solver):
    X, t = small_problem(M=200, F=12)
    monkeypatch.setattr(sys, "stderr", Terminal())
    reference = tarnfit.fit(X, t, solver=solver, progress=True)
    every_line = as_lines(sys.stderr.getvalue())
    assert every_line.count("\n") > 8
    final = every_line.splitlines(keepends=True)[-1]
    assert final.startswith(f"epoch = {reference.epochs} ") and final.endswith(
        f": N = {reference.N}\n")
    for interval in ("0", None):
        if interval is None:
            monkeypatch.delenv("TARNFIT_PROGRESS_INTERVAL", raising=False)
        else:
            monkeypatch.setenv("TARNFIT_PROGRESS_INTERVAL", interval)
        err = stream()
        monkeypatch.setattr(sys, "stderr", err)
        r = tarnfit.fit(X, t, solver=solver, progress=True)
        assert np.array_equal(bits(r.alpha), bits(reference.alpha))
        text = err.getvalue()
        if redrawn:
            assert as_lines(text) == every_line and text.endswith("\b")
        elif interval == "0":
            assert text == every_line
        else:
            # At most one a second, of a fit of some milliseconds: the
            # opening line, rarely one more, and the final state last.
            lines = text.splitlines(keepends=True)
            assert lines[0] == every_line.splitlines(keepends=True)[0] and lines[-1] == final
            assert all(line in every_line for line in lines)
            assert len(lines) < every_line.count("\n") - 4


def test_no_stderr_no_progress(monkeypatch):
    # As under pythonw: sys.stderr is None, and nothing is shown.
    X, t = small_problem()
    monkeypatch.setattr(sys, "stderr", None)
    r = tarnfit.fit(X, t, progress=True)
    assert np.array_equal(bits(r.alpha), bits(tarnfit.fit(X, t).alpha))


class _FailingStream:
    def __init__(self):
        self.calls = 0

    def write(self, text):
        self.calls += 1
        raise OSError("stream closed")

    def flush(self):
        pass


def test_failed_progress_write_ends_the_fit_with_its_error(monkeypatch):
    X, t = small_problem()
    stream = _FailingStream()
    monkeypatch.setattr(sys, "stderr", stream)
    with pytest.raises(OSError, match="stream closed"):
        tarnfit.fit(X, t, progress=True)
    assert stream.calls == 1


class _InterruptingStream(Terminal):
    """A terminal that sends SIGINT to the process on every flush, through
    C's raise(), and runs no Python code between that and the fit's next
    signal check (write and flush are C functions)."""

    def __init__(self):
        super().__init__()
        libc_raise = getattr(ctypes.CDLL(None), "raise")
        self.flush = functools.partial(libc_raise, signal.SIGINT)


@pytest.mark.parametrize("solver", ["passes", "settle"])
def test_ctrl_c_ends_the_fit_at_its_first_check(monkeypatch, solver):
    X, t = small_problem()
    handled = []

    def first_interrupt_only(signum, frame):
        handled.append(signum)
        if len(handled) == 1:
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGINT, first_interrupt_only)
    try:
        stream = _InterruptingStream()
        monkeypatch.setattr(sys, "stderr", stream)
        with pytest.raises(KeyboardInterrupt):
            tarnfit.fit(X, t, progress=True, solver=solver)
    finally:
        signal.signal(signal.SIGINT, previous)
    # The interrupt came with the opening line; the fit ended at its first
    # pass or step, before any epoch's line, and blanked the line on its way
    # out.
    shown = [s for s in stream.getvalue().replace("\b", "\n").split("\n") if s]
    assert shown[0].startswith("epoch = 0 ") and shown[1:] == [" " * 78]
    # The next fit runs as usual.
    monkeypatch.setattr(sys, "stderr", io.StringIO())
    assert tarnfit.fit(X, t, solver=solver).converged


def test_fits_on_other_threads_give_the_same_bits():
    X, t = small_problem(M=300, F=8)
    reference = tarnfit.fit(X, t)
    results = [None] * 4

    def work(i):
        results[i] = tarnfit.fit(X, t)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    for r in results:
        assert np.array_equal(bits(r.alpha), bits(reference.alpha))


@pytest.mark.parametrize("form", [np.asarray, sp.csc_matrix, sp.csr_matrix])
def test_a_first_column_not_all_ones_warns_once(form, recwarn):
    X, t = small_problem()
    tarnfit.fit(form(X), t)
    assert len(recwarn) == 0
    without = X[:, 1:]
    stored_zero = X.copy()
    stored_zero[3, 0] = 0.0
    for bad in (without, stored_zero):
        with pytest.warns(UserWarning, match="first column of X is not all ones") as caught:
            r = tarnfit.fit(form(bad), t)
        assert len(caught) == 1 and caught[0].filename == __file__
        # The fit runs as asked all the same.
        assert r.alpha.shape == (bad.shape[1],)


def test_long_progress_lines_are_printed_whole(monkeypatch):
    # A start with a weight of 1e12 opens with a line of over 81 characters.
    X, t = small_problem()
    alpha0 = np.zeros(X.shape[1])
    alpha0[1] = 1e12
    err = Terminal()
    monkeypatch.setattr(sys, "stderr", err)
    tarnfit.fit(X, t, alpha0=alpha0, progress=True)
    text = err.getvalue()
    lines = [s for s in text.split("\b") if s]
    assert text == "".join(s + "\b" * len(s) for s in lines)
    assert lines[0].startswith("epoch = 0 ") and lines[0].endswith(": N = 1  ")
    assert len(lines[0]) > 90
    # The closing blanks wipe every column a line has shown.
    assert lines[-1] == " " * max(len(s.rstrip(" ")) for s in lines[:-1])

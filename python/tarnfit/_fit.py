"""tarnfit.fit: one fit of the engine, with the checks of the MATLAB call."""

import contextlib
import math
import numbers
import sys
import threading
import time
import warnings

import numpy as np
import scipy.sparse as sp

from . import _tarnfit

SOLVERS = ("passes", "settle")


class FitResult:
    """The weights and statistics of one fit.

    alpha      the P weights, alpha[0] the bias
    lambda_    the final L1 level N / E_w
    Q, E_D, E_w, N
               Q = E_D + N ln E_w, the summed logistic loss E_D, the summed
               magnitude E_w of the non-bias weights and their non-zero count,
               all of the weights in alpha (also after a limit)
    passes, epochs
               the fit's passes (at most 10000; "settle": its steps) and epochs
    converged  True when the fit met its stopping rule
    stopped    how it ended: "converged", "limit" (the pass limit; for
               "settle", an epoch that did not settle within tol in 1000
               steps, or 10000 + 2 P epochs) or "cycle" ("settle": the epochs
               went round a cycle; alpha is its lowest-Q state)
    """

    __slots__ = ("alpha", "lambda_", "Q", "E_D", "E_w", "N", "passes", "epochs", "converged",
                 "stopped")

    def __init__(self, **values):
        for name in self.__slots__:
            setattr(self, name, values[name])

    def __repr__(self):
        return (f"FitResult(P={self.alpha.shape[0]}, N={self.N}, lambda_={self.lambda_:.6g}, "
                f"Q={self.Q:.6g}, passes={self.passes}, epochs={self.epochs}, "
                f"stopped={self.stopped!r})")


def _is_real_numeric(a):
    return a.dtype.kind in "biuf"


def _dense_input(X):
    """X as the engine reads it: float64, Fortran order, aligned, native byte
    order.  Such an array is passed as it is; anything else is converted once."""
    if sp.issparse(X):
        raise TypeError("_dense_input takes dense X")
    X = np.asarray(X)
    if X.ndim != 2:
        raise ValueError(f"X must be a 2-D array (patterns by weights), not {X.ndim}-D")
    if X.dtype == object:
        # Python numbers, as a DataFrame of mixed columns gives them.
        try:
            X = X.astype(np.float64, order="F")
        except (TypeError, ValueError):
            raise ValueError("X must hold real numbers: it holds other objects") from None
    if not _is_real_numeric(X):
        raise ValueError(f"X must hold real numbers, not {X.dtype}")
    ok = (X.dtype == np.float64 and X.dtype.isnative and X.flags.f_contiguous
          and X.flags.aligned)
    if not ok:
        X = np.array(X, dtype=np.float64, order="F")
    return X


def _sparse_input(X):
    """X as CSC with float64 values, sorted row indices and no duplicates;
    a CSC matrix that is so already is passed as it is."""
    if X.ndim != 2:
        raise ValueError("X must be 2-D")
    if not _is_real_numeric(np.asarray(X.data[:0])):
        raise ValueError(f"X must hold real numbers, not {X.dtype}")
    if X.format != "csc":
        X = X.tocsc()
    if X.dtype != np.float64:
        X = X.astype(np.float64)
    if not X.has_canonical_format:
        X = X.copy()
        X.sum_duplicates()  # also sorts the indices
    # The module reads row indices and column starts of one integer type.
    if X.indices.dtype != X.indptr.dtype or X.indptr.dtype not in (np.int32, np.int64):
        X = X.copy()
        X.indices = X.indices.astype(np.int64)
        X.indptr = X.indptr.astype(np.int64)
    return X


def _check_finite(values, name):
    if not np.isfinite(values).all():
        raise ValueError(f"{name} must be finite: it holds a NaN or Inf")


def _targets(t, M):
    t = np.asarray(t)
    if t.ndim == 2 and t.shape[1] == 1:
        t = t[:, 0]
    if t.ndim != 1:
        raise ValueError(f"t must be a vector of {M} targets, not an array of shape {t.shape}")
    if t.shape[0] != M:
        raise ValueError(f"t must have one target per row of X: {t.shape[0]} targets, {M} rows")
    if not _is_real_numeric(t):
        raise ValueError(f"t must hold 0/1 targets, not {t.dtype}")
    t = np.require(t, dtype=np.float64, requirements=["C", "A"])
    _check_finite(t, "t")
    if not ((t == 0) | (t == 1)).all():
        raise ValueError("t must hold 0/1 targets only")
    return t


def _tolerance(tol):
    if isinstance(tol, (bool, np.bool_)) or not isinstance(tol, numbers.Real):
        raise ValueError(f"tol must be a number >= 0, not {tol!r}")
    tol = float(tol)
    if not (tol >= 0.0) or math.isinf(tol):
        raise ValueError(f"tol must be a finite number >= 0, not {tol!r}")
    return tol


def _start(alpha0, P):
    if alpha0 is None:
        return None
    a = np.asarray(alpha0)
    if a.ndim == 2 and a.shape[1] == 1:
        a = a[:, 0]
    if a.ndim != 1 or a.shape[0] != P:
        raise ValueError(f"alpha0 must be a vector of {P} weights (one per column of X), "
                         f"not an array of shape {a.shape}")
    if not _is_real_numeric(a):
        raise ValueError(f"alpha0 must hold real numbers, not {a.dtype}")
    a = np.require(a, dtype=np.float64, requirements=["C", "A"])
    _check_finite(a, "alpha0")
    return a


def _solver(solver):
    if solver not in SOLVERS:
        raise ValueError(f"solver must be one of {', '.join(map(repr, SOLVERS))}, not {solver!r}")
    return solver


def check_fit_arguments(X, t, tol, alpha0, solver):
    """Every argument of fit checked and in the engine's form, or ValueError."""
    solver = _solver(solver)
    tol = _tolerance(tol)
    if sp.issparse(X):
        X = _sparse_input(X)
        values = X.data
    else:
        X = _dense_input(X)
        values = X
    M, P = X.shape
    if M == 0:
        raise ValueError("X must have at least one row")
    if P == 0:
        raise ValueError("X must have at least one column: the first one feeds the bias")
    if M >= 2**31 or P >= 2**31:
        raise ValueError("X must have fewer than 2^31 rows and columns")
    _check_finite(values, "X")
    return X, _targets(t, M), tol, _start(alpha0, P), solver


def _first_column_is_ones(X):
    """Whether column 0 of X (in the engine's form) holds ones only."""
    if sp.issparse(X):
        lo, hi = X.indptr[0], X.indptr[1]
        return hi - lo == X.shape[0] and bool((X.data[lo:hi] == 1.0).all())
    return bool((X[:, 0] == 1.0).all())


def _uncentred_column(X):
    """The first column but the first (the bias's) of X, in the engine's
    form, whose mean is far from 0 against its deviation; -1 for none."""
    if sp.issparse(X):
        return _tarnfit.uncentred_sparse(X.data, X.indices.astype(np.int64),
                                         X.indptr.astype(np.int64), X.shape[0])
    return _tarnfit.uncentred_dense(X)


def progress_style(progress):
    """How a fit shows its progress on sys.stderr: None for not at all (not
    asked for, or no sys.stderr, as under pythonw), "redraw" for the line
    redrawn in place where sys.stderr is a terminal, "lines" for plain lines
    elsewhere (a log, a pipe, a notebook)."""
    stream = sys.stderr
    if not progress or stream is None:
        return None
    try:
        terminal = bool(stream.isatty())
    except Exception:  # no isatty, or a closed stream: not a terminal
        terminal = False
    return "redraw" if terminal else "lines"


def write_stderr(text):
    """Writes text to sys.stderr and flushes it; nothing where there is no
    sys.stderr."""
    stream = sys.stderr
    if stream is None:
        return
    stream.write(text)
    stream.flush()


@contextlib.contextmanager
def stopping_together(stop):
    """A block that runs the fits of one call, each given `stop` (a
    StopFlag), on other threads.  Where the block ends in an exception (Ctrl-C
    on the thread that waits for the fits, or one fit's error), `stop` ends
    every other fit at its next pass, and the exception goes on once none of
    them runs any more."""
    try:
        yield stop
    except BaseException:
        stop.set()
        # A fit ends within a pass; a second Ctrl-C ends the wait.
        while stop.running:
            time.sleep(0.002)
        raise


def _run_engine(X, T, tol, alpha0, solver, progress, max_threads=0, stop=None):
    """One fit of arguments in the engine's form (check_fit_arguments).

    max_threads: the most threads the fit may start; 0 leaves the count to
    the engine (TARNFIT_NUM_THREADS, else the CPUs the process may use, at
    most 8).  The weights are the same for any count.  stop: None, or the
    StopFlag of the call whose fits this one is among (stopping_together)."""
    check_signals = threading.current_thread() is threading.main_thread()
    style = progress_style(progress)
    shown = dict(progress=style is not None, progress_lines=style == "lines", stop=stop)
    if sp.issparse(X):
        # A column that stores nothing and starts at zero is a column of
        # zeros that no epoch brings in: it gets its zero weight without any
        # of the fit's storage.  The bias column always takes part.
        starts = X.indptr
        kept = np.diff(starts) != 0
        kept[0] = True
        if alpha0 is not None:
            kept |= alpha0 != 0
        if kept.all():
            kept = None
        else:
            columns = np.flatnonzero(kept)
            # The columns left out between two kept ones hold nothing.
            starts = np.append(starts[columns], starts[-1])
            alpha0 = None if alpha0 is None else np.ascontiguousarray(alpha0[columns])
        out = _tarnfit.fit_sparse(X.data, X.indices, starts, X.shape[0], T, tol, alpha0,
                                  solver, check_signals=check_signals,
                                  max_threads=int(max_threads), **shown)
        if kept is not None:
            alpha = np.zeros(X.shape[1])
            alpha[columns] = out[0]
            out = (alpha,) + tuple(out[1:])
    else:
        out = _tarnfit.fit_dense(X, T, tol, alpha0, solver, check_signals=check_signals,
                                 max_threads=int(max_threads), **shown)
    alpha, lambda_, Q, E_D, E_w, N, passes, epochs, converged, stopped = out
    # Never a result that is not one.
    if not (np.isfinite(alpha).all() and np.isfinite([lambda_, Q, E_D, E_w]).all()):
        raise FloatingPointError("the fit's weights or statistics are not finite (NaN or Inf): "
                                 "no result")
    return FitResult(alpha=alpha, lambda_=lambda_, Q=Q, E_D=E_D, E_w=E_w, N=N, passes=passes,
                     epochs=epochs, converged=converged, stopped=stopped)


def fit(X, t, tol=1e-6, alpha0=None, solver="passes", progress=False):
    """Fit the sparse logistic model to X (patterns by weights) and 0/1 targets t.

    The call of ``tarnfit(X, T[, TOL][, ALPHA])`` in MATLAB: the fit minimises
    the summed logistic loss plus ``lambda * sum(abs(alpha[1:]))``, with
    ``lambda`` re-estimated from the weights as ``N / E_w``.  The first column
    of X feeds the bias, whose weight is not penalised: it should be all ones,
    and you add it yourself.  Standardize the other columns first, or use
    :class:`TarnfitClassifier`, which does both.

    Parameters
    ----------
    X : array-like or scipy.sparse matrix of shape (M, P)
        The patterns, one per row, the bias column first.  A float64 array in
        Fortran (column) order is read in place; any other dense array (C
        order, another dtype, a list, a DataFrame) is converted to one once,
        a copy of X.  A CSC matrix with float64 values and sorted indices has
        its values read in place and its index arrays copied for the fit;
        CSR, COO and other CSC are converted once.  No input is changed.
    t : array-like of shape (M,)
        The targets, 0 or 1 (bool, int or float).
    tol : float, default=1e-6
        The tolerance of the fit, >= 0.
    alpha0 : array-like of shape (P,), default=None
        Starting weights (a warm start); None or zeros give the cold fit.
    solver : {"passes", "settle"}, default="passes"
        ``"passes"``: at most 10000 passes, the fit of ``tarnfit(X, T)``.
        ``"settle"``: the same fit settled by second-order steps, run until
        the method itself stops (or its epochs cycle).
    progress : bool, default=False
        Show the fit's progress on ``sys.stderr``: where it is a terminal,
        one line rewritten at every epoch; elsewhere (a log, a pipe, a
        notebook) plain lines, at most one a second, the last one the fit's
        final state.  Nothing where ``sys.stderr`` is None.

    Returns
    -------
    FitResult
        The weights ``alpha`` and the fit's statistics.

    Raises
    ------
    ValueError
        For a bad argument, before any fit.
    FloatingPointError
        When the fit's weights or statistics are not finite.
    KeyboardInterrupt
        On Ctrl-C, on the main thread.

    Warns
    -----
    UserWarning
        When the first column of X is not all ones: that column's weight is
        then the unpenalised bias all the same.  When another column's mean
        lies more than 3 standard deviations from 0: the method does not
        centre its columns, and such a column can trap its first steps in a
        fit of few weights or none (standardize, or use TarnfitClassifier).

    Notes
    -----
    The GIL is released while the fit runs.  On the main thread Ctrl-C ends
    the fit: it runs Python's signal handlers at its first pass and then at
    most every 20 ms.  A fit on another thread does not see Ctrl-C; the fits
    that TarnfitClassifier and TarnfitStability run on threads are stopped
    together when the thread waiting for them is interrupted.
    """
    X, T, tol, alpha0, solver = check_fit_arguments(X, t, tol, alpha0, solver)
    if not _first_column_is_ones(X):
        warnings.warn("the first column of X is not all ones: its weight is the bias, which "
                      "is not penalised; add a column of ones in front of the features "
                      "(np.column_stack([np.ones(len(X)), X]))", UserWarning, stacklevel=2)
    k = _uncentred_column(X)
    if k >= 0:
        warnings.warn(f"column {k} of X is far from centred: its mean lies more than "
                      f"{_tarnfit.far_from_centred:g} standard deviations from 0, and the "
                      "method's first steps can then end with few weights or none; "
                      "standardize the columns (each less its mean, over its standard "
                      "deviation), or use TarnfitClassifier, which does", UserWarning,
                      stacklevel=2)
    return _run_engine(X, T, tol, alpha0, solver, progress)

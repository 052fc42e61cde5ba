"""TarnfitClassifier: the sparse logistic fit as a scikit-learn estimator."""

import numbers
import sys
import threading
import warnings

import joblib
import numpy as np
import scipy.sparse as sp
from scipy.special import expit, logsumexp
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils.multiclass import check_classification_targets, unique_labels
from sklearn.utils.validation import check_is_fitted

from . import _fit


def _columns(X, standardize):
    """The fit's columns made from X by the engine (standardized unless
    standardize is False, the bias's column in front): dense X read in place
    where it is float64 in Fortran order, sparse X as CSC."""
    M = X.shape[0]
    if sp.issparse(X):
        X = _fit._sparse_input(X)
        return _fit._tarnfit.make_columns_sparse(X.data, X.indices, X.indptr, M, standardize)
    return _fit._tarnfit.make_columns_dense(_fit._dense_input(X), standardize)


def _fit_one(columns, T, tol, start, solver, progress, max_threads, header, stop=None):
    """One of the classifier's fits, as a joblib task (in a thread or another
    process): its header line first, where the progress line is shown.
    start: None, or the raw-scale (coef, intercept) to start from; stop: the
    StopFlag of the call's fits."""
    if header is not None:
        _fit.write_stderr(header)
    # A backend that ships the arrays to another process may hand them over in
    # buffers of its own (unaligned, read-only or in another order): the
    # engine's form again, the same values.
    if not (T.flags.aligned and T.flags.c_contiguous):
        T = np.array(T, dtype=np.float64)
    weights, bias = (None, 0.0) if start is None else start
    if weights is not None and not (weights.flags.aligned and weights.flags.c_contiguous):
        weights = np.array(weights, dtype=np.float64)
    check_signals = threading.current_thread() is threading.main_thread()
    style = _fit.progress_style(progress)
    (alpha, w, b, lambda_, Q, E_D, E_w, N, passes, epochs, converged, stopped,
     violation) = _fit._tarnfit.fit_columns(
         columns, T, tol, weights, float(bias), solver, style is not None, check_signals,
         int(max_threads), progress_lines=style == "lines", stop=stop)
    result = _fit.FitResult(alpha=alpha, lambda_=lambda_, Q=Q, E_D=E_D, E_w=E_w, N=N,
                            passes=passes, epochs=epochs, converged=converged, stopped=stopped)
    return result, w, b


def _run_together(parallel, task, arguments, stop=None):
    """task(*a, stop) for each a of arguments through `parallel`, the results
    in order.  The fits share a StopFlag (`stop`, else one of their own), so
    that Ctrl-C while they run, or one's error, stops them all before the
    exception goes on."""
    if stop is None:
        stop = _fit._tarnfit.StopFlag()
    with _fit.stopping_together(stop):
        return parallel(joblib.delayed(task)(*a, stop) for a in arguments)


def _is_int(value):
    return isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_))


class TarnfitClassifier(ClassifierMixin, BaseEstimator):
    """Sparse logistic regression whose L1 level sets itself.

    Each fit minimises the summed logistic loss plus ``lambda`` times the
    summed magnitude of the weights, with ``lambda`` re-estimated from the
    weights as ``N / E_w`` (``N`` the non-zero weights, ``E_w`` their summed
    magnitude): there is no regularisation strength to choose.  Two classes
    give one fit, ``classes_[1]`` the positive class; three or more give one
    fit per class against the rest, run through joblib with ``n_jobs``.

    With ``standardize=True`` the columns of X are standardized on the
    training data: each less its mean and divided by its population standard
    deviation; constant columns are left out of the fit (their weights are
    0).  Sparse X stays sparse: its columns are centred implicitly, the fit
    working from their stored values and their means, and dense and sparse
    forms of the same data give the same model (to within what ``tol``
    leaves).  The bias column is added, the fit runs, and the weights are
    mapped back, so that ``coef_`` and ``intercept_`` act on raw X.  The
    standardization and the fit are the engine's own, those of
    ``tarnfit-cli --standardize``, ``tarnfit_model`` and R's ``tarnfit``.

    Parameters
    ----------
    tol : float, default=1e-6
        The tolerance of each fit, > 0.
    solver : {"settle", "passes"}, default="settle"
        ``"settle"``: the fit run until the method itself stops (or its
        epochs cycle).  ``"passes"``: the pass-limited fit of
        ``tarnfit(X, T)`` in MATLAB, at most 10000 passes.
    standardize : bool, default=True
        Standardize the columns of X for the fit (see above).  With False,
        X is fitted as it is, with a column of ones added for the bias.
    warm_start : bool, default=False
        Start each fit from the model of the previous call to ``fit`` where
        that model has the same classes and features; otherwise start from
        zero weights.  The previous ``coef_`` and ``intercept_`` are carried
        onto the columns of the new fit: with ``standardize=True`` they are
        expressed in the new data's standardization (each weight times the
        column's new scale, the intercept moved by the new means), so the fit
        starts from the same raw-scale model; a weight on a column that the
        new fit leaves out (a constant one) moves the intercept by its
        value.  The end of a warm fit may differ from that of a cold one in
        the last digits, or more where the method has more than one end.
    n_jobs : int, default=None
        The fits that run at once for three or more classes, as
        ``joblib.Parallel`` reads it: None means 1 unless a
        ``joblib.parallel_backend`` context says otherwise, -1 all CPUs.
        Threads serve by default (the fits release the GIL); a
        ``joblib.parallel_backend`` context ("loky", "dask", ...) redirects
        the fits.  The CPUs the process may use are shared out among the fits
        that run at once.  The weights are the same for any ``n_jobs`` and
        backend.  Ctrl-C, or one fit's error, stops every fit of the call
        before the exception reaches the caller.
    verbose : int, default=0
        Above 0, each fit shows its progress on ``sys.stderr`` (as
        ``tarnfit.fit(..., progress=True)``: one line redrawn in place on a
        terminal, plain lines elsewhere, nothing where ``sys.stderr`` is
        None); with three or more classes each fit's progress comes after a
        line that names its class.  The lines of fits that run at once mix:
        use ``n_jobs=1`` to watch them.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
        The class labels, sorted.
    coef_ : ndarray of shape (1, n_features) or (n_classes, n_features)
        The weights on raw X: one row for two classes (that of
        ``classes_[1]``), else one row per class against the rest.
    intercept_ : ndarray of shape (1,) or (n_classes,)
        The bias of each row of ``coef_``.
    lambda_ : ndarray of shape (1,) or (n_classes,)
        Each fit's final L1 level ``N / E_w``, on the scale of the fit's
        (standardized) columns.  A fit that ends with no feature (N = 0)
        keeps the level it had before its last feature left.
    n_iter_ : ndarray of shape (1,) or (n_classes,)
        Each fit's passes (``"passes"``) or steps (``"settle"``).
    converged_ : ndarray of shape (1,) or (n_classes,)
        Whether each fit met its stopping rule.
    n_features_in_ : int
        The number of features seen in ``fit``.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        The column names, where X was a DataFrame with string column names.
    fit_result_ : FitResult or list of FitResult
        The fit on the standardized columns (two classes), or one per class
        in the order of ``classes_``.

    Warns
    -----
    ConvergenceWarning
        For each fit that ends short of its stopping rule (at a limit or on a
        cycle); its weights are then those it reached.

    Notes
    -----
    Not supported: sample weights (``fit`` raises a ValueError for a
    ``sample_weight`` other than None, and scikit-learn's meta-estimators see
    that ``fit`` takes none) and class weights (there is no ``class_weight``
    parameter).

    Examples
    --------
    >>> from sklearn.datasets import load_wine
    >>> from tarnfit import TarnfitClassifier
    >>> X, y = load_wine(return_X_y=True)
    >>> clf = TarnfitClassifier().fit(X, y)
    >>> clf.coef_.shape
    (3, 13)
    >>> clf.predict_proba(X[:2]).sum(axis=1)
    array([1., 1.])
    """

    def __init__(self, tol=1e-6, solver="settle", standardize=True, warm_start=False,
                 n_jobs=None, verbose=0):
        self.tol = tol
        self.solver = solver
        self.standardize = standardize
        self.warm_start = warm_start
        self.n_jobs = n_jobs
        self.verbose = verbose

    def _check_params(self):
        tol = self.tol
        if (isinstance(tol, (bool, np.bool_)) or not isinstance(tol, numbers.Real)
                or not (tol > 0) or np.isinf(tol)):
            raise ValueError(f"tol must be a finite number > 0, not {tol!r}")
        if self.solver not in _fit.SOLVERS:
            raise ValueError(f"solver must be one of {', '.join(map(repr, _fit.SOLVERS))}, "
                             f"not {self.solver!r}")
        for name in ("standardize", "warm_start"):
            if not isinstance(getattr(self, name), (bool, np.bool_)):
                raise ValueError(f"{name} must be True or False, not {getattr(self, name)!r}")
        if self.n_jobs is not None and not (_is_int(self.n_jobs) and self.n_jobs != 0):
            raise ValueError(f"n_jobs must be None or a non-zero integer, not {self.n_jobs!r}")
        if not (_is_int(self.verbose) and self.verbose >= 0):
            raise ValueError(f"verbose must be an integer >= 0, not {self.verbose!r}")

    def fit(self, X, y, **fit_params):
        """Fit the model to X and the class labels y.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            The training patterns, on their raw scale.  Sparse X (CSR, CSC
            or COO) stays sparse: its columns are centred implicitly.
        y : array-like of shape (n_samples,)
            The class labels: any two or more of them.
        **fit_params : dict
            ``sample_weight=None`` only: sample weights are not supported,
            and any other value raises a ValueError.

        Returns
        -------
        self : TarnfitClassifier
            The fitted estimator.

        Raises
        ------
        ValueError
            For NaN or Inf in X, wrong shapes, fewer than two classes, mixed
            label types, a bad parameter or sample weights, before any fit.
        """
        for name, value in fit_params.items():
            if name != "sample_weight":
                raise TypeError(f"{type(self).__name__}.fit() got an unexpected keyword "
                                f"argument {name!r}")
            if value is not None:
                raise ValueError(f"{type(self).__name__} does not support sample_weight: "
                                 "every sample weighs the same in its fit")
        self._check_params()
        X, y = self._validate_data(X, y, accept_sparse=("csc", "csr", "coo"),
                                   dtype=np.float64, order="F")
        if y.dtype == object and len({isinstance(v, str) for v in y}) > 1:
            raise ValueError("Mix of label input types (string and number) in y")
        check_classification_targets(y)
        classes = unique_labels(y)
        if classes.size < 2:
            raise ValueError(
                f"y has {classes.size} class{'es' if classes.size != 1 else ''} "
                f"({', '.join(map(repr, classes))}): "
                f"{type(self).__name__} needs at least two classes")
        M, F = X.shape
        columns = _columns(X, bool(self.standardize))
        kept = columns.kept

        # Two classes: one fit, of classes_[1]; more: one per class.
        positives = classes[1:] if classes.size == 2 else classes
        starts = self._warm_starts(classes, positives.size, F)
        fits = self._run_fits(columns, [(y == c).astype(np.float64) for c in positives], starts,
                              positives, classes.size)
        results = [r for r, _, _ in fits]

        coef = np.zeros((len(fits), F))
        intercept = np.empty(len(fits))
        for k, (_, w, b) in enumerate(fits):
            coef[k, kept] = w
            intercept[k] = b
        self.classes_ = classes
        self.coef_ = coef
        self.intercept_ = intercept
        self.lambda_ = np.array([r.lambda_ for r in results])
        self.n_iter_ = np.array([r.passes for r in results], dtype=np.int32)
        self.converged_ = np.array([r.converged for r in results], dtype=bool)
        self.fit_result_ = results[0] if classes.size == 2 else results
        for c, result in zip(positives, results):
            if not result.converged:
                warnings.warn(self._short_fit_text(result, c, classes.size), ConvergenceWarning)
        return self

    def _warm_starts(self, classes, n_rows, F):
        """Raw-scale starts, one per fit: the previous model's (coef,
        intercept) where warm_start asks for it and the model fits, else
        None.  The engine carries them onto the new fit's columns."""
        previous = getattr(self, "coef_", None)
        if (not self.warm_start or previous is None or previous.shape != (n_rows, F)
                or self.classes_.tolist() != classes.tolist()):
            return [None] * n_rows
        return [(np.ascontiguousarray(w, dtype=np.float64), float(b))
                for w, b in zip(previous, self.intercept_)]

    def _run_fits(self, columns, targets, starts, positives, n_classes):
        tasks = len(targets)
        at_once = min(joblib.effective_n_jobs(self.n_jobs), tasks)
        # The fits that run at once share the CPUs out, and so do the fits
        # of a caller that runs several classifiers at once (_thread_cap).
        max_threads = max(1, _fit._tarnfit.allowed_cpu_count() // at_once) if at_once > 1 else 0
        cap = getattr(self, "_thread_cap", 0)
        if cap:
            max_threads = min(max_threads, cap) if max_threads else cap
        progress = self.verbose > 0
        headers = [None] * tasks
        if progress and n_classes > 2:
            headers = [f"class {c!r} against the rest ({k + 1} of {tasks})\n"
                       for k, c in enumerate(positives)]
        # The fits of this call stop together; a caller that runs this fit
        # among its own (TarnfitStability) passes its flag on.
        stop = getattr(self, "_stop", None)
        if tasks == 1:
            # One fit (two classes) runs here, not as a task of whatever joblib
            # backend is in force for the caller's own many fits.
            return [_fit_one(columns, targets[0], float(self.tol), starts[0], self.solver,
                             progress, max_threads, headers[0], stop)]
        return _run_together(
            joblib.Parallel(n_jobs=self.n_jobs, prefer="threads"), _fit_one,
            [(columns, T, float(self.tol), a, self.solver, progress, max_threads, h)
             for T, a, h in zip(targets, starts, headers)], stop)

    def _short_fit_text(self, result, c, n_classes):
        which = "the fit" if n_classes == 2 else f"the fit of class {c!r} against the rest"
        if result.stopped == "cycle":
            return (f"{which}: its epochs went round a cycle after {result.passes} steps; "
                    "its weights are the lowest-Q state of the cycle")
        steps = "passes" if self.solver == "passes" else "steps"
        return (f"{which} stopped short of convergence at its limit after "
                f"{result.passes} {steps}; its weights are those it had reached")

    def decision_function(self, X):
        """The log-odds of each fit: ``X @ coef_.T + intercept_``.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Patterns on the raw scale of the training data.

        Returns
        -------
        scores : ndarray of shape (n_samples,) or (n_samples, n_classes)
            Two classes: the log-odds of ``classes_[1]``.  More: for each
            class, the log-odds of that class against the rest.
        """
        check_is_fitted(self)
        X = self._validate_data(X, accept_sparse=("csr", "csc", "coo"), reset=False)
        if self.coef_.shape[0] == 1:
            scores = X @ self.coef_[0] + self.intercept_[0]
            return np.asarray(scores).reshape(-1)
        return np.asarray(X @ self.coef_.T) + self.intercept_

    def _log_proba(self, scores):
        # Each class's own probability against the rest, in logs, normalised
        # over the classes; the largest term is 1, so no row sums to 0.
        own = -np.logaddexp(0.0, -scores)
        return own - logsumexp(own, axis=1, keepdims=True)

    def predict_proba(self, X):
        """The probability of each class, one row per pattern.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Patterns on the raw scale of the training data.

        Returns
        -------
        proba : ndarray of shape (n_samples, n_classes)
            Columns in the order of ``classes_``; each row sums to 1.  Two
            classes: the logistic of the log-odds and its complement.  More:
            each class's probability against the rest, divided by their sum
            over the classes.
        """
        scores = self.decision_function(X)
        if scores.ndim == 1:
            p = expit(scores)
            return np.column_stack([1.0 - p, p])
        return np.exp(self._log_proba(scores))

    def predict_log_proba(self, X):
        """The logarithms of :meth:`predict_proba`, of shape (n_samples, n_classes)."""
        scores = self.decision_function(X)
        if scores.ndim == 1:
            p = expit(scores)
            return np.log(np.column_stack([1.0 - p, p]))
        return self._log_proba(scores)

    def predict(self, X):
        """The class of each pattern.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Patterns on the raw scale of the training data.

        Returns
        -------
        labels : ndarray of shape (n_samples,)
            Two classes: ``classes_[1]`` where its log-odds are positive, else
            ``classes_[0]``.  More: the class of the largest log-odds.
        """
        scores = self.decision_function(X)
        if scores.ndim == 1:
            return self.classes_[(scores > 0).astype(int)]
        return self.classes_[np.argmax(scores, axis=1)]

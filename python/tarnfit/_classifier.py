"""TarnfitClassifier: the sparse logistic fit as a scikit-learn estimator."""

import numbers
import warnings

import numpy as np
import scipy.sparse as sp
from scipy.special import expit
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils.multiclass import check_classification_targets, unique_labels
from sklearn.utils.validation import check_is_fitted

from . import _fit


def _check_scales(scale, names):
    bad = np.flatnonzero(~np.isfinite(scale))
    if bad.size:
        raise ValueError(f"column {names[bad[0]]} of X cannot be standardized: "
                         "its standard deviation overflows a double")


def standardize_dense(X):
    """The columns of dense X standardized for the fit, the bias column first.

    Each column is centred on its mean and divided by its population
    standard deviation (ddof = 0).  Constant columns, and columns whose
    deviation underflows to 0, are left out.  Every sum runs down its column
    in row order, as in tarnfit-cli --standardize and tarnfit_model, so that
    all three make the same bits.
    Returns (Z in Fortran order, kept column indices, their means, scales)."""
    X = np.ascontiguousarray(X, dtype=np.float64)
    M = X.shape[0]
    # On C-order arrays numpy adds the rows one after another: each column's
    # sum runs down the column in row order.
    with np.errstate(over="ignore"):  # an overflow is refused below
        mean = X.sum(axis=0) / M
        d = X - mean
        scale = np.sqrt((d * d).sum(axis=0) / M)
    # Exactly constant columns have no spread; comparing min and max finds
    # them where a computed deviation may be a rounding residue.
    scale[X.min(axis=0) == X.max(axis=0)] = 0.0
    _check_scales(scale, np.arange(X.shape[1]))
    kept = np.flatnonzero(scale != 0.0)
    Z = np.empty((M, kept.size + 1), order="F")
    Z[:, 0] = 1.0
    np.divide(d if kept.size == X.shape[1] else d[:, kept], scale[kept], out=Z[:, 1:])
    return Z, kept, mean[kept], scale[kept]


def standardize_sparse(X):
    """The columns of sparse X scaled for the fit, the bias column first.

    Each column is divided by its population standard deviation about its
    mean, the implicit zeros included, and not centred, which keeps X
    sparse; constant columns are left out.  The sums run over each column's
    stored values in row order, after the implicit zeros' share.
    Returns (Z in CSC, kept column indices, zero means, scales)."""
    X = sp.csc_matrix(X, dtype=np.float64)
    if not X.has_canonical_format:
        # csc_matrix shares the caller's arrays: sum and sort a copy.
        X = X.copy()
        X.sum_duplicates()
    M, F = X.shape
    counts = np.diff(X.indptr)
    col = np.repeat(np.arange(F), counts)
    # bincount adds the weights of each bin in input order.
    with np.errstate(over="ignore"):  # an overflow is refused below
        mean = np.bincount(col, weights=X.data, minlength=F) / M
        dev = X.data - mean[col]
        unstored = (M - counts) * (mean * mean)
        ss = np.bincount(np.concatenate([np.arange(F), col]),
                         weights=np.concatenate([unstored, dev * dev]), minlength=F)
        scale = np.sqrt(ss / M)
    # A column is constant when every stored value equals the implicit zero
    # (or, with no implicit zero, every other stored value).
    lo = np.full(F, np.inf)
    hi = np.full(F, -np.inf)
    np.minimum.at(lo, col, X.data)
    np.maximum.at(hi, col, X.data)
    lo = np.where(counts < M, np.minimum(lo, 0.0), lo)
    hi = np.where(counts < M, np.maximum(hi, 0.0), hi)
    scale[lo == hi] = 0.0
    _check_scales(scale, np.arange(F))
    kept = np.flatnonzero(scale != 0.0)
    Zk = X[:, kept]
    Zk.data = Zk.data / np.repeat(scale[kept], np.diff(Zk.indptr))
    Z = sp.hstack([sp.csc_matrix(np.ones((M, 1))), Zk], format="csc")
    return Z, kept, np.zeros(kept.size), scale[kept]


class TarnfitClassifier(ClassifierMixin, BaseEstimator):
    """Sparse logistic regression whose L1 level sets itself.

    fit(X, y) takes any two class labels; classes_[1] is the positive class.
    With standardize=True (the default) the columns of X are standardized
    on the training data (dense: centred and scaled; sparse: scaled only);
    constant columns are left out of the fit (their weights are 0).  The
    bias column is added, the fit runs, and the weights are mapped back, so
    that coef_ and intercept_ act on raw X.

    Parameters
    ----------
    tol : float >= 0, the tolerance of the fit.
    solver : "settle" (the default: the fit run until the method itself stops)
        or "passes" (the pass-limited fit of tarnfit(X, T) in MATLAB).
    standardize : bool.

    Attributes
    ----------
    classes_, coef_ (1, n_features), intercept_ (1,), lambda_ (the final L1
    level, on the standardized scale), n_iter_ (the fit's passes or steps),
    converged_, n_features_in_, feature_names_in_ (for DataFrames with
    string column names), fit_result_ (the FitResult of the fit on the
    standardized columns).  A fit that ends short of its stopping rule gives
    a ConvergenceWarning.

    The standardization is tarnfit-cli --standardize's and tarnfit_model's,
    with every sum in the same order: the three give the same bits.
    """

    def __init__(self, tol=1e-6, solver="settle", standardize=True):
        self.tol = tol
        self.solver = solver
        self.standardize = standardize

    def _check_params(self):
        tol = self.tol
        if (isinstance(tol, (bool, np.bool_)) or not isinstance(tol, numbers.Real)
                or not (tol >= 0) or np.isinf(tol)):
            raise ValueError(f"tol must be a finite number >= 0, not {tol!r}")
        if self.solver not in _fit.SOLVERS:
            raise ValueError(f"solver must be one of {', '.join(map(repr, _fit.SOLVERS))}, "
                             f"not {self.solver!r}")
        if not isinstance(self.standardize, (bool, np.bool_)):
            raise ValueError(f"standardize must be True or False, not {self.standardize!r}")

    def fit(self, X, y):
        self._check_params()
        X, y = self._validate_data(X, y, accept_sparse=("csc", "csr", "coo"),
                                   dtype=np.float64, order="C")
        if y.dtype == object and len({isinstance(v, str) for v in y}) > 1:
            raise ValueError("Mix of label input types (string and number) in y")
        check_classification_targets(y)
        classes = unique_labels(y)
        if classes.size != 2:
            raise ValueError(
                f"y has {classes.size} class{'es' if classes.size != 1 else ''} "
                f"({', '.join(map(repr, classes[:5]))}{', ...' if classes.size > 5 else ''}): "
                f"{type(self).__name__} needs exactly two classes")
        T = (y == classes[1]).astype(np.float64)
        M, F = X.shape

        if self.standardize:
            if sp.issparse(X):
                Z, kept, mean, scale = standardize_sparse(X)
            else:
                Z, kept, mean, scale = standardize_dense(X)
        else:
            kept = np.arange(F)
            mean, scale = np.zeros(F), np.ones(F)
            if sp.issparse(X):
                Z = sp.hstack([sp.csc_matrix(np.ones((M, 1))), X], format="csc")
            else:
                Z = np.empty((M, F + 1), order="F")
                Z[:, 0] = 1.0
                Z[:, 1:] = X
            if sp.issparse(Z):
                Z = _fit._sparse_input(Z)
        result = _fit._run_engine(Z, T, float(self.tol), None, self.solver, False)

        alpha = result.alpha
        w = alpha[1:] / scale
        coef = np.zeros(F)
        coef[kept] = w
        self.classes_ = classes
        self.coef_ = coef.reshape(1, F)
        # The centring folded into the bias, summed in column order.
        shift = np.cumsum(w * mean)[-1] if w.size else 0.0
        self.intercept_ = np.array([alpha[0] - shift])
        self.lambda_ = result.lambda_
        self.n_iter_ = result.passes
        self.converged_ = result.converged
        self.fit_result_ = result
        if not result.converged:
            if result.stopped == "cycle":
                text = (f"the fit's epochs went round a cycle after {result.passes} steps; "
                        "its weights are the lowest-Q state of the cycle")
            else:
                steps = "passes" if self.solver == "passes" else "steps"
                text = (f"the fit stopped short of convergence at its limit after "
                        f"{result.passes} {steps}; its weights are those it had reached")
            warnings.warn(text, ConvergenceWarning)
        return self

    def decision_function(self, X):
        """X @ coef_ + intercept_: the log-odds of classes_[1]."""
        check_is_fitted(self)
        X = self._validate_data(X, accept_sparse=("csr", "csc", "coo"), reset=False)
        scores = X @ self.coef_[0] + self.intercept_[0]
        return np.asarray(scores).reshape(-1)

    def predict_proba(self, X):
        """Probabilities of classes_[0] and classes_[1], one row per sample."""
        p = expit(self.decision_function(X))
        return np.column_stack([1.0 - p, p])

    def predict_log_proba(self, X):
        return np.log(self.predict_proba(X))

    def predict(self, X):
        """classes_[1] where the log-odds are positive, else classes_[0]."""
        scores = self.decision_function(X)
        return self.classes_[(scores > 0).astype(int)]

    def _more_tags(self):
        return {"binary_only": True}

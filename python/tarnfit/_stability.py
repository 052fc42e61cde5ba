"""TarnfitStability: stability selection over subsamples of the self-tuned fit."""

import numbers
import warnings

import numpy as np
import scipy.sparse as sp
from joblib import Parallel, effective_n_jobs
from sklearn.base import BaseEstimator, clone
from sklearn.exceptions import ConvergenceWarning
from sklearn.feature_selection import SelectorMixin
from sklearn.utils import check_random_state
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted

from . import _tarnfit
from ._classifier import TarnfitClassifier, _run_together


def subsample(classes, seed, resample, complementary=True):
    """Row indices (ascending) of resample `resample` for class codes `classes`.

    Complementary: resamples 2j and 2j+1 are the two disjoint halves of pair
    j.  Otherwise resample j is the first half of pair j alone.  The draw is
    the compiled one that tarnfit_stability uses in MATLAB and Octave."""
    pair, half = divmod(resample, 2) if complementary else (resample, 0)
    halves = _tarnfit.complementary_halves(classes, seed, pair)
    return np.flatnonzero(halves == half)


def _fit_resample(estimator, X, y, classes, seed, resample, complementary, thread_cap,
                  stop=None):
    """One subsample's fit: (selected mask, lambda, converged).  stop: the
    StopFlag of the selector's fits."""
    rows = subsample(classes, seed, resample, complementary)
    est = clone(estimator)
    if thread_cap:
        # The fits that run at once share the CPUs out.
        est._thread_cap = thread_cap
    if stop is not None and isinstance(est, TarnfitClassifier):
        est._stop = stop
    est.fit(X[rows], y[rows])
    coef = np.asarray(est.coef_)
    selected = (coef != 0).reshape(-1, X.shape[1]).any(axis=0)
    # One lambda per fit: for more than two classes, their mean.
    lam = np.asarray(getattr(est, "lambda_", np.nan), dtype=float)
    return (selected, float(lam.mean()),
            bool(np.all(getattr(est, "converged_", True))))


def class_codes(y):
    """The class code (0 .. K-1) of each pattern, as the draw takes them, or
    ValueError where y cannot give every half-sample every class: each half
    holds floor(n/2) patterns of a class of n, so every class needs 2."""
    check_classification_targets(y)
    labels, codes, counts = np.unique(y, return_inverse=True, return_counts=True)
    if labels.size < 2:
        raise ValueError(f"y has {labels.size} class{'es' if labels.size != 1 else ''} "
                         f"({', '.join(map(repr, labels))}): stability selection needs two or "
                         "more classes")
    few = np.flatnonzero(counts < 2)
    if few.size:
        shown = [f"class {labels[k]!r} has {counts[k]}" for k in few[:3]]
        if few.size > 3:
            n = few.size - 3
            shown.append(f"{n} more class{'es have' if n > 1 else ' has'} 1")
        raise ValueError(
            f"y has too few patterns for half-samples: {', '.join(shown)}; stability "
            "selection needs at least 2 patterns of each class, since each half-sample takes "
            "half of every class (rounded down) and its fit needs every class (the smallest "
            f"usable y: 2 of each class, {2 * labels.size} patterns here)")
    return codes.astype(np.int32)


def error_bound(mean_selected, n_features, threshold):
    """The bound on the expected number of false selections, q^2 / ((2 tau - 1) p).

    q is the expected number of features the fit selects on half the data
    (estimated by the mean over the resamples), p the number of features and
    tau the threshold; inf for tau <= 1/2, where no such bound holds."""
    if not threshold > 0.5:
        return np.inf
    return mean_selected ** 2 / ((2.0 * threshold - 1.0) * n_features)


class TarnfitStability(SelectorMixin, BaseEstimator):
    """Stability selection: the features that the fit selects on most subsamples.

    fit(X, y) fits a clone of `estimator` on each of `n_resamples` subsamples
    of half the patterns and records, per feature, the fraction of fits in
    which its weight is non-zero.  By default the subsamples come in
    complementary pairs: each pair splits the patterns into two disjoint
    halves, class by class (each class of n patterns gives floor(n/2) to each
    half), as in complementary-pairs stability selection (Shah and Samworth,
    2013).  get_support() and transform() keep the features whose frequency
    is at least `threshold`.  Every class of y needs at least 2 patterns, so
    that each half holds every class; fit refuses smaller ones with a
    ValueError before any fit.

    Parameters
    ----------
    estimator : a classifier with coef_ after fit, or None for
        TarnfitClassifier() (the settled fit, standardized on each
        subsample).  A feature counts as selected when any of its coef_
        entries is non-zero.
    n_resamples : int, even when complementary (default 100, 50 pairs).
    threshold : float in (0, 1], default 0.7.  Meinshausen and Buehlmann
        suggest 0.6 to 0.9.  On synthetic sets with 10 true features among
        1000, 0.7 keeps every true feature the half-sample fits find while
        the false ones, which vary from half to half, fall below it (a false
        discovery rate under 0.2, where 0.6 lets through 0.3); 0.8 loses
        true features on small sets (docs/stability.md has the table).  Any
        threshold above 1/2 has a bound (error_bound_).
    complementary : bool, default True.  False: each subsample is an
        independent half-sample (its own draw).
    random_state : None, an int 0 .. 2^32-1, or a numpy RandomState.  The
        draws come from seed_ (the int itself, or one drawn from the
        RandomState or numpy's global one); resample r uses pair r // 2 of
        that seed.  tarnfit_stability(..., 'Seed', seed_) in MATLAB or
        Octave draws the same subsamples.
    n_jobs : int or None, the fits run at once, through joblib.Parallel (on
        threads unless a joblib backend is chosen, e.g. with
        joblib.parallel_backend("dask")).  The results are the same bits for
        every n_jobs and backend.  Ctrl-C stops every fit of the call, on
        threads too, before KeyboardInterrupt reaches the caller.

    Attributes
    ----------
    frequencies_ : (n_features,) fraction of the fits that selected each feature.
    n_selected_ : (n_resamples,) features selected by each fit.
    lambda_ : (n_resamples,) each fit's final L1 level (NaN for an estimator
        without lambda_).
    converged_ : (n_resamples,) whether each fit met its stopping rule.
    error_bound_ : the bound on the expected number of false selections at
        `threshold`, q^2 / ((2 threshold - 1) p), with q = n_selected_.mean()
        and p = n_features_in_ (inf for threshold <= 1/2).  It assumes that
        the features the fit should not select are exchangeable (each as
        likely to be selected as any other) and that the fit does no worse
        than picking at random; it bounds the mean over repeated data sets,
        not the count for this one.  error_bound(threshold) gives it at
        another threshold.
    seed_, n_features_in_, feature_names_in_ (for DataFrames with string
    column names).
    """

    def __init__(self, estimator=None, n_resamples=100, threshold=0.7, complementary=True,
                 random_state=None, n_jobs=None):
        self.estimator = estimator
        self.n_resamples = n_resamples
        self.threshold = threshold
        self.complementary = complementary
        self.random_state = random_state
        self.n_jobs = n_jobs

    def _check_params(self):
        B = self.n_resamples
        if isinstance(B, (bool, np.bool_)) or not isinstance(B, numbers.Integral) or B < 1:
            raise ValueError(f"n_resamples must be an integer >= 1, not {B!r}")
        if not isinstance(self.complementary, (bool, np.bool_)):
            raise ValueError(f"complementary must be True or False, not {self.complementary!r}")
        if self.complementary and B % 2:
            raise ValueError(f"n_resamples must be even for complementary pairs, not {B}")
        self._check_threshold(self.threshold)

    @staticmethod
    def _check_threshold(t):
        if (isinstance(t, (bool, np.bool_)) or not isinstance(t, numbers.Real)
                or not (0.0 < t <= 1.0)):
            raise ValueError(f"threshold must be a number in (0, 1], not {t!r}")

    def _seed(self):
        rs = self.random_state
        if isinstance(rs, numbers.Integral) and not isinstance(rs, (bool, np.bool_)):
            if not 0 <= rs < 2**32:
                raise ValueError(f"random_state must be None, an int 0 .. 2^32-1 or a "
                                 f"RandomState, not {rs!r}")
            return int(rs)
        return int(check_random_state(rs).randint(0, 2**32, dtype=np.uint64))

    def fit(self, X, y):
        self._check_params()
        X, y = self._validate_data(X, y, accept_sparse=("csr", "csc"), dtype=np.float64)
        # Row subsets are cheap in C order and in CSR (each keeps every value
        # of a row together), and the classifier reads C order as it is.
        X = sp.csr_matrix(X) if sp.issparse(X) else np.ascontiguousarray(X)
        estimator = TarnfitClassifier() if self.estimator is None else self.estimator
        classes = class_codes(y)
        seed = self._seed()
        B = int(self.n_resamples)
        # X and y are the same objects in every task, so that the Dask
        # backend ships each to the workers once (joblib scatters an argument
        # that big once per call) and each task carries only its numbers.
        # One warning for the fits that stopped short rather than one each
        # (on threads; worker processes warn on their own).
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            at_once = min(effective_n_jobs(self.n_jobs), B)
            cap = max(1, _tarnfit.allowed_cpu_count() // at_once) if at_once > 1 else 0
            out = _run_together(
                Parallel(n_jobs=self.n_jobs, prefer="threads"), _fit_resample,
                [(estimator, X, y, classes, seed, r, bool(self.complementary), cap)
                 for r in range(B)])
        selected = np.array([o[0] for o in out])
        self.seed_ = seed
        self.n_selected_ = selected.sum(axis=1)
        self.frequencies_ = selected.sum(axis=0) / B
        self.lambda_ = np.array([o[1] for o in out])
        self.converged_ = np.array([o[2] for o in out])
        self.error_bound_ = self.error_bound()
        short = int(B - self.converged_.sum())
        if short:
            warnings.warn(f"{short} of {B} subsample fits stopped short of their stopping rule "
                          "(a limit or a cycle; see converged_): their selections are counted "
                          "as they are", ConvergenceWarning)
        return self

    def error_bound(self, threshold=None):
        """The bound on the expected false selections at `threshold` (default: self.threshold)."""
        check_is_fitted(self)
        threshold = self.threshold if threshold is None else threshold
        self._check_threshold(threshold)
        return error_bound(float(np.mean(self.n_selected_)), self.n_features_in_, threshold)

    def _get_support_mask(self):
        check_is_fitted(self)
        self._check_threshold(self.threshold)
        return self.frequencies_ >= self.threshold

    def _more_tags(self):
        return {"requires_y": True}

"""TarnfitClassifier on three or more classes: one fit per class against the
rest, the same bits for any n_jobs and joblib backend, and the probabilities
and labels of the fits together."""

import io
import sys

import joblib
import numpy as np
import pytest
import scipy.sparse as sp
from scipy.special import expit

import tarnfit
from tarnfit import TarnfitClassifier
from tarnfit._classifier import _columns

from conftest import bits, with_bias


def blobs(M=150, F=5, K=3, seed=4):
    """K overlapping classes of M patterns, on unequal scales."""
    rng = np.random.default_rng(seed)
    y = np.arange(M) % K
    centres = rng.normal(size=(K, F)) * 1.5
    X = (centres[y] + rng.normal(size=(M, F))) * np.arange(1, F + 1) + 3
    return X, y


@pytest.mark.parametrize("standardize,form", [(True, np.asarray), (False, np.asarray),
                                              (True, sp.csr_matrix)])
def test_each_class_is_the_fit_against_the_rest(standardize, form):
    X, y = blobs()
    X[X < 2] = 0  # zeros for the sparse form
    labels = np.array(["red", "green", "blue"])[y]
    clf = TarnfitClassifier(standardize=standardize, tol=1e-10).fit(form(X), labels)
    assert clf.classes_.tolist() == ["blue", "green", "red"]
    assert clf.coef_.shape == (3, 5) and clf.intercept_.shape == (3,)
    for name in ("lambda_", "n_iter_", "converged_"):
        assert getattr(clf, name).shape == (3,), name
    Z = _columns(X, True).toarray() if standardize else with_bias(X)
    for k, c in enumerate(clf.classes_):
        r = tarnfit.fit(Z, labels == c, tol=1e-10, solver="settle")
        if form is np.asarray:
            # The very fit of the fit's columns.
            assert np.array_equal(bits(clf.fit_result_[k].alpha), bits(r.alpha)), c
            assert (clf.n_iter_[k], clf.converged_[k]) == (r.passes, r.converged)
        else:
            # Sparse columns centred implicitly: the same model.
            np.testing.assert_allclose(clf.fit_result_[k].alpha, r.alpha, rtol=1e-8, atol=1e-12)
            assert clf.converged_[k] == r.converged
        np.testing.assert_allclose(clf.lambda_[k], r.lambda_, rtol=1e-12 if form is np.asarray else 1e-8)

    d = clf.decision_function(form(X))
    np.testing.assert_allclose(d, X @ clf.coef_.T + clf.intercept_, rtol=1e-12, atol=1e-12)
    p = clf.predict_proba(form(X))
    own = expit(d)
    np.testing.assert_allclose(p, own / own.sum(axis=1, keepdims=True), rtol=1e-12)
    np.testing.assert_allclose(p.sum(axis=1), 1.0, rtol=1e-15)
    np.testing.assert_allclose(clf.predict_log_proba(form(X)), np.log(p), rtol=1e-12, atol=1e-14)
    assert np.array_equal(clf.predict(form(X)), clf.classes_[np.argmax(d, axis=1)])
    assert np.mean(clf.predict(form(X)) == labels) > 0.8


def test_probabilities_of_far_patterns_stay_finite():
    X, y = blobs()
    clf = TarnfitClassifier().fit(X, y)
    far = np.full((2, 5), 1e6)
    far[1] *= -1
    p = clf.predict_proba(far)
    assert np.isfinite(p).all() and np.allclose(p.sum(axis=1), 1.0)
    assert np.isfinite(clf.predict_log_proba(far)).all()


def big_blobs():
    # Enough patterns for each fit to run on the engine's threads.
    return blobs(M=20000, F=4, K=3, seed=9)


@pytest.mark.parametrize("classes", [2, 3])
def test_same_bits_for_any_n_jobs_and_backend(classes):
    X, y = big_blobs()
    y = np.minimum(y, classes - 1)
    reference = TarnfitClassifier(solver="passes").fit(X, y)
    runs = {"threads": TarnfitClassifier(solver="passes", n_jobs=4).fit(X, y)}
    with joblib.parallel_backend("loky"):
        runs["processes"] = TarnfitClassifier(solver="passes", n_jobs=2).fit(X, y)
    for how, clf in runs.items():
        assert np.array_equal(bits(clf.coef_), bits(reference.coef_)), how
        assert np.array_equal(bits(clf.intercept_), bits(reference.intercept_)), how
        assert np.array_equal(clf.n_iter_, reference.n_iter_), how


def test_verbose_names_each_class_before_its_progress_line(monkeypatch):
    monkeypatch.setenv("TARNFIT_PROGRESS_INTERVAL", "0")  # every epoch's line
    X, y = blobs(M=60)
    labels = np.array(["a", "b", "c"])[y]
    err = io.StringIO()
    monkeypatch.setattr(sys, "stderr", err)
    TarnfitClassifier(verbose=0).fit(X, labels)
    assert err.getvalue() == ""
    TarnfitClassifier(verbose=1).fit(X, labels)
    shown = err.getvalue()
    Z = _columns(X, True).toarray()
    expected = ""
    for k, c in enumerate("abc"):
        expected += f"class {c!r} against the rest ({k + 1} of 3)\n"
        one = io.StringIO()
        monkeypatch.setattr(sys, "stderr", one)
        tarnfit.fit(Z, labels == c, solver="settle", progress=True)
        expected += one.getvalue()
    assert shown == expected


@pytest.mark.parametrize("classes, n_jobs", [(2, None), (3, None), (3, 2)])
def test_verbose_without_stderr_shows_nothing(monkeypatch, classes, n_jobs):
    # sys.stderr is None under pythonw and in some services: the fits run as
    # without verbose.
    X, y = blobs(M=60, K=classes)
    quiet = TarnfitClassifier(n_jobs=n_jobs).fit(X, y)
    monkeypatch.setattr(sys, "stderr", None)
    shown = TarnfitClassifier(verbose=1, n_jobs=n_jobs).fit(X, y)
    assert np.array_equal(bits(shown.coef_), bits(quiet.coef_))

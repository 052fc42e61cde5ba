"""The model-level fit on scikit-learn's bundled data: dense and sparse X give
one model, settle ends where the method's own loop ends (columns at their
least on every pattern of one class included), warm starts in other units
end as cold fits do, and the method's own call warns of columns far from
centred."""

import warnings

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.datasets import load_breast_cancer, load_digits, load_iris, load_wine

import tarnfit
from tarnfit import TarnfitClassifier, _fit
from tarnfit._classifier import _columns


def one_against_rest(loader, c):
    X, y = loader(return_X_y=True)
    return X, (y == c).astype(int)


CASES = {
    "wine 0": (load_wine, 0), "wine 1": (load_wine, 1), "iris 2": (load_iris, 2),
    "digits 0": (load_digits, 0), "digits 3": (load_digits, 3),
}


@pytest.mark.parametrize("name", CASES)
def test_dense_and_sparse_x_give_one_model(name):
    X, y = one_against_rest(*CASES[name])
    # At a tight tol both forms settle at one fixed point of the method.
    dense = TarnfitClassifier(tol=1e-10).fit(X, y)
    for form in (sp.csr_matrix, sp.csc_matrix):
        clf = TarnfitClassifier(tol=1e-10).fit(form(X), y)
        assert clf.fit_result_.stopped == dense.fit_result_.stopped == "converged"
        assert clf.fit_result_.N == dense.fit_result_.N
        assert np.array_equal(np.sign(clf.coef_), np.sign(dense.coef_))
        np.testing.assert_allclose(clf.coef_, dense.coef_, rtol=1e-7, atol=1e-12)
        np.testing.assert_allclose(clf.lambda_, dense.lambda_, rtol=1e-7)


@pytest.mark.parametrize("name", ["digits 0", "wine 1"])
def test_settle_ends_where_the_unlimited_loop_converges(name):
    # Digits 0 has pixels at 0 on every image of a 0: the first weight's
    # passes creep for thousands of passes, which settle must not stop at.
    X, y = one_against_rest(*CASES[name])
    clf = TarnfitClassifier().fit(X, y)
    loop = _fit._tarnfit.fit_dense(_columns(X, True).toarray(), y.astype(float), 1e-6, None,
                                   "passes", False, False, max_passes=2_000_000)
    assert loop[8], "the loop converges with its limit raised"
    assert clf.converged_[0] and clf.fit_result_.N == loop[5]
    np.testing.assert_allclose(clf.lambda_[0], loop[1], rtol=1e-4)


@pytest.mark.parametrize("loader", [load_iris, load_wine, load_breast_cancer])
def test_a_warm_start_in_other_units_ends_as_a_cold_fit(loader):
    X, y = loader(return_X_y=True)
    clf = TarnfitClassifier(warm_start=True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        clf.fit(X, y)
        clf.fit(X * 10, y)                  # the same model, margins ten times as large
        cold = TarnfitClassifier().fit(X * 10, y)
    # An end of the method from that start: converged or an honest cycle, as
    # the cold fit's, though not always the cold fit's end (the method's ends
    # depend on its path, and breast_cancer has several).
    results = clf.fit_result_ if isinstance(clf.fit_result_, list) else [clf.fit_result_]
    colds = cold.fit_result_ if isinstance(cold.fit_result_, list) else [cold.fit_result_]
    for warm, c in zip(results, colds):
        assert warm.stopped in ("converged", "cycle") and c.stopped in ("converged", "cycle")
        assert np.isfinite(warm.alpha).all() and warm.E_w >= 0
    assert np.isfinite(clf.coef_).all() and np.abs(clf.coef_).max() < 1e3


def test_the_methods_own_call_warns_of_a_column_far_from_centred():
    X, y = one_against_rest(load_wine, 1)
    Z = (X - X.mean(0)) / X.std(0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tarnfit.fit(np.column_stack([np.ones(len(Z)), Z]), y)
    for form in (np.asarray, sp.csc_matrix):
        with pytest.warns(UserWarning, match="column 3 of X is far from centred"):
            tarnfit.fit(form(np.column_stack([np.ones(len(Z)), Z[:, :2], Z[:, 2:] + 10])), y)

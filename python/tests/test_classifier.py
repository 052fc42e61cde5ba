"""TarnfitClassifier: scikit-learn's checks, the raw-scale model, labels,
input checks, and the scikit-learn tools around it."""

import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from sklearn.exceptions import ConvergenceWarning, NotFittedError
from sklearn.model_selection import GridSearchCV, cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import check_estimator

import tarnfit
from tarnfit import TarnfitClassifier, _fit
from tarnfit._classifier import _columns

from conftest import bits, load_csv, with_bias


def problem(M=80, F=6, seed=3):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(M, F)) * np.arange(1, F + 1) * 10 + 5
    y = (X[:, 0] / 10 - X[:, 2] / 30 + 0.5 * rng.normal(size=M) > 0.5).astype(int)
    return X, y


@pytest.mark.parametrize("standardize", [True, False])
def test_check_estimator(standardize):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        check_estimator(TarnfitClassifier(standardize=standardize))


def test_standardization_matches_standard_scaler():
    X, _ = problem()
    X[:, 3] = 0.1  # constant, with a mean that does not round back to 0.1
    columns = _columns(X, True)
    kept, Z = columns.kept, columns.toarray()
    ss = StandardScaler().fit(X)
    assert kept.tolist() == [0, 1, 2, 4, 5]
    assert Z.flags.f_contiguous and Z.shape == (80, 6)
    assert np.array_equal(Z[:, 0], np.ones(80))
    np.testing.assert_allclose(columns.mean, ss.mean_[kept], rtol=1e-14)
    np.testing.assert_allclose(columns.scale, ss.scale_[kept], rtol=1e-13)
    np.testing.assert_allclose(Z[:, 1:], ss.transform(X)[:, kept], rtol=1e-12, atol=1e-13)


def test_sparse_columns_are_standardized_as_dense_ones_and_stay_sparse():
    X, _ = problem()
    X[X < 20] = 0
    X[:, 1] = 0.0        # no stored value
    X[:, 4] = 7.0        # constant and dense
    X[:, 5] = np.where(X[:, 5] == 0, 3.0, X[:, 5])  # more than half stored
    S = sp.csr_matrix(X)
    S[0, 2] = 0.0        # a stored zero counts as a zero not stored
    columns = _columns(S, True)
    dense = _columns(X, True)
    assert columns.sparse and columns.kept.tolist() == [0, 2, 3, 5] == dense.kept.tolist()
    ss = StandardScaler().fit(X)
    np.testing.assert_allclose(columns.mean, ss.mean_[columns.kept], rtol=1e-12)
    np.testing.assert_allclose(columns.scale, ss.scale_[columns.kept], rtol=1e-12)
    np.testing.assert_allclose(columns.toarray(), dense.toarray(), rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("standardize", [True, False])
def test_raw_scale_model_is_the_fit_on_the_fit_data(standardize):
    X, y = problem()
    X[:, 3] = -2.5
    clf = TarnfitClassifier(solver="passes", standardize=standardize).fit(X, y)
    Z = _columns(X, standardize).toarray() if standardize else with_bias(X)
    r = tarnfit.fit(Z, y)
    assert np.array_equal(bits(clf.fit_result_.alpha), bits(r.alpha))
    np.testing.assert_allclose(clf.decision_function(X), Z @ r.alpha, rtol=1e-9, atol=1e-9)
    if standardize:
        assert clf.coef_[0, 3] == 0.0  # the constant column is left out
    # lambda_ is N / E_w of the weights returned.
    assert clf.lambda_.tolist() == [r.N / np.sum(np.abs(r.alpha[1:]))]
    assert (clf.n_iter_.tolist(), clf.converged_.tolist()) == ([r.passes], [r.converged])
    assert clf.coef_.shape == (1, 6) and clf.intercept_.shape == (1,)
    assert np.count_nonzero(clf.coef_) == r.N


def test_probabilities_and_labels_follow_the_log_odds():
    X, y = problem()
    clf = TarnfitClassifier().fit(X, y)
    d = clf.decision_function(X)
    p = clf.predict_proba(X)
    np.testing.assert_allclose(p[:, 1], 1 / (1 + np.exp(-d)), rtol=1e-12)
    np.testing.assert_allclose(p.sum(axis=1), 1.0)
    assert np.array_equal(clf.predict(X), np.where(d > 0, 1, 0))
    np.testing.assert_allclose(clf.predict_log_proba(X), np.log(p))


LABELS = {
    "0/1": (0, 1),
    "-1/+1": (-1, 1),
    "bool": (False, True),
    "strings": ("NEG", "BCR/ABL"),
    "floats": (2.0, -7.0),
}


@pytest.mark.parametrize("name", LABELS)
def test_any_two_labels(name):
    X, y01 = problem()
    a, b = LABELS[name]
    y = np.array([a, b], dtype=object if isinstance(a, str) else None)[y01]
    clf = TarnfitClassifier().fit(X, y)
    classes = sorted([a, b])
    assert clf.classes_.tolist() == classes
    # classes_[1] is the positive class of the fit.
    ref = TarnfitClassifier().fit(X, (y == classes[1]).astype(int))
    assert np.array_equal(bits(clf.coef_), bits(ref.coef_))
    assert set(clf.predict(X)) <= set(classes)
    assert np.mean(clf.predict(X) == y) > 0.8


def test_swapping_the_classes_flips_the_model():
    X, y = problem()
    a = TarnfitClassifier().fit(X, y)
    b = TarnfitClassifier().fit(X, 1 - y)
    np.testing.assert_allclose(a.coef_, -b.coef_, rtol=1e-6, atol=1e-9)


def test_default_solver_is_settle():
    X, y = problem()
    a = TarnfitClassifier().fit(X, y)
    b = TarnfitClassifier(solver="passes").fit(X, y)
    r = tarnfit.fit(_columns(X, True).toarray(), y, solver="settle")
    assert np.array_equal(bits(a.fit_result_.alpha), bits(r.alpha))
    assert a.converged_ and b.converged_   # both converge here: the same model
    np.testing.assert_allclose(a.coef_, b.coef_, rtol=1e-5, atol=1e-9)


def test_convergence_warning_where_the_fit_stops_short():
    F, t = load_csv("sonar")  # the standardized fit meets the pass limit
    with pytest.warns(ConvergenceWarning, match="10000 passes"):
        clf = TarnfitClassifier(solver="passes").fit(F, t)
    assert clf.converged_.tolist() == [False] and clf.n_iter_.tolist() == [10000]
    X, y = problem()
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        assert TarnfitClassifier(solver="passes", tol=1e-3).fit(X, y).converged_


def _bad_fits():
    X, y = problem(M=12, F=3)
    nan = X.copy()
    nan[2, 1] = np.nan
    inf = X.copy()
    inf[0, 0] = np.inf
    mixed = np.array(["a", 1] * 6, dtype=object)
    return [
        ("NaN", nan, y, {}, "NaN"),
        ("Inf", inf, y, {}, "infinity|Inf"),
        ("X 1-D", X[:, 0], y, {}, "2D array"),
        ("y length", X, y[:-1], {}, "inconsistent numbers of samples"),
        ("one class", X, np.zeros(12), {}, "1 class"),
        ("mixed labels", X, mixed, {}, "Mix of label input types"),
        ("continuous y", X, np.linspace(0, 1, 12), {}, "Unknown label type"),
        ("tol", X, y, {"tol": -1.0}, "tol"),
        ("tol 0", X, y, {"tol": 0.0}, "tol must be a finite number > 0"),
        ("tol NaN", X, y, {"tol": float("nan")}, "tol"),
        ("solver", X, y, {"solver": "lbfgs"}, "solver"),
        ("standardize", X, y, {"standardize": "yes"}, "standardize"),
        ("warm_start", X, y, {"warm_start": 1}, "warm_start"),
        ("n_jobs 0", X, y, {"n_jobs": 0}, "n_jobs"),
        ("n_jobs float", X, y, {"n_jobs": 2.0}, "n_jobs"),
        ("verbose", X, y, {"verbose": -1}, "verbose"),
    ]


@pytest.mark.parametrize("label,X,y,params,words", _bad_fits(), ids=[c[0] for c in _bad_fits()])
def test_bad_input_raises_value_error_before_any_fit(label, X, y, params, words, monkeypatch):
    def no_fit(*a, **k):
        raise AssertionError("the engine ran")
    monkeypatch.setattr(_fit._tarnfit, "fit_columns", no_fit)
    with pytest.raises(ValueError, match=words):
        TarnfitClassifier(**params).fit(X, y)


def test_prediction_checks():
    X, y = problem()
    with pytest.raises(NotFittedError):
        TarnfitClassifier().predict(X)
    clf = TarnfitClassifier().fit(X, y)
    with pytest.raises(ValueError, match="features"):
        clf.predict(X[:, :-1])
    bad = X.copy()
    bad[0, 0] = np.nan
    with pytest.raises(ValueError, match="NaN"):
        clf.predict_proba(bad)


def test_dataframes_keep_their_feature_names():
    X, y = problem()
    names = [f"gene{i}" for i in range(X.shape[1])]
    df = pd.DataFrame(X, columns=names)
    clf = TarnfitClassifier().fit(df, pd.Series(y))
    assert clf.feature_names_in_.tolist() == names and clf.n_features_in_ == 6
    assert np.array_equal(clf.predict(df), TarnfitClassifier().fit(X, y).predict(X))
    with pytest.warns(UserWarning, match="feature names"):
        clf.predict(X)


def test_sparse_x_gives_the_model_of_dense_x():
    X, y = problem()
    X[X < 10] = 0
    # At a tight tol both forms end at one fixed point of the method.
    dense = TarnfitClassifier(tol=1e-10).fit(X, y)
    for form in (sp.csr_matrix, sp.csc_matrix, sp.coo_matrix):
        clf = TarnfitClassifier(tol=1e-10).fit(form(X), y)
        assert clf.converged_.all()
        assert np.array_equal(np.sign(clf.coef_), np.sign(dense.coef_))
        np.testing.assert_allclose(clf.coef_, dense.coef_, rtol=1e-8)
        np.testing.assert_allclose(clf.lambda_, dense.lambda_, rtol=1e-8)
        assert np.array_equal(clf.predict(form(X)), dense.predict(X))


def test_pipeline_grid_search_and_cross_validation():
    X, y = problem(M=120)
    pipe = make_pipeline(StandardScaler(), TarnfitClassifier(standardize=False))
    assert cross_val_score(pipe, X, y, cv=3).mean() > 0.75
    grid = GridSearchCV(TarnfitClassifier(), {"tol": [1e-6, 1e-2], "standardize": [True, False]},
                        cv=3)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        grid.fit(X, y)
    assert grid.best_params_["tol"] in (1e-6, 1e-2)
    assert grid.predict(X).shape == (120,)


def test_pickles():
    X, y = problem()
    clf = TarnfitClassifier(tol=1e-5).fit(X, y)
    back = pickle.loads(pickle.dumps(clf))
    assert back.get_params() == clf.get_params()
    assert np.array_equal(bits(back.decision_function(X)), bits(clf.decision_function(X)))
    assert back.fit_result_.N == clf.fit_result_.N


@pytest.mark.parametrize("name", ["sonar", "ionosphere"])
def test_same_bits_as_cli_standardize(cli, name):
    from conftest import DATA, run_cli
    expected, _ = run_cli(cli, "--standardize", "--solver", "passes", DATA / f"{name}.csv.gz")
    F, t = load_csv(name)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        clf = TarnfitClassifier(solver="passes").fit(F, t)
    kept = np.flatnonzero(np.asarray(expected["scale"]) != 0)
    a = clf.fit_result_.alpha
    assert np.array_equal(bits(a), bits(np.asarray(expected["alpha_standardized"])[np.r_[0, kept + 1]]))
    assert np.array_equal(bits(clf.intercept_[0]), bits(expected["alpha"][0]))
    assert np.array_equal(bits(clf.coef_[0]), bits(expected["alpha"][1:]))
    assert (clf.n_iter_.tolist(), clf.converged_.tolist()) == (
        [expected["passes"]], [expected["converged"]])


def test_sparse_scaling_has_the_bits_of_cli_standardize(cli, tmp_path):
    from conftest import run_cli
    rng = np.random.default_rng(7)
    M, F = 60, 8
    X = rng.normal(size=(M, F)) * rng.uniform(0.5, 30, size=F)
    X[rng.uniform(size=X.shape) < 0.6] = 0
    X[:, 5] = 0.0
    t = (X[:, 0] + X[:, 1] + rng.normal(size=M) > 0).astype(int)
    path = tmp_path / "small.svm"
    with open(path, "w") as f:
        for i in range(M):
            pairs = " ".join(f"{j + 1}:{X[i, j]!r}" for j in np.flatnonzero(X[i]))
            f.write(f"{t[i]} {pairs}\n")
    expected, _ = run_cli(cli, "--standardize", "--solver", "passes", path)
    columns = _columns(sp.csr_matrix(X), True)
    kept = columns.kept
    assert np.array_equal(bits(columns.scale), bits(np.asarray(expected["scale"])[kept]))
    fitted = bits(np.asarray(expected["alpha_standardized"])[np.r_[0, kept + 1]])
    clf = TarnfitClassifier(solver="passes").fit(sp.csr_matrix(X), t)
    assert np.array_equal(bits(clf.fit_result_.alpha), fitted)
    assert np.array_equal(bits(np.r_[clf.intercept_, clf.coef_[0]]), bits(expected["alpha"]))


def test_columns_that_cannot_be_standardized():
    X, y = problem()
    tiny = np.column_stack([X, np.r_[1e-200, np.zeros(79)]])   # deviation underflows to 0
    clf = TarnfitClassifier().fit(tiny, y)
    assert clf.coef_[0, -1] == 0 and clf.fit_result_.alpha.size == 7
    huge = np.column_stack([X, np.r_[1e200, np.zeros(79)]])     # deviation overflows
    for form in (huge, sp.csr_matrix(huge)):
        with pytest.raises(ValueError, match="column 6 of X cannot be standardized"):
            TarnfitClassifier().fit(form, y)


def _recorded_starts(monkeypatch):
    """The raw-scale start (weights, bias) of every fit the classifier runs,
    in order; None for a cold fit."""
    starts = []
    run = _fit._tarnfit.fit_columns

    def recording(columns, T, tol, start, bias, *rest, **options):
        starts.append(None if start is None else (start.copy(), bias))
        return run(columns, T, tol, start, bias, *rest, **options)
    monkeypatch.setattr(_fit._tarnfit, "fit_columns", recording)
    return starts


@pytest.mark.parametrize("refit,warm", [
    ("same data", True),
    ("same data", False),
    ("other scales", True),
    ("one feature fewer", True),
    ("other classes", True),
])
def test_warm_start_starts_from_the_previous_model_where_it_fits(refit, warm, monkeypatch):
    X, y = problem()
    y3 = np.where(X[:, 1] > 5, 2, y)
    first_y = y3 if refit == "other classes" else y
    clf = TarnfitClassifier(warm_start=warm).fit(X, first_y)
    previous = np.r_[clf.intercept_, clf.coef_[0]]
    X2 = {"other scales": X * 3 - 1, "one feature fewer": X[:, :-1]}.get(refit, X)
    starts = _recorded_starts(monkeypatch)
    clf.fit(X2, y)
    if not warm or refit in ("one feature fewer", "other classes"):
        assert starts == [None]
        return
    # The start is the previous raw-scale model, which the engine carries onto
    # the new fit's columns.
    assert np.array_equal(bits(np.r_[starts[0][1], starts[0][0]]), bits(previous))
    cold = TarnfitClassifier().fit(X2, y)
    # From the model it ends at, the fit has little left to do.
    assert clf.n_iter_[0] < cold.n_iter_[0] / 2
    np.testing.assert_allclose(clf.coef_, cold.coef_, rtol=1e-6, atol=1e-9)


def test_sample_weights_are_refused_and_not_advertised(monkeypatch):
    from sklearn.ensemble import BaggingClassifier
    from sklearn.utils.validation import has_fit_parameter
    X, y = problem()
    plain = TarnfitClassifier().fit(X, y)
    assert np.array_equal(bits(TarnfitClassifier().fit(X, y, sample_weight=None).coef_),
                          bits(plain.coef_))
    # Meta-estimators resample rather than pass weights to a fit that takes none.
    assert not has_fit_parameter(TarnfitClassifier(), "sample_weight")
    bag = BaggingClassifier(TarnfitClassifier(), n_estimators=3, random_state=0).fit(X, y)
    assert bag.score(X, y) > 0.8
    starts = _recorded_starts(monkeypatch)
    with pytest.raises(ValueError, match="does not support sample_weight"):
        TarnfitClassifier().fit(X, y, sample_weight=np.ones(len(y)))
    with pytest.raises(TypeError, match="unexpected keyword argument 'weights'"):
        TarnfitClassifier().fit(X, y, weights=None)
    with pytest.raises(TypeError, match="class_weight"):
        TarnfitClassifier(class_weight="balanced")
    assert starts == []

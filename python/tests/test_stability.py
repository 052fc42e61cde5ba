"""TarnfitStability: the subsamples, the counts, the bound, the selector in a
Pipeline, argument checks, and the same frequencies from Octave."""

import os
import shutil
import subprocess
import sys
import warnings

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline

from tarnfit import TarnfitClassifier, TarnfitStability
from tarnfit._stability import error_bound, subsample

from conftest import ROOT, bits

# Settled fits on these small noisy sets often end in a cycle; the one
# warning that says so has its own test.
pytestmark = pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")


def problem(M=90, F=12, seed=5):
    """Two informative features among F, labels "a"/"b" in a 1:2 ratio."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(M, F)) * 3 + 1
    score = X[:, 0] - 0.8 * X[:, 3] + 2 * rng.normal(size=M)
    y = np.where(score > np.quantile(score, 1 / 3), "b", "a")
    return X, y


@pytest.mark.parametrize("complementary", [True, False])
def test_counts_are_those_of_the_classifier_on_each_subsample(complementary):
    X, y = problem()
    codes = np.unique(y, return_inverse=True)[1].astype(np.int32)
    sel = TarnfitStability(n_resamples=8, random_state=11, complementary=complementary).fit(X, y)
    chosen, lambdas, converged = [], [], []
    for r in range(8):
        rows = subsample(codes, 11, r, complementary)
        # Half of each class: 30 of "a" give 15, 60 of "b" give 30.
        assert rows.size == 45 and (y[rows] == "a").sum() == 15
        clf = TarnfitClassifier().fit(X[rows], y[rows])
        chosen.append(clf.coef_[0] != 0)
        lambdas.append(clf.lambda_[0])
        converged.append(clf.converged_[0])
    chosen = np.array(chosen)
    assert np.array_equal(sel.frequencies_, chosen.sum(axis=0) / 8)
    assert np.array_equal(sel.n_selected_, chosen.sum(axis=1))
    assert np.array_equal(bits(sel.lambda_), bits(lambdas))
    assert sel.seed_ == 11 and np.array_equal(sel.converged_, converged)
    pairs = [np.intersect1d(subsample(codes, 11, 2 * j), subsample(codes, 11, 2 * j + 1)).size
             for j in range(4)]
    assert pairs == [0, 0, 0, 0]  # the halves of a pair are disjoint
    # Without pairs, consecutive subsamples overlap as independent draws do.
    assert np.intersect1d(subsample(codes, 11, 0, False), subsample(codes, 11, 1, False)).size > 0


@pytest.mark.parametrize("q,p,tau,bound", [(10, 1000, 0.6, 0.5), (10, 1000, 1.0, 0.1),
                                           (4.5, 20, 0.75, 2.025), (10, 1000, 0.5, np.inf),
                                           (10, 1000, 0.3, np.inf)])
def test_error_bound(q, p, tau, bound):
    assert error_bound(q, p, tau) == pytest.approx(bound, rel=1e-12)


def test_selection_bound_and_pipeline():
    X, y = problem()
    sel = TarnfitStability(n_resamples=20, random_state=2, threshold=0.7).fit(X, y)
    support = sel.get_support()
    assert np.array_equal(support, sel.frequencies_ >= 0.7)
    assert support[0] and support[3]  # the informative features are stable
    assert sel.error_bound_ == error_bound(sel.n_selected_.mean(), 12, 0.7)
    assert sel.error_bound(0.9) == error_bound(sel.n_selected_.mean(), 12, 0.9)
    assert np.array_equal(sel.transform(X), X[:, support])
    # Set after the fit, the threshold moves the support without a refit.
    sel.set_params(threshold=1.0)
    assert np.array_equal(sel.get_support(), sel.frequencies_ == 1.0)

    pipe = make_pipeline(TarnfitStability(n_resamples=20, random_state=2, threshold=0.7),
                         LogisticRegression()).fit(X, y)
    assert pipe[-1].coef_.shape == (1, support.sum())
    assert set(pipe.predict(X)) <= {"a", "b"}


def test_sparse_x_and_another_estimator():
    X, y = problem()
    X[np.abs(X - 1) < 2] = 0.0
    S = sp.csr_matrix(X)
    sel = TarnfitStability(n_resamples=10, random_state=4).fit(S, y)
    out = sel.transform(S)
    assert sp.issparse(out) and np.array_equal(out.toarray(), X[:, sel.get_support()])
    # Sparse X is scaled, not centred, before each fit: its own fits, counted.
    codes = np.unique(y, return_inverse=True)[1].astype(np.int32)
    rows = subsample(codes, 4, 0)
    first = TarnfitClassifier().fit(S[rows], y[rows]).coef_[0] != 0
    assert sel.n_selected_[0] == first.sum()

    l1 = LogisticRegression(penalty="l1", solver="liblinear", C=0.3)
    other = TarnfitStability(estimator=l1, n_resamples=10, random_state=4).fit(X, y)
    assert np.isnan(other.lambda_).all() and other.frequencies_.max() > 0


def test_random_state_gives_the_seed_to_repeat():
    X, y = problem()
    a = TarnfitStability(n_resamples=6, random_state=np.random.RandomState(7)).fit(X, y)
    b = TarnfitStability(n_resamples=6, random_state=a.seed_).fit(X, y)
    assert 0 <= a.seed_ < 2**32 and np.array_equal(a.frequencies_, b.frequencies_)
    assert np.array_equal(bits(a.lambda_), bits(b.lambda_))


def test_fits_that_stop_short_give_one_warning():
    # The leukaemia data make the settled fit cycle on some halves.
    import scipy.io
    d = scipy.io.loadmat(ROOT / "examples" / "data" / "all_bcrabl.mat")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        sel = TarnfitStability(n_resamples=10, random_state=0).fit(d["X"], d["T"][:, 0])
    short = int((~sel.converged_).sum())
    assert short > 0
    texts = [str(w.message) for w in caught if issubclass(w.category, ConvergenceWarning)]
    assert texts == [f"{short} of 10 subsample fits stopped short of their stopping rule "
                     "(a limit or a cycle; see converged_): their selections are counted as "
                     "they are"]


def test_leukaemia_example_prints_the_genes_and_writes_the_plot(tmp_path):
    png = tmp_path / "frequencies.png"
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "stability_leukaemia.py"),
                           "--resamples", "20", "--png", str(png)],
                          capture_output=True, text=True, check=True)
    assert "20 fits on halves of 111 patients by 12625 genes (seed 0)." in done.stdout
    assert "At threshold 0.7: " in done.stdout and "probe set" in done.stdout
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def _bad():
    X, y = problem()
    return [("odd pairs", dict(n_resamples=7), "even for complementary pairs"),
            ("zero", dict(n_resamples=0), "n_resamples must be an integer >= 1"),
            ("bool", dict(n_resamples=True), "n_resamples must be an integer >= 1"),
            ("threshold 0", dict(threshold=0.0), "threshold must be a number in (0, 1]"),
            ("threshold 1.5", dict(threshold=1.5), "threshold must be a number in (0, 1]"),
            ("seed", dict(random_state=2**32), "random_state must be None, an int"),
            ("complementary", dict(complementary="yes"), "complementary must be True or False")]


@pytest.mark.parametrize("label,params,words", _bad(), ids=[c[0] for c in _bad()])
def test_bad_parameters(label, params, words):
    X, y = problem()
    with pytest.raises(ValueError, match=words.replace("(", r"\(").replace("]", r"\]")):
        TarnfitStability(**params).fit(X, y)


@pytest.mark.parametrize("y, words", [
    ([0, 1], "too few patterns for half-samples: class 0 has 1, class 1 has 1; .* at least "
             "2 patterns of each class.*4 patterns here"),
    ([0, 0, 0, 0, 0, 1], "class 1 has 1; "),
    (["a", "a", "b", "b", "c"], "class 'c' has 1; .*6 patterns here"),
    (np.arange(5).repeat([1, 1, 1, 1, 2]), "class 2 has 1, 1 more class has 1; "),
    ([1, 1, 1, 1], "y has 1 class \\(1\\): stability selection needs two or more classes"),
    ([0.5, 1.5, 0.5, 1.5], "Unknown label type"),
], ids=["2 rows", "a class of one pattern", "three classes", "four small classes",
        "one class", "continuous y"])
def test_data_too_small_for_half_samples_are_refused(y, words):
    y = np.asarray(y)
    X = np.random.default_rng(0).normal(size=(y.size, 3))
    with pytest.raises(ValueError, match=words):
        TarnfitStability(n_resamples=4).fit(X, y)


def test_two_patterns_of_each_class_are_enough():
    X = np.array([[1.0, 2.0], [3.0, 4.0], [0.0, 1.0], [2.0, 2.0]])
    s = TarnfitStability(n_resamples=4, random_state=0).fit(X, [0, 1, 0, 1])
    assert s.frequencies_.shape == (2,) and s.n_selected_.shape == (4,)


OCTAVE = r"""
addpath ('{mex}');
addpath ('{model}', '-end');
X = dlmread ('{X}');
labels = dlmread ('{y}');
S = tarnfit_stability (X, labels, 'NResamples', 12, 'Seed', 9, 'Complementary', {c});
f = fopen ('{out}', 'w');
fprintf (f, '%.17g\n', S.frequencies, S.lambda, S.n_selected, S.error_bound);
fclose (f);
"""


@pytest.mark.parametrize("complementary", [True, False])
def test_octave_draws_the_same_subsamples_and_frequencies(tmp_path, complementary):
    mex = os.environ.get("TARNFIT_MEX_DIR")
    octave = shutil.which("octave-cli")
    if not mex or not octave:
        pytest.skip("needs octave-cli and TARNFIT_MEX_DIR (scripts/test sets it to build/)")
    X, y = problem()
    labels = (y == "b").astype(float) * 3 + 2  # numeric labels 2 and 5
    np.savetxt(tmp_path / "X.txt", X, fmt="%.17g")
    np.savetxt(tmp_path / "y.txt", labels, fmt="%.17g")
    out = tmp_path / "out.txt"
    script = OCTAVE.format(mex=mex, model=ROOT / "mex", X=tmp_path / "X.txt",
                           y=tmp_path / "y.txt", out=out,
                           c="true" if complementary else "false")
    subprocess.run([octave, "--norc", "--no-history", "--quiet", "--eval", script],
                   capture_output=True, check=True)
    values = np.loadtxt(out)
    sel = TarnfitStability(n_resamples=12, random_state=9,
                           complementary=complementary).fit(X, labels)
    F = X.shape[1]
    assert np.array_equal(bits(values[:F]), bits(sel.frequencies_))
    assert np.array_equal(bits(values[F:F + 12]), bits(sel.lambda_))
    assert np.array_equal(values[F + 12:F + 24], sel.n_selected_)
    assert values[-1] == sel.error_bound_

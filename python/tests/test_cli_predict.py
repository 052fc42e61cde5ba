"""tarnfit-cli predict against TarnfitClassifier.predict_proba on the same data.

A sparse X (CSR) sums each row's terms in column order, as the CLI does: the
same bits.  A dense X goes through BLAS, whose sums run in another order
(blocked, fused multiply-adds): there the log-odds may differ by the rounding
of a sum, at most (F + 1) * 2^-52 * sum_k |x_k w_k|, and the probabilities by
p (1 - p) times that."""

import subprocess
import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from sklearn.datasets import dump_svmlight_file
from sklearn.exceptions import ConvergenceWarning

from conftest import bits, load_csv
from tarnfit import TarnfitClassifier


def predict(cli, *args):
    done = subprocess.run([cli, "predict", *map(str, args)], capture_output=True, check=True)
    assert done.stderr == b""
    return np.array([float(line) for line in done.stdout.split()])


def fitted(X, y):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return TarnfitClassifier().fit(X, y)


def held_out(name):
    X, y = load_csv(name)
    return X[::2], y[::2], X[1::2]


@pytest.mark.parametrize("name", ["ionosphere", "breast_cancer"])
def test_csv_predict_is_predict_proba(cli, tmp_path, name):
    X, y, X_new = held_out(name)
    cols = [f"f{k}" for k in range(X.shape[1])]
    # The target last, as pandas writes a frame with its index.
    pd.DataFrame(X, columns=cols).assign(y=y).to_csv(tmp_path / "train.csv")
    model = tmp_path / "model.json"
    with open(model, "wb") as f:
        subprocess.run([cli, "--standardize", "--target", "y", tmp_path / "train.csv"],
                       stdout=f, stderr=subprocess.DEVNULL, check=True)
    # Held-out columns in another order, without the target.
    pd.DataFrame(X_new, columns=cols)[cols[::-1]].to_csv(tmp_path / "new.csv", index=False)
    p = predict(cli, model, tmp_path / "new.csv")

    clf = fitted(X, y)
    assert np.array_equal(bits(p), bits(clf.predict_proba(sp.csr_matrix(X_new))[:, 1]))
    dense = clf.predict_proba(X_new)[:, 1]
    terms = np.abs(X_new * clf.coef_[0]).sum(axis=1) + abs(clf.intercept_[0])
    bound = dense * (1 - dense) * (X.shape[1] + 1) * 2.0**-52 * terms + 4 * np.spacing(dense)
    assert np.all(np.abs(p - dense) <= bound)


def test_svmlight_predict_is_predict_proba(cli, tmp_path):
    # Indices from 0, as scikit-learn writes them by default.
    X, y, X_new = held_out("sonar")
    X[np.abs(X) < 0.05] = 0.0
    X_new[np.abs(X_new) < 0.05] = 0.0
    X, X_new = sp.csr_matrix(X), sp.csr_matrix(X_new)
    dump_svmlight_file(X, y.astype(int), tmp_path / "train.svm")
    dump_svmlight_file(X_new, np.zeros(X_new.shape[0]), tmp_path / "new.svm")
    model = tmp_path / "model.json"
    with open(model, "wb") as f:
        subprocess.run([cli, "--standardize", "--zero-based", "--n-features", str(X.shape[1]),
                        tmp_path / "train.svm"], stdout=f, stderr=subprocess.DEVNULL, check=True)
    p = predict(cli, model, tmp_path / "new.svm")
    assert np.array_equal(bits(p), bits(fitted(X, y).predict_proba(X_new)[:, 1]))

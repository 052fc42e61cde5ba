"""The Python demos (leukaemia, Debian synopses), and the same model from
Octave and Python.

The Octave comparison needs octave-cli and the built module: TARNFIT_MEX_DIR
names the folder of tarnfit.mex (scripts/test sets it to build/)."""

import os
import shutil
import subprocess
import sys

import numpy as np
import pytest
import scipy.io

from tarnfit import TarnfitClassifier

from conftest import ROOT, bits


def test_demo_prints_the_genes_and_writes_the_figure(tmp_path):
    png = tmp_path / "weights.png"
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "leukaemia_demo.py"),
                           "--png", str(png)], capture_output=True, text=True, check=True)
    out = done.stdout
    assert "Fitting 84 patients (27 BCR/ABL, 57 NEG) by 12625 genes; 27 held out." in out
    assert "genes selected in" in out and "Held-out accuracy: " in out
    assert "a positive weight points to BCR/ABL, a negative one to NEG." in out
    # The bias on both scales, as the weights: the standardized one is the
    # log-odds at the training means, the raw one the model's intercept.
    bias = next(line for line in out.splitlines() if line.split()[:1] == ["bias"])
    bias_sd, bias_raw = map(float, bias.split()[1:])
    assert bias_sd == pytest.approx(-1.3799, abs=1e-4)
    assert bias_raw == pytest.approx(-29.8446, abs=2e-4)
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_debdesc_demo_prints_words_of_each_sign_and_the_accuracy(tmp_path):
    png = tmp_path / "words.png"
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "debdesc_words.py"),
                           "--png", str(png)], capture_output=True, text=True, check=True)
    out = done.stdout
    assert "Fitting 42677 packages (8154 libraries) by 6258 words" in out
    lines = out.splitlines()
    up = lines[lines.index("Words that point to a library (weight > 0):") + 1]
    down = lines[lines.index("Words that point away from one (weight < 0):") + 1]
    assert "library +" in up and all("+" in word for word in up.split(", "))
    assert "documentation -" in down and all(" -" in word for word in down.split(", "))
    accuracy = float(out.split("Held-out accuracy: ")[1].split("%")[0])
    assert 88 < accuracy < 95  # the all-zero baseline is 80.4%
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


OCTAVE_SPLIT = r"""
addpath ('{mex}');
addpath ('{model}', '-end');
d = load ('{data}');
M = rows (d.X);
held = false (M, 1);
held(4:4:M) = true;
model = tarnfit_model (d.X(~held, :), d.T(~held), 'Solver', 'passes');
[p, labels] = tarnfit_predict (model, d.X(held, :));
f = fopen ('{out}', 'w');
fprintf (f, '%d\n', numel (model.alpha));
fprintf (f, '%.17g\n', model.alpha, p, labels);
fclose (f);
"""


def test_octave_and_python_models_agree_on_the_leukaemia_split(tmp_path):
    mex = os.environ.get("TARNFIT_MEX_DIR")
    octave = shutil.which("octave-cli")
    if not mex or not octave:
        pytest.skip("needs octave-cli and TARNFIT_MEX_DIR (scripts/test sets it to build/)")
    out = tmp_path / "octave.txt"
    data = ROOT / "examples" / "data" / "all_bcrabl.mat"
    script = OCTAVE_SPLIT.format(mex=mex, model=ROOT / "mex", data=data, out=out)
    subprocess.run([octave, "--norc", "--no-history", "--quiet", "--eval", script],
                   capture_output=True, check=True)
    values = np.loadtxt(out)
    n = int(values[0])
    alpha_oct, rest = values[1:n + 1], values[n + 1:]
    p_oct, labels_oct = np.split(rest, 2)

    d = scipy.io.loadmat(data)
    X, T = d["X"], d["T"][:, 0]
    held = np.zeros(X.shape[0], dtype=bool)
    held[3::4] = True
    clf = TarnfitClassifier(solver="passes").fit(X[~held], T[~held])
    # Both standardize with the same sums in the same order, so the engine
    # sees the same bits and fits the same weights.
    assert np.array_equal(bits(clf.fit_result_.alpha), bits(alpha_oct))
    assert np.array_equal(clf.predict(X[held]), labels_oct)
    np.testing.assert_allclose(clf.predict_proba(X[held])[:, 1], p_oct, rtol=1e-12, atol=1e-15)

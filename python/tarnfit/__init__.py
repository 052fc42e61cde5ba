"""tarnfit: sparse logistic regression whose L1 level sets itself.

tarnfit.fit(X, t, ...)        the bare fit, as tarnfit(X, T) in MATLAB
tarnfit.TarnfitClassifier     a scikit-learn estimator around it
tarnfit.TarnfitStability      stability selection: the features selected on most subsamples
"""

from ._version import __version__
from ._fit import FitResult, fit
from ._classifier import TarnfitClassifier
from ._stability import TarnfitStability

__all__ = ["fit", "FitResult", "TarnfitClassifier", "TarnfitStability"]

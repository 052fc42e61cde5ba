function [p, labels] = tarnfit_predict (model, X)
%TARNFIT_PREDICT  Probabilities and labels of a model from tarnfit_model.
%
%   P = tarnfit_predict(MODEL, X)
%   [P, LABELS] = tarnfit_predict(MODEL, X)
%
%   MODEL   a struct from tarnfit_model.
%   X       N-by-F real double matrix (full or sparse), raw data with the
%           columns of the training X (no column of ones), finite.
%
%   P       N-by-1 probabilities of MODEL.classes(2):
%           1 ./ (1 + exp(-(X*MODEL.weights + MODEL.bias))).
%   LABELS  N-by-1 predicted classes: MODEL.classes(2) where the log-odds
%           X*MODEL.weights + MODEL.bias are positive, MODEL.classes(1)
%           elsewhere (a cell column for string classes).
%
%   Errors have identifiers tarnfit_predict:<check>.
%
%   See also tarnfit_model, tarnfit.

  if nargin ~= 2
    error ('tarnfit_predict:nargin', 'tarnfit_predict: call it as tarnfit_predict(MODEL, X)');
  end
  if ~isstruct (model) || ~isscalar (model) || ~all (isfield (model, {'bias', 'weights', 'classes'}))
    error ('tarnfit_predict:model', 'tarnfit_predict: MODEL must be a struct from tarnfit_model');
  end
  F = numel (model.weights);
  if ~isnumeric (X) || ~isreal (X) || ndims (X) ~= 2 || ~isa (X, 'double')
    error ('tarnfit_predict:XClass', 'tarnfit_predict: X must be a real double matrix, full or sparse');
  end
  if size (X, 2) ~= F
    error ('tarnfit_predict:XColumns', 'tarnfit_predict: X must have %d columns, as the training data had, not %d', F, size (X, 2));
  end
  if ~all (isfinite (nonzeros (X)))
    error ('tarnfit_predict:XFinite', 'tarnfit_predict: X must be finite: it holds a NaN or Inf');
  end
  z = full (X * model.weights + model.bias);
  p = 1 ./ (1 + exp (-z));
  if nargout > 1
    labels = model.classes(1 + (z > 0));
    labels = labels(:);
  end
end

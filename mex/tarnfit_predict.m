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
%   MODEL is checked before X: a real, finite scalar bias, a real, finite
%   F-by-1 column of weights and two distinct classes, as tarnfit_model
%   makes them.  Errors have identifiers tarnfit_predict:<check>.
%
%   See also tarnfit_model, tarnfit.

  if nargin ~= 2
    error ('tarnfit_predict:nargin', 'tarnfit_predict: call it as tarnfit_predict(MODEL, X)');
  end
  check_model (model);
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

% A model as tarnfit_model makes it, or an error that names what is wrong:
% a model that is not one would give NaN, complex or mis-sized
% probabilities, or fail part-way.
function check_model (model)
  if ~isstruct (model) || ~isscalar (model) || ~all (isfield (model, {'bias', 'weights', 'classes'}))
    error ('tarnfit_predict:model', 'tarnfit_predict: MODEL must be a struct from tarnfit_model');
  end
  b = model.bias;
  if ~isnumeric (b) || ~isreal (b) || ~isa (b, 'double') || ~isscalar (b) || ~isfinite (b)
    error ('tarnfit_predict:bias', 'tarnfit_predict: MODEL.bias must be a real, finite double scalar');
  end
  w = model.weights;
  if ~isnumeric (w) || ~isreal (w) || ~isa (w, 'double') || ndims (w) ~= 2 || size (w, 2) ~= 1
    error ('tarnfit_predict:weights', 'tarnfit_predict: MODEL.weights must be a real double F-by-1 column');
  end
  if ~all (isfinite (nonzeros (w)))
    error ('tarnfit_predict:weights', 'tarnfit_predict: MODEL.weights must be finite: it holds a NaN or Inf');
  end
  c = model.classes;
  if ~(isnumeric (c) || islogical (c) || ischar (c) || iscellstr (c)) || ~isvector (c) ...
     || numel (c) ~= 2 || (isnumeric (c) && (~isreal (c) || any (isnan (c)))) ...
     || numel (unique (c)) ~= 2
    error ('tarnfit_predict:classes', 'tarnfit_predict: MODEL.classes must hold two distinct classes (numeric, logical, char or a cell array of strings)');
  end
end

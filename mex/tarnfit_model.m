function model = tarnfit_model (X, labels, varargin)
%TARNFIT_MODEL  Fit a sparse logistic model to labelled data, ready to predict.
%
%   MODEL = tarnfit_model(X, LABELS)
%   MODEL = tarnfit_model(X, LABELS, 'Name', value, ...)
%
%   Standardizes the columns of X on these data, puts the bias column of ones
%   in front, fits by tarnfit's method and maps the weights back to the raw
%   scale of X, so that tarnfit_predict(MODEL, XNEW) takes raw data.  The
%   module does all of it, as tarnfit-cli --standardize, Python's
%   TarnfitClassifier and R's tarnfit do: the same data give the same model.
%
%   X       M-by-F real double matrix (full or sparse), one row per pattern,
%           one column per feature, finite.  No column of ones: the model
%           adds its own bias.
%   LABELS  M labels of exactly two classes: numeric, logical, char (one
%           character per pattern) or a cell array of strings.  The classes
%           are sorted; the second one, MODEL.classes(2), is the class whose
%           probability the model gives (target 1 of the fit).
%
%   Options (names in any case, each at most once):
%     'Standardize'  true (default): each column is centred on its mean and
%                    divided by its standard deviation (normalised by M, as
%                    std(X, 1)).  Sparse X stays sparse: its columns are
%                    centred implicitly (the fit works from their stored
%                    values and their means), and it gives the model of
%                    full(X) to within what TOL leaves.  Columns whose values
%                    are all equal are left out (weight 0).  false: X as it
%                    is, with the bias column added.
%     'TOL'          tolerance of the fit, a number > 0 (default 1e-6).
%     'Solver'       'settle' (default): the fit settled by second-order
%                    steps and run until the method itself stops (or its
%                    epochs cycle: warning tarnfit:cycle, converged false);
%                    'passes': tarnfit(X, T, TOL), the fit of at most 10000
%                    passes.  See help tarnfit.
%
%   MODEL, a struct:
%     bias, weights  the model on raw X: p = 1 ./ (1 + exp(-(X*weights + bias)))
%                    is the probability of classes(2); weights is F-by-1
%     selected       indices of the columns of X with a non-zero weight
%     classes        the two classes, sorted (a column, or a cell column)
%     lambda         the final L1 level N/E_w of the fitted weights (with
%                    no weight selected, N = 0, the level the fit kept from
%                    before its last weight left)
%     converged      true where every condition of the method holds at the
%                    weights returned, checked afresh from them; false when
%                    the fit stopped short: tarnfit's warning
%                    tarnfit:passLimit (a limit) or tarnfit:cycle
%     stopped        how it ended: 'converged', 'cycle' or 'limit'
%     violation      the largest violation of the method's conditions at
%                    the weights returned
%     centring, scaling
%                    1-by-F: the mean subtracted from and the standard
%                    deviation divided into each column (zeros and ones
%                    without 'Standardize'; scaling 0 for a column left out,
%                    whose centring is its constant value)
%     kept           the columns of X that took part in the fit
%     alpha          the fitted weights on the standardized scale: the bias,
%                    then one per kept column
%     N, E_w, E_D, Q the fit's statistics, made afresh from alpha: the non-zero non-bias
%                    weights, their summed magnitude, the summed logistic
%                    loss and Q = E_D + N*log(E_w)
%     TOL, solver, standardize  the options used
%
%   Errors have identifiers tarnfit_model:<check>; tarnfit's own errors and
%   its pass-limit warning pass through.
%
%   Example (examples/leukaemia_demo.m):
%     model = tarnfit_model(X(train, :), labels(train));
%     [p, predicted] = tarnfit_predict(model, X(test, :));
%
%   See also tarnfit, tarnfit_predict.

  if nargin < 2 || mod (nargin, 2) ~= 0
    error ('tarnfit_model:nargin', 'tarnfit_model: call it as tarnfit_model(X, LABELS, ''Name'', value, ...)');
  end
  [tol, solver, standardize] = parse_options (varargin);

  if ~isnumeric (X) || ~isreal (X) || ndims (X) ~= 2 || ~isa (X, 'double')
    error ('tarnfit_model:XClass', 'tarnfit_model: X must be a real double matrix, full or sparse');
  end
  [M, F] = size (X);
  if M == 0
    error ('tarnfit_model:XRows', 'tarnfit_model: X must have at least one row');
  end
  if ~all (isfinite (nonzeros (X)))
    error ('tarnfit_model:XFinite', 'tarnfit_model: X must be finite: it holds a NaN or Inf');
  end
  [classes, T] = two_classes (labels, M);

  % The engine standardizes (sparse X stays sparse: its columns are centred
  % implicitly), fits and maps the weights back to the raw scale of X.
  [alpha, weights, kept, centring, scaling, info] = call_module (X, T, tol, solver, standardize);
  stopped = {'converged', 'cycle', 'limit'};

  model.bias = info(1);
  model.weights = weights;
  model.selected = find (weights ~= 0)';
  model.classes = classes;
  model.lambda = info(2);
  model.converged = info(9) == 1;
  model.stopped = stopped{info(11) + 1};
  model.centring = centring;
  model.scaling = scaling;
  model.kept = kept;
  model.alpha = alpha;
  model.N = info(6);
  model.E_w = info(5);
  model.E_D = info(4);
  model.Q = info(3);
  model.violation = info(10);
  model.TOL = tol;
  model.solver = solver;
  model.standardize = standardize;
end

function [tol, solver, standardize] = parse_options (args)
  tol = 1e-6;
  solver = 'settle';
  standardize = true;
  seen = {};
  for i = 1:2:numel (args)
    name = args{i};
    value = args{i + 1};
    if ~ischar (name)
      error ('tarnfit_model:option', 'tarnfit_model: option names are strings (''Solver'', ''TOL'', ''Standardize'')');
    end
    % Each option once: a second value would silently replace the first.
    if any (strcmpi (name, seen))
      error ('tarnfit_model:option', 'tarnfit_model: option ''%s'' given twice', name);
    end
    seen{end+1} = name;
    switch lower (name)
      case 'tol'
        if ~isnumeric (value) || ~isreal (value) || ~isscalar (value) || ~(value > 0) || isinf (value)
          error ('tarnfit_model:TOL', 'tarnfit_model: TOL must be a finite number > 0');
        end
        tol = double (value);
      case 'solver'
        if ~ischar (value) || ~any (strcmp (value, {'passes', 'settle'}))
          error ('tarnfit_model:Solver', 'tarnfit_model: Solver must be ''passes'' or ''settle''');
        end
        solver = value;
      case 'standardize'
        if ~(islogical (value) || isnumeric (value)) || ~isscalar (value) || ~any (value == [0 1])
          error ('tarnfit_model:Standardize', 'tarnfit_model: Standardize must be true or false');
        end
        standardize = logical (value);
      otherwise
        error ('tarnfit_model:option', 'tarnfit_model: unknown option ''%s'' (''Solver'', ''TOL'', ''Standardize'')', name);
    end
  end
end

% The two sorted classes of the labels and the 0/1 targets (1 for the second).
function [classes, T] = two_classes (labels, M)
  if ~(isnumeric (labels) || islogical (labels) || ischar (labels) || iscellstr (labels)) ...
     || ~isvector (labels) || numel (labels) ~= M
    error ('tarnfit_model:labels', 'tarnfit_model: LABELS must be a vector of %d labels (numeric, logical, char or a cell array of strings), one per row of X', M);
  end
  labels = labels(:);
  if isnumeric (labels) && (~isreal (labels) || any (isnan (labels)))
    error ('tarnfit_model:labels', 'tarnfit_model: LABELS must not hold NaN or complex values');
  end
  classes = unique (labels);
  if numel (classes) ~= 2
    error ('tarnfit_model:classes', 'tarnfit_model: LABELS must hold exactly two classes, not %d', numel (classes));
  end
  if iscell (labels)
    T = double (strcmp (labels, classes{2}));
  else
    T = double (labels == classes(2));
  end
end

% The model-level fit of the module: the fit's weights, the raw-scale
% weights, the kept features, the centring and scaling, and [bias lambda Q
% E_D E_w N passes epochs converged violation stopped].
function [alpha, weights, kept, centring, scaling, info] = call_module (X, T, tol, solver, standardize)
  try
    [alpha, weights, kept, centring, scaling, info] = ...
      tarnfit (X, T, tol, [], struct ('solver', solver, 'model', true, 'standardize', standardize));
  catch err
    if any (strcmp (err.identifier, {'tarnfit:nargin', 'tarnfit:opts'}))
      error ('tarnfit_model:module', 'tarnfit_model: this build of tarnfit has no model-level fit: build it again (make_tarnfit)');
    end
    if strncmp (err.identifier, 'tarnfit_model:', 14)
      % The module's own words about the data, as this function's error
      % (Octave puts the module's name in front of them).
      error (err.identifier, 'tarnfit_model: %s', regexprep (err.message, '^tarnfit: ', ''));
    end
    rethrow (err);
  end
end

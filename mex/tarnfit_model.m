function model = tarnfit_model (X, labels, varargin)
%TARNFIT_MODEL  Fit a sparse logistic model to labelled data, ready to predict.
%
%   MODEL = tarnfit_model(X, LABELS)
%   MODEL = tarnfit_model(X, LABELS, 'Name', value, ...)
%
%   Standardizes the columns of X on these data, puts the bias column of ones
%   in front, fits with tarnfit and maps the weights back to the raw scale of
%   X, so that tarnfit_predict(MODEL, XNEW) takes raw data.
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
%     'Standardize'  true (default): full X is centred on each column's
%                    mean and divided by its standard deviation (normalised
%                    by M, as std(X, 1)); sparse X is only divided, about
%                    the same mean and with the zeros counted, and stays
%                    sparse.  Columns whose values are all equal are left
%                    out (weight 0).  false: X as it is.
%     'TOL'          tolerance of the fit, a number >= 0 (default 1e-6).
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
%     lambda         the L1 level N/E_w of the fitted weights
%     converged      false when the fit stopped short: tarnfit's warning
%                    tarnfit:passLimit (a limit) or tarnfit:cycle
%     centring, scaling
%                    1-by-F: the mean subtracted from and the standard
%                    deviation divided into each column (zeros and ones
%                    without 'Standardize'; scaling 0 for a column left out)
%     kept           the columns of X that took part in the fit
%     alpha          the fitted weights on the standardized scale: the bias,
%                    then one per kept column
%     N, E_w, E_D, Q the fit's statistics from alpha: the non-zero non-bias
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

  if standardize
    if issparse (X)
      [Z, kept, centring, scaling] = scale_sparse (X);
    else
      [Z, kept, centring, scaling] = standardize_full (X);
    end
  else
    kept = 1:F;
    centring = zeros (1, F);
    scaling = ones (1, F);
    Z = [ones(M, 1) X];
  end

  [alpha, converged] = run_fit (Z, T, tol, solver);

  % Raw-scale model: w_k = a_k / s_k on the kept columns and the centring
  % folded into the bias.
  w = alpha(2:end) ./ scaling(kept)';
  weights = zeros (F, 1);
  weights(kept) = w;
  % The centring folded into the bias, summed in column order.
  model.bias = alpha(1) - sum (w .* centring(kept)');
  model.weights = weights;
  model.selected = find (weights ~= 0)';
  model.classes = classes;

  N = nnz (alpha(2:end));
  E_w = sum (abs (alpha(2:end)));
  u = (1 - 2 * T) .* (Z * alpha);               % -t_i (Z alpha)_i
  E_D = full (sum (max (u, 0) + log1p (exp (-abs (u)))));
  model.lambda = 0;
  model.Q = E_D;
  if E_w ~= 0
    model.lambda = N / E_w;
    model.Q = E_D + N * log (E_w);
  end
  model.converged = converged;
  model.centring = centring;
  model.scaling = scaling;
  model.kept = kept;
  model.alpha = alpha;
  model.N = N;
  model.E_w = E_w;
  model.E_D = E_D;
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
        if ~isnumeric (value) || ~isreal (value) || ~isscalar (value) || ~(value >= 0) || isinf (value)
          error ('tarnfit_model:TOL', 'tarnfit_model: TOL must be a finite number >= 0');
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

% Full X: centred and scaled, the sums running down each column in order
% (as tarnfit-cli --standardize and TarnfitClassifier do).  Columns whose
% values are all equal are left out, since their computed deviation can be
% a rounding residue, and so are those whose deviation underflows to 0.
function [Z, kept, centring, scaling] = standardize_full (X)
  M = size (X, 1);
  centring = sum (X, 1) / M;
  D = X - centring;
  scaling = sqrt (sum (D .* D, 1) / M);
  scaling(min (X, [], 1) == max (X, [], 1)) = 0;
  check_scales (scaling);
  kept = find (scaling ~= 0);
  Z = [ones(M, 1), D(:, kept) ./ scaling(kept)];
end

% Sparse X: divided by the standard deviation about the mean (zeros
% counted), not centred, so that it stays sparse.  Each column's sum of
% squares starts with the implicit zeros' share.
function [Z, kept, centring, scaling] = scale_sparse (X)
  [M, F] = size (X);
  [i, j, v] = find (X);
  i = i(:); j = j(:); v = v(:);
  m = accumarray (j, v, [F 1])' / M;
  counts = accumarray (j, 1, [F 1])';
  d = v - m(j)';
  ss = accumarray ([(1:F)'; j], [((M - counts) .* (m .* m))'; d .* d], [F 1])';
  scaling = sqrt (ss / M);
  lo = accumarray (j, v, [F 1], @min, Inf)';
  hi = accumarray (j, v, [F 1], @max, -Inf)';
  lo(counts < M) = min (lo(counts < M), 0);
  hi(counts < M) = max (hi(counts < M), 0);
  scaling(lo == hi) = 0;
  check_scales (scaling);
  kept = find (scaling ~= 0);
  centring = zeros (1, F);
  [ik, jk, vk] = find (X(:, kept));
  Z = [sparse(ones (M, 1)), sparse(ik, jk, vk(:) ./ scaling(kept(jk))', M, numel (kept))];
end

function check_scales (scaling)
  k = find (~isfinite (scaling), 1);
  if ~isempty (k)
    error ('tarnfit_model:XScale', 'tarnfit_model: column %d of X cannot be standardized: its standard deviation overflows a double', k);
  end
end

% One fit through the module; converged is false where the module warned
% that the fit stopped short.
function [alpha, converged] = run_fit (Z, T, tol, solver)
  short = {'tarnfit:passLimit', 'tarnfit:cycle'};
  % A disabled warning is not recorded by lastwarn: let the fit raise it as
  % an error instead, then fit again with it off (the same weights).
  states = [warning('query', short{1}), warning('query', short{2})];
  silent = any (strcmp ({states.state}, 'off'));
  cleanup = onCleanup (@() warning (states));
  [last_msg, last_id] = lastwarn ();
  lastwarn ('');
  if silent
    for k = 1:numel (short)
      warning ('error', short{k});
    end
  end
  try
    alpha = call_module (Z, T, tol, solver);
    [~, id] = lastwarn ();
    converged = ~any (strcmp (id, short));
  catch err
    if ~silent || ~any (strcmp (err.identifier, short))
      rethrow (err);
    end
    warning (states);
    alpha = call_module (Z, T, tol, solver);
    converged = false;
  end
  if converged
    lastwarn (last_msg, last_id);
  end
end

function alpha = call_module (Z, T, tol, solver)
  try
    if strcmp (solver, 'passes')
      alpha = tarnfit (Z, T, tol);
    else
      alpha = tarnfit (Z, T, tol, [], struct ('solver', solver));
    end
  catch err
    if strcmp (err.identifier, 'tarnfit:nargin') && ~strcmp (solver, 'passes')
      error ('tarnfit_model:Solver', 'tarnfit_model: this build of tarnfit has no ''%s'' solver', solver);
    end
    if strcmp (err.identifier, 'tarnfit:XClass') && issparse (Z)
      error ('tarnfit_model:sparse', 'tarnfit_model: this build of tarnfit takes no sparse X: pass full(X)');
    end
    rethrow (err);
  end
end

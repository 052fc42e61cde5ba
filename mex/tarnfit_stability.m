function S = tarnfit_stability (X, labels, varargin)
%TARNFIT_STABILITY  Stability selection: the features the fit selects on most subsamples.
%
%   S = tarnfit_stability(X, LABELS)
%   S = tarnfit_stability(X, LABELS, 'Name', value, ...)
%
%   Fits tarnfit_model on NResamples subsamples of half the patterns and
%   counts, per feature, the fraction of fits whose weight is non-zero.  By
%   default the subsamples come in complementary pairs: each pair splits the
%   patterns into two disjoint halves, class by class (a class of n patterns
%   gives floor(n/2) to each half).  The draws are those of Python's
%   tarnfit.TarnfitStability: the same Seed gives the same subsamples and,
%   for the same data and options, the same frequencies to the last bit.
%   The fits run in a parfor loop: in parallel on a MATLAB pool, one after
%   another in Octave and without a pool.
%
%   X, LABELS as for tarnfit_model (raw features, no column of ones; two
%   classes).
%
%   Options (names in any case, each at most once):
%     'NResamples'     the number of fits, even when Complementary (default 100)
%     'Threshold'      the frequency a feature needs to be selected, in (0, 1]
%                      (default 0.7, as in Python: docs/stability.md says why)
%     'Seed'           an integer 0 .. 2^32-1 (default 0); subsample r (from 1)
%                      is a half of pair floor((r-1)/2) of this seed
%     'Complementary'  true (default), or false: each subsample an independent
%                      half-sample
%     'TOL', 'Solver', 'Standardize'  passed to tarnfit_model for each fit
%
%   S, a struct:
%     frequencies    F-by-1, the fraction of the fits that selected each feature
%     selected       1-by-K indices of the features with frequency >= Threshold
%     n_selected     NResamples-by-1, features selected by each fit
%     lambda         NResamples-by-1, each fit's L1 level
%     converged      NResamples-by-1, false for a fit that stopped short
%     error_bound    the bound on the expected number of false selections,
%                    q^2 / ((2*Threshold - 1) * F), with q = mean(n_selected)
%                    (Inf for Threshold <= 1/2).  It assumes that the
%                    features the fit should not select are exchangeable and
%                    that the fit does no worse than picking at random, and
%                    bounds the mean over repeated data sets.
%     threshold, seed, n_resamples, complementary  the options used
%
%   Needs the module tarnfit_halves beside tarnfit (make_tarnfit builds both).
%   Each class of LABELS needs at least 2 patterns, so that every half-sample
%   holds both classes (tarnfit_stability:classSize); the smallest usable
%   data are 4 patterns, 2 of each class.  Errors have identifiers
%   tarnfit_stability:<check>; tarnfit_model's pass through.  The fits' own warnings are not shown: a warning
%   tarnfit_stability:converged says how many stopped short.
%
%   Example:
%     S = tarnfit_stability(X, labels, 'NResamples', 50, 'Seed', 1);
%     bar(S.frequencies); S.selected
%
%   See also tarnfit_model, tarnfit.

  if nargin < 2 || mod (nargin, 2) ~= 0
    error ('tarnfit_stability:nargin', ...
           'tarnfit_stability: call it as tarnfit_stability(X, LABELS, ''Name'', value, ...)');
  end
  [B, threshold, seed, complementary, fit_options] = parse_options (varargin);
  if ~isnumeric (X) || ndims (X) ~= 2
    error ('tarnfit_stability:XClass', 'tarnfit_stability: X must be a real double matrix, full or sparse');
  end
  [M, F] = size (X);
  if ~(isnumeric (labels) || islogical (labels) || ischar (labels) || iscellstr (labels)) ...
     || ~isvector (labels) || numel (labels) ~= M
    error ('tarnfit_stability:labels', ...
           'tarnfit_stability: LABELS must be a vector of %d labels, one per row of X', M);
  end
  labels = labels(:);
  codes = class_codes (labels);

  selected = false (F, B);
  lambda = zeros (B, 1);
  converged = true (B, 1);
  parfor r = 1:B
    rows = draw_rows (codes, seed, r, complementary);
    model = fit_one (X(rows, :), labels(rows), fit_options);
    hit = false (F, 1);
    hit(model.selected) = true;
    selected(:, r) = hit;
    lambda(r) = model.lambda;
    converged(r) = model.converged;
  end

  S.frequencies = sum (selected, 2) / B;
  S.selected = find (S.frequencies >= threshold)';
  S.n_selected = sum (selected, 1)';
  S.lambda = lambda;
  S.converged = converged;
  q = mean (S.n_selected);
  if threshold > 0.5
    S.error_bound = q ^ 2 / ((2 * threshold - 1) * F);
  else
    S.error_bound = Inf;
  end
  S.threshold = threshold;
  S.seed = seed;
  S.n_resamples = B;
  S.complementary = complementary;
  short = sum (~converged);
  if short > 0
    warning ('tarnfit_stability:converged', ...
             'tarnfit_stability: %d of %d subsample fits stopped short of their stopping rule (a limit or a cycle; see S.converged): their selections are counted as they are', ...
             short, B);
  end
end

% Class codes 1 .. K for the draw, which depends on which patterns share a
% class and not on the codes themselves; an error where the labels cannot
% give every half-sample both classes: each half takes floor(n/2) patterns of
% a class of n, so each class needs 2.
function codes = class_codes (labels)
  if isnumeric (labels) && (~isreal (labels) || any (isnan (labels)))
    error ('tarnfit_stability:labels', 'tarnfit_stability: LABELS must not hold NaN or complex values');
  end
  [classes, ~, codes] = unique (labels);
  codes = double (codes(:));
  if numel (classes) ~= 2
    error ('tarnfit_stability:classes', ...
           'tarnfit_stability: LABELS must hold exactly two classes, not %d', numel (classes));
  end
  counts = accumarray (codes, 1, [2 1]);
  if any (counts < 2)
    error ('tarnfit_stability:classSize', ...
           'tarnfit_stability: LABELS have too few patterns for half-samples (%d and %d of the two classes): each class needs at least 2, since each half-sample takes half of every class (rounded down) and its fit needs both classes (the smallest usable data: 4 patterns, 2 of each class)', ...
           counts(1), counts(2));
  end
end

% The rows of subsample r (from 1): resamples 2j+1 and 2j+2 are the two
% halves of pair j; without complementary pairs, subsample r is the first
% half of pair r-1.
function rows = draw_rows (codes, seed, r, complementary)
  if complementary
    [first, second] = tarnfit_halves (codes, seed, floor ((r - 1) / 2));
    if mod (r, 2) == 1
      rows = first;
    else
      rows = second;
    end
  else
    rows = tarnfit_halves (codes, seed, r - 1);
  end
end

% One fit, its progress lines and warnings kept out of the command window.
function model = fit_one (X, labels, fit_options)
  evalc ('model = tarnfit_model (X, labels, fit_options{:});');
end

function [B, threshold, seed, complementary, fit_options] = parse_options (args)
  B = 100;
  threshold = 0.7;
  seed = 0;
  complementary = true;
  fit_options = {};
  seen = {};
  for i = 1:2:numel (args)
    name = args{i};
    value = args{i + 1};
    if ~ischar (name)
      error ('tarnfit_stability:option', 'tarnfit_stability: option names are strings');
    end
    % Each option once: a second value would silently replace the first.
    if any (strcmpi (name, seen))
      error ('tarnfit_stability:option', 'tarnfit_stability: option ''%s'' given twice', name);
    end
    seen{end+1} = name;
    switch lower (name)
      case 'nresamples'
        if ~isnumeric (value) || ~isscalar (value) || ~isreal (value) || ~(value >= 1) ...
           || value ~= floor (value) || isinf (value)
          error ('tarnfit_stability:NResamples', 'tarnfit_stability: NResamples must be an integer >= 1');
        end
        B = double (value);
      case 'threshold'
        if ~isnumeric (value) || ~isscalar (value) || ~isreal (value) || ~(value > 0 && value <= 1)
          error ('tarnfit_stability:Threshold', 'tarnfit_stability: Threshold must be a number in (0, 1]');
        end
        threshold = double (value);
      case 'seed'
        if ~isnumeric (value) || ~isscalar (value) || ~isreal (value) || ~(value >= 0) ...
           || value > 4294967295 || value ~= floor (value)
          error ('tarnfit_stability:Seed', 'tarnfit_stability: Seed must be an integer from 0 to 2^32-1');
        end
        seed = double (value);
      case 'complementary'
        if ~(islogical (value) || isnumeric (value)) || ~isscalar (value) || ~any (value == [0 1])
          error ('tarnfit_stability:Complementary', 'tarnfit_stability: Complementary must be true or false');
        end
        complementary = logical (value);
      case {'tol', 'solver', 'standardize'}
        fit_options(end+1:end+2) = {name, value};
      otherwise
        error ('tarnfit_stability:option', ...
               'tarnfit_stability: unknown option ''%s'' (''NResamples'', ''Threshold'', ''Seed'', ''Complementary'', ''TOL'', ''Solver'', ''Standardize'')', name);
    end
  end
  if complementary && mod (B, 2) ~= 0
    error ('tarnfit_stability:NResamples', ...
           'tarnfit_stability: NResamples must be even for complementary pairs');
  end
end

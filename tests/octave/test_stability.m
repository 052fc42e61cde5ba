% tarnfit_stability and its draw tarnfit_halves: the halves, the counts
% against tarnfit_model on each subsample, and the argument checks.
1;
function expect_id (code, id)
  try
    evalin ('caller', code);
  catch err
    if ! strcmp (err.identifier, id)
      error ('expect_id:mismatch', '%s\n  expected %s, got %s: %s', code, id, err.identifier, err.message);
    end
    return;
  end
  error ('expect_id:none', '%s\n  expected %s, but it succeeded', code, id);
end
addpath (fullfile (fileparts (mfilename ('fullpath')), '..', '..', 'mex'), '-end');
[X1, T] = fixture ('cycling');
F = X1(:, 2:end);
labels = 3 + 4 * T;                  % two numeric classes, 3 and 7
codes = T + 1;

% Each pair splits every class evenly into two disjoint halves.
for pair = 0:5
  [a, b] = tarnfit_halves (codes, 42, pair);
  assert (isempty (intersect (a, b)) && issorted (a) && issorted (b));
  for c = 1:2
    n = sum (codes == c);
    assert (sum (codes(a) == c) == floor (n / 2) && sum (codes(b) == c) == floor (n / 2));
  end
end
a0 = tarnfit_halves (codes, 42, 0);
assert (! isequal (a0, tarnfit_halves (codes, 43, 0)));

% The counts are tarnfit_model's on each subsample.
S = tarnfit_stability (F, labels, 'NResamples', 6, 'Seed', 42, 'Threshold', 0.75);
chosen = false (columns (F), 6);
for r = 1:6
  [a, b] = tarnfit_halves (codes, 42, floor ((r - 1) / 2));
  if mod (r, 2) == 1, rows = a; else, rows = b; end
  evalc ('model = tarnfit_model (F(rows, :), labels(rows));');
  chosen(model.selected, r) = true;
  assert (S.lambda(r) == model.lambda && S.converged(r) == model.converged);
end
assert (isequal (S.frequencies, sum (chosen, 2) / 6));
assert (isequal (S.n_selected, sum (chosen, 1)'));
assert (isequal (S.selected, find (S.frequencies >= 0.75)'));
assert (S.error_bound == mean (S.n_selected) ^ 2 / (0.5 * columns (F)));
S = tarnfit_stability (F, labels, 'NResamples', 2, 'Threshold', 0.5);
assert (S.error_bound == Inf && S.seed == 0);

% The checks.
expect_id ('tarnfit_stability (F)', 'tarnfit_stability:nargin');
expect_id ('tarnfit_stability (F, labels, ''NResamples'', 5)', 'tarnfit_stability:NResamples');
expect_id ('tarnfit_stability (F, labels, ''NResamples'', 0)', 'tarnfit_stability:NResamples');
expect_id ('tarnfit_stability (F, labels, ''Threshold'', 0)', 'tarnfit_stability:Threshold');
expect_id ('tarnfit_stability (F, labels, ''Seed'', -1)', 'tarnfit_stability:Seed');
expect_id ('tarnfit_stability (F, labels, ''Seed'', 2^32)', 'tarnfit_stability:Seed');
expect_id ('tarnfit_stability (F, labels, ''Complementary'', 2)', 'tarnfit_stability:Complementary');
expect_id ('tarnfit_stability (F, labels, ''Bogus'', 1)', 'tarnfit_stability:option');
expect_id ('tarnfit_stability (F, labels(1:end-1))', 'tarnfit_stability:labels');
expect_id ('tarnfit_stability (F, labels, ''Seed'', 1, ''seed'', 2)', 'tarnfit_stability:option');
expect_id ('tarnfit_stability (F, labels, ''TOL'', 1e-3, ''TOL'', 1e-6)', 'tarnfit_stability:option');
% Data too small for half-samples are refused as such, before any fit.
tiny = {
  [1 2; 3 4],                  [0; 1],              'tarnfit_stability:classSize'   % 2 rows
  F(1:6, :),                   [0; 0; 0; 0; 0; 1],  'tarnfit_stability:classSize'   % a class of one
  F(1:4, :),                   [1; 1; 1; 1],        'tarnfit_stability:classes'     % one class
  F(1:6, :),                   [0; 1; 2; 0; 1; 2],  'tarnfit_stability:classes'     % three classes
  F(1:4, :),                   [0; 1; NaN; 1],      'tarnfit_stability:labels'
};
for c = 1:size (tiny, 1)
  [Xt, lt, id] = tiny{c, :};
  expect_id ('tarnfit_stability (Xt, lt, ''NResamples'', 2)', id);
end
try
  tarnfit_stability ([1 2; 3 4], [0; 1], 'NResamples', 2);
catch err
  assert (! isempty (strfind (err.message, 'each class needs at least 2')), err.message);
end
% Two patterns of each class are enough.
S = tarnfit_stability ([1 2; 3 4; 0 1; 2 2], [0; 1; 0; 1], 'NResamples', 4);
assert (isequal (size (S.frequencies), [2 1]) && numel (S.n_selected) == 4);
expect_id ('tarnfit_stability (F, labels, ''NResamples'', 2, ''Solver'', ''x'')', 'tarnfit_model:Solver');
expect_id ('tarnfit_halves (codes, 1)', 'tarnfit_halves:nargin');
expect_id ('tarnfit_halves (codes'', 1, 0)', 'tarnfit_halves:classes');
expect_id ('tarnfit_halves (codes - 1, 1, 0)', 'tarnfit_halves:classes');
expect_id ('tarnfit_halves (codes + 0.5, 1, 0)', 'tarnfit_halves:classes');
expect_id ('tarnfit_halves (codes, 1.5, 0)', 'tarnfit_halves:seed');
expect_id ('tarnfit_halves (codes, 1, -1)', 'tarnfit_halves:pair');
expect_id ('[a, b, c] = tarnfit_halves (codes, 1, 0)', 'tarnfit_halves:nargout');

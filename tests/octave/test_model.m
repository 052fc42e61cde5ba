% tarnfit_model and tarnfit_predict: the standardization, the raw-scale
% model, labels of any two classes, convergence, and the argument checks.
1;
function c = ifelse_cell (T, yes, no)
  c = repmat ({no}, numel (T), 1);
  c(T == 1) = {yes};
end
addpath (fullfile (fileparts (mfilename ('fullpath')), '..', '..', 'mex'), '-end');
[X1, T] = fixture ('small');
F = X1(:, 2:end) * 3 + 2;        % raw features: not standardized
F(:, 4) = 0.1;                   % constant, with a mean that does not round to 0.1
[M, G] = size (F);

% The fit is tarnfit's on the columns centred and divided by their
% standard deviation normalised by M (sums running down each column), the
% constant column left out and the bias column in front.
evalc ('model = tarnfit_model (F, T, ''Solver'', ''passes'');');
kept = [1:3, 5:G];
mu = sum (F, 1) / M;
D = F(:, kept) - mu(kept);
s = sqrt (sum (D .* D, 1) / M);
evalc ('alpha = tarnfit ([ones(M, 1), D ./ s], T, 1e-6);');
assert (same_bits (model.alpha, alpha));
assert (isequal (model.kept, kept));
assert (same_bits (model.centring, mu) && same_bits (model.scaling, [s(1:3) 0 s(4:end)]));
assert (max (abs (model.scaling(kept) - std (F(:, kept), 1))) < 1e-14);
assert (model.weights(4) == 0 && iscolumn (model.weights) && numel (model.weights) == G);
assert (isequal (model.selected, find (model.weights)'));

% On raw X the model gives the fit's log-odds; its statistics are the fit's.
z = F * model.weights + model.bias;
assert (max (abs (z - [ones(M, 1), D ./ s] * alpha)) < 1e-10);
[p, labels] = tarnfit_predict (model, F);
assert (max (abs (p - 1 ./ (1 + exp (-z)))) < 1e-15 && isequal (labels, double (z > 0)));
a = alpha(2:end);
assert (model.N == nnz (a) && model.E_w == sum (abs (a)) && model.lambda == nnz (a) / sum (abs (a)));
assert (abs (model.Q - (model.E_D + model.N * log (model.E_w))) < 1e-12);
assert (model.converged && model.TOL == 1e-6 && strcmp (model.solver, 'passes') && model.standardize);

% The default solver is the settled one.
evalc ('settled = tarnfit_model (F, T);');
evalc ('alpha_s = tarnfit ([ones(M, 1), D ./ s], T, 1e-6, [], struct (''solver'', ''settle''));');
assert (same_bits (settled.alpha, alpha_s) && strcmp (settled.solver, 'settle') && settled.converged);
assert (isequal (settled.selected, model.selected));

% Without standardization the fit is tarnfit's on [1 F] itself.
evalc ('raw = tarnfit_model (X1(:, 2:end), T, ''Standardize'', false, ''tol'', 1e-4, ''solver'', ''passes'');');
evalc ('alpha = tarnfit (X1, T, 1e-4);');
assert (same_bits (raw.weights, alpha(2:end)) && same_bits (raw.bias, alpha(1)));
assert (isequal (raw.scaling, ones (1, G)) && isequal (raw.centring, zeros (1, G)));

% Any two classes: sorted, the second one is the fit's target 1, and the
% predicted labels are of the classes' own type.
tables = {
  T,                              [0; 1]
  2 * T - 1,                      [-1; 1]
  logical(T),                     [false; true]
  int8(T) + 3,                    int8([3; 4])
  char('a' + T'),                 ['a'; 'b']
  ifelse_cell(T, 'yes', 'no'),    {'no'; 'yes'}
};
for c = 1:rows (tables)
  [lab, classes] = tables{c, :};
  evalc ('m = tarnfit_model (F, lab, ''Solver'', ''passes'');');
  assert (isequal (m.classes, classes), sprintf ('case %d', c));
  assert (same_bits (m.weights, model.weights), sprintf ('case %d', c));
  [~, got] = tarnfit_predict (m, F);
  assert (strcmp (class (got), class (classes)) && numel (got) == M, sprintf ('case %d', c));
  assert (isequal (got(:), classes(1 + (z > 0))), sprintf ('case %d', c));
end
% Swapping the classes flips the model.
evalc ('flipped = tarnfit_model (F, 1 - T, ''Solver'', ''passes'');');
assert (max (abs (flipped.weights + model.weights)) < 1e-6 * max (abs (model.weights)));

% A fit that stops at the pass limit: converged is false and tarnfit's
% warning is shown, also when the caller had turned it off (then without
% the warning, and the state is put back).
[Xc, Tc] = fixture ('cycling');
evalc ('alpha = tarnfit (Xc, Tc);');
lastwarn ('');
evalc ('m = tarnfit_model (Xc(:, 2:end), Tc, ''Standardize'', false, ''Solver'', ''passes'');');
[~, id] = lastwarn ();
assert (! m.converged && strcmp (id, 'tarnfit:passLimit'));
assert (same_bits (m.weights, alpha(2:end)));
warning ('off', 'tarnfit:passLimit');
lastwarn ('');
text = evalc ('m = tarnfit_model (Xc(:, 2:end), Tc, ''Standardize'', false, ''Solver'', ''passes'');');
assert (! m.converged && same_bits (m.weights, alpha(2:end)));
assert (isempty (strfind (text, 'warning')));
state = warning ('query', 'tarnfit:passLimit');
assert (strcmp (state.state, 'off'));
warning ('on', 'tarnfit:passLimit');
% A converged fit leaves the caller's last warning as it was.
lastwarn ('earlier', 'earlier:id');
evalc ('tarnfit_model (F, T);');
[msg, id] = lastwarn ();
assert (strcmp (id, 'earlier:id') && strcmp (msg, 'earlier'));

% A column whose deviation underflows to 0 is left out as a constant one.
evalc ('m = tarnfit_model ([F, [1e-200; zeros(M - 1, 1)]], T);');
assert (isequal (m.kept, kept) && m.scaling(end) == 0 && m.weights(end) == 0);

% Sparse X stays sparse, its columns centred implicitly: the model of
% full(X), to within what TOL leaves (at a tight TOL, one fixed point).
S = F;
S(S < 2) = 0;
S(:, 2) = 0;                     % no stored value: left out
evalc ('ms = tarnfit_model (sparse (S), T, ''Solver'', ''passes'', ''TOL'', 1e-10);');
evalc ('mf = tarnfit_model (S, T, ''Solver'', ''passes'', ''TOL'', 1e-10);');
sd = sqrt (sum ((S - mean (S)) .^ 2, 1) / M);
assert (isequal (ms.kept, find (sd > 0)) && isequal (ms.kept, mf.kept));
assert (max (abs (ms.centring - mean (S))) < 1e-14 && max (abs (ms.scaling(ms.kept) - sd(ms.kept))) < 1e-14);
assert (isequal (sign (ms.weights), sign (mf.weights)) && ms.converged && mf.converged);
assert (max (abs (ms.weights - mf.weights)) < 1e-8 * max (abs (mf.weights)));
assert (abs (ms.lambda - mf.lambda) < 1e-8 * mf.lambda);
[ps, ls] = tarnfit_predict (ms, sparse (S));
[pf, lf] = tarnfit_predict (ms, S);
assert (max (abs (ps - pf)) < 1e-15 && isequal (ls, lf) && ! issparse (ps));

% 'settle' on sparse X too.
evalc ('mss = tarnfit_model (sparse (S), T);');
assert (strcmp (mss.solver, 'settle') && isequal (mss.kept, ms.kept));

% Models that are not tarnfit_model's: each field changed as a caller's code
% or a file could change it.
with = @(field, value) setfield (model, field, value);
model_M = with ('bias', zeros (M, 1));                 % one bias per row
model_1 = with ('classes', model.classes(1));          % one class
model_2 = with ('classes', [1; 1]);                    % the same class twice
model_r = with ('weights', model.weights');            % a row of weights

% Argument checks: the first failed one is reported, before any fit.
bad = {
  'tarnfit_model (F)',                                      'tarnfit_model:nargin'
  'tarnfit_model (F, T, ''TOL'')',                          'tarnfit_model:nargin'
  'tarnfit_model (single (F), T)',                          'tarnfit_model:XClass'
  'tarnfit_model (F + 1i, T)',                              'tarnfit_model:XClass'
  'tarnfit_model (''abc'', T(1:3))',                        'tarnfit_model:XClass'
  'tarnfit_model (zeros (0, 3), [])',                       'tarnfit_model:XRows'
  'tarnfit_model ([F(1:end-1, :); NaN(1, G)], T)',         'tarnfit_model:XFinite'
  'tarnfit_model ([F(1:end-1, :); Inf(1, G)], T)',         'tarnfit_model:XFinite'
  'tarnfit_model (F, T(1:end-1))',                          'tarnfit_model:labels'
  'tarnfit_model (F, [T T])',                               'tarnfit_model:labels'
  'tarnfit_model (F, struct (''a'', 1))',                   'tarnfit_model:labels'
  'tarnfit_model (F, [T(1:end-1); NaN])',                   'tarnfit_model:labels'
  'tarnfit_model (F, zeros (M, 1))',                        'tarnfit_model:classes'
  'tarnfit_model (F, mod ((1:M)'', 3))',                    'tarnfit_model:classes'
  'tarnfit_model ([F, [1e200; zeros(M - 1, 1)]], T)',         'tarnfit_model:XScale'
  'tarnfit_model (F, T, ''TOL'', -1)',                      'tarnfit_model:TOL'
  'tarnfit_model (F, T, ''TOL'', NaN)',                     'tarnfit_model:TOL'
  'tarnfit_model (F, T, ''TOL'', [1 2])',                   'tarnfit_model:TOL'
  'tarnfit_model (F, T, ''Solver'', ''newton'')',           'tarnfit_model:Solver'
  'tarnfit_model (F, T, ''Standardize'', 2)',               'tarnfit_model:Standardize'
  'tarnfit_model (F, T, ''Scale'', true)',                  'tarnfit_model:option'
  'tarnfit_model (F, T, 3, true)',                          'tarnfit_model:option'
  'tarnfit_model (F, T, ''TOL'', 1e-3, ''TOL'', 1e-6)',     'tarnfit_model:option'
  'tarnfit_model (F, T, ''Solver'', ''passes'', ''solver'', ''settle'')', 'tarnfit_model:option'
  'tarnfit_predict (model)',                                'tarnfit_predict:nargin'
  'tarnfit_predict (struct (''a'', 1), F)',                 'tarnfit_predict:model'
  'tarnfit_predict ([model model], F)',                     'tarnfit_predict:model'
  'tarnfit_predict (model_M, F)',                           'tarnfit_predict:bias'
  'tarnfit_predict (with (''bias'', NaN), F)',              'tarnfit_predict:bias'
  'tarnfit_predict (with (''bias'', 1i), F)',               'tarnfit_predict:bias'
  'tarnfit_predict (with (''bias'', ''b''), F)',            'tarnfit_predict:bias'
  'tarnfit_predict (with (''weights'', [NaN; model.weights(2:end)]), F)', 'tarnfit_predict:weights'
  'tarnfit_predict (with (''weights'', [Inf; model.weights(2:end)]), F)', 'tarnfit_predict:weights'
  'tarnfit_predict (with (''weights'', model.weights + 1i), F)',          'tarnfit_predict:weights'
  'tarnfit_predict (with (''weights'', single (model.weights)), F)',      'tarnfit_predict:weights'
  'tarnfit_predict (model_r, F)',                           'tarnfit_predict:weights'
  'tarnfit_predict (model_1, F)',                           'tarnfit_predict:classes'
  'tarnfit_predict (model_2, F)',                           'tarnfit_predict:classes'
  'tarnfit_predict (with (''classes'', [0; NaN]), F)',      'tarnfit_predict:classes'
  'tarnfit_predict (with (''classes'', {1; 2}), F)',        'tarnfit_predict:classes'
  'tarnfit_predict (model, single (F))',                    'tarnfit_predict:XClass'
  'tarnfit_predict (model, F(:, 1:end-1))',                 'tarnfit_predict:XColumns'
  'tarnfit_predict (model, [F(1:end-1, :); NaN(1, G)])',   'tarnfit_predict:XFinite'
};
for c = 1:rows (bad)
  lastwarn ('');
  text = evalc ('model_error (bad{c, 1}, bad{c, 2});');
  assert (isempty (strfind (text, 'epoch')), bad{c, 1});   % no fit ran
end
disp ('test_model: all passed');


% The fifth argument: opts.solver 'passes' (the default fit) or 'settle'
% (the same fit run to where the method itself stops), the arguments that
% go with it, its errors and the cycle warning.
1;
[X, T] = fixture ('small');
P = columns (X);
A = zeros (P, 1);
passes = struct ('solver', 'passes');
settle = struct ('solver', 'settle');

% The largest violation of the conditions at which the fit stops, in play
% (the bias's gradient, g(k) - lambda*sign(a(k)) with lambda = N/E_w) and
% among the zero weights (|g(k)| above lambda*(1 + N)/N).
function [in_play, zero] = violations (X, T, a)
  g = X' * (T - 1 ./ (1 + exp (-X * a)));
  nz = find (a(2:end) != 0) + 1;
  z = find (a(2:end) == 0) + 1;
  N = numel (nz);
  lambda = N / sum (abs (a(nz)));
  in_play = max ([abs(g(1)); abs(g(nz) - lambda * sign (a(nz)))]);
  zero = max ([0; abs(g(z)) - lambda * (1 + N) / N]);
end

% Errors of the fifth argument: anything but a struct is a call of the
% wrong form; a struct must name a known solver and nothing else.
cases = {
  'tarnfit(X, T, [], [], 1)',                              'tarnfit:nargin', 'wrong number of input arguments'
  'tarnfit(X, T, [], [], ''settle'')',                     'tarnfit:nargin', 'wrong number of input arguments'
  'tarnfit(X, T, [], [], {})',                             'tarnfit:nargin', 'wrong number of input arguments'
  'tarnfit(X, T, [], [], [])',                             'tarnfit:nargin', 'wrong number of input arguments'
  'tarnfit(X, T, [], [], settle, 1)',                      'tarnfit:nargin', 'wrong number of input arguments'
  '[a, b] = tarnfit(X, T, [], [], settle);',               'tarnfit:nargout', 'wrong number of output arguments'
  'tarnfit(X, T, [], [], struct(''solver'', {''settle'', ''passes''}))', 'tarnfit:opts', 'opts must be a 1-by-1 struct of the fields solver, model and standardize'
  'tarnfit(X, T, [], [], struct(''Solver'', ''settle''))', 'tarnfit:opts', 'opts must be a 1-by-1 struct of the fields solver, model and standardize'
  'tarnfit(X, T, [], [], struct(''solver'', ''settle'', ''tol'', 1))', 'tarnfit:opts', 'opts must be a 1-by-1 struct of the fields solver, model and standardize'
  'tarnfit(X, T, [], [], struct(''solver'', ''SETTLE''))', 'tarnfit:solver', 'opts.solver must be ''passes'' or ''settle'''
  'tarnfit(X, T, [], [], struct(''solver'', ''settled''))', 'tarnfit:solver', 'opts.solver must be ''passes'' or ''settle'''
  'tarnfit(X, T, [], [], struct(''solver'', ''''))',       'tarnfit:solver', 'opts.solver must be ''passes'' or ''settle'''
  'tarnfit(X, T, [], [], struct(''solver'', 1))',          'tarnfit:solver', 'opts.solver must be ''passes'' or ''settle'''
  'tarnfit(X, T, [], [], struct(''solver'', [''settle''; ''passes'']))', 'tarnfit:solver', 'opts.solver must be ''passes'' or ''settle'''
  % The other arguments are checked first, by the usual rules.
  'tarnfit(X, T(1:29), [], [], struct(''solver'', ''x''))', 'tarnfit:TRows', 'T must have the same number of rows as X'
  'tarnfit(X, T, -1, [], settle)',                         'tarnfit:TOL', 'TOL must be a non-negative scalar'
  'tarnfit(X, T, [], zeros(P - 1, 1), settle)',            'tarnfit:ALPHARows', 'ALPHA must have the same number of rows as X has columns'
  'tarnfit(X, T, [], zeros(0, 1, ''single''), settle)',    'tarnfit:ALPHARows', 'ALPHA must have the same number of rows as X has columns'
};
for c = 1:rows (cases)
  expect_error (cases{c, :});
end

% 'passes' is the default fit to the bit and to the byte of its progress;
% [] stands for the default TOL and for no warm start; an empty struct
% chooses the default solver.
cold_text = evalc ('cold = tarnfit(X, T);');
text = evalc ('r = tarnfit(X, T, [], [], passes);');
assert (same_bits (r, cold) && strcmp (text, cold_text));
evalc ('r = tarnfit(X, T, 1e-6, A, passes);');       assert (same_bits (r, cold));
evalc ('r = tarnfit(X, T, [], [], struct());');      assert (same_bits (r, cold));
evalc ('loose = tarnfit(X, T, 0.05);');
evalc ('r = tarnfit(X, T, 0.05, [], passes);');      assert (same_bits (r, loose));

% Where the default converges, 'settle' ends at the same support, to the
% default's own precision, and meets the same conditions.
settled_text = evalc ('s = tarnfit(X, T, [], [], settle);');
assert (iscolumn (s) && rows (s) == P);
assert (isequal (s != 0, cold != 0));
assert (max (abs (s - cold) ./ max (abs (cold), 1)) < 1e-5);
[in_play, zero] = violations (X, T, s);
assert (in_play <= 1e-6 && zero <= 1e-6);
% The same progress lines: one per epoch, then the blanks.
assert (epoch_lines (settled_text) == epoch_lines (cold_text));
assert (strcmp (settled_text(end-155:end), [repmat(' ', 1, 78) repmat("\b", 1, 78)]));
% A warm start from its own answer ends at the first epoch.
text = evalc ('r = tarnfit(X, T, [], s, settle);');
assert (epoch_lines (text) == 2 && max (abs (r - s)) < 1e-9);

% Where the default stops at its pass limit, 'settle' goes on to the end:
% no warning, and every condition met.
[Xc, Tc] = fixture ('cycling');
lastwarn ('');
evalc ('c = tarnfit(Xc, Tc, [], [], settle);');
[msg, id] = lastwarn ();
assert (isempty (id));
[in_play, zero] = violations (Xc, Tc, c);
assert (in_play <= 1e-6 && zero <= 1e-6);

% Two features on which the method goes round: an epoch brings the second
% one in, and the re-estimated lambda prunes it again.  'settle' stops at
% the repeat with the warning tarnfit:cycle and the settled weights.
Xr = [ones(12, 1), [1.3 -0.8 -1 0.1 0 0.5 0.2 0.2 0.2 0.1 0.1 1.1]', ...
      [1.4 -1.1 -1.4 0.5 -0.1 0.3 -0.1 0.9 1 -1.1 0.7 -0.1]'];
Tr = [1 0 0 0 0 1 1 0 1 1 0 1]';
lastwarn ('');
evalc ('r = tarnfit(Xr, Tr, [], [], settle);');
[msg, id] = lastwarn ();
assert (strcmp (id, 'tarnfit:cycle'));
assert (! isempty (strfind (msg, 'cycle')) && ! isempty (strfind (msg, 'TOL')));
[in_play, zero] = violations (Xr, Tr, r);
assert (in_play <= 1e-6 && zero > 1e-6);
% The default goes round until its pass limit instead.
lastwarn ('');
evalc ('tarnfit(Xr, Tr);');
[msg, id] = lastwarn ();
assert (strcmp (id, 'tarnfit:passLimit'));

printf ('test_solver: %d error cases and the solver option passed\n', rows (cases));

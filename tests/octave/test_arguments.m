% The call's arguments: the error of each check with its identifier, the
% order of the checks, and how the third and fourth arguments are read.
1;
[X, T] = fixture ('small');   % 30-by-7
P = columns (X);
A = zeros (P, 1);

% Each row: a call, the identifier and the message of the first check it fails.
cases = {
  'tarnfit(X)',                              'tarnfit:nargin',  'wrong number of input arguments'
  'tarnfit(X, T, 1e-6, A, 1)',               'tarnfit:nargin',  'wrong number of input arguments'
  '[a, b] = tarnfit(X);',                    'tarnfit:nargin',  'wrong number of input arguments'
  '[a, b] = tarnfit(X, T);',                 'tarnfit:nargout', 'wrong number of output arguments'
  '[a, b] = tarnfit(single(X), T(1:3));',    'tarnfit:nargout', 'wrong number of output arguments'
  'tarnfit(X, T(1:29))',                     'tarnfit:TRows',   'T must have the same number of rows as X'
  'tarnfit(X, T(1))',                        'tarnfit:TRows',   'T must have the same number of rows as X'
  'tarnfit(X, [T T])',                       'tarnfit:TColumn', 'T must be a column vector'
  % A row T is a wrong orientation, whatever its length.
  'tarnfit(X, T'')',                         'tarnfit:TColumn', 'T must be a column vector'
  'tarnfit(X, T(1:3)'')',                    'tarnfit:TColumn', 'T must be a column vector'
  'tarnfit(X(1, :), T(1:3)'')',              'tarnfit:TColumn', 'T must be a column vector'
  'tarnfit(X, T, -0.5)',                     'tarnfit:TOL',     'TOL must be a non-negative scalar'
  'tarnfit(X, T, [-1 2 3])',                 'tarnfit:TOL',     'TOL must be a non-negative scalar'
  'tarnfit(X, T, NaN)',                      'tarnfit:TOL',     'TOL must be a non-negative scalar'
  'tarnfit(X, T, Inf)',                      'tarnfit:TOL',     'TOL must be a non-negative scalar'
  'tarnfit(X, T, -1, [])',                   'tarnfit:TOL',     'TOL must be a non-negative scalar'
  'tarnfit(X, T, [])',                       'tarnfit:ALPHAColumn', 'ALPHA must be a column vector'
  'tarnfit(X, T, zeros(P, 2))',              'tarnfit:ALPHAColumn', 'ALPHA must be a column vector'
  'tarnfit(X, T, 1e-6, A'')',                'tarnfit:ALPHAColumn', 'ALPHA must be a column vector'
  'tarnfit(X, T, zeros(P - 1, 1))',          'tarnfit:ALPHARows', 'ALPHA must have the same number of rows as X has columns'
  'tarnfit(X, T, zeros(5, 5), zeros(2, 1))', 'tarnfit:ALPHARows', 'ALPHA must have the same number of rows as X has columns'
  % X: real 2-D double, full or sparse, with a column, finite; checked before T.
  'tarnfit(single(X), T)',                   'tarnfit:XClass',  'X must be a real 2-D double matrix, full or sparse: pass double(X)'
  'tarnfit(int32(X), T(1:2))',               'tarnfit:XClass',  'X must be a real 2-D double matrix, full or sparse: pass double(X)'
  'tarnfit(X > 0, T)',                       'tarnfit:XClass',  'X must be a real 2-D double matrix, full or sparse: pass double(X)'
  'tarnfit(complex(X, 1), T)',               'tarnfit:XClass',  'X must be a real 2-D double matrix, full or sparse: pass double(X)'
  'tarnfit(sparse(complex(X, 1)), T)',       'tarnfit:XClass',  'X must be a real 2-D double matrix, full or sparse: pass double(X)'
  'tarnfit(sparse(X > 0), T)',               'tarnfit:XClass',  'X must be a real 2-D double matrix, full or sparse: pass double(X)'
  'tarnfit(cat(3, X, X), T)',                'tarnfit:XClass',  'X must be a real 2-D double matrix, full or sparse: pass double(X)'
  'tarnfit({X}, T)',                         'tarnfit:XClass',  'X must be a real 2-D double matrix, full or sparse: pass double(X)'
  'tarnfit(char(X + 65), T)',                'tarnfit:XClass',  'X must be a real 2-D double matrix, full or sparse: pass double(X)'
  'tarnfit(zeros(30, 0), T)',                'tarnfit:XColumns', 'X must have at least one column: the first one feeds the bias'
  'tarnfit([X(1:29, :); NaN(1, P)], T)',     'tarnfit:XFinite', 'X must be finite: it holds a NaN or Inf'
  'tarnfit([X(:, 1:6) [Inf; X(2:end, 7)]], T(1:3))', 'tarnfit:XFinite', 'X must be finite: it holds a NaN or Inf'
  'tarnfit(sparse([X(1:29, :); NaN(1, P)]), T)', 'tarnfit:XFinite', 'X must be finite: it holds a NaN or Inf'
  'tarnfit(sparse([X(:, 1:6) [-Inf; zeros(29, 1)]]), T(1:3))', 'tarnfit:XFinite', 'X must be finite: it holds a NaN or Inf'
  'tarnfit(sparse(zeros(30, 0)), T)',        'tarnfit:XColumns', 'X must have at least one column: the first one feeds the bias'
  'tarnfit(sparse(X), T(1:29))',             'tarnfit:TRows',   'T must have the same number of rows as X'
  % T: real, full, numeric or logical, finite.
  'tarnfit(X, {T})',                         'tarnfit:TClass',  'T must be a real, full numeric or logical column of 0/1 targets'
  'tarnfit(X, complex(T, 1))',               'tarnfit:TClass',  'T must be a real, full numeric or logical column of 0/1 targets'
  'tarnfit(X, sparse(T))',                   'tarnfit:TClass',  'T must be a real, full numeric or logical column of 0/1 targets'
  'tarnfit(X, char(T + 48))',                'tarnfit:TClass',  'T must be a real, full numeric or logical column of 0/1 targets'
  'tarnfit(X, [NaN; T(2:end)])',             'tarnfit:TFinite', 'T must be finite: it holds a NaN or Inf'
  'tarnfit(X, [T(1:29); -Inf], -1)',         'tarnfit:TFinite', 'T must be finite: it holds a NaN or Inf'
  'tarnfit(X, single([T(1:29); NaN]))',      'tarnfit:TFinite', 'T must be finite: it holds a NaN or Inf'
  % T: every target in [0, 1]; checked after finiteness, before TOL.
  'tarnfit(X, T + 1)',                       'tarnfit:TRange',  'T must hold targets in [0, 1] (0/1 labels)'
  'tarnfit(X, [T(1:29); -0.5])',             'tarnfit:TRange',  'T must hold targets in [0, 1] (0/1 labels)'
  'tarnfit(X, [T(1:29); 1 + eps])',          'tarnfit:TRange',  'T must hold targets in [0, 1] (0/1 labels)'
  'tarnfit(X, [T(1:29); -realmin])',         'tarnfit:TRange',  'T must hold targets in [0, 1] (0/1 labels)'
  'tarnfit(X, uint8(T) * 255)',              'tarnfit:TRange',  'T must hold targets in [0, 1] (0/1 labels)'
  'tarnfit(X, int8([T(1:29); -1]))',         'tarnfit:TRange',  'T must hold targets in [0, 1] (0/1 labels)'
  'tarnfit(X, [T(1:29); 10], -1)',           'tarnfit:TRange',  'T must hold targets in [0, 1] (0/1 labels)'
  'tarnfit(X, [NaN; T(2:29); 10])',          'tarnfit:TFinite', 'T must be finite: it holds a NaN or Inf'
  % TOL: a real number; anything else in its place is refused, not read.
  'tarnfit(X, T, ''a'')',                    'tarnfit:TOL',     'TOL must be a non-negative scalar'
  'tarnfit(X, T, {1e-6})',                   'tarnfit:TOL',     'TOL must be a non-negative scalar'
  'tarnfit(X, T, true)',                     'tarnfit:TOL',     'TOL must be a non-negative scalar'
  'tarnfit(X, T, complex(1e-6, 1))',         'tarnfit:TOL',     'TOL must be a non-negative scalar'
  'tarnfit(X, T, sparse(1e-6))',             'tarnfit:TOL',     'TOL must be a non-negative scalar'
  % ALPHA: a real column of finite weights.
  'tarnfit(X, T, num2cell(A))',              'tarnfit:ALPHAClass', 'ALPHA must be a real, full numeric column of weights'
  'tarnfit(X, T, complex(A, 1))',            'tarnfit:ALPHAClass', 'ALPHA must be a real, full numeric column of weights'
  'tarnfit(X, T, 1e-6, sparse(A))',          'tarnfit:ALPHAClass', 'ALPHA must be a real, full numeric column of weights'
  'tarnfit(X, T, [A(1:6); NaN])',            'tarnfit:ALPHAFinite', 'ALPHA must be finite: it holds a NaN or Inf'
  'tarnfit(X, T, 0, [Inf; A(2:end)])',       'tarnfit:ALPHAFinite', 'ALPHA must be finite: it holds a NaN or Inf'
};
for c = 1:rows (cases)
  expect_error (cases{c, :});
end

% What is read as TOL and what as ALPHA.
evalc ('cold = tarnfit(X, T);');
evalc ('r = tarnfit(X, T, 1e-6);');            assert (same_bits (r, cold));  % default TOL
evalc ('r = tarnfit(X, T, A);');               assert (same_bits (r, cold));  % P-by-1 third: ALPHA, TOL 1e-6
evalc ('r = tarnfit(X, T, zeros(5, 5), A);');  assert (same_bits (r, cold));  % third ignored
evalc ('r = tarnfit(X, T, [], A);');           assert (same_bits (r, cold));  % third ignored
evalc ('loose = tarnfit(X, T, 0.05);');
assert (! same_bits (loose, cold));
evalc ('r = tarnfit(X, T, [0.05 -1 NaN]);');   assert (same_bits (r, loose));  % 1-by-3 row: its first element
evalc ('r = tarnfit(X, T, 0.05, A);');         assert (same_bits (r, loose));  % TOL then ALPHA
evalc ('r = tarnfit(X, T, single(0.05));');    assert (same_bits (r, loose));  % a single TOL is a number
evalc ('r = tarnfit(X, T, 0);');               assert (iscolumn (r) && rows (r) == P);  % 0 is a valid TOL

% With one column, a third argument is 1-by-1 and therefore always TOL;
% ALPHA can only come fourth.
X1 = X(:, 1);
evalc ('r1 = tarnfit(X1, T, 0.3);');
evalc ('r2 = tarnfit(X1, T, 0.3, 0);');
assert (same_bits (r1, r2) && isequal (size (r1), [1 1]));
expect_error ('tarnfit(X1, T, -0.3)', 'tarnfit:TOL', 'TOL must be a non-negative scalar');
expect_error ('tarnfit(X1, T, 0.3, [0; 0])', 'tarnfit:ALPHARows', ...
              'ALPHA must have the same number of rows as X has columns');

% Targets of another real class are the same targets.
for cls = {'logical', 'single', 'int8', 'uint8', 'int32', 'uint64'}
  evalc ('r = tarnfit(X, cast(T, cls{1}));');
  assert (same_bits (r, cold), sprintf ('T of class %s', cls{1}));
end
% Targets inside [0, 1] other than 0 and 1 are accepted (-0 is 0); the
% recoding the help names turns 1/2 labels into the 0/1 targets.
evalc ('r = tarnfit(X, [T(1:29); 0.5]);');
assert (iscolumn (r) && all (isfinite (r)));
evalc ('r = tarnfit(X, [T(1:29) * 0.75; -0]);');
assert (iscolumn (r) && all (isfinite (r)));
evalc ('r = tarnfit(X, (T + 1) == 2);');
assert (same_bits (r, cold));

% A warm start of another real class is the same warm start.
evalc ('r = tarnfit(X, T, single(A));');
assert (same_bits (r, cold));

% No output requested: the weights still come back, as ans.
clear ans;
evalc ('tarnfit(X, T); r = ans;');
assert (same_bits (r, cold));

% An empty data set with the bias column alone is a valid (trivial) fit.
evalc ('r = tarnfit(zeros(0, 3), zeros(0, 1));');
assert (same_bits (r, zeros (3, 1)));

printf ('test_arguments: %d error cases and the argument rules passed\n', rows (cases));

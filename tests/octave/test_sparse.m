% Sparse X: a fit of sparse(X) gives the bits and the progress text of the
% fit of full(X), whatever the zeros, the start or the pass limit.
1;
% A warning's text would name the line of each call: compare without it.
warning ('off', 'backtrace');

function check_same (X, T, varargin)
  % tarnfit on sparse(X) against tarnfit on full(X), with the same further
  % arguments: the weights bit for bit, the progress text, the warning.
  S = sparse (X);
  lastwarn ('');
  full_text = evalc ('a = tarnfit(full(X), T, varargin{:});');
  [~, full_id] = lastwarn ();
  lastwarn ('');
  sparse_text = evalc ('b = tarnfit(S, T, varargin{:});');
  [~, sparse_id] = lastwarn ();
  assert (same_bits (a, b));
  assert (strcmp (full_text, sparse_text));
  assert (strcmp (full_id, sparse_id));
end

[X, T] = fixture ('small');       % 30-by-7
[M, P] = size (X);

% Small values cut to zero: about half the values are stored.
Z = X;
Z(abs (Z) < 0.6) = 0;
Z(:, 1) = 1;
assert (nnz (Z(:, 2:end)) < 0.6 * numel (Z(:, 2:end)));
check_same (Z, T);
check_same (Z, T, 0.05);                          % another TOL
check_same (Z, T, 1e-6, [0.5; -1; 0; 2; 0; 0; 1]);  % a warm start
evalc ('cold = tarnfit(Z, T);');
check_same (Z, T, cold);                          % from its own answer
check_same (Z, T, 1e-6, 1.05 * cold);

% Empty columns, a column whose one value is in the last row, all-zero
% rows (one of them without its bias), no stored value at all.
E = Z;
E(:, 3) = 0;
E(:, 5) = [zeros(M - 1, 1); 2.5];
E([4 9], :) = 0;
E(12, 2:end) = 0;
check_same (E, T);
check_same (zeros (M, 3), T);
check_same (zeros (0, 3), zeros (0, 1));
check_same (E, T, 1e-6, [0; 0; 0.5; 0; 0; 0; 0]);  % a start on the empty column

% Columns that store nothing take no part in the fit and keep their zero
% weight: a million columns, three of them stored, fit as those three.
W = sparse (M, 1e6);
W(:, [1 4 999999]) = [ones(M, 1) Z(:, 2:3)];
evalc ('w = tarnfit(W, T);');
evalc ('v = tarnfit(Z(:, 1:3), T);');
assert (numel (w) == 1e6 && same_bits (w([1 4 999999]), v));
assert (nnz (w) == nnz (v));

% The pass limit: the same weights of the last pass, and the warning (every
% value stored here, so that every column runs the dense loops).
[Xc, Tc] = fixture ('cycling');
check_same (Xc, Tc);
Xz = Xc;
Xz(abs (Xz) < 0.3) = 0;
Xz(:, 1) = 1;
check_same (Xz, Tc);
lastwarn ('');
evalc ('tarnfit(sparse(Xc), Tc);');
[~, id] = lastwarn ();
assert (strcmp (id, 'tarnfit:passLimit'));

% The bias given as a stored column of ones and the rest sparse, as a
% MATLAB user builds it; logical targets too.
B = [ones(M, 1) sparse(Z(:, 2:end))];
assert (issparse (B));
evalc ('a = tarnfit(B, T == 1);');
evalc ('b = tarnfit(Z, T);');
assert (same_bits (a, b));

% X is read in place and never written.
S = sparse (Z);
S0 = S;
evalc ('tarnfit(S, T);');
assert (isequal (S, S0) && issparse (S));

% The settled solver on sparse X: the same zeros and, up to the last bits
% of its Newton sums, the same weights as on full(X).
o = struct ('solver', 'settle');
evalc ('a = tarnfit(Z, T, 1e-6, zeros(P, 1), o);');
evalc ('b = tarnfit(sparse(Z), T, 1e-6, zeros(P, 1), o);');
assert (isequal (a != 0, b != 0));
assert (max (abs (a - b)) <= 1e-10 * max (abs (a)));

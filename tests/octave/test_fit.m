% Whole fits through the module: warm starts, the pass-limit warning, the
% same bits as tarnfit-cli, and nothing carried from one call to the next.
1;
[X, T] = fixture ('small');
P = columns (X);

% A cold fit, and every warm start that must give it back.
cold_text = evalc ('cold = tarnfit(X, T);');
assert (nnz (cold(2:end)) >= 2 && nnz (cold(2:end)) < P - 1);
zero_text = evalc ('r = tarnfit(X, T, zeros(P, 1));');
assert (same_bits (r, cold));
assert (strcmp (zero_text, cold_text));   % the same fit, line for line

% Starting from a fit's own answer ends at once: the opening line, one
% epoch that finds nothing to do, and the weights unchanged.
own_text = evalc ('r = tarnfit(X, T, cold);');
assert (same_bits (r, cold));
assert (epoch_lines (own_text) == 2);
assert (! isempty (strfind (own_text, sprintf ('N = %d ', nnz (cold(2:end))))));

% Starting near the answer takes fewer epochs than starting from zero and
% ends at (nearly) the same weights.
near_text = evalc ('r = tarnfit(X, T, 1e-6, cold * 1.05);');
assert (epoch_lines (near_text) < epoch_lines (cold_text));
assert (isequal (r != 0, cold != 0));
assert (max (abs (r - cold)) < 1e-4);

% The pass limit: the weights of the last pass and a warning that says so.
[Xc, Tc] = fixture ('cycling');
lastwarn ('');
evalc ('c = tarnfit(Xc, Tc);');
[msg, id] = lastwarn ();
assert (strcmp (id, 'tarnfit:passLimit'));
assert (! isempty (strfind (msg, '10000 passes')) && ! isempty (strfind (msg, 'TOL')));
assert (iscolumn (c) && rows (c) == columns (Xc) && all (isfinite (c)));
lastwarn ('');
evalc ('tarnfit(X, T);');
[msg, id] = lastwarn ();
assert (isempty (id));   % a converged fit warns of nothing

% The warning's figure is the largest violation of the optimality conditions
% at the returned weights, and a fit that never got past the bias says so.
% Each row: data, TOL, whether only the bias came in.
limits = {Xc, Tc, 1e-6,  false
          X,  T,  0,     true
          X,  T,  1e-16, true
          Xc, Tc, 0,     true};
for row = 1:rows (limits)
  [Xl, Tl, tol, bias_only] = limits{row, :};
  lastwarn ('');
  evalc ('a = tarnfit(Xl, Tl, tol);');
  [msg, id] = lastwarn ();
  what = sprintf ('pass-limit case %d: %s', row, msg);
  assert (strcmp (id, 'tarnfit:passLimit'), what);
  assert (! isempty (strfind (msg, 'the limit of 10000 passes')), what);
  assert (! isempty (strfind (msg, 'with the bias alone')) == bias_only, what);
  assert (! isempty (strfind (msg, 'give a larger TOL')) == bias_only, what);
  assert (all (a(2:end) == 0) == bias_only, what);
  % The conditions straight from the model, at the weights returned.
  t = 2 * Tl - 1;
  o = exp (-t .* (Xl * a));
  g = Xl' * (t .* o ./ (1 + o));
  N = nnz (a(2:end));
  lambda = 0;
  if N > 0, lambda = N / sum (abs (a(2:end))); level = lambda * (1 + N) / N; else level = 0; end
  v = abs (g(1));
  for k = 2:numel (a)
    if a(k) != 0
      v(k) = abs (g(k) - lambda * sign (a(k)));
    else
      v(k) = max (abs (g(k)) - level, 0);
    end
  end
  tok = regexp (msg, 'optimality conditions[^0-9]*([0-9.e+-]+)', 'tokens', 'once');
  assert (! isempty (tok), what);
  reported = str2double (tok{1});
  assert (abs (reported - max (v)) <= 5e-3 * max (v), sprintf ('%s\n  model: %g', what, max (v)));
  assert (max (v) > tol, what);
end

% Weights that come out not finite are an error, not a result: features so
% large that the fit's arithmetic overflows.
Xn = [ones(4, 1) [1e308; -1e308; 1e308; -1e308]];
Tn = [1; 0; 1; 0];
clear r;
expect_error ('evalc (''r = tarnfit(Xn, Tn);'');', 'tarnfit:notFinite', ...
              'the fit''s weights or statistics are not finite (NaN or Inf), so no result is returned: standardize the columns of X');
assert (! exist ('r', 'var'));

% lambda and the other statistics do not carry over: a fit repeated after
% another one gives the same bits and the same progress text.
again_text = evalc ('again = tarnfit(X, T);');
assert (same_bits (again, cold) && strcmp (again_text, cold_text));
assert (! isempty (strfind (cold_text, 'lambda = 0.000000 : N = 0')));

% The same bits as tarnfit-cli on the same data, converged or not.
cli = getenv ('TARNFIT_CLI');
assert (! isempty (cli), 'TARNFIT_CLI names the tarnfit-cli program');
sets = {X, T, cold; Xc, Tc, c};
for d = 1:rows (sets)
  [Xd, Td, ad] = sets{d, :};
  csv = [tempname() '.csv'];
  f = fopen (csv, 'w');
  fprintf (f, 'target%s\n', sprintf (',f%d', 1:columns (Xd) - 1));
  fprintf (f, [repmat('%.17g,', 1, columns (Xd) - 1) '%.17g\n'], [Td Xd(:, 2:end)]');
  fclose (f);
  [status, json] = system (sprintf ('"%s" "%s"', cli, csv));
  delete (csv);
  assert (status == 0, json);
  tok = regexp (json, '"alpha": \[([^\]]*)\]', 'tokens', 'once');
  cli_alpha = strtrim (strsplit (tok{1}, ','));
  mex_alpha = arrayfun (@(v) sprintf ('%.17g', v), ad, 'UniformOutput', false);
  assert (isequal (cli_alpha(:), mex_alpha(:)), sprintf ('data set %d differs from tarnfit-cli', d));
end

% A signal other than Ctrl-C that arrives during a fit (here SIGCHLD from a
% child that ends) does not cut the fit short: it runs again from the start
% and gives the weights of an unbroken fit.
[Xs, Ts] = fixture ('slow');
warning ('off', 'tarnfit:passLimit');
tic; evalc ('ref = tarnfit(Xs, Ts, 0);'); t0 = toc;
system (sprintf ('sleep %.3f', t0 / 3), false, 'async');
text = evalc ('r = tarnfit(Xs, Ts, 0);');
warning ('on', 'tarnfit:passLimit');
assert (same_bits (r, ref));
assert (numel (strfind (text, 'epoch = 0 ')) == 2, 'the child ended during the fit');

printf ('test_fit: passed\n');


%!# The package's tests of tarnfit (scripts/release puts them at the end of
%!# the help file tarnfit.m beside the module).  The data are exact in
%!# binary, so that the pinned weights hold on every platform.
%!shared X, T
%! i = (0:47)';
%! X = [ones(48, 1), mod(7 * i, 11) / 4 - 1.25, mod(5 * i, 13) / 8 - 0.75, ...
%!      mod(i, 3) - 1, mod(3 * i, 7) / 2 - 1.5];
%! T = double (mod (7 * i, 11) + 2 * mod (i, 3) + mod (i, 5) > 9);

%!test
%! ## The default fit gives the engine's bits, as every host does.
%! evalc ('alpha = tarnfit (X, T);');
%! expected = hex2num (['bff2f719b735d5c7'; '401dce7c29c4464d'; 'bff70c52efa8ceb2'; ...
%!                      '400700a14a7e3ea3'; '3fee92ec3f9cf065']);
%! assert (typecast (alpha, 'uint64'), typecast (expected, 'uint64'));

%!test
%! ## Sparse X and a warm start from the fit's own result give the same bits.
%! evalc ('alpha = tarnfit (X, T);');
%! evalc ('from_sparse = tarnfit (sparse (X), T);');
%! evalc ('again = tarnfit (X, T, alpha);');
%! assert (typecast (from_sparse, 'uint64'), typecast (alpha, 'uint64'));
%! assert (typecast (again, 'uint64'), typecast (alpha, 'uint64'));

%!test
%! ## The settled fit ends where the pass-limited one converges.
%! evalc ('alpha = tarnfit (X, T);');
%! evalc ('settled = tarnfit (X, T, [], [], struct (''solver'', ''settle''));');
%! assert (settled, alpha, -1e-5);   # relative
%! assert (mean ((X * settled > 0) == T), 1);

%!test
%! text = help ('tarnfit');
%! assert (strncmp (strtrim (text), 'TARNFIT  Sparse logistic regression', 35));

%!error <T must have the same number of rows as X> tarnfit (X, T(1:3))
%!error id=tarnfit:TRange tarnfit (X, 2 * T)
%!error id=tarnfit:solver tarnfit (X, T, [], [], struct ('solver', 'newton'))

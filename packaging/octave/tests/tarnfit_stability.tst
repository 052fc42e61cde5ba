
%!# The package's tests of tarnfit_stability (scripts/release puts them at
%!# the end of tarnfit_stability.m).
%!shared X, labels
%! i = (0:79)';
%! X = [mod(7 * i, 11), mod(5 * i, 13), mod(i, 3), mod(3 * i, 7), mod(11 * i, 17)];
%! labels = double (mod (7 * i, 11) + mod (3 * i, 7) > 9);

%!test
%! S = tarnfit_stability (X, labels, 'NResamples', 6, 'Seed', 3, 'Solver', 'passes');
%! assert (size (S.frequencies), [5 1]);
%! assert (all (S.frequencies >= 0 & S.frequencies <= 1));
%! assert (6 * sum (S.frequencies), sum (S.n_selected), 1e-12);
%! assert (S.selected, find (S.frequencies >= 0.7)');
%! assert (ismember (1, S.selected));
%! again = tarnfit_stability (X, labels, 'NResamples', 6, 'Seed', 3, 'Solver', 'passes');
%! assert (isequal (again, S));

%!error id=tarnfit_stability:NResamples tarnfit_stability (X, labels, 'NResamples', 3)

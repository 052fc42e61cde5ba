
%!# The package's tests of the subsample draw (scripts/release puts them at
%!# the end of the help file tarnfit_halves.m beside the module).
%!test
%! ## Each pair of subsamples: two disjoint halves, class by class, and the
%! ## same halves for the same seed and pair.
%! labels = double (mod (7 * (0:79)', 11) + mod (3 * (0:79)', 7) > 9);
%! [a, b] = tarnfit_halves (labels + 1, 3, 0);
%! assert (isempty (intersect (a, b)));
%! assert (numel (a), numel (b));
%! assert (sum (labels(a)), sum (labels(b)));
%! assert (issorted (a) && issorted (b));
%! [a2, b2] = tarnfit_halves (labels + 1, 3, 0);
%! assert (isequal (a2, a) && isequal (b2, b));
%! [a3, ~] = tarnfit_halves (labels + 1, 3, 1);
%! assert (! isequal (a3, a));

%!error id=tarnfit_halves:seed tarnfit_halves (ones (4, 1), -1, 0)

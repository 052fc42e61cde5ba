
%!# The package's tests of tarnfit_predict (scripts/release puts them at the
%!# end of tarnfit_predict.m).
%!test
%! model = struct ('bias', 0.5, 'weights', [1; -2], 'classes', {{'a'; 'b'}});
%! X = [0 0; 1 1; -3 0; 0 -1];
%! [p, labels] = tarnfit_predict (model, X);
%! assert (p, 1 ./ (1 + exp (-(X * [1; -2] + 0.5))));
%! assert (labels, {'b'; 'a'; 'a'; 'b'});
%! assert (tarnfit_predict (model, sparse (X)), p);

%!error id=tarnfit_predict:XColumns tarnfit_predict (struct ('bias', 0, 'weights', [1; 2], 'classes', [0; 1]), ones (3, 1))
%!error id=tarnfit_predict:model tarnfit_predict (struct ('bias', 0), ones (3, 1))

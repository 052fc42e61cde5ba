
%!# The package's tests of tarnfit_model (scripts/release puts them at the
%!# end of tarnfit_model.m).
%!shared X, labels
%! i = (0:59)';
%! X = [1000 * (mod(7 * i, 11) - 5), mod(5 * i, 13) / 100, 3 * ones(60, 1), mod(3 * i, 7)];
%! labels = repmat ({'no'}, 60, 1);
%! labels(mod (7 * i, 11) + mod (3 * i, 7) > 9) = {'yes'};

%!test
%! ## Raw columns of any scale, string classes, a constant column left out.
%! evalc ('model = tarnfit_model (X, labels);');
%! assert (model.classes, {'no'; 'yes'});
%! assert (model.converged);
%! assert (model.kept, [1 2 4]);
%! assert (model.scaling(3), 0);
%! assert (size (model.weights), [4 1]);
%! assert (model.weights(3), 0);
%! assert (model.selected, find (model.weights)');
%! [p, predicted] = tarnfit_predict (model, X);
%! assert (all (p > 0 & p < 1));
%! assert (mean (strcmp (predicted, labels)) >= 0.9);

%!test
%! ## The model on raw X is the standardized fit mapped back.
%! evalc ('model = tarnfit_model (X, labels, ''Solver'', ''passes'');');
%! Z = (X(:, model.kept) - model.centring(model.kept)) ./ model.scaling(model.kept);
%! assert (X * model.weights + model.bias, [ones(60, 1) Z] * model.alpha, 1e-9);

%!error id=tarnfit_model:classes tarnfit_model (X, ones (60, 1))
%!error id=tarnfit_model:Solver tarnfit_model (X, labels, 'Solver', 'newton')
%!error id=tarnfit_model:XFinite tarnfit_model ([X(1:59, :); NaN(1, 4)], labels)

% No entry point changes its arguments: X (full and sparse, whose values
% Octave shares between copies), T and the starting weights keep their bits
% through tarnfit with either solver, tarnfit_model and tarnfit_predict.
1;
warning ('off', 'all');
addpath (fullfile (fileparts (mfilename ('fullpath')), '..', '..', 'mex'), '-end');

function kept = copies (args)
  % Copies that share no data with args: each made by arithmetic.
  kept = cell (size (args));
  for j = 1:numel (args)
    a = args{j};
    if isnumeric (a)
      kept{j} = a * 1;
    else
      kept{j} = a;
    end
  end
end

function check_unchanged (name, fn, args)
  before = copies (args);
  evalc ('fn (args{:});');
  for j = 1:numel (args)
    a = args{j};
    b = before{j};
    if issparse (a)
      ok = issparse (b) && isequal (size (a), size (b)) && nnz (a) == nnz (b) ...
           && same_bits (nonzeros (a), nonzeros (b)) && isequal (find (a), find (b));
    elseif isnumeric (a)
      ok = same_bits (double (a), double (b));
    else
      ok = isequal (a, b);
    end
    if ~ok
      error ('test_inputs: %s changed its argument %d', name, j);
    end
  end
end

[X, T] = fixture ('small');
Z = X;
Z(abs (Z) < 0.6) = 0;
Z(:, 1) = 1;
S = sparse (Z);
alpha0 = [0.5; -1; 0; 2; 0; 0; 1];
settle = struct ('solver', 'settle');
F = Z(:, 2:end) * 3 + 2;
% (Inside the braces a blank would split a call into two cells.)
calls = {
  'tarnfit full', @tarnfit, {Z, T}
  'tarnfit sparse', @tarnfit, {S, T}
  'tarnfit warm', @tarnfit, {S, T, 1e-6, alpha0}
  'tarnfit settle', @tarnfit, {Z, T, 1e-6, alpha0, settle}
  'tarnfit sparse settle', @tarnfit, {S, T, 1e-6, [], settle}
  'tarnfit_model full', @tarnfit_model, {F, T}
  'tarnfit_model sparse', @tarnfit_model, {sparse(F), T, 'Solver', 'passes'}
};
for c = 1:rows (calls)
  check_unchanged (calls{c, 1}, calls{c, 2}, calls{c, 3});
end
evalc ('model = tarnfit_model (F, T);');
check_unchanged ('tarnfit_predict', @tarnfit_predict, {model, F});

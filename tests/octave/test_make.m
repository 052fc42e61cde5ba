% make_tarnfit builds a module from the sources that gives the same bits as
% the module CMake built.
1;
[X, T] = fixture ('small');
evalc ('ref = tarnfit(X, T);');
[ref_a, ref_b] = tarnfit_halves (T + 1, 5, 2);
outdir = tempname ();
mkdir (outdir);
root = fileparts (fileparts (fileparts (mfilename ('fullpath'))));
addpath (fullfile (root, 'mex'), '-end');   % make_tarnfit, after build/'s module
make_tarnfit (outdir);
assert (exist (fullfile (outdir, ['tarnfit.' mexext]), 'file') == 3);
assert (exist (fullfile (outdir, 'tarnfit.m'), 'file') == 2);   % the help, beside it
assert (exist (fullfile (outdir, ['tarnfit_halves.' mexext]), 'file') == 3);
addpath (outdir);
clear tarnfit;
assert (strcmp (which ('tarnfit'), fullfile (outdir, ['tarnfit.' mexext])));
evalc ('r = tarnfit(X, T);');
assert (same_bits (r, ref));
clear tarnfit_halves;
assert (strcmp (which ('tarnfit_halves'), fullfile (outdir, ['tarnfit_halves.' mexext])));
[a, b] = tarnfit_halves (T + 1, 5, 2);
assert (isequal (a, ref_a) && isequal (b, ref_b));
assert (strncmp (strtrim (help ('tarnfit')), 'TARNFIT', 7));
expect_error ('tarnfit(X, T(1:3))', 'tarnfit:TRows', 'T must have the same number of rows as X');
clear tarnfit;
rmpath (outdir);
confirm_recursive_rmdir (false);
rmdir (outdir, 's');
printf ('test_make: passed\n');

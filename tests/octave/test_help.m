% The help text lives beside the module only, so that no folder ever holds a
% tarnfit.m that hides the module: not the source folder mex/, and a help
% file left without its module says so instead of running as a script.
1;
root = fileparts (fileparts (fileparts (mfilename ('fullpath'))));
module = which ('tarnfit');
[folder, ~, ext] = fileparts (module);
assert (strcmp (ext, ['.' mexext]), module);
text = help ('tarnfit');
assert (strncmp (strtrim (text), 'TARNFIT  Sparse logistic regression', 35), text);
start = pwd ();
cleanup = onCleanup (@() cd (start));

% In mex/ with the module elsewhere on the path, the module answers.
% (Octave keeps a function it has loaded until it is cleared.)
cd (fullfile (root, 'mex'));
clear tarnfit;
evalc ('r = tarnfit(1, 1);');
assert (isequal (size (r), [1 1]) && isfinite (r));
assert (strncmp (strtrim (help ('tarnfit')), 'TARNFIT', 7));

% A help file whose module is gone ends the call with an error that names
% the folder and the way out; it never runs as a script.
orphan = tempname ();
mkdir (orphan);
copyfile (fullfile (root, 'mex', 'tarnfit.m.in'), fullfile (orphan, 'tarnfit.m'));
cd (orphan);
clear tarnfit;
try
  tarnfit (1, 1);
  error ('test_help:none', 'the orphaned help file did not raise an error');
catch err
  assert (strcmp (err.identifier, 'tarnfit:noModule'), err.message);
  assert (! isempty (strfind (err.message, 'make_tarnfit')), err.message);
end
cd (start);
clear tarnfit;
confirm_recursive_rmdir (false);
rmdir (orphan, 's');
assert (strcmp (which ('tarnfit'), module));
printf ('test_help: passed\n');

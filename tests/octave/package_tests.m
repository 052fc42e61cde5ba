% The Octave package's own %!test blocks (packaging/octave/tests/*.tst), run
% against the module of this build and the functions of mex/, so that a
% failing block shows here before a release is made: octave-cli ...
% package_tests.m FILE...  (scripts/release puts the same blocks at the end
% of the package's function files.)
1;
files = argv ();
passed = 0;
failed = 0;
for k = 1:numel (files)
  [n, nmax] = test (files{k}, 'quiet', stdout);
  if nmax == 0
    printf ('package_tests: %s has no tests\n', files{k});
    failed += 1;
  end
  passed += n;
  failed += nmax - n;
end
printf ('package_tests: %d passed, %d failed\n', passed, failed);
if failed > 0
  exit (1);
end

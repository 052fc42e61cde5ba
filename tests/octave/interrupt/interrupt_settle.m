% Run by interrupt_test.sh: interrupt_fit.m's long fit with the settled
% solver, which asks for Ctrl-C once per step.
1;
[X, T] = fixture ('slow');
settle = struct ('solver', 'settle');
warning ('off', 'tarnfit:passLimit');
tic; evalc ('tarnfit(X, T, 0, [], settle);'); t0 = toc;
warning ('on', 'tarnfit:passLimit');
system (sprintf ('(sleep %.3f; kill -INT %d) &', t0 / 3, getpid ()));
printf ('LONG FIT STARTS\n');
a = tarnfit (X, T, 0, [], settle);
printf ('FIT RETURNED\n');

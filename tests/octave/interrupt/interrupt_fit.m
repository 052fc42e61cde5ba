% Run by interrupt_test.sh: a long fit that a SIGINT (Ctrl-C) arrives in,
% part-way.  A fit that honours it ends at once; one that does not runs on
% to the pass limit and warns.
1;
[X, T] = fixture ('slow');
warning ('off', 'tarnfit:passLimit');
tic; evalc ('tarnfit(X, T, 0);'); t0 = toc;
warning ('on', 'tarnfit:passLimit');
system (sprintf ('(sleep %.3f; kill -INT %d) &', t0 / 3, getpid ()));
printf ('LONG FIT STARTS\n');
a = tarnfit (X, T, 0);
printf ('FIT RETURNED\n');

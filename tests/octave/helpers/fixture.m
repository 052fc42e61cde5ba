function [X, T] = fixture (name)
  % Deterministic data sets for the tests (no random-number generator, so
  % every host builds the same bits): X with the bias column first, T 0/1.
  switch name
    case 'small'      % 30 patterns, 6 features: converges in a few epochs
      M = 30; P = 6;
    case 'cycling'    % 60 patterns, 6 features: still moving at the pass limit
      M = 60; P = 6;
    case 'slow'       % long enough at TOL 0 to be interrupted part-way
      M = 200; P = 100;
    otherwise
      error ('fixture: unknown data set %s', name);
  end
  i = (1:M)';
  k = 1:P;
  F = sin (i * k * 0.7 + k) + 0.3 * cos (i * 1.3);
  if strcmp (name, 'slow')
    T = double (F(:,1) + F(:,2) + 0.5 * sin (i * 2.1) > 0);
  else
    T = double (F(:,1) + 0.5 * sin (i * 2.1) > 0);
  end
  X = [ones(M, 1) F];
end

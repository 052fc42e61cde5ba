%TARNFIT  Sparse logistic regression with a self-estimating L1 level.
%
%   ALPHA = tarnfit(X, T)
%   ALPHA = tarnfit(X, T, TOL)
%   ALPHA = tarnfit(X, T, ALPHA0)
%   ALPHA = tarnfit(X, T, TOL, ALPHA0)
%
%   Fits the weights ALPHA of the linear logistic model X*ALPHA to the 0/1
%   targets T by minimising the summed logistic loss plus lambda times the
%   summed magnitude of every weight but the first (the bias).  The level
%   lambda is not given: it re-estimates itself from the weights as N/E_w,
%   the number of non-zero non-bias weights over their summed magnitude.
%   Most weights of the result are exactly zero.
%
%   X       M-by-P real double matrix, full or sparse, one row per pattern,
%           one column per weight.  The first column feeds the bias and is not penalised:
%           make it a column of ones.  Standardize the other columns (mean 0,
%           standard deviation 1) first, or the penalty weighs them by their
%           scale and the fit may be slow to converge:
%             Z = (F - mean(F)) ./ std(F);  X = [ones(size(Z, 1), 1) Z];
%           X must be finite.  A sparse X (sparse double, real) is read in
%           place, never copied or made full, and gives exactly the weights
%           and progress of full(X) at a cost that follows its non-zeros:
%             X = [ones(M, 1) sparse(F)];
%           Scale a sparse F by its columns' standard deviations without
%           centring it (centring would fill it in).
%           Complex, logical or single X is refused; pass double(X).
%   T       M-by-1 targets coded 0/1 (double, logical or another real class).
%   TOL     tolerance of the fit, a number >= 0 (default 1e-6).  A third
%           argument is TOL when it is a single non-empty row (its first
%           element is used); with four arguments any other third argument
%           is ignored.  With a one-column X a third argument is always TOL.
%   ALPHA0  P-by-1 starting weights (default zeros): the fit starts from them
%           instead of from zero.  Zeros give exactly the cold fit; a fit's own
%           result ends at once.
%
%   ALPHA   P-by-1 weights, in the order of X's columns: ALPHA(1) is the
%           bias, ALPHA(k) belongs to column k.  Predict with
%           p = 1 ./ (1 + exp(-X*ALPHA)), the probability that T is 1.
%
%   Every call is a fresh fit: nothing, lambda included, carries over from
%   an earlier call.
%
%   Progress.  While it runs, the fit shows one line that each epoch (each
%   weight brought into play) rewrites in place:
%     epoch = 3   : Q = 18.477011  : E_w = 4.073366   : lambda = 0.499615 : N = 3
%   Q is the loss plus N*ln(E_w), E_w the summed magnitude of the non-bias
%   weights and N how many of them are non-zero.  The line is blanked at the
%   end.  Ctrl-C stops the fit (in Octave, within one pass).
%
%   Errors (identifier: message):
%     tarnfit:nargin       wrong number of input arguments
%     tarnfit:nargout      wrong number of output arguments
%     tarnfit:XClass       X must be a real 2-D double matrix, full or sparse: pass double(X)
%     tarnfit:XColumns     X must have at least one column: the first one feeds the bias
%     tarnfit:XSize        X must have fewer than 2^31 rows and columns
%     tarnfit:XFinite      X must be finite: it holds a NaN or Inf  (sparse: among its stored values)
%     tarnfit:XSparse      X is a malformed sparse matrix: its row indices or column starts are
%                          out of order or out of range  (never for a host's own sparse matrix)
%     tarnfit:TClass       T must be a real, full numeric or logical column of 0/1 targets
%     tarnfit:TRows        T must have the same number of rows as X
%     tarnfit:TColumn      T must be a column vector
%     tarnfit:TFinite      T must be finite: it holds a NaN or Inf
%     tarnfit:TOL          TOL must be a positive scalar  (also NaN, Inf or not a number)
%     tarnfit:ALPHAClass   ALPHA must be a real, full numeric column of weights
%     tarnfit:ALPHAColumn  ALPHA must be a column vector
%     tarnfit:ALPHARows    ALPHA must have the same number of rows as X has columns
%     tarnfit:ALPHAFinite  ALPHA must be finite: it holds a NaN or Inf
%     tarnfit:outOfMemory  out of memory for the working storage of the fit
%     tarnfit:interrupted  the fit was interrupted (MATLAB, with make_tarnfit(DIR, 'interrupt'))
%   The checks run in this order and the first failure is reported; no fit
%   runs.  Catch them by identifier:
%     try, a = tarnfit(X, T); catch err, if strcmp(err.identifier, 'tarnfit:TRows'), ... end, end
%
%   Warning tarnfit:passLimit: the fit stopped after 10000 passes without
%   converging.  ALPHA holds the weights of the last pass; standardize the
%   columns of X or give a larger TOL.
%
%   Build the module with make_tarnfit.  Example: examples/leukaemia_demo.m.

% This file holds the help text only; the function is the MEX module.

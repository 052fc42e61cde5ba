function varargout = tarnfit_halves (varargin)
%TARNFIT_HALVES  The subsample draw of tarnfit_stability (a MEX module).
%
%   [A, B] = tarnfit_halves(CLASSES, SEED, PAIR)
%
%   The two disjoint halves of complementary pair PAIR of subsamples, as
%   ascending 1-based row indices, drawn class by class: a class of n
%   patterns gives floor(n/2) to each half.  CLASSES is the M-by-1 column of
%   class codes 1 .. M (unique(labels)'s third output), SEED and PAIR are
%   integers 0 .. 2^32-1.  The draw is that of Python's
%   tarnfit.TarnfitStability: the same SEED and PAIR give the same halves.
%   tarnfit_stability calls it; there is seldom a reason to call it
%   yourself.
%
%   See also tarnfit_stability.

  % The module of the same name beside this file takes precedence over it;
  % this file is reached only when the module is missing.
  error ('tarnfit_halves:noModule', ...
         'tarnfit_halves: no tarnfit_halves module beside its help file in %s', ...
         fileparts (mfilename ('fullpath')));
end

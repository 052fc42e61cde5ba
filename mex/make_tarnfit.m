function make_tarnfit (outdir, varargin)
%MAKE_TARNFIT  Build the tarnfit MEX module inside MATLAB or GNU Octave.
%
%   make_tarnfit            builds tarnfit.<mexext> in this folder (mex/)
%   make_tarnfit (OUTDIR)   builds it in OUTDIR
%   make_tarnfit (OUTDIR, 'interrupt')
%                           MATLAB only: lets Ctrl-C stop a fit, through
%                           MATLAB's undocumented utIsInterruptPending (libut).
%                           Octave always honours Ctrl-C.
%
%   Needs a C++17 compiler set up for MEX files (MATLAB: mex -setup C++;
%   Octave: the liboctave-dev package or its equivalent).  Then add the
%   output folder to the path:  addpath(OUTDIR); help tarnfit
%   (the help file tarnfit.m is written beside the module).

  here = fileparts (mfilename ('fullpath'));
  root = fileparts (here);
  if nargin < 1 || isempty (outdir)
    outdir = here;
  end
  interrupt = any (strcmp (varargin, 'interrupt'));

  % The engine's sources: every .cpp under fit/ and progress/.
  sources = {fullfile(here, 'tarnfit_mex.cpp')};
  for sub = {'fit', 'progress'}
    found = dir (fullfile (root, sub{1}, '*.cpp'));
    for k = 1:numel (found)
      sources{end+1} = fullfile (root, sub{1}, found(k).name); %#ok<AGROW>
    end
  end
  target = fullfile (outdir, ['tarnfit.' mexext]);

  % Results must not depend on the compiler: no fused multiply-adds, no
  % fast-math.
  if exist ('OCTAVE_VERSION', 'builtin')
    old = getenv ('CXXFLAGS');
    setenv ('CXXFLAGS', '-O2 -std=c++17 -ffp-contract=off -pthread');
    [output, status] = mkoctfile ('--mex', ['-I' root], '-o', target, sources{:});
    setenv ('CXXFLAGS', old);
    if status ~= 0
      error ('make_tarnfit:failed', 'make_tarnfit: mkoctfile failed:\n%s', output);
    end
  else
    args = {'-largeArrayDims', ['-I' root], '-outdir', outdir, '-output', 'tarnfit'};
    cc = mex.getCompilerConfigurations ('C++', 'Selected');
    if isempty (cc)
      error ('make_tarnfit:noCompiler', 'make_tarnfit: no C++ compiler; run mex -setup C++');
    end
    if ispc && ~isempty (strfind (lower (cc.ShortName), 'msvc'))
      args{end+1} = 'COMPFLAGS=$COMPFLAGS /std:c++17 /fp:precise /EHsc';
    else
      args{end+1} = 'CXXFLAGS=$CXXFLAGS -std=c++17 -ffp-contract=off -pthread';
      args{end+1} = 'LDFLAGS=$LDFLAGS -pthread';
    end
    if interrupt
      args = [args, {'-DTARNFIT_MATLAB_INTERRUPT', '-lut'}];
    end
    try
      mex (args{:}, sources{:});
    catch err
      error ('make_tarnfit:failed', 'make_tarnfit: mex failed: %s', err.message);
    end
    if exist (target, 'file') ~= 2 && exist (target, 'file') ~= 3
      error ('make_tarnfit:failed', 'make_tarnfit: mex did not produce %s', target);
    end
  end
  % The help text goes beside the module and nowhere else: `help tarnfit`
  % reads it there, and the module of the same name takes precedence.
  [ok, msg] = copyfile (fullfile (here, 'tarnfit.m.in'), fullfile (outdir, 'tarnfit.m'));
  if ~ok
    error ('make_tarnfit:failed', 'make_tarnfit: cannot write the help file: %s', msg);
  end
  fprintf ('make_tarnfit: built %s\n', target);
end

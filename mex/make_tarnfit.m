function make_tarnfit (outdir, varargin)
%MAKE_TARNFIT  Build the tarnfit MEX module inside MATLAB or GNU Octave.
%
%   make_tarnfit            builds tarnfit.<mexext> in this folder (mex/), and
%                           tarnfit_halves.<mexext>, the subsample draw of
%                           tarnfit_stability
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

  % The engine's sources: every .cpp in the folders of fit/ and in
  % progress/.  The AVX2 kernels (*_avx2.cpp) are compiled on their own with
  % AVX2 enabled on x86 hosts, where the engine picks them at run time on
  % CPUs that have it; elsewhere they compile to nothing and the portable
  % kernels run.
  sources = {fullfile(here, 'tarnfit_mex.cpp')};
  avx2_sources = {};
  folders = {'progress'};
  rooms = dir (fullfile (root, 'fit'));
  for k = 1:numel (rooms)
    if rooms(k).isdir && rooms(k).name(1) ~= '.'
      folders{end+1} = fullfile ('fit', rooms(k).name); %#ok<AGROW>
    end
  end
  for sub = folders
    found = dir (fullfile (root, sub{1}, '*.cpp'));
    for k = 1:numel (found)
      file = fullfile (root, sub{1}, found(k).name);
      if x86_host () && ~isempty (regexp (found(k).name, '_avx2\.cpp$', 'once'))
        avx2_sources{end+1} = file; %#ok<AGROW>
      else
        sources{end+1} = file; %#ok<AGROW>
      end
    end
  end
  target = fullfile (outdir, ['tarnfit.' mexext]);
  objdir = tempname ();
  [ok, msg] = mkdir (objdir);
  if ~ok
    error ('make_tarnfit:failed', 'make_tarnfit: cannot make a folder for objects: %s', msg);
  end
  cleanup = onCleanup (@() remove_folder (objdir));

  % Results must not depend on the compiler: no fused multiply-adds, no
  % fast-math.
  if exist ('OCTAVE_VERSION', 'builtin')
    flags = '-O2 -std=c++17 -ffp-contract=off -pthread';
    old = getenv ('CXXFLAGS');
    objects = {};
    for k = 1:numel (avx2_sources)
      [~, name] = fileparts (avx2_sources{k});
      objects{end+1} = fullfile (objdir, [name '.o']); %#ok<AGROW>
      setenv ('CXXFLAGS', [flags ' -mavx2 -mfma']);
      [output, status] = mkoctfile ('-c', ['-I' root], '-o', objects{end}, avx2_sources{k});
      setenv ('CXXFLAGS', old);
      if status ~= 0
        error ('make_tarnfit:failed', 'make_tarnfit: mkoctfile failed:\n%s', output);
      end
    end
    setenv ('CXXFLAGS', flags);
    [output, status] = mkoctfile ('--mex', ['-I' root], '-o', target, sources{:}, objects{:});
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
    objects = {};
    if ~isempty (avx2_sources)
      if ispc && ~isempty (strfind (lower (cc.ShortName), 'msvc'))
        avx2_flags = 'COMPFLAGS=$COMPFLAGS /std:c++17 /fp:precise /EHsc /arch:AVX2';
      else
        avx2_flags = 'CXXFLAGS=$CXXFLAGS -std=c++17 -ffp-contract=off -pthread -mavx2 -mfma';
      end
      try
        mex ('-c', '-largeArrayDims', ['-I' root], '-outdir', objdir, avx2_flags, avx2_sources{:});
      catch err
        error ('make_tarnfit:failed', 'make_tarnfit: mex failed: %s', err.message);
      end
      found = [dir(fullfile (objdir, '*.o')); dir(fullfile (objdir, '*.obj'))];
      for k = 1:numel (found)
        objects{end+1} = fullfile (objdir, found(k).name); %#ok<AGROW>
      end
    end
    try
      mex (args{:}, sources{:}, objects{:});
    catch err
      error ('make_tarnfit:failed', 'make_tarnfit: mex failed: %s', err.message);
    end
    if exist (target, 'file') ~= 2 && exist (target, 'file') ~= 3
      error ('make_tarnfit:failed', 'make_tarnfit: mex did not produce %s', target);
    end
  end
  build_halves (here, root, outdir);
  % The help text goes beside the module and nowhere else: `help tarnfit`
  % reads it there, and the module of the same name takes precedence.
  [ok, msg] = copyfile (fullfile (here, 'tarnfit.m.in'), fullfile (outdir, 'tarnfit.m'));
  if ~ok
    error ('make_tarnfit:failed', 'make_tarnfit: cannot write the help file: %s', msg);
  end
  fprintf ('make_tarnfit: built %s\n', target);
end

% The small module of tarnfit_stability's subsample draw.
function build_halves (here, root, outdir)
  sources = {fullfile(here, 'tarnfit_halves_mex.cpp'), fullfile(root, 'resample', 'halves.cpp')};
  target = fullfile (outdir, ['tarnfit_halves.' mexext]);
  if exist ('OCTAVE_VERSION', 'builtin')
    old = getenv ('CXXFLAGS');
    setenv ('CXXFLAGS', '-O2 -std=c++17');
    [output, status] = mkoctfile ('--mex', ['-I' root], '-o', target, sources{:});
    setenv ('CXXFLAGS', old);
    if status ~= 0
      error ('make_tarnfit:failed', 'make_tarnfit: mkoctfile failed:\n%s', output);
    end
  else
    try
      mex ('-largeArrayDims', ['-I' root], '-outdir', outdir, '-output', 'tarnfit_halves', ...
           sources{:});
    catch err
      error ('make_tarnfit:failed', 'make_tarnfit: mex failed: %s', err.message);
    end
  end
end

% True on x86 hosts (32 or 64 bits), whose compilers take AVX2 flags.
function yes = x86_host ()
  if exist ('OCTAVE_VERSION', 'builtin')
    arch = computer ();
    yes = ~isempty (regexp (arch, '^(x86_64|i[3-6]86|amd64)', 'once'));
  else
    yes = any (strcmp (computer ('arch'), {'glnxa64', 'win64', 'win32', 'maci64'}));
  end
end

function remove_folder (folder)
  if exist (folder, 'dir')
    if exist ('OCTAVE_VERSION', 'builtin')
      confirm_recursive_rmdir (false, 'local');
    end
    rmdir (folder, 's');
  end
end

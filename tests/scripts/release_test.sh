#!/usr/bin/env bash
# Installs each artefact of a release (scripts/release DIR) as its users
# install it, in a fresh folder away from the checkout with nothing of the
# checkout beside it, and fits with it:
#   deb      its fields and files, lintian; dpkg installs it into a private
#            root (with a copy of this machine's package database, so that
#            its Depends are checked), the CLI there fits, predicts, shows
#            its manual page; dpkg removes it
#   python   pip installs the sdist and the wheel, each into a fresh venv
#   r        R CMD check --no-manual of the tarball (its testthat tests
#            against the deb's tarnfit-cli): Status OK or NOTE only
#   octave   pkg install -local into a private prefix, pkg load, the help
#            and the package's own %!test blocks of each function
#   windows  the zip unpacked; its modules under Wine against a stand-in
#            MATLAB host (the cross builds' host.exe and references)
#   cpp      the C++ library: cmake --install of the native build's "dev"
#            component into a private prefix; examples/cpp and a program of
#            the method's fit (installed_cpp/) built against it there
# Every host fits one small data set whose weights are pinned: each must
# give these very bits.
# Usage: release_test.sh DIR BUILD_W32 BUILD_W64 BUILD (the cross builds of
# scripts/test, whose Wine tests have made their references, and its native
# build)
set -euo pipefail
[[ $# -eq 4 ]] || { echo "usage: release_test.sh DIR BUILD_W32 BUILD_W64 BUILD" >&2; exit 2; }
root=$(cd "$(dirname "$0")/../.." && pwd)
release=$(cd "$1" && pwd)
w32=$(cd "$2" && pwd)
w64=$(cd "$3" && pwd)
native=$(cd "$4" && pwd)
version=$(cat "$root/VERSION")
jobs=$(nproc 2>/dev/null || echo 2)

away=$(mktemp -d "${TMPDIR:-/tmp}/tarnfit-installed.XXXXXX")
trap 'rm -rf "$away"' EXIT
cd "$away"
# Nothing of the checkout's builds reaches the installs: no variable that
# points there, and a home of their own (pip's cache, R's ~/.R, Octave's
# local packages).
unset TARNFIT_SOURCE_DIR TARNFIT_CLI TARNFIT_MEX_DIR TARNFIT_CMAKE_BUILD_DIR \
      R_LIBS R_LIBS_USER PYTHONPATH OCTAVE_PATH
export HOME=$away/home
mkdir -p "$HOME"

# The data: 48 patterns of 4 features, every value exact in binary; the
# method's own fit of it, the bias first, to 17 digits.
awk 'BEGIN {
  print "target,a,b,c,d"
  for (i = 0; i < 48; i++) {
    t = ((7 * i) % 11 + 2 * (i % 3) + i % 5 > 9) ? 1 : 0
    printf "%d,%.17g,%.17g,%.17g,%.17g\n", t, (7 * i) % 11 / 4 - 1.25, (5 * i) % 13 / 8 - 0.75,
           i % 3 - 1, (3 * i) % 7 / 2 - 1.5
  }
}' > data.csv
cat > expected_alpha <<'EOF'
-1.1853272587444381
7.4516455198332325
-1.4405087815947977
2.8753076381470506
0.95543491768286215
EOF

passed=0
failed=0
# report NAME STATUS LOG: one named check, its log shown if it failed.
report() {
  if [[ $2 -eq 0 ]]; then
    echo "release_test: ok   $1"
    passed=$((passed + 1))
  else
    echo "release_test: FAIL $1" >&2
    sed 's/^/  | /' "$3" >&2
    failed=$((failed + 1))
  fi
}
# check NAME COMMAND...: COMMAND as one check.  It runs in the background,
# where set -e holds inside functions too.
check() {
  local name=$1 status=0
  shift
  "$@" > "$away/check.out" 2>&1 &
  wait "$!" || status=$?
  report "$name" "$status" "$away/check.out"
}
same_alpha() { diff "$away/expected_alpha" "$1"; }

# --- deb -----------------------------------------------------------------
deb=$(ls "$release"/deb/tarnfit-cli_"$version"_*.deb)
deb_fields() {
  local f
  [[ $(dpkg-deb -f "$deb" Package) == tarnfit-cli ]]
  [[ $(dpkg-deb -f "$deb" Version) == "$version" ]]
  dpkg-deb -f "$deb" Depends | grep -q 'zlib1g'
  for f in Maintainer Section Priority Architecture Description; do
    [[ -n $(dpkg-deb -f "$deb" "$f") ]] || { echo "no $f"; return 1; }
  done
  dpkg-deb -c "$deb" | awk '{ print $6 }' | sort > deb_files
  for f in ./usr/bin/tarnfit-cli ./usr/share/man/man1/tarnfit-cli.1.gz \
           ./usr/share/doc/tarnfit-cli/copyright ./usr/share/doc/tarnfit-cli/changelog.gz; do
    grep -qx "$f" deb_files || { echo "no $f in the package"; return 1; }
  done
  # Debian's own checks of a package: no error and no warning.
  lintian --fail-on error,warning "$deb"
}
check "deb: control fields, files, lintian" deb_fields

droot=$away/dpkg-root
if [[ $(id -u) -eq 0 ]]; then
  deb_install() {
    mkdir -p "$droot/var/lib/dpkg/info" "$droot/var/lib/dpkg/updates" "$droot/var/lib/dpkg/triggers"
    cp /var/lib/dpkg/status "$droot/var/lib/dpkg/status"
    touch "$droot/var/lib/dpkg/available"
    dpkg --root="$droot" --install "$deb"
    dpkg --root="$droot" --status tarnfit-cli | grep -qx 'Status: install ok installed'
  }
  check "deb: dpkg --install into a private root" deb_install
else
  check "deb: unpacked into a private root (not root: no dpkg --install)" dpkg-deb -x "$deb" "$droot"
fi
cli=$droot/usr/bin/tarnfit-cli
deb_run() {
  [[ $("$cli" --version | head -n 1) == "tarnfit-cli (tarnfit) $version" ]]
  "$cli" data.csv | /usr/bin/python3 -c 'import json, sys
for v in json.load(sys.stdin)["alpha"]: print("%.17g" % v)' > cli_alpha
  same_alpha cli_alpha
  "$cli" --standardize data.csv > model.json
  "$cli" predict model.json data.csv > p.txt
  [[ $(wc -l < p.txt) -eq 48 ]]
  MANWIDTH=80 man -l "$droot/usr/share/man/man1/tarnfit-cli.1.gz" > man.txt 2> man.err
  [[ ! -s man.err ]] && grep -q '^EXIT STATUS' man.txt && grep -q -- '--version' man.txt
}
check "deb: tarnfit-cli fits, predicts, its man page" deb_run

# --- the others, side by side (each in a folder of its own) ---------------
python_part() {
  local kind file venv
  for kind in sdist wheel; do
    case $kind in
      sdist) file=$release/python/tarnfit-$version.tar.gz ;;
      wheel) file=$(ls "$release"/python/tarnfit-"$version"-*.whl) ;;
    esac
    venv=$away/python/venv-$kind
    /usr/bin/python3 -m venv --system-site-packages "$venv"
    CMAKE_BUILD_PARALLEL_LEVEL=$jobs \
      "$venv/bin/pip" install --quiet --no-build-isolation --no-index "$file"
    (cd "$away/python" && "$venv/bin/python" - "$version" "$venv" "$away/data.csv" > "alpha_$kind") <<'EOF'
import importlib.metadata as metadata
import sys

import numpy as np

import tarnfit

version, venv, data = sys.argv[1:]
assert tarnfit.__file__.startswith(venv), tarnfit.__file__
assert tarnfit.__version__ == version == metadata.version("tarnfit"), tarnfit.__version__
meta = metadata.metadata("tarnfit")
assert meta["License"] == "MIT", meta["License"]
assert "License :: OSI Approved :: MIT License" in meta.get_all("Classifier")
table = np.loadtxt(data, delimiter=",", skiprows=1)
F, t = table[:, 1:], table[:, 0]
result = tarnfit.fit(np.column_stack([np.ones(len(t)), F]), t)
for v in result.alpha:
    print("%.17g" % v)
clf = tarnfit.TarnfitClassifier().fit(F, t)
assert (clf.predict(F) == t).mean() >= 0.9
EOF
    same_alpha "$away/python/alpha_$kind"
  done
}

r_part() {
  cd "$away/r"
  TARNFIT_CLI=$cli MAKEFLAGS="-j $jobs" R CMD check --no-manual "$release/r/tarnfit_$version.tar.gz" ||
    { cat tarnfit.Rcheck/tests/testthat.Rout.fail 2>/dev/null; return 1; }
  grep -q 'compiling the engine in .*/src/engine$' tarnfit.Rcheck/00install.out
  if grep -E '^Status: .*(WARNING|ERROR)' tarnfit.Rcheck/00check.log; then
    echo "R CMD check gave a WARNING or an ERROR"
    return 1
  fi
  grep -q '\[ FAIL 0 | WARN 0 | SKIP 0 | PASS [0-9]* \]' tarnfit.Rcheck/tests/testthat.Rout ||
    { echo "the R package's tests failed, warned or skipped"; return 1; }
  grep '^Status: ' tarnfit.Rcheck/00check.log > status
  R_LIBS=$away/r/tarnfit.Rcheck Rscript - "$version" "$away/data.csv" > alpha <<'EOF'
args <- commandArgs(trailingOnly = TRUE)
library(tarnfit)
stopifnot(packageVersion("tarnfit") == args[1],
          packageDescription("tarnfit")$License == "MIT + file LICENSE",
          startsWith(find.package("tarnfit"), getwd()))
d <- read.csv(args[2])
fit <- tarnfit(as.matrix(d[, -1]), d$target, solver = "passes", standardize = FALSE)
cat(sprintf("%.17g", fit$alpha), sep = "\n")
EOF
  same_alpha alpha
}

octave_part() {
  cd "$away/octave"
  octave-cli --norc --no-history --quiet --eval "
    here = pwd ();
    pkg ('prefix', fullfile (here, 'packages'), fullfile (here, 'packages'));
    pkg ('local_list', fullfile (here, 'octave_packages'));
    pkg ('global_list', fullfile (here, 'global_packages'));
    pkg ('install', '-local', '$release/octave/tarnfit-$version.tar.gz');
    pkg ('load', 'tarnfit');
    list = pkg ('list');
    assert (numel (list) == 1 && strcmp (list{1}.name, 'tarnfit') && strcmp (list{1}.version, '$version'));
    failed = 0;
    for f = {'tarnfit', 'tarnfit_model', 'tarnfit_predict', 'tarnfit_stability', 'tarnfit_halves'}
      assert (strncmp (which (f{1}), here, numel (here)), which (f{1}));
      assert (! isempty (help (f{1})), ['no help for ' f{1}]);
      [n, nmax] = test (f{1}, 'quiet', stdout);
      printf ('%s: %d of %d tests passed\n', f{1}, n, nmax);
      failed += (nmax == 0) + (nmax - n);
    end
    assert (failed == 0, 'the package tests failed');
    d = dlmread ('$away/data.csv', ',', 1, 0);
    evalc ('alpha = tarnfit ([ones(rows (d), 1) d(:, 2:end)], d(:, 1));');
    fid = fopen ('alpha', 'w');  fprintf (fid, '%.17g\n', alpha);  fclose (fid);
    pkg ('uninstall', '-local', 'tarnfit');
    assert (isempty (pkg ('list')));
  "
  same_alpha alpha
  [[ ! -e packages/tarnfit-$version ]]
}

windows_part() {
  local zip=$release/windows/tarnfit-$version-windows.zip
  local dir=$away/windows/tarnfit-$version arch build suffix objdump module
  cd "$away/windows"
  unzip -q "$zip"
  (cd "$dir" && LC_ALL=C ls) > files
  printf '%s\n' LICENSE.txt README.txt tarnfit.m tarnfit.mexw32 tarnfit.mexw64 tarnfit_halves.mexw32 \
    tarnfit_halves.mexw64 tarnfit_model.m tarnfit_predict.m tarnfit_stability.m | diff - files
  grep -q $'\r$' "$dir/README.txt"
  for arch in win32 win64; do
    case $arch in
      win32) build=$w32 suffix=mexw32 objdump=i686-w64-mingw32-objdump ;;
      win64) build=$w64 suffix=mexw64 objdump=x86_64-w64-mingw32-objdump ;;
    esac
    for module in tarnfit tarnfit_halves; do
      cmake -DOBJDUMP="$(command -v $objdump)" -DMODULE="$dir/$module.$suffix" \
        -P "$root/win/check_module.cmake"
    done
    mkdir "$away/windows/$arch"
    cp -R "$build/win/reference" "$away/windows/$arch/"
    (cd "$away/windows/$arch" &&
       sh "$root/win/run_wine.sh" wine "$arch" "$build/win/host/host.exe" "$dir/tarnfit.$suffix" \
         --halves "$dir/tarnfit_halves.$suffix" reference/sonar.csv reference/sonar.json reference/sonar.progress \
         reference/all_bcrabl.csv reference/all_bcrabl.json reference/all_bcrabl.progress \
         sparse:reference/spam.csv reference/spam.json reference/spam.progress)
  done
}

cpp_part() {
  local prefix=$away/cpp/prefix program
  cmake --install "$native" --prefix "$prefix" --component dev
  # The public header alone: it includes nothing of the engine's.
  ! grep -q '#include "' "$prefix/include/tarnfit/tarnfit.h"
  cp -R "$root/examples/cpp" "$away/cpp/example"
  cp -R "$root/tests/scripts/installed_cpp" "$away/cpp/method"
  for program in example method; do
    cmake -S "$away/cpp/$program" -B "$away/cpp/build-$program" -DCMAKE_PREFIX_PATH="$prefix"
    cmake --build "$away/cpp/build-$program"
  done
  "$away/cpp/build-method/method" < "$away/data.csv" > "$away/cpp/alpha"
  same_alpha "$away/cpp/alpha"
  "$away/cpp/build-example/fit_csv" < "$away/data.csv" > "$away/cpp/example.txt"
  grep -q "^tarnfit $version: 48 patterns, 4 features$" "$away/cpp/example.txt"
  grep -q '^converged after ' "$away/cpp/example.txt"
  grep -q '^training accuracy ' "$away/cpp/example.txt"
}

pids=()
names=(python r octave windows cpp)
for name in "${names[@]}"; do
  mkdir -p "$away/$name"
  ( set -euo pipefail; "${name}_part" ) > "$away/$name.log" 2>&1 &
  pids+=("$!")
done
labels=("python: pip installs the sdist and the wheel in fresh venvs; fit, classifier, version, licence"
        "r: R CMD check --no-manual of the tarball away from the checkout; fit"
        "octave: pkg install -local, load, help and the package's %!test blocks; fit; uninstall"
        "windows: the zip's files; its modules' imports and exports, and under Wine"
        "cpp: cmake --install of the library; examples/cpp and the method's fit by find_package")
for i in "${!pids[@]}"; do
  status=0
  wait "${pids[$i]}" || status=$?
  report "${labels[$i]}" "$status" "$away/${names[$i]}.log"
done
[[ -f "$away/r/status" ]] && echo "release_test: R CMD check: $(cat "$away/r/status")"

if [[ $(id -u) -eq 0 ]]; then
  deb_remove() {
    dpkg --root="$droot" --remove tarnfit-cli
    [[ ! -e $cli && ! -e $droot/usr/share/man/man1/tarnfit-cli.1.gz ]]
  }
  check "deb: dpkg --remove from the private root" deb_remove
fi

echo "release_test: $passed passed, $failed failed"
[[ $failed -eq 0 ]]

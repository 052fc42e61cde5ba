#!/usr/bin/env bash
# Runs the fenced code blocks of the user documentation, by their info string:
#   sh      bash -euo pipefail, from the repository root (R_LIBS as for r)
#   python  build/venv/bin/python, each block on its own
#   octave  octave-cli with build/ (the module) and mex/ on the load path
#   r       Rscript with R_LIBS=build/r/lib
#   text    not run: signatures, output samples, file formats
# Every block must have one of these info strings, and no sh line may begin
# with a "$ " prompt; --check checks that alone and runs nothing.
#
# Usage: tests/scripts/doc_commands.sh [--check] [FILE...]
# (default: README.md and docs/*.md).  It needs what scripts/test builds
# first: build/ with tarnfit-cli and the module, the venv build/venv with the
# package, and the R package in build/r/lib.  A failing block is named by its
# file and line, with its output; every block runs, and the exit status is 1
# if any failed.
#
# Two lines are not run, each on its own in an sh block: `scripts/test`, the
# command that runs this script (CI runs it: .ci/run), and `scripts/release
# build/release`, which scripts/test has run just before.  The blocks run
# with HOME in a folder of their own, removed at the end, so that what they
# install for the user (Octave's pkg install -local) stays out of the real
# home.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

check_only=0
if [[ ${1-} == --check ]]; then
  check_only=1
  shift
fi
if [[ $# -eq 0 ]]; then
  set -- README.md docs/*.md
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/home"

# Splits FILE into one file per block under $work, named by its number, and
# writes "number info line" to $work/blocks; a block's indentation (inside a
# list item) is taken off its lines.  A bad block prints "FILE:LINE: why".
split_blocks() {
  awk -v dir="$work" -v src="$1" '
    function fail(line, why) { printf "%s:%d: %s\n", src, line, why; bad = 1 }
    !open && /^[ \t]*```/ {
      indent = $0; sub(/```.*/, "", indent)
      info = substr($0, length(indent) + 4); gsub(/[ \t]+$/, "", info)
      n++; open = 1; start = NR; out = dir "/" n
      printf "" > out
      if (info !~ /^(sh|python|octave|r|text)$/)
        fail(NR, "a fenced block needs the info string sh, python, octave, r or text, not \"" info "\"")
      printf "%d %s %d\n", n, info, NR >> (dir "/blocks")
      next
    }
    open && /^[ \t]*```[ \t]*$/ { open = 0; close(out); next }
    open {
      line = $0
      if (substr(line, 1, length(indent)) == indent) line = substr(line, length(indent) + 1)
      if (info == "sh" && line ~ /^\$ /)
        fail(NR, "an sh block holds plain commands, without a \"$ \" prompt")
      print line >> out
    }
    END {
      if (open) fail(start, "a fenced block is not closed")
      exit bad
    }' "$1"
}

# Runs block file $2 of info string $1; its output goes to $3.
run_block() {
  case $1 in
    sh)
      grep -vxE '[[:space:]]*scripts/(test|release build/release)[[:space:]]*' "$2" > "$2.sh" || true
      R_LIBS="$root/build/r/lib" bash -euo pipefail "$2.sh" ;;
    python) "$root/build/venv/bin/python" "$2" ;;
    octave) octave-cli --norc --no-history --quiet --path "$root/build" --path "$root/mex" "$2" ;;
    r) R_LIBS="$root/build/r/lib" Rscript "$2" ;;
  esac > "$3" 2>&1 < /dev/null
}

status=0 ran=0 failed=0
for doc in "$@"; do
  rm -f "$work"/[0-9]* "$work"/block_* "$work/blocks"
  split_blocks "$doc" || { status=1; continue; }
  [[ $check_only -eq 1 || ! -s "$work/blocks" ]] && continue
  while read -r n info line; do
    [[ $info == text ]] && continue
    # octave-cli runs a script file by its name; Rscript and python take any.
    block=$work/$n
    [[ $info == octave ]] && { mv "$block" "$work/block_$n.m"; block=$work/block_$n.m; }
    ran=$((ran + 1))
    if HOME=$work/home run_block "$info" "$block" "$work/out"; then
      echo "doc_commands: $doc:$line: $info block ok"
    else
      echo "doc_commands: $doc:$line: the $info block failed; its output:" >&2
      sed 's/^/  | /' "$work/out" >&2
      failed=$((failed + 1))
      status=1
    fi
  done < "$work/blocks"
done
if [[ $check_only -eq 0 ]]; then
  echo "doc_commands: $((ran - failed)) passed, $failed failed"
fi
exit $status

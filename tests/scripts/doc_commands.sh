#!/usr/bin/env bash
# Runs the fenced code blocks of the user documentation, by their info string:
#   sh      bash -euo pipefail, from the repository root (R_LIBS as for r)
#   python  build/venv/bin/python, each block on its own
#   octave  octave-cli with build/ (the module) and mex/ on the load path
#   r       Rscript with R_LIBS=build/r/lib
#   output  what the block run before it prints (standard output and error
#           together): each of its lines, in order, must be a line of that
#           output, which may hold more lines between and after them; "..."
#           at a line's end stands for any rest of the line (a time, say),
#           at its start for anything before (a path)
#   text    not run: signatures, file formats, output that no block here
#           prints (a benchmark's)
# Every block must have one of these info strings, and no sh line may begin
# with a "$ " prompt; --check checks that alone and runs nothing.  A block
# whose output holds a warning (CMake's own aside) fails unless an output
# block after it shows a line of that warning: an example that warns says so.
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
      if (info !~ /^(sh|python|octave|r|output|text)$/)
        fail(NR, "a fenced block needs the info string sh, python, octave, r, output or text, not \"" info "\"")
      if (info == "output" && last !~ /^(sh|python|octave|r)$/)
        fail(NR, "an output block follows a block that runs (sh, python, octave or r)")
      if (info != "text") last = info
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

# Whether the lines of output block $1 are, in order, lines of output $2
# (trailing blanks aside; "..." at a line's end: any rest of the line, at
# its start: anything before).  Prints the first line not found.
shows() {
  awk -v want="$1" '
    function trim(s) { sub(/[ \t\r]+$/, "", s); return s }
    function matches(pat, got,    open_head, open_tail, mid) {
      open_head = pat ~ /^\.\.\./; open_tail = pat ~ /\.\.\.$/ && length(pat) > 3
      mid = pat
      if (open_head) mid = substr(mid, 4)
      if (open_tail) mid = substr(mid, 1, length(mid) - 3)
      if (open_head && open_tail) return index(got, mid) > 0
      if (open_tail) return substr(got, 1, length(mid)) == mid
      if (open_head) return length(got) >= length(mid) && substr(got, length(got) - length(mid) + 1) == mid
      return got == pat
    }
    BEGIN { while ((getline line < want) > 0) w[++n] = trim(line); i = 1 }
    i <= n && matches(w[i], trim($0)) { i++ }
    END { if (i <= n) { print "  not shown by the run: " w[i]; exit 1 } }' "$2"
}
# A warning of the example itself: CMake's own, of a build folder configured
# before (a toolchain given again), is not the example's.
warns() { grep -i 'warning' "$1" | grep -qv '^CMake Warning'; }

status=0 ran=0 failed=0
# fail DOC LINE WHY OUTPUT: one failed block.
fail_block() {
  echo "doc_commands: $1:$2: $3; its output:" >&2
  sed 's/^/  | /' "$4" >&2
  failed=$((failed + 1))
  status=1
}
for doc in "$@"; do
  rm -f "$work"/[0-9]* "$work"/block_* "$work/blocks"
  split_blocks "$doc" || { status=1; continue; }
  [[ $check_only -eq 1 || ! -s "$work/blocks" ]] && continue
  # A block that warned, until an output block shows the warning: its line.
  warned=
  while read -r n info line; do
    [[ $info == text ]] && continue
    if [[ $info == output ]]; then
      if ! shows "$work/$n" "$work/out" > "$work/missing"; then
        cat "$work/missing" >> "$work/out"
        fail_block "$doc" "$line" "the output block does not match what the block before it printed" "$work/out"
      elif [[ -n $warned ]] && warns "$work/$n"; then
        warned=
      fi
      continue
    fi
    if [[ -n $warned ]]; then
      fail_block "$doc" "$warned" "the block warns, and no output block after it shows the warning" "$work/warned"
      warned=
    fi
    # octave-cli runs a script file by its name; Rscript and python take any.
    block=$work/$n
    [[ $info == octave ]] && { mv "$block" "$work/block_$n.m"; block=$work/block_$n.m; }
    ran=$((ran + 1))
    if HOME=$work/home run_block "$info" "$block" "$work/out"; then
      echo "doc_commands: $doc:$line: $info block ok"
      if warns "$work/out"; then
        warned=$line
        cp "$work/out" "$work/warned"
      fi
    else
      fail_block "$doc" "$line" "the $info block failed" "$work/out"
    fi
  done < "$work/blocks"
  [[ -z $warned ]] ||
    fail_block "$doc" "$warned" "the block warns, and no output block after it shows the warning" "$work/warned"
done
if [[ $check_only -eq 0 ]]; then
  echo "doc_commands: $((ran - failed)) passed, $failed failed"
fi
exit $status

#!/usr/bin/env bash
# Ctrl-C during a fit: Octave's interrupt is raised from inside the call (the
# script stops there, with a non-zero status), and the fit is not run on to
# its end first.  Usage: interrupt_test.sh OCTAVE_CLI BUILD_DIR [SCRIPT]
# (SCRIPT: interrupt_fit.m by default, interrupt_settle.m for the settled solver)
set -u
here=$(cd "$(dirname "$0")" && pwd)
script=${3:-interrupt_fit.m}
out=$("$1" --norc --no-history --quiet --path "$2" --path "$here" --path "$here/../helpers" \
  "$here/$script" 2>&1)
status=$?
text=$(printf '%s' "$out" | tr '\b' '\n' | grep -av '^ *$' | grep -av '^epoch')
printf '%s\n' "$text"
fail() { echo "interrupt_test: $*" >&2; exit 1; }
[[ $text == *"LONG FIT STARTS"* ]] || fail "the script did not reach the long fit"
[[ $status -ne 0 ]] || fail "octave-cli exited with status 0 after the interrupt"
[[ $text != *"FIT RETURNED"* ]] || fail "the script went on after the interrupted call"
[[ $text != *"limit of 10000 passes"* && $text != *"limit of 20000 steps"* ]] ||
  fail "the fit ran on to its limit before the interrupt"
echo "interrupt_test: passed"

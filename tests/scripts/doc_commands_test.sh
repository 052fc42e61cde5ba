#!/usr/bin/env bash
# tests/scripts/doc_commands.sh on small documents of its own: which blocks
# it runs, that a bad info string, a "$ " prompt or an unclosed fence fails
# its check, and that a failing block is named by file and line while the
# blocks after it still run.
# Usage: doc_commands_test.sh PATH/TO/doc_commands.sh
set -euo pipefail
runner=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "doc_commands_test: $*" >&2; exit 1; }
fence='```'

cat > "$work/good.md" <<DOC
# A document

${fence}text
not run: false
${fence}

- A block in a list item, indented:

  ${fence}sh
  test "\$(pwd)" = "$(cd "$(dirname "$runner")/../.." && pwd)"
  test "\$HOME" != "$HOME" && test -d "\$HOME"
  echo ran >> "$work/ran"
  ${fence}
DOC
out=$(bash "$runner" "$work/good.md") || fail "good.md failed: $out"
[[ $(cat "$work/ran") == ran ]] || fail "the sh block of good.md did not run once"
grep -qx 'doc_commands: 1 passed, 0 failed' <<< "$out" || fail "good.md: $out"

printf '%s\n' "${fence}" 'x' "${fence}" '' "${fence}bash" 'x' "${fence}" > "$work/info.md"
printf '%s\n' '' "${fence}sh" '$ ls' "${fence}" > "$work/prompt.md"
printf '%s\n' "${fence}python" 'print(1)' > "$work/open.md"
for case in "info.md:1:" "info.md:5:" "prompt.md:3:" "open.md:1:"; do
  doc=${case%%:*}
  if out=$(bash "$runner" --check "$work/$doc" 2>&1); then fail "$doc passed its check"; fi
  grep -q "^$work/$case " <<< "$out" || fail "$doc: no line for $case in: $out"
done

printf '%s\n' "${fence}sh" 'echo visible; false' "${fence}" "${fence}sh" "echo after >> $work/after" \
  "${fence}" > "$work/failing.md"
if out=$(bash "$runner" "$work/failing.md" 2>&1); then fail "failing.md passed"; fi
grep -q "^doc_commands: $work/failing.md:1: the sh block failed" <<< "$out" || fail "failing.md: $out"
grep -q '| visible' <<< "$out" || fail "failing.md: its output is not shown: $out"
[[ -f "$work/after" ]] || fail "the block after a failing one did not run"
grep -qx 'doc_commands: 1 passed, 1 failed' <<< "$out" || fail "failing.md: $out"
echo "doc_commands_test: all cases pass"

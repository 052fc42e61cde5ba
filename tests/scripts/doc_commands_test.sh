#!/usr/bin/env bash
# tests/scripts/doc_commands.sh on small documents of its own: which blocks
# it runs, that a bad info string, a "$ " prompt or an unclosed fence fails
# its check, that a failing block is named by file and line while the
# blocks after it still run, that an output block must match what the block
# before it printed, and that a block that warns needs an output block that
# shows the warning.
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
# Output blocks: each case is a document of one sh block and one output
# block, and whether the runner passes it.
out_case() {
  local name=$1 expect=$2 command=$3
  shift 3
  { printf '%s\n' "${fence}sh" "$command" "${fence}" '' "${fence}output"; printf '%s\n' "$@"; echo "${fence}"; } \
    > "$work/$name.md"
  if bash "$runner" "$work/$name.md" > "$work/$name.out" 2>&1; then got=pass; else got=fail; fi
  [[ $got == "$expect" ]] || fail "$name: expected $expect, got $got: $(cat "$work/$name.out")"
}
lines="printf 'one\ntwo 0.01 s\n/tmp/x.py:1: note: short\nthree\n'"
out_case in_order pass "$lines" one three
out_case excerpt_with_dots pass "$lines" 'two ...' '...note: short' three
out_case out_of_order fail "$lines" three one
out_case not_printed fail "$lines" four
out_case dots_need_the_start fail "$lines" 'twelve ...'
warned="printf 'result\n/tmp/x.py:1: UserWarning: short\n'"
out_case warning_shown pass "$warned" '...UserWarning: short'
out_case warning_unshown fail "$warned" result
printf '%s\n' "${fence}sh" 'echo "warning: careful"' "${fence}" > "$work/warns.md"
if out=$(bash "$runner" "$work/warns.md" 2>&1); then fail "warns.md passed"; fi
grep -q "^doc_commands: $work/warns.md:1: the block warns" <<< "$out" || fail "warns.md: $out"
printf '%s\n' "${fence}output" 'x' "${fence}" > "$work/orphan.md"
if bash "$runner" --check "$work/orphan.md" > /dev/null 2>&1; then fail "an output block with no block before it passed"; fi
echo "doc_commands_test: all cases pass"

#!/usr/bin/env bash
# The manual page against tarnfit-cli --help: the same options, each with an
# entry of its own in OPTIONS, an entry for each command (fit, predict) and
# for each exit status of the help's "Exit status", and a page that groff
# formats without a warning.
# Usage: man_page_test.sh PATH/TO/tarnfit-cli PATH/TO/tarnfit-cli.1
set -euo pipefail
cli=$1
page=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "man_page_test: $*" >&2; failed=1; }

"$cli" --help > "$work/help"
# The page's text with roff's \- as a plain -, comment lines left out.
grep -v '^\.\\"' "$page" | sed 's/\\-/-/g' > "$work/page"

# Options: every -x and --name that stands as a word.
options() { grep -oE '(^|[^A-Za-z0-9_-])--?[a-z][a-z-]*' "$1" | grep -oE -- '--?[a-z][a-z-]*$' | sort -u; }
options "$work/help" > "$work/help_options"
options "$work/page" > "$work/page_options"
[[ -s "$work/help_options" ]] || fail "no option found in --help"
# Each option of --help has an entry of its own in OPTIONS: a tagged
# paragraph (.TP) whose tag names it.
awk '/^\.SH/ { in_options = ($0 ~ /^\.SH +"?OPTIONS"?$/); next }
     in_options && /^\.TP/ { getline; print }' "$work/page" > "$work/option_tags"
options "$work/option_tags" > "$work/entry_options"
while read -r o; do
  grep -qx -- "$o" "$work/entry_options" || fail "--help's option $o has no entry in the manual page's OPTIONS"
done < "$work/help_options"
while read -r o; do
  grep -qx -- "$o" "$work/help_options" || fail "the manual page's option $o is not in --help"
done < "$work/page_options"

# The commands and the exit statuses, each an entry (.TP) of its section.
entries() {  # the first word of each entry of section $1
  awk -v want="$1" '
    /^\.SH/ { sub(/^\.SH +/, ""); gsub(/"/, ""); section = $0; next }
    section == want && /^\.TP/ { getline; sub(/^\.B +/, ""); print $1 }' "$work/page"
}
for c in fit predict; do
  entries COMMANDS | grep -qx "$c" || fail "the manual page's COMMANDS has no entry '$c'"
done
# "Exit status: 0 ..., 2 ..." in --help: the numbers that start a clause.
statuses=$(sed -n '/^Exit status:/,$p' "$work/help" | grep -oE '(^Exit status:|[,(]) ?[0-9]+ ' |
           grep -oE '[0-9]+' | sort -u)
[[ -n "$statuses" ]] || fail "no exit status found in --help"
for s in $statuses; do
  entries "EXIT STATUS" | grep -qx "$s" || fail "exit status $s of --help is not in the manual page"
done
while read -r s; do
  grep -qx "$s" <<< "$statuses" || fail "the manual page's exit status $s is not in --help"
done < <(entries "EXIT STATUS")

# groff's warnings (-ww), nothing formatted (-z).
if ! warnings=$(groff -man -ww -z -Tutf8 "$page" 2>&1) || [[ -n "$warnings" ]]; then
  fail "groff warns about the manual page: $warnings"
fi

if [[ $failed -eq 0 ]]; then
  echo "man_page_test: $(wc -l < "$work/help_options") options, fit, predict and exit statuses $(echo $statuses) in both"
fi
exit $failed

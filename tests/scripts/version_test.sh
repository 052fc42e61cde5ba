#!/usr/bin/env bash
# The one version, VERSION, where a package needs it written out: R's
# DESCRIPTION, CHANGES.md's heading of this release and tarnfit-cli
# --version; the Python package takes it from VERSION (pyproject.toml names
# no version of its own).
# Usage: version_test.sh ROOT PATH/TO/tarnfit-cli
set -euo pipefail
root=$1
cli=$2
failed=0
fail() { echo "version_test: $*" >&2; failed=1; }

version=$(cat "$root/VERSION")
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "VERSION holds '$version', not one line MAJOR.MINOR.PATCH"

description=$(sed -n 's/^Version: *//p' "$root/r/tarnfit/DESCRIPTION")
[[ $description == "$version" ]] || fail "r/tarnfit/DESCRIPTION has Version '$description', VERSION $version"

heading=$(grep -m1 '^## ' "$root/CHANGES.md" || true)
[[ $heading == "## $version" ]] || fail "CHANGES.md's first heading is '$heading', not '## $version'"

first=$("$cli" --version | head -n 1)
[[ $first == "tarnfit-cli (tarnfit) $version" ]] || fail "tarnfit-cli --version says '$first'"

if grep -qE '^[[:space:]]*version[[:space:]]*=' "$root/python/pyproject.toml" ||
   ! grep -qE '^dynamic = \[.*"version".*\]' "$root/python/pyproject.toml"; then
  fail "python/pyproject.toml must leave the version to setup.py (dynamic), which reads VERSION"
fi

[[ $failed -eq 0 ]] && echo "version_test: $version everywhere"
exit $failed

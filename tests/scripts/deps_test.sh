#!/usr/bin/env bash
# scripts/deps against stand-ins for dpkg, dpkg-query, apt-get and id: which
# packages it installs, with which options, and that it takes a package that
# is already there in any of its forms (gnuplot-qt for gnuplot-nox) as met.
# Usage: deps_test.sh PATH/TO/scripts/deps
set -euo pipefail
deps=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"

# The stand-ins read the machine they pretend to be from $work.
cat > "$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
pkg=${!#}
grep -qx "$pkg" "$STUB_DIR/installed" && { printf 'install ok installed'; exit 0; }
exit 1
STUB
cat > "$work/bin/dpkg" <<'STUB'
#!/usr/bin/env bash
case "$1" in
  --print-architecture) echo amd64 ;;
  --print-foreign-architectures) echo i386 ;;
  *) echo "dpkg $*" >> "$STUB_DIR/calls" ;;
esac
STUB
cat > "$work/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "apt-get $*" >> "$STUB_DIR/calls"
STUB
cat > "$work/bin/id" <<'STUB'
#!/usr/bin/env bash
echo "$STUB_UID"
STUB
chmod +x "$work/bin/"*

passed=0
failed=0
# name | uid | installed packages | group | expected status | expected install line
# ("-" for no apt-get install at all)
while IFS='|' read -r name uid installed group status want; do
  [[ -z "$name" ]] && continue
  printf '%s\n' $installed > "$work/installed"
  : > "$work/calls"
  set +e
  STUB_DIR=$work STUB_UID=$uid PATH="$work/bin:$PATH" bash "$deps" $group > "$work/out" 2>&1
  got_status=$?
  set -e
  if [[ $uid -eq 0 ]]; then
    got=$(grep '^apt-get install' "$work/calls" || echo -)
  else
    got=$(grep -o 'apt-get install.*' "$work/out" || echo -)
  fi
  if [[ $got_status -eq $status && "$got" == "$want" ]] && ! grep -qE '^apt-get (remove|purge|autoremove)' "$work/calls"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL $name: status $got_status (want $status), install line '$got' (want '$want')"
    cat "$work/out" "$work/calls"
  fi
done <<'CASES'
gnuplot-qt is a gnuplot|0|gnuplot-qt fonts-freefont-otf|plot|0|-
gnuplot-x11 is a gnuplot|0|gnuplot-x11|plot|0|apt-get install -y -q --no-remove --no-install-recommends fonts-freefont-otf
nothing yet|0||plot|0|apt-get install -y -q --no-remove --no-install-recommends gnuplot-nox fonts-freefont-otf
all there|0|cmake g++ make pkg-config zlib1g-dev|build|0|-
not root|1000||plot|1|apt-get install -y --no-remove --no-install-recommends gnuplot-nox fonts-freefont-otf
CASES
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]

#!/bin/sh
# make_reference.sh CLI DIR DATA.csv.gz...: for each data set, the plain CSV
# that host.exe reads and the native build's fit of it: DIR/NAME.csv,
# DIR/NAME.json (tarnfit-cli's output) and DIR/NAME.progress (its progress text
# on a terminal: the line redrawn in place, as the module prints it).
set -eu
cli=$1
dir=$2
shift 2
if [ ! -x "$cli" ]; then
    echo "make_reference.sh: no native tarnfit-cli at $cli; build it first" \
         "(cmake -S . -B build && cmake --build build) or set TARNFIT_REFERENCE_CLI" >&2
    exit 1
fi
mkdir -p "$dir"
for data in "$@"; do
    name=$(basename "$data" .csv.gz)
    gzip -dc "$data" > "$dir/$name.csv"
    # script(1) gives the CLI's standard error a pseudo-terminal, which
    # passes the progress bytes through as they are.
    cli="$cli" csv="$dir/$name.csv" json="$dir/$name.json" \
        script -qefc '"$cli" --progress "$csv" > "$json"' /dev/null < /dev/null > "$dir/$name.stderr"
    # The progress text alone: a warning about the data comes as a line before
    # it, and a fit that stops short ends its standard error with one warning
    # line after it.
    if head -c 22 "$dir/$name.stderr" | grep -q '^tarnfit-cli: warning: '; then
        sed -i '1d' "$dir/$name.stderr"
    fi
    at=$(grep -a -b -o 'tarnfit-cli: warning: ' "$dir/$name.stderr" | head -n 1 | cut -d: -f1)
    if [ -n "$at" ]; then
        head -c "$at" "$dir/$name.stderr" > "$dir/$name.progress"
    else
        cp "$dir/$name.stderr" "$dir/$name.progress"
    fi
done

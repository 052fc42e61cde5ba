#!/bin/sh
# run_wine.sh WINE win32|win64 PROGRAM.exe ARGS...: runs a Windows program
# under Wine in a fresh prefix of its own (a win32 one takes about 5 s and
# 600 MB, a win64 one twice that), with no display, and removes the prefix
# afterwards.  The program's exit status is the script's.
set -u
wine=$1
export WINEARCH=$2
shift 2
prefix=$(mktemp -d "${TMPDIR:-/tmp}/tarnfit-wine.XXXXXX") || exit 1
export WINEPREFIX="$prefix"
# No debug chatter; no winedbg, so that a crash is one line; no Mono or Gecko
# installers while the prefix is made; no display.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree,mshtml=d"
unset DISPLAY WAYLAND_DISPLAY
server=$(dirname "$(command -v "$wine")")/wineserver
[ -x "$server" ] || server=wineserver

cleanup() {
    "$server" -k >/dev/null 2>&1
    "$server" -w >/dev/null 2>&1
    rm -rf "$prefix"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The prefix is made here, so that its messages stay out of the program's output.
"$wine" wineboot -i >/dev/null 2>&1
"$wine" "$@"

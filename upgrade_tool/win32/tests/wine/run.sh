#!/usr/bin/env bash
# Runs a Windows program of the tool under Wine in the test run's prefix (wine_prefix.sh) and
# returns its exit code.
#   run.sh PREFIX PROGRAM.exe ARGS...
set -euo pipefail
prefix=$1
shift
[ -f "$prefix/.schemalift-ready" ] || { echo "no Wine prefix at $prefix" >&2; exit 1; }
export WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY
exec wine "$@"

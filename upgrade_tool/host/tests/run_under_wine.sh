#!/bin/sh
# Runs a Windows check program of the host under Wine, in a 32-bit Wine prefix of its own inside
# the build tree (made on first use).
#   run_under_wine.sh WINE PREFIX PROGRAM.exe
set -eu
wine=$1 prefix=$2 program=$3
export WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all
if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$prefix"
  "$wine" wineboot -i >/dev/null 2>&1 || true
fi
if "$wine" "$program"; then status=0; else status=$?; fi
"$wine"server -k 2>/dev/null || true
exit $status

#!/usr/bin/env bash
# The one 32-bit Wine prefix of a test run of the Windows program, made once (a lock file keeps
# parallel callers waiting for the first) and reused while it is marked ready.
#
#   wine_prefix.sh PREFIX
#
# Besides wineboot, the prefix gets what a Chinese Windows brings and a bare Wine lacks: the
# faces "宋体" (SimSun) and "隶书" (LiSu) that the window asks for, and CJK glyphs in the faces
# of message boxes and dialogs (Tahoma, MS Shell Dlg), substituted by the Noto CJK fonts that
# the install script adds (a serif face for the Song face, the fixed-pitch one for the banner). The system code page stays the English one: the program names code
# page 936 itself wherever it converts text.
set -euo pipefail

prefix=$1
export WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY

mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9
if [ -f "$prefix/system.reg" ] && [ -f "$prefix/.schemalift-ready" ]; then
  exit 0
fi
rm -rf "$prefix"
wineboot -i
substitutes='HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes'
substitute() {
  local to=$1
  shift
  for face in "$@"; do
    wine reg add "$substitutes" /v "$face" /d "$to" /f >/dev/null
  done
}
substitute "Noto Serif CJK SC" 宋体 SimSun 新宋体 NSimSun
substitute "Noto Sans Mono CJK SC" 隶书 LiSu
substitute "Noto Sans CJK SC" Tahoma "MS Shell Dlg" "MS Shell Dlg 2" "Microsoft Sans Serif"
# The registry files are written when the Wine server ends.
wineserver -w
[ -f "$prefix/system.reg" ] || { echo "wineboot did not create $prefix" >&2; exit 1; }
touch "$prefix/.schemalift-ready"

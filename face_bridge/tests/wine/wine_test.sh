#!/usr/bin/env bash
# Runs the kestrel.dll checks under Wine (32-bit prefix inside the build tree, no display).
#
#   wine_test.sh prefix PREFIX
#       creates the Wine prefix once (wineboot -i); later runs find it ready
#   wine_test.sh run PREFIX WORK_ROOT with-sdk|without-sdk KESTREL_DLL STANDIN_DLL CLIENT_EXE ARGS...
#       copies kestrel.dll, the test client and (with-sdk) the stand-in WxpayFaceSDK.dll into a
#       fresh directory under WORK_ROOT and runs the client there; its exit code is the result
#   wine_test.sh expect EXPECTED PREFIX WORK_ROOT ...same as run...
#       as run, and the client's last output line must equal EXPECTED
set -euo pipefail

export WINEDEBUG=-all WINEARCH=win32 WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

mode=$1
shift

make_prefix() {
  local prefix=$1
  mkdir -p "$(dirname "$prefix")"
  exec 9>"$prefix.lock"
  flock 9
  if [ -f "$prefix/system.reg" ] && [ -f "$prefix/.kestrel-ready" ]; then
    return 0
  fi
  rm -rf "$prefix"
  WINEPREFIX=$prefix wineboot -i
  # The registry files are written when the Wine server ends.
  WINEPREFIX=$prefix wineserver -w
  [ -f "$prefix/system.reg" ] || { echo "wineboot did not create $prefix" >&2; exit 1; }
  touch "$prefix/.kestrel-ready"
}

run_client() {
  local prefix=$1 work_root=$2 layout=$3 dll=$4 standin=$5 client=$6
  shift 6
  [ -f "$prefix/.kestrel-ready" ] || { echo "no Wine prefix at $prefix" >&2; exit 1; }
  mkdir -p "$work_root"
  run_dir=$(mktemp -d "$work_root/run.XXXXXX")
  trap 'rm -rf "$run_dir"' EXIT
  local dir=$run_dir
  cp "$dll" "$client" "$dir/"
  if [ "$layout" = with-sdk ]; then
    cp "$standin" "$dir/WxpayFaceSDK.dll"
  fi
  cd "$dir"
  WINEPREFIX=$prefix wine "./$(basename "$client")" "$@"
}

case $mode in
  prefix) make_prefix "$1" ;;
  run) run_client "$@" ;;
  expect)
    expected=$1
    shift
    output=$(run_client "$@" | tr -d '\r')
    printf '%s\n' "$output"
    last=$(printf '%s\n' "$output" | tail -n 1)
    [ "$last" = "$expected" ] || { echo "expected: $expected" >&2; exit 1; }
    ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac

#!/usr/bin/env bash
# Checks that each program is a 32-bit x86 PE executable for the Windows GUI or console
# subsystem that imports only DLLs every Windows has (no mingw or C++ runtime DLLs), and that
# it carries a version resource and a manifest that asks for the execution level given.
#   check_imports.sh OBJDUMP PROGRAM.exe=LEVEL...   (LEVEL: asInvoker, requireAdministrator)
set -euo pipefail
objdump=$1
shift
fail=0
system_dlls='^(KERNEL32|USER32|GDI32|ADVAPI32|SHELL32|OLE32|OLEAUT32|CRYPT32|BCRYPT|ODBC32|COMCTL32|COMDLG32|SHLWAPI|WS2_32|VERSION|msvcrt|ntdll|api-ms-win-crt-[a-z0-9-]+)\.dll$'
for arg in "$@"; do
  exe=${arg%=*} level=${arg##*=}
  name=$(basename "$exe")
  # Read whole before grep -q looks at it: grep leaving a pipe early would end objdump with
  # SIGPIPE, which pipefail counts as a failure.
  format=$("$objdump" -f "$exe")
  printf '%s\n' "$format" | grep -q 'file format pei-i386' || { echo "$name: not a 32-bit x86 PE file" >&2; fail=1; }
  headers=$("$objdump" -p "$exe")
  while read -r dll; do
    if ! printf '%s\n' "$dll" | grep -Eiq "$system_dlls"; then
      echo "$name imports from a DLL that is not a system DLL: $dll" >&2
      fail=1
    fi
  done < <(printf '%s\n' "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p')
  # Resource types (top level of the resource directory): 16 RT_VERSION, 24 RT_MANIFEST.
  types=$(printf '%s\n' "$headers" | sed -n 's/^010 *Entry: ID: \(0x[0-9a-f]*\).*/\1/p;s/^0[0-9a-f][0-9a-f]   Entry: ID: \(0x[0-9a-f]*\).*/\1/p')
  for type in 0x000010 0x000018; do
    printf '%s\n' "$types" | grep -qx "$type" || { echo "$name: no resource of type $type" >&2; fail=1; }
  done
  for needle in 'Microsoft.Windows.Common-Controls' "level=\"$level\"" '<dpiAware' ; do
    LC_ALL=C grep -aq "$needle" "$exe" || { echo "$name: its manifest lacks $needle" >&2; fail=1; }
  done
  printf '%s imports:\n' "$name"
  printf '%s\n' "$headers" | sed -n 's/^[[:space:]]*DLL Name: /  /p'
done
exit $fail

#!/usr/bin/env bash
# Checks the PE tables of kestrel.dll with objdump: a 32-bit x86 DLL exporting exactly
# PBwxpayCallFaceService, ParseString and ReleaseString (no @N decoration), importing
# wxpayCallFaceService and wxpayReleaseResponse - and nothing else - from WxpayFaceSDK.dll,
# and otherwise only Windows system DLLs (no mingw runtime DLLs).
#   check_pe_tables.sh OBJDUMP KESTREL_DLL
set -euo pipefail
objdump=$1
dll=$2
fail=0

"$objdump" -f "$dll" | grep -q 'file format pei-i386' || { echo "not a 32-bit x86 PE file" >&2; fail=1; }

tables=$("$objdump" -p "$dll")

exports=$(printf '%s\n' "$tables" |
  sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort)
expected_exports=$(printf '%s\n' PBwxpayCallFaceService ParseString ReleaseString | sort)
if [ "$exports" != "$expected_exports" ]; then
  echo "exports: got [$exports], expected [$expected_exports]" >&2
  fail=1
fi

# Import table as "DLL function" lines.
imports=$(printf '%s\n' "$tables" | awk '
  /^[[:space:]]*DLL Name:/ { dll = $3; next }
  dll != "" && /^[[:space:]]*$/ { dll = ""; next }
  dll != "" && /^[[:space:]]*[0-9a-f]+[[:space:]]+[0-9]+[[:space:]]+[^[:space:]]+$/ { print dll, $3 }')

sdk_imports=$(printf '%s\n' "$imports" | awk '$1 == "WxpayFaceSDK.dll" { print $2 }' | sort)
expected_sdk=$(printf '%s\n' wxpayCallFaceService wxpayReleaseResponse)
if [ "$sdk_imports" != "$expected_sdk" ]; then
  echo "imports from WxpayFaceSDK.dll: got [$sdk_imports], expected [$expected_sdk]" >&2
  fail=1
fi

system_dlls='^(KERNEL32|USER32|ADVAPI32|msvcrt|ntdll)\.dll$'
while read -r name; do
  [ "$name" = WxpayFaceSDK.dll ] && continue
  if ! printf '%s\n' "$name" | grep -Eiq "$system_dlls"; then
    echo "imports from a DLL that is not a system DLL: $name" >&2
    fail=1
  fi
done < <(printf '%s\n' "$tables" | sed -n 's/^[[:space:]]*DLL Name: //p')

printf 'exports:\n%s\nimported DLLs:\n' "$exports"
printf '%s\n' "$tables" | sed -n 's/^[[:space:]]*DLL Name: /  /p'
exit $fail

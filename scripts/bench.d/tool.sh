#!/usr/bin/env bash
# The whole tool against the test server: start to connected and ready beside FreeTDS's tsql,
# and a full two-pass upgrade of the demo's databases (wall time beside the sum of its round
# trips, peak memory); where the Windows program is built and Wine installed, the same for
# schemalift_v10.exe under Wine in the same run, and its size. Run by scripts/bench, which sets SCHEMALIFT_BENCH_BUILD to build-bench.
# Figures are printed as a Markdown table and written to results/tool.json in the build dir.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${SCHEMALIFT_BENCH_BUILD:-$root/build-bench}
for p in schemalift_v10 tds_testserver dbdat; do
  if [ ! -x "$build/bin/$p" ]; then
    echo "tool.sh: $build/bin/$p is not built (needs the GUI build); skipped"
    exit 0
  fi
done
mkdir -p "$build/results"
windows=()
if [ -f "$build/bin/schemalift_v10.exe" ] && command -v wine >/dev/null; then windows=(--windows); fi
exec python3 "$root/testing/e2e/bench_tool.py" --build "$build" --json "$build/results/tool.json" "${windows[@]}" "$@"

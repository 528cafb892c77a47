#!/usr/bin/env bash
# The command line's chain: 32 stores on loopback test servers (four per server) with --jobs 1,
# 4 and 16, beside 32 times one store's upgrade, with the tool's and the servers' CPU time.
# Run by scripts/bench, which sets SCHEMALIFT_BENCH_BUILD to build-bench; figures also go to
# results/cli.json there.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exec python3 "$root/testing/e2e/bench_cli.py" --build "${SCHEMALIFT_BENCH_BUILD:-$root/build-bench}" "$@"

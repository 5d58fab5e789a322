#!/usr/bin/env bash
# Set up, build with AddressSanitizer + UBSan and run the whole test suite.
# Extra arguments go to ctest (for example -L unit, or -L rfb).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build-asan"
"$top/scripts/setup.sh" --tests --sanitize "$build"
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 600 "$@"

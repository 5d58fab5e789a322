#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer + UBSan into build-asan/ and runs the whole test
# suite; the test peers start and stop as CTest fixtures. When fuzz targets exist
# (tests/fuzz), a short fuzz run follows in a separate clang build (build-fuzz/).
#   scripts/test.sh                 everything
#   scripts/test.sh -L unit         a subset: extra arguments go to ctest (no fuzz run)
# QUENLO_FUZZ=0 skips the fuzz run, QUENLO_FUZZ=1 forces it; QUENLO_FUZZ_SECONDS sets
# how long each fuzz target runs (default 20). QUENLO_JOBS=N limits the compilers and the
# tests run at once to N (default: every processor).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build-asan"
started=$(date +%s)
jobs=${QUENLO_JOBS:-$(nproc)}
case "$jobs" in
  ''|*[!0-9]*|0) echo "test.sh: QUENLO_JOBS must be a whole number above 0, not '$jobs'" >&2; exit 2 ;;
esac

# The instrumented build takes about 3.5 GB; with less room the linker stops half-way
# with "No space left on device", which this says ahead.
mkdir -p "$build"
free_kb=$(df -Pk "$build" | awk 'NR == 2 {print $4}')
if [ -n "$free_kb" ] && [ "$free_kb" -lt $((4 * 1024 * 1024)) ]; then
  echo "test: warning: only $((free_kb / 1024)) MB free for $build; the test build needs about 4 GB" >&2
fi
"$top/scripts/setup.sh" --tests --sanitize --jobs "$jobs" "$build"
echo "test: built in $(( $(date +%s) - started ))s"

rc=0
# The subreaper collects the servers the peers leave in the background and fails the run
# if any is still there when the tests are over.
(cd "$build" && python3 "$top/scripts/subreaper.py" \
   ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 600 \
     --output-junit "$build/ctest-results.xml" "$@") || rc=$?

fuzz=${QUENLO_FUZZ:-auto}
if [ "$fuzz" = auto ]; then fuzz=0; [ $# -eq 0 ] && fuzz=1; fi
if [ "$fuzz" = 1 ] && [ -f "$top/tests/fuzz/CMakeLists.txt" ]; then
  fbuild="$top/build-fuzz"
  fstart=$(date +%s)
  CC=clang CXX=clang++ cmake -S "$top" -B "$fbuild" -G Ninja -DQUENLO_FUZZ=ON -DQUENLO_TESTS=OFF \
    -DQUENLO_FUZZ_SECONDS="${QUENLO_FUZZ_SECONDS:-20}"
  if ninja -C "$fbuild" -t targets all | grep -q '^quenlo_fuzzers:'; then
    cmake --build "$fbuild" -j "$jobs" --target quenlo_fuzzers
  else
    cmake --build "$fbuild" -j "$jobs"
  fi
  (cd "$fbuild" && ctest --output-on-failure -j "$jobs") || rc=$?
  echo "test: fuzzing took $(( $(date +%s) - fstart ))s"
fi

echo "test: finished in $(( $(date +%s) - started ))s (status $rc)"
exit "$rc"

#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer + UBSan into build-asan/ and runs the whole test
# suite; the test peers start and stop as CTest fixtures. When fuzz targets exist
# (tests/fuzz), a short fuzz run follows in a separate clang build (build-fuzz/). The whole
# run also builds the program as scripts/run.sh does (no sanitizer, the default build type)
# into build-plain/, with the tests that load the RDP module, and runs those there: a
# fault of the plain build alone (the linker dropping a library) shows up too.
#   scripts/test.sh                 everything
#   scripts/test.sh -L unit         a subset: extra arguments go to ctest (no fuzz or plain run)
# QUENLO_FUZZ=0 skips the fuzz run, QUENLO_FUZZ=1 forces it; QUENLO_FUZZ_SECONDS sets
# how long each fuzz target runs (default 20). QUENLO_JOBS=N limits the compilers and the
# tests run at once to N (default: every processor). QUENLO_PLAIN=0 skips the plain build,
# QUENLO_PLAIN=1 forces it.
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
# --timeout is the limit only of a test without a TIMEOUT of its own: the long end-to-end
# tests keep their higher ones.
# The subreaper collects the servers the peers leave in the background and fails the run
# if any is still there when the tests are over.
(cd "$build" && python3 "$top/scripts/subreaper.py" \
   ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 600 \
     --output-junit "$build/ctest-results.xml" "$@") || rc=$?

plain=${QUENLO_PLAIN:-auto}
if [ "$plain" = auto ]; then plain=0; [ $# -eq 0 ] && plain=1; fi
if [ "$plain" = 1 ]; then
  pbuild="$top/build-plain"
  pstart=$(date +%s)
  # The program and the tests that load the RDP module, nothing else.
  plain_tests=(settings_serverpage_test shell_session_return_test rdp_app_test)
  cmake -S "$top" -B "$pbuild" -G Ninja -DQUENLO_SANITIZE=OFF -DQUENLO_TESTS=ON
  cmake --build "$pbuild" -j "$jobs" --target quenlo "${plain_tests[@]}"
  pattern="^($(IFS='|'; echo "${plain_tests[*]}"))\$"
  (cd "$pbuild" && python3 "$top/scripts/subreaper.py" \
     ctest --output-on-failure --no-tests=error -j "$jobs" -R "$pattern" \
       --output-junit "$pbuild/ctest-results.xml") || rc=$?
  echo "test: the plain build and its tests took $(( $(date +%s) - pstart ))s"
fi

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

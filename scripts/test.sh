#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer + UBSan into build-asan/ and runs the whole test
# suite; the test peers start and stop as CTest fixtures. When fuzz targets exist
# (tests/fuzz), a short fuzz run follows in a separate clang build (build-fuzz/). The whole
# run also builds the program as scripts/run.sh does (no sanitizer, the default build type)
# into build-plain/, with the tests that start the program (label `app`) and those that
# load the RDP module, and runs those there beside the sanitized tests once it is built: what only
# the build users run does (the linker dropping a library, the program quicker than its
# sanitized self, so that events come in another order) shows up too.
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
plain=${QUENLO_PLAIN:-auto}
if [ "$plain" = auto ]; then plain=0; [ $# -eq 0 ] && plain=1; fi
fuzz=${QUENLO_FUZZ:-auto}
if [ "$fuzz" = auto ]; then fuzz=0; [ $# -eq 0 ] && fuzz=1; fi
[ -f "$top/tests/fuzz/CMakeLists.txt" ] || fuzz=0

# The plain and the fuzz builds are made beside the tests (which spend much of their time
# waiting on their servers), at the same priority: on a machine busy with other work a
# lowered one left them almost no processor, and the plain build's tests wait for it.
# Their output goes to a log each.
pbuild="$top/build-plain"
fbuild="$top/build-fuzz"
# The program, the tests that start it (quenlo_app_tests, label `app`) and the tests that
# load the RDP module, nothing else.
plain_tests=(settings_serverpage_test shell_session_return_test)
plain_build=""; fuzz_build=""
if [ "$plain" = 1 ]; then
  mkdir -p "$pbuild"
  rm -f "$pbuild/ctest.log" "$pbuild/ctest-results.xml"
  ( cmake -S "$top" -B "$pbuild" -G Ninja -DQUENLO_SANITIZE=OFF -DQUENLO_TESTS=ON &&
    cmake --build "$pbuild" -j "$jobs" --target quenlo quenlo_app_tests "${plain_tests[@]}" ) \
    > "$pbuild/build.log" 2>&1 &
  plain_build=$!
fi
if [ "$fuzz" = 1 ]; then
  mkdir -p "$fbuild"
  ( CC=clang CXX=clang++ cmake -S "$top" -B "$fbuild" -G Ninja -DQUENLO_FUZZ=ON -DQUENLO_TESTS=OFF \
      -DQUENLO_FUZZ_SECONDS="${QUENLO_FUZZ_SECONDS:-20}" &&
    if ninja -C "$fbuild" -t targets all | grep -q '^quenlo_fuzzers:'; then
      cmake --build "$fbuild" -j "$jobs" --target quenlo_fuzzers
    else
      cmake --build "$fbuild" -j "$jobs"
    fi ) > "$fbuild/build.log" 2>&1 &
  fuzz_build=$!
fi

# --timeout is the limit only of a test without a TIMEOUT of its own: the long end-to-end
# tests keep their higher ones.
# The subreaper collects the servers the peers leave in the background and fails the run
# if any is still there when the tests are over.
(cd "$build" && python3 "$top/scripts/subreaper.py" \
   ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 600 \
     --output-junit "$build/ctest-results.xml" "$@") &
sanitized=$!

# A build that failed shows the end of its log.
built() {
  if wait "$1"; then return 0; fi
  echo "test: the build in $2 failed; the end of $2/build.log:" >&2
  tail -n 60 "$2/build.log" >&2
  return 1
}

# The plain build: a fault of it alone (the linker dropping a library, events in another
# order in the quicker program) shows up here. Its tests start as soon as it is built,
# beside the sanitized ones (they too wait on their servers and windows most of the time);
# their output goes to a log, shown once they are done.
plain_rc=0
if [ -n "$plain_build" ]; then
  if built "$plain_build" "$pbuild"; then
    echo "test: the plain build done at $(( $(date +%s) - started ))s; its tests start"
    # The tests labelled `app`, by name (without the fixtures ctest would add).
    mapfile -t app_tests < <(cd "$pbuild" && ctest -N -L '^app$' -FA '.*' | sed -n 's/^ *Test *#[0-9]*: //p')
    all=("${plain_tests[@]}" "${app_tests[@]}")
    pattern="^($(IFS='|'; echo "${all[*]}"))\$"
    # A first run starts the longest first as the sanitized one does (ctest orders by the
    # times it kept), not the longest last by number.
    costs="$pbuild/Testing/Temporary/CTestCostData.txt"
    if [ ! -f "$costs" ] && [ -f "$build/Testing/Temporary/CTestCostData.txt" ]; then
      mkdir -p "$(dirname "$costs")" && cp "$build/Testing/Temporary/CTestCostData.txt" "$costs"
    fi
    (cd "$pbuild" && python3 "$top/scripts/subreaper.py" \
       ctest --output-on-failure --no-tests=error -j "$jobs" -R "$pattern" \
         --output-junit "$pbuild/ctest-results.xml") > "$pbuild/ctest.log" 2>&1 || plain_rc=$?
  else
    plain_rc=1
  fi
fi

wait "$sanitized" || rc=$?
echo "test: the sanitized tests done at $(( $(date +%s) - started ))s"
if [ -n "$plain_build" ]; then
  if [ -f "$pbuild/ctest.log" ]; then
    echo "test: the plain build's tests:"
    cat "$pbuild/ctest.log"
  fi
  [ "$plain_rc" = 0 ] || rc=$plain_rc
  echo "test: the plain build's tests done (status $plain_rc)"
fi

if [ -n "$fuzz_build" ]; then
  if built "$fuzz_build" "$fbuild"; then
    (cd "$fbuild" && ctest --output-on-failure -j "$jobs") || rc=$?
  else
    rc=1
  fi
  echo "test: fuzzing done at $(( $(date +%s) - started ))s"
fi

# Last, why it failed, in short: the end of a long log is what gets read.
if [ "$rc" != 0 ]; then
  echo "test: the failures:"
  python3 "$top/scripts/failures.py" "$build/ctest-results.xml" "$pbuild/ctest-results.xml" || true
fi
echo "test: finished in $(( $(date +%s) - started ))s (status $rc)"
exit "$rc"

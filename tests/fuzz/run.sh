#!/usr/bin/env bash
# A bounded local fuzz run: configures a clang build with -DQUENLO_FUZZ=ON (libFuzzer,
# ASan, UBSan), builds every fuzz target and runs each for SECONDS through CTest.
#   tests/fuzz/run.sh [SECONDS] [BUILD_DIR]      defaults: 60, <repo>/build-fuzz
# New inputs go to BUILD_DIR/fuzz/<target>/corpus, crash reproducers to BUILD_DIR/fuzz/<target>/.
# The seed corpus (tests/fuzz/corpus) is only read; regenerate it with make_corpus.py.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
build=${2:-$top/build-fuzz}
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DQUENLO_FUZZ=ON -DQUENLO_TESTS=OFF \
  -DQUENLO_FUZZ_SECONDS="$seconds" >/dev/null
cmake --build "$build" --target quenlo_fuzzers
cd "$build" && ctest -L fuzz --output-on-failure -j "$(nproc)"

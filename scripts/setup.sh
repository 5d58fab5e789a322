#!/usr/bin/env bash
# Installs every Debian package the project needs (idempotent: only missing ones, after
# an apt-get update) and configures and builds it.
#   scripts/setup.sh [--tests] [--sanitize] [--jobs N] [BUILD_DIR]
#     --tests     also the packages the tests need (test peers, checking tools) and the tests
#     --sanitize  build with AddressSanitizer + UndefinedBehaviorSanitizer
#     --jobs N    at most N compilers at once (default: QUENLO_JOBS, else every processor)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
want_tests=0; sanitize=OFF; build=""; jobs=${QUENLO_JOBS:-}
while [ $# -gt 0 ]; do
  a=$1; shift
  case "$a" in
    --tests) want_tests=1 ;;
    --sanitize) sanitize=ON ;;
    --jobs) [ $# -gt 0 ] || { echo "setup.sh: --jobs wants a number" >&2; exit 2; }; jobs=$1; shift ;;
    --jobs=*) jobs=${a#--jobs=} ;;
    -*) echo "setup.sh: unknown option $a" >&2; exit 2 ;;
    *) build="$a" ;;
  esac
done
[ -n "$build" ] || build="$top/build"
[ -n "$jobs" ] || jobs=$(nproc)
case "$jobs" in
  ''|*[!0-9]*|0) echo "setup.sh: the number of jobs must be a whole number above 0, not '$jobs'" >&2; exit 2 ;;
esac

lists=("$here/packages/build.txt")
[ "$want_tests" = 1 ] && lists+=("$here/packages/test.txt")
mapfile -t pkgs < <(cat "${lists[@]}" | sed 's/#.*//' | awk 'NF' | sort -u)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${#missing[@]} packages: ${missing[*]}"
  sudo=()
  if [ "$(id -u)" != 0 ]; then
    command -v sudo >/dev/null || { echo "setup: run as root or install sudo" >&2; exit 1; }
    sudo=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt=(apt-get -q -o DPkg::Lock::Timeout=300)
  "${sudo[@]}" "${apt[@]}" update </dev/null
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y --no-install-recommends \
    "${missing[@]}" </dev/null
fi

tests=OFF; [ "$want_tests" = 1 ] && tests=ON
cmake -S "$top" -B "$build" -G Ninja -DQUENLO_SANITIZE="$sanitize" -DQUENLO_TESTS="$tests"
cmake --build "$build" -j "$jobs"

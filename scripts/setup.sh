#!/usr/bin/env bash
# Installs every Debian package the project needs (idempotent: only missing ones, after
# an apt-get update) and configures and builds it.
#   scripts/setup.sh [--tests] [--sanitize] [BUILD_DIR]
#     --tests     also the packages the tests need (test peers, checking tools) and the tests
#     --sanitize  build with AddressSanitizer + UndefinedBehaviorSanitizer
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
want_tests=0; sanitize=OFF; build=""
for a in "$@"; do
  case "$a" in
    --tests) want_tests=1 ;;
    --sanitize) sanitize=ON ;;
    -*) echo "setup.sh: unknown option $a" >&2; exit 2 ;;
    *) build="$a" ;;
  esac
done
[ -n "$build" ] || build="$top/build"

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
cmake --build "$build" -j "$(nproc)"

#!/usr/bin/env bash
# Installs every Debian package the project needs (idempotent) and builds it.
#   scripts/setup.sh [--tests] [--sanitize] [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
want_tests=0; sanitize=OFF; build=""
for a in "$@"; do
  case "$a" in
    --tests) want_tests=1 ;;
    --sanitize) sanitize=ON ;;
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
  sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q -o DPkg::Lock::Timeout=300
  $sudo apt-get install -y -q -o DPkg::Lock::Timeout=300 --no-install-recommends "${missing[@]}"
fi

cmake -S "$top" -B "$build" -G Ninja -DQUENLO_SANITIZE="$sanitize" -DQUENLO_TESTS=ON
cmake --build "$build" -j "$(nproc)"

#!/usr/bin/env bash
# Installs every Debian package the project needs (idempotent: only missing ones, after
# an apt-get update) and configures and builds it. The configuration is made again only
# when a package was missing, or this script, the package lists or the options changed
# since the last one (a stamp in the build folder, written once it was made, records the
# options and is newer than the files); else the build alone runs (ninja configures again
# by itself after a CMakeLists.txt changed), which takes well under a second when there is
# nothing to build.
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
[ "$want_tests" = 1 ] && lists+=("$here/packages/test.txt" "$here/packages/test-current.txt")
mapfile -t pkgs < <(cat "${lists[@]}" | sed 's/#.*//' | awk 'NF' | sort -u)
# One question to dpkg for them all (a package it does not know is not listed).
declare -A installed=()
while IFS=$'\t' read -r status p; do
  [ "$status" = "install ok installed" ] && installed[$p]=1
done < <(dpkg-query -W -f='${Status}\t${Package}\n' "${pkgs[@]}" 2>/dev/null)
missing=()
for p in "${pkgs[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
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

# The tests' libraries at their current update (only those already behind one that apt
# knows of: no package list is fetched for this alone).
if [ "$want_tests" = 1 ]; then
  mapfile -t current < <(sed 's/#.*//' "$here/packages/test-current.txt" | awk 'NF')
  behind=()
  for p in "${current[@]}"; do
    policy=$(apt-cache policy "$p" 2>/dev/null)
    have=$(awk '/Installed:/ {print $2}' <<<"$policy")
    want=$(awk '/Candidate:/ {print $2}' <<<"$policy")
    [ -n "$want" ] && [ "$want" != "(none)" ] && [ "$have" != "$want" ] && behind+=("$p")
  done
  if [ "${#behind[@]}" -gt 0 ]; then
    echo "setup: upgrading for the tests: ${behind[*]}"
    sudo=()
    [ "$(id -u)" != 0 ] && sudo=(sudo)
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=300 install -y \
      --no-install-recommends --only-upgrade "${behind[@]}" </dev/null
  fi
fi

tests=OFF; [ "$want_tests" = 1 ] && tests=ON
stamp="$build/.setup-stamp" options="sanitize=$sanitize tests=$tests"
configured=0
if [ "${#missing[@]}" = 0 ] && [ -f "$build/build.ninja" ] && [ -f "$stamp" ] && read -r was < "$stamp" &&
   [ "$was" = "$options" ]; then
  configured=1
  for f in "$here/setup.sh" "${lists[@]}"; do [ "$stamp" -nt "$f" ] || configured=0; done
fi
if [ "$configured" = 0 ]; then
  rm -f "$stamp"
  cmake -S "$top" -B "$build" -G Ninja -DQUENLO_SANITIZE="$sanitize" -DQUENLO_TESTS="$tests"
  echo "$options" > "$stamp"
fi
ninja -C "$build" -j "$jobs"

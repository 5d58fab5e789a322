#!/usr/bin/env bash
# The end-to-end benchmark in one command: installs what it needs (scripts/packages/build.txt
# and bench.txt), builds a release build with the benchmarks into BUILD_DIR and compares the
# application with TigerVNC's vncviewer on the same busy Xvnc, and with --rdp with FreeRDP's
# xfreerdp on a busy freerdp-shadow desktop (see e2e.py).
#   bench/e2e.sh [BUILD_DIR] [-- e2e.py options: --size 1920x1080|4k --seconds 30 --runs 3 --rdp]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build-bench"
if [ $# -gt 0 ] && [ "$1" != "--" ]; then build=$1; shift; fi
[ "${1:-}" = "--" ] && shift

mapfile -t pkgs < <(cat "$top/scripts/packages/build.txt" "$top/scripts/packages/bench.txt" | sed 's/#.*//' | awk 'NF' | sort -u)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "e2e: installing ${missing[*]}"
  sudo=()
  [ "$(id -u)" = 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get -q -o DPkg::Lock::Timeout=300 update </dev/null
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=300 install -y \
    --no-install-recommends "${missing[@]}" </dev/null
fi

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENLO_BENCH=ON -DQUENLO_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(( $(nproc) > 4 ? 4 : $(nproc) ))" --target quenlo xbusy screenmatch save_computer
exec python3 "$top/bench/e2e.py" "$build/bench" "$build/src/app/quenlo" "$@"

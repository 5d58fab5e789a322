#!/usr/bin/env bash
# fresh-home.sh HOME COMMAND...: empties the test's own home folder (a folder under the
# build's test-home/), then runs COMMAND. Every run of a test starts from nothing saved,
# whatever an earlier run of the same build left there.
set -euo pipefail
home=$1; shift
case "$home" in
  */test-home/?*) ;;
  *) echo "fresh-home.sh: $home is no test home" >&2; exit 2 ;;
esac
rm -rf -- "$home"
mkdir -p -- "$home"
exec "$@"

#!/usr/bin/env bash
# Set up, build and start the application. Arguments go to the application
# (for example a quenlo:// launch URL).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh" "$top/build" >&2
exec "$top/build/src/app/quenlo" "$@"

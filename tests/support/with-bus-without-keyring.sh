#!/usr/bin/env bash
# A private D-Bus session with no keyring daemon on it (see with-private-keyring.sh
# --no-keyring).
exec bash "$(dirname "$0")/with-private-keyring.sh" --no-keyring "$@"

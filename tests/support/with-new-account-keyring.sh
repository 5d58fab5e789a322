#!/usr/bin/env bash
# A private D-Bus session whose keyring daemon has no keyring yet, as on a new account
# (see with-private-keyring.sh --new-account).
exec bash "$(dirname "$0")/with-private-keyring.sh" --new-account "$@"

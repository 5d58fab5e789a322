#!/usr/bin/env bash
# make-locale.sh DIR LOCALE CHARSET: compiles the C library's locale LOCALE.CHARSET
# (en_US UTF-8) into DIR/LOCALE.CHARSET, from the sources the package `locales` installs,
# unless it is there already. A test then uses it with LOCPATH=DIR and LC_ALL=LOCALE.CHARSET,
# whatever locales the machine has generated, and without root.
set -euo pipefail
[ $# = 3 ] || { echo "usage: make-locale.sh DIR LOCALE CHARSET" >&2; exit 2; }
dir=$1 name=$2 charset=$3
out=$dir/$name.$charset
[ -f "$out/LC_COLLATE" ] && [ -f "$out/LC_CTYPE" ] && exit 0
if [ ! -f "/usr/share/i18n/locales/$name" ] || ! command -v localedef >/dev/null; then
  echo "make-locale.sh: the locale sources for $name are missing: install the package 'locales'" \
       "(scripts/setup.sh --tests does, from scripts/packages/test.txt)" >&2
  exit 1
fi
mkdir -p "$dir"
work=$(mktemp -d "$dir/.$name.XXXXXX")
trap 'rm -rf "$work"' EXIT
# localedef ends with 1 when it only warned; the files it wrote are what counts.
localedef -i "$name" -f "$charset" "$work/$name.$charset" >"$work/log" 2>&1 || true
if [ ! -f "$work/$name.$charset/LC_COLLATE" ] || [ ! -f "$work/$name.$charset/LC_CTYPE" ]; then
  echo "make-locale.sh: localedef could not make $name.$charset:" >&2
  cat "$work/log" >&2
  exit 1
fi
# Into place in one step; a run beside this one that was quicker leaves its own.
mv -T "$work/$name.$charset" "$out" 2>/dev/null || [ -f "$out/LC_COLLATE" ]

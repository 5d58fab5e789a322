#!/usr/bin/env bash
# scripts/setup.sh (what scripts/run.sh runs before every start) with stand-ins for
# dpkg-query, apt-get, sudo, cmake and ninja that log their calls: dpkg is asked once for
# every package; the build is configured on the first run, and again only after a package
# was missing, with other options, once the script or a package list is newer than the
# last configuration, or after a configuration that failed; ninja runs every time.
#   SetupScriptTest.sh WORKDIR
set -uo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
work=$1
rm -rf "$work"
mkdir -p "$work/bin"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# dpkg-query -W -f=FORMAT PACKAGE...: every package installed but those named in
# not-installed (the format asked for is the script's: status, a tab, the name).
cat >"$work/bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
echo "dpkg-query $#" >>"$STANDIN_LOG"
gone=" $(cat "$STANDIN_DIR/not-installed" 2>/dev/null) "
for p in "$@"; do
  case "$p" in -*) continue ;; esac
  [[ "$gone" == *" $p "* ]] || printf 'install ok installed\t%s\n' "$p"
done
EOF
cat >"$work/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "apt-get $*" >>"$STANDIN_LOG"
EOF
cat >"$work/bin/sudo" <<'EOF'
#!/usr/bin/env bash
exec "$@"
EOF
# cmake -S ... -B DIR: configures (writes DIR/build.ninja), or fails while fail-configure exists.
cat >"$work/bin/cmake" <<'EOF'
#!/usr/bin/env bash
echo "cmake $*" >>"$STANDIN_LOG"
[ -e "$STANDIN_DIR/fail-configure" ] && exit 1
while [ $# -gt 0 ]; do
  [ "$1" = -B ] && { mkdir -p "$2" && : >"$2/build.ninja"; }
  shift
done
EOF
cat >"$work/bin/ninja" <<'EOF'
#!/usr/bin/env bash
echo "ninja $*" >>"$STANDIN_LOG"
EOF
chmod +x "$work/bin"/*
export STANDIN_LOG="$work/calls" STANDIN_DIR="$work" PATH="$work/bin:$PATH"
build="$work/build"

# setup WHAT [OPTION...]: one run into the build folder; its calls are in $work/calls.
setup() {
  local what=$1
  shift
  : >"$work/calls"
  if ! timeout 60 bash "$top/scripts/setup.sh" "$@" "$build" >"$work/out" 2>&1; then
    fail "$what: setup.sh failed: $(cat "$work/out")"
  fi
}
calls() { grep -c "^$1" "$work/calls"; }
# expect WHAT DPKG-QUERIES APT-GETS CONFIGURES BUILDS
expect() {
  local got
  got="$(calls dpkg-query) $(calls apt-get) $(calls 'cmake -S') $(calls ninja)"
  [ "$got" = "$2 $3 $4 $5" ] || fail "$1: dpkg-query, apt-get, configure, ninja called $got times, not $2 $3 $4 $5"
}

setup "a new build folder"
expect "a new build folder" 1 0 1 1
grep -q "^cmake .*-DQUENLO_SANITIZE=OFF -DQUENLO_TESTS=OFF" "$work/calls" || fail "configured with $(cat "$work/calls")"
setup "again"
expect "again, nothing changed" 1 0 0 1
setup "again" --sanitize
expect "with --sanitize" 1 0 1 1
setup "again" --sanitize
expect "with --sanitize again" 1 0 0 1
setup "without it"
expect "without --sanitize" 1 0 1 1

# A package gone: installed (after an update), and the build configured again.
echo cmake >"$work/not-installed"
setup "a package missing"
expect "a package missing" 1 2 1 1
grep -q "^apt-get .*install .*cmake" "$work/calls" || fail "cmake not installed: $(cat "$work/calls")"
rm "$work/not-installed"
setup "again"
expect "after the install" 1 0 0 1

# The script newer than the last configuration (a pull that changed it).
touch -d @1 "$build/.setup-stamp"
setup "the script changed"
expect "the script changed" 1 0 1 1

# A configuration that failed: no stamp is left, and the next run configures again.
touch -d @1 "$build/.setup-stamp"
: >"$work/fail-configure"
timeout 60 bash "$top/scripts/setup.sh" "$build" >"$work/out" 2>&1 && fail "a failed configuration ended with 0"
rm "$work/fail-configure"
setup "after a failed configuration"
expect "after a failed configuration" 1 0 1 1

# The build folder emptied (its build.ninja gone): configured again.
rm "$build/build.ninja"
setup "build.ninja gone"
expect "build.ninja gone" 1 0 1 1

[ "$failures" = 0 ] && rm -rf "$work"
exit $((failures > 0))

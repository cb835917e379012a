#!/usr/bin/env bash
# The project's own scripts: the compiler cache folder and the headless desktop session.
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A cache folder left by root is not writable by another user: that user's build must use a
# folder of its own instead of failing.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  mkdir -p "$work/rootcache" "$work/home"
  chmod 755 "$work/rootcache"
  chown 65534:65534 "$work/home"
  chmod 755 "$work"
  dir=$(setpriv --reuid=65534 --regid=65534 --clear-groups env -i HOME="$work/home" \
    CCACHE_DIR="$work/rootcache" bash -c ". '$ROOT/scripts/lib/common.sh'; setup_ccache && echo \"\$CCACHE_DIR\"")
  [ "$dir" = "$work/home/.cache/quillmere-ccache" ] || fail "cache folder for another user: '$dir'"
  setpriv --reuid=65534 --regid=65534 --clear-groups test -w "$dir" || fail "cache folder '$dir' is not writable"
  # A writable folder is kept as it is.
  dir=$(CCACHE_DIR="$work/rootcache" bash -c ". '$ROOT/scripts/lib/common.sh'; setup_ccache && echo \"\$CCACHE_DIR\"")
  [ "$dir" = "$work/rootcache" ] || fail "writable cache folder replaced by '$dir'"
else
  echo "skipped: the cache folder case needs root and setpriv"
fi

# Starting a session over one that still runs is refused, and the running one is kept.
session="$work/desk"
if "$ROOT/scripts/desktop-session" start "$session" >/dev/null; then
  before=$(cat "$session/pids")
  if "$ROOT/scripts/desktop-session" start "$session" >"$work/second.out" 2>&1; then
    fail "a second start over a running session succeeded"
  fi
  grep -q "already running" "$work/second.out" || fail "no reason given: $(cat "$work/second.out")"
  [ "$(cat "$session/pids")" = "$before" ] || fail "the running session's process ids were replaced"
  for pid in $before; do
    kill -0 "$pid" 2>/dev/null || fail "process $pid of the running session was stopped"
  done
  "$ROOT/scripts/desktop-session" stop "$session"
  for pid in $before; do
    state=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -c1)
    [ -z "$state" ] || [ "$state" = Z ] || fail "process $pid still runs after stop"
  done
  # Once stopped, the folder can hold a new session.
  if "$ROOT/scripts/desktop-session" start "$session" >/dev/null; then
    "$ROOT/scripts/desktop-session" stop "$session"
  else
    fail "a start after stop was refused"
  fi
else
  fail "the desktop session did not start"
fi

[ $failures -eq 0 ] && echo "scripts: all passed"
exit $((failures > 0))

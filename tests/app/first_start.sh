#!/usr/bin/env bash
# Starts a built bundle the way a newcomer's first `scripts/run` does, over a home of its own, and checks that
# both built-in pets come on screen, that nothing in the bundle was missing, and that the application quits
# cleanly on SIGTERM. It runs on the in-memory desktop, and its cloud service is a closed port on 127.0.0.1.
#   tests/app/first_start.sh build/PlovternMac.app/Contents/MacOS/PlovternMac
set -euo pipefail

app="${1:?usage: first_start.sh <PlovternMac executable>}"
[ -x "$app" ] || { echo "first start: no application at $app" >&2; exit 1; }

home="$(mktemp -d)"
log="$home/log"
pid=""
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT

# A port on 127.0.0.1 that nothing listens on: every cloud call is refused at once.
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"

# The session's runtime folder (the one-copy lock lives there) goes with the home.
mkdir -m 700 "$home/run"
env -i PATH="$PATH" HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" PLOVTERN_DESKTOP_BACKEND=headless \
  YARRIN_DESKTOP_API_MODE=server-api-local YARRIN_DESKTOP_API_BASE_URL="http://127.0.0.1:$port" \
  ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0"} \
  "$app" 2>"$log" &
pid=$!

shown=""
for _ in $(seq 1 600); do
  if grep -q '^Plovtern pets shown: ' "$log"; then shown=yes; break; fi
  grep -q 'failed to prepare bundled official pets' "$log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
fail() {
  echo "first start: $1; the application's log:" >&2
  cat "$log" >&2
  exit 1
}
[ -n "$shown" ] || fail "the pets never came on screen"
grep '^Plovtern pets shown: ' "$log" | grep -q 'pet_official_vomel' || fail "Vomel is not on screen"
grep '^Plovtern pets shown: ' "$log" | grep -q 'pet_official_quarne' || fail "Quarne is not on screen"
if grep -q 'failed to prepare bundled official pets\|native behavior refresh failed' "$log"; then
  fail "the bundle is missing its built-in pets"
fi

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "the application exited with status $status on SIGTERM"
grep -q '^Plovtern quit' "$log" || fail "the application did not say it quit"
echo "first start: $(grep '^Plovtern pets shown: ' "$log")"

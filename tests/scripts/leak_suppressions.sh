#!/usr/bin/env bash
# The desktop tests' leak suppressions cover the libraries' own allocations and no leak of ours: the probe
# (tests/leaks/LeakSuppressionsProbe.cpp, an ASan build) runs the script engine and a GTK window's life (shown, then
# destroyed by another X client) clean, and each leak planted in it must be reported with its own frame on the stack:
# the JSON text jsc_value_to_json returns kept unfreed, a widget whose floating reference we sank and never released
# (hidden in GLib's slices unless the tests' environment has GLib allocate with malloc), and a block lost in a map or
# realize handler of ours. The GTK cases run on an Xvfb of their own. The probe's own leak reports stay in this
# script's temporary folder, out of the run's output.
#   tests/scripts/leak_suppressions.sh <probe> <suppressions file>
set -euo pipefail

probe="${1:?usage: leak_suppressions.sh <probe> <suppressions file>}"
suppressions="${2:?}"
work="$(mktemp -d)"
xvfb=""
cleanup() {
  [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The X server the GTK cases draw on, on a display number it picks itself.
mkfifo "$work/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 640x480x24 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
read -r -t 60 number <"$work/display" || { echo "Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$number" GDK_BACKEND=x11 NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY

# probe <case>: the probe's status; its output in $work/<case>.log.
probe() {
  local status=0
  ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0:exitcode=23" \
    LSAN_OPTIONS="suppressions=$suppressions:print_suppressions=0" "$probe" "$1" >"$work/$1.log" 2>&1 || status=$?
  return "$status"
}

failed=0
for clean in script-engine window-closed-elsewhere; do
  status=0
  probe "$clean" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "The libraries' own allocations in case $clean are reported as leaks (status $status):" >&2
    cat "$work/$clean.log" >&2
    failed=1
  fi
done

# <case> <frame of ours or of the call that made the leak, which the report must name>
while read -r leak frame; do
  status=0
  probe "$leak" || status=$?
  if [ "$status" -ne 23 ] || ! grep -q 'ERROR: LeakSanitizer' "$work/$leak.log" ||
    ! grep -Eq "[ :]$frame( |\\(|$)" "$work/$leak.log"; then
    echo "The leak planted in case $leak was not reported with $frame on its stack (status $status)." >&2
    failed=1
  fi
done <<'CASES'
json-text jsc_value_to_json
widget leakWidget
map-handler leakInHandler
realize-handler leakInHandler
CASES
[ "$failed" -eq 0 ] || exit 1
echo "The libraries' own allocations pass; a JSON text, a widget and a handler's block we leak are each reported."

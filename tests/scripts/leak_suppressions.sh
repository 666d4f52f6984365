#!/usr/bin/env bash
# The desktop tests' leak suppressions cover the web engine's own allocations and no leak of ours made through it:
# the probe (tests/leaks/LeakSuppressionsProbe.cpp, an ASan build) runs the script engine clean, then keeps the JSON
# text jsc_value_to_json returns unfreed, which must be reported with that function on its stack. The probe's own
# leak report stays in this script's temporary folder, out of the run's output.
#   tests/scripts/leak_suppressions.sh <probe> <suppressions file>
set -euo pipefail

probe="${1:?usage: leak_suppressions.sh <probe> <suppressions file>}"
suppressions="${2:?}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# probe <output file> [leak]: the probe's status, its output in the file.
probe() {
  local status=0
  ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0:exitcode=23" \
    LSAN_OPTIONS="suppressions=$suppressions:print_suppressions=0" "$probe" "${@:2}" >"$1" 2>&1 || status=$?
  return "$status"
}

status=0
probe "$work/clean.log" || status=$?
if [ "$status" -ne 0 ]; then
  echo "The script engine's own allocations are reported as leaks (status $status):" >&2
  cat "$work/clean.log" >&2
  exit 1
fi

status=0
probe "$work/leak.log" leak || status=$?
if [ "$status" -ne 23 ] || ! grep -q 'ERROR: LeakSanitizer' "$work/leak.log" ||
  ! grep -q 'in jsc_value_to_json' "$work/leak.log"; then
  echo "The JSON text left unfreed was not reported as a leak (status $status)." >&2
  exit 1
fi
echo "The engine's own allocations pass; a JSON text we leave unfreed is reported."

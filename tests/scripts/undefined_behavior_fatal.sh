#!/usr/bin/env bash
# In the fuzz tree undefined behaviour ends the run as it does in the other sanitizer trees: a fuzz target built
# like the others (tests/sanitizers/UndefinedBehaviorProbe.cpp) given the input that overflows must fail, with
# UBSan's report, under the environment scripts/fuzz runs targets with by hand (no UBSAN_OPTIONS), and pass on
# any other input.
#   tests/scripts/undefined_behavior_fatal.sh <probe>
set -euo pipefail

probe="${1:?usage: undefined_behavior_fatal.sh <probe>}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
printf 'overflow' >"$work/overflow"
printf 'nothing' >"$work/nothing"

if ! env -u UBSAN_OPTIONS "$probe" "$work/nothing" >"$work/nothing.log" 2>&1; then
  echo "The probe failed on an input without undefined behaviour:" >&2
  cat "$work/nothing.log" >&2
  exit 1
fi
status=0
env -u UBSAN_OPTIONS "$probe" "$work/overflow" >"$work/overflow.log" 2>&1 || status=$?
if [ "$status" -eq 0 ] || ! grep -q 'runtime error: signed integer overflow' "$work/overflow.log"; then
  echo "A signed overflow in a fuzz target did not end its run (status $status):" >&2
  cat "$work/overflow.log" >&2
  exit 1
fi
echo "A signed overflow in a fuzz target ends its run (status $status)."

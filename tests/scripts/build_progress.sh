#!/usr/bin/env bash
# scripts/run's progress lines come out as the build writes its steps, not when a buffer fills: the steps are fed
# one at a time, and each line due must be out before the next step is written.
#   usage: build_progress.sh <source tree>
set -euo pipefail
root="$1"
work="$(mktemp -d)"
filter=""
cleanup() {
  [ -z "$filter" ] || kill "$filter" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkfifo "$work/steps"
"$root/scripts/lib/build-progress" "building the application" <"$work/steps" 2>"$work/said" &
filter=$!
exec 3>"$work/steps"

# Waits until the filter has said $1 (a generous bound, for a loaded machine).
said() {
  local tries=0
  until grep -qxF "$1" "$work/said"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 1200 ]; then
      echo "FAILED: \"$1\" did not come out once its step was written; it said:" >&2
      cat "$work/said" >&2
      exit 1
    fi
    sleep 0.1
  done
}

# The build checks its globbed folders first, a run of its own whose steps are no step of the build.
echo "[0/2] Re-checking globbed directories..." >&3
total=40
expected=()
for step in $(seq 1 "$total"); do
  echo "[$step/$total] Building CXX object src/module/CMakeFiles/part_$step.cpp.o" >&3
  echo "In file included from src/module/part_$step.cpp:3: a line of the compiler's own" >&3
  # The first step, each tenth of the way and the last.
  if [ "$step" -eq 1 ] || [ $((step * 10 / total)) -gt $(((step - 1) * 10 / total)) ]; then
    line="scripts/run: building the application, $step of $total steps"
    expected+=("$line")
    said "$line"
  fi
done
exec 3>&-
wait "$filter"
filter=""
if [ "$(cat "$work/said")" != "$(printf '%s\n' "${expected[@]}")" ]; then
  echo "FAILED: expected only these lines:" >&2
  printf '%s\n' "${expected[@]}" >&2
  echo "it said:" >&2
  cat "$work/said" >&2
  exit 1
fi
echo "each of the ${#expected[@]} progress lines came out as its step was written"

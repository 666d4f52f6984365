#!/usr/bin/env bash
# scripts/run-ctest-test runs a test as ctest does: the same working folder and the environment ctest gives it, the
# test's ENVIRONMENT and each kind of ENVIRONMENT_MODIFICATION applied (a shard's sanitizer options come that way).
# A throwaway tree's test writes what it sees once under ctest and once under the script; both must agree. Then
# the script's own changes (set, append, remove) and extra arguments must reach the test.
#   tests/scripts/run_ctest_test.sh <source tree>
set -euo pipefail

source="${1:?usage: run_ctest_test.sh <source tree>}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/project"
cat >"$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(environment_check NONE)
enable_testing()
# Writes the variables the properties touch, its folder and its arguments to $SEEN.
add_test(NAME program/1 COMMAND sh -c [[
  for name in KEPT APPENDED PREPENDED REMOVED RESET PATHS LIST OUTSIDE GONE SHARD; do
    eval "printf '%s=%s\n' $name \"\${$name-<unset>}\""
  done >"$SEEN"
  printf 'folder=%s\narguments=%s\n' "$(pwd)" "$*" >>"$SEEN"]] sh first)
set_tests_properties(program/1 PROPERTIES
  WORKING_DIRECTORY "${CMAKE_BINARY_DIR}/place"
  ENVIRONMENT "KEPT=property;APPENDED=base;REMOVED=present;RESET=property;SHARD=1"
  ENVIRONMENT_MODIFICATION
    "APPENDED=string_append::more;PREPENDED=string_prepend:front;REMOVED=unset:;RESET=set:changed;RESET=reset:;PATHS=path_list_append:/b;PATHS=path_list_prepend:/a;LIST=cmake_list_append:x;LIST=cmake_list_append:y;OUTSIDE=string_append:+added;GONE=set:x;GONE=unset:")
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/place")
CMAKE
cmake -S "$work/project" -B "$work/build" >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; exit 1; }

export OUTSIDE=outside PATHS=/middle
SEEN="$work/ctest.txt" ctest --test-dir "$work/build" -R '^program/1$' >"$work/ctest.log" 2>&1 \
  || { cat "$work/ctest.log" >&2; exit 1; }
SEEN="$work/script.txt" "$source/scripts/run-ctest-test" "$work/build" program/1
if ! diff -u "$work/ctest.txt" "$work/script.txt" >&2; then
  echo "run-ctest-test gave the test another environment than ctest did (- ctest, + the script)." >&2
  exit 1
fi

SEEN="$work/changed.txt" "$source/scripts/run-ctest-test" "$work/build" program/1 SHARD= KEPT=mine APPENDED+=:end \
  -- second
expected="$(sed -e 's/^SHARD=.*/SHARD=<unset>/' -e 's/^KEPT=.*/KEPT=mine/' -e 's/^APPENDED=\(.*\)/APPENDED=\1:end/' \
  -e 's/^arguments=.*/arguments=first second/' "$work/ctest.txt")"
if ! diff -u <(printf '%s\n' "$expected") "$work/changed.txt" >&2; then
  echo "run-ctest-test did not apply its changes or its arguments (- expected, + seen)." >&2
  exit 1
fi
echo "The test saw the same under ctest and under run-ctest-test, and the script's changes on top."

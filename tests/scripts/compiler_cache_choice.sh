#!/usr/bin/env bash
# A tree keeps the compiler cache choice of its first configure: configured again with CCACHE_DISABLE set where it
# was not, or not set where it was, every compile command stays as it was (so nothing rebuilds): the flags
# (compile_commands.json, precompiled headers included) and the compile rules (CMakeFiles/rules.ninja, which hold
# the ccache launcher). Configures two throwaway trees of this project, one each way.
#   tests/scripts/compiler_cache_choice.sh <source tree> <C compiler> <C++ compiler>
set -euo pipefail

source="${1:?usage: compiler_cache_choice.sh <source tree> <C compiler> <C++ compiler>}"
c_compiler="${2:?}"
cxx_compiler="${3:?}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

configure() {
  local tree="$1" disable="$2"
  if [ -n "$disable" ]; then
    CCACHE_DISABLE="$disable" cmake -S "$source" -B "$tree" "${@:3}" >"$work/configure.log" 2>&1
  else
    env -u CCACHE_DISABLE cmake -S "$source" -B "$tree" "${@:3}" >"$work/configure.log" 2>&1
  fi || { cat "$work/configure.log" >&2; exit 1; }
}

uses_ccache() {
  grep -q '/ccache ' "$1/CMakeFiles/rules.ninja"
}

# What decides how each file compiles.
commands_of() {
  cat "$1/compile_commands.json" "$1/CMakeFiles/rules.ninja"
}

failed=0
check() {
  local name="$1" first="$2" second="$3" expect_cache="$4"
  local tree="$work/$name"
  configure "$tree" "$first" -G Ninja -DCMAKE_C_COMPILER="$c_compiler" -DCMAKE_CXX_COMPILER="$cxx_compiler" \
    -DPLOVTERN_BUILD_BENCHMARKS=OFF
  commands_of "$tree" >"$work/$name.first"
  if [ "$expect_cache" = yes ] && ! uses_ccache "$tree"; then
    echo "$name: the first configure did not compile through ccache" >&2
    failed=1
  elif [ "$expect_cache" = no ] && uses_ccache "$tree"; then
    echo "$name: configured with CCACHE_DISABLE set, the tree compiles through ccache" >&2
    failed=1
  fi
  configure "$tree" "$second"
  if ! commands_of "$tree" | cmp -s "$work/$name.first" -; then
    echo "$name: configuring again changed the compile commands:" >&2
    commands_of "$tree" | diff "$work/$name.first" - | head -n 6 >&2 || true
    failed=1
  fi
}

command -v ccache >/dev/null 2>&1 || { echo "No ccache installed: every tree compiles without it."; exit 0; }
check disabled-first 1 "" no
check enabled-first "" 1 yes
[ "$failed" -eq 0 ] && echo "Both trees kept their first choice."
exit "$failed"

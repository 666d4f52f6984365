# Headers most files include and none of ours: parsed once per target instead of once per file. Only in a tree
# without the compiler cache (see PLOVTERN_PRECOMPILED_HEADERS): a precompiled header is a file of its tree, so no
# other tree could use what the cache holds.
function(plovtern_precompile_common_headers target)
  if(NOT PLOVTERN_PRECOMPILED_HEADERS)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE
    <nlohmann/json.hpp> <algorithm> <chrono> <filesystem> <functional> <map> <memory> <optional> <string>
    <string_view> <utility> <vector>)
endfunction()

# plovtern_unity_sources(<out-var> <target> <sources...>)
# In a unity build, the sources in batches of PLOVTERN_UNITY_BATCH_SIZE (0: one batch), each batch a file of the
# build tree that includes its sources by their path in the source tree, never by an absolute path: two clones of
# one commit then compile the same text, and the compiler cache serves the second from the first. Outside a unity
# build, the sources as they are.
function(plovtern_unity_sources out target)
  set(sources ${ARGN})
  if(NOT PLOVTERN_UNITY_BUILD)
    set(${out} ${sources} PARENT_SCOPE)
    return()
  endif()
  list(SORT sources)
  set(batches)
  set(text "")
  set(count 0)
  set(index 0)
  list(LENGTH sources total)
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${source}")
    string(APPEND text "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    math(EXPR total "${total} - 1")
    if((PLOVTERN_UNITY_BATCH_SIZE GREATER 0 AND count EQUAL PLOVTERN_UNITY_BATCH_SIZE) OR total EQUAL 0)
      set(batch "${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${index}.cpp")
      # Written only when its text changes, so a new configure rebuilds nothing.
      file(CONFIGURE OUTPUT "${batch}" CONTENT "${text}")
      list(APPEND batches "${batch}")
      set(text "")
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

# The target's include path gets the source tree's root, where a batch finds its sources.
function(plovtern_unity_include target)
  if(PLOVTERN_UNITY_BUILD)
    target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}")
  endif()
endfunction()

# plovtern_module(<name> DIR <dir> [FILE_BY_FILE] [EXCLUDE <subfolders or files...>] [DEPS <targets...>]
#                 [PATHS <file> <definitions...>])
# One static library per module, from every .cpp under its folder except the excluded
# subfolders (modules of their own) and files (a program's main). Target: plovtern_<name>.
# FILE_BY_FILE: each source compiled on its own in a unity build too, as in a tree without one. In one batch GCC
# bounds inlining by the batch's size (--param inline-unit-growth) rather than each file's, and once the batch has
# grown by its share it stops inlining even string copies and comparisons.
# PATHS: the one file (relative to DIR) that is given this tree's own paths as definitions; it is compiled on its
# own, so every other file of the module compiles the same in any tree and the compiler cache serves them all.
function(plovtern_module name)
  cmake_parse_arguments(ARG "FILE_BY_FILE" "DIR" "DEPS;EXCLUDE;PATHS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${ARG_DIR}/${excluded}(/|$)")
  endforeach()
  set(alone)
  if(ARG_PATHS)
    list(POP_FRONT ARG_PATHS file)
    set(alone "${ARG_DIR}/${file}")
    list(REMOVE_ITEM sources "${alone}")
    set_source_files_properties("${alone}" PROPERTIES COMPILE_DEFINITIONS "${ARG_PATHS}")
  endif()
  if(NOT ARG_FILE_BY_FILE)
    plovtern_unity_sources(sources plovtern_${name} ${sources})
  endif()
  add_library(plovtern_${name} STATIC ${sources} ${alone})
  target_compile_options(plovtern_${name} PRIVATE ${PLOVTERN_FUZZ_COVERAGE})
  plovtern_unity_include(plovtern_${name})
  plovtern_precompile_common_headers(plovtern_${name})
  target_include_directories(plovtern_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(plovtern_${name} PUBLIC ${ARG_DEPS})
endfunction()

# plovtern_test_code(<target>)
# The tests' own code (their programs, their support library, the fuzz targets' replay program) is glue around the
# libraries (which stay optimised) and costs most of a build, so it is compiled unoptimised: gcc builds the heaviest
# test batch in 48 s of CPU against 74 s with -Og (two thirds of its time with -O2), and clang's -Og is -O1, which
# under its sanitizers' instrumentation takes three times as long as -O0 (199 s against 58 s).
function(plovtern_test_code target)
  target_compile_options(${target} PRIVATE -O0)
endfunction()

# plovtern_tests(<name> DIR <dir> [COST <weight>] [SHARDS <count>] [DEPS <targets...>])
# One GoogleTest program per module's test folder. By default each test case is its own CTest test; with
# PLOVTERN_TEST_SHARDS on, the program runs as <count> shards instead (GoogleTest's own sharding), which spares a
# process start per test case: that start dominates a sanitizer build's run.
option(PLOVTERN_TEST_SHARDS "Run each test program as a few shards rather than one process per test case" OFF)
# FULL_MALLOC_STACKS: under ASan (the address and fuzz trees), unwind every allocation fully (slower), so that leak
# suppressions can name frames inside libraries built without frame pointers.
# In a sanitizer tree every test runs with PLOVTERN_SANITIZER_TEST_ENVIRONMENT (ENVIRONMENT_MODIFICATION entries):
# GLib hands out small blocks, every GObject among them, from slices of its own, where a widget we leak sits in a
# slice the leak checker sees as in use; with G_SLICE=always-malloc each is a block of its own.
set(PLOVTERN_SANITIZER_TEST_ENVIRONMENT)
if(PLOVTERN_SANITIZE)
  set(PLOVTERN_SANITIZER_TEST_ENVIRONMENT "G_SLICE=set:always-malloc")
endif()
function(plovtern_tests name)
  cmake_parse_arguments(ARG "FULL_MALLOC_STACKS" "DIR;COST;SHARDS" "DEPS" ${ARGN})
  set(modifications ${PLOVTERN_SANITIZER_TEST_ENVIRONMENT})
  if(ARG_FULL_MALLOC_STACKS AND PLOVTERN_SANITIZE MATCHES "^(address|fuzz)$")
    list(APPEND modifications "ASAN_OPTIONS=string_append::fast_unwind_on_malloc=0")
  endif()
  # Kept one argument where a property list is passed on (gtest_discover_tests writes it into a script).
  string(REPLACE ";" "\\;" discovered_modifications "${modifications}")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  plovtern_unity_sources(sources ${name}_tests ${sources})
  add_executable(${name}_tests ${sources})
  plovtern_unity_include(${name}_tests)
  plovtern_test_code(${name}_tests)
  plovtern_precompile_common_headers(${name}_tests)
  # Every test file sees where the trees are (tests/support/BuildPaths.hpp): in the precompiled header when there
  # is one, since nothing may come before it, else included ahead of the file.
  if(PLOVTERN_PRECOMPILED_HEADERS)
    target_precompile_headers(${name}_tests PRIVATE <gtest/gtest.h> "${PROJECT_SOURCE_DIR}/tests/support/BuildPaths.hpp")
  else()
    target_compile_options(${name}_tests PRIVATE "SHELL:-include ${PROJECT_SOURCE_DIR}/tests/support/BuildPaths.hpp")
  endif()
  # ctest starts the costliest tests first when it has no timings of its own yet (a fresh build tree), so a
  # slow suite does not trail behind everything else.
  if(NOT ARG_COST)
    set(ARG_COST 1)
  endif()
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 2)
  endif()
  target_link_libraries(${name}_tests PRIVATE plovtern_test_support ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(PLOVTERN_TEST_SHARDS)
    math(EXPR last "${ARG_SHARDS} - 1")
    foreach(index RANGE ${last})
      add_test(NAME ${name}_tests/${index} COMMAND ${name}_tests --gtest_brief=1)
      set_tests_properties(${name}_tests/${index} PROPERTIES LABELS ${name} TIMEOUT 600 COST ${ARG_COST}
        ENVIRONMENT "PLOVTERN_BUILD_DIR=${CMAKE_BINARY_DIR};GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${index}"
        ENVIRONMENT_MODIFICATION "${modifications}")
    endforeach()
  else()
    gtest_discover_tests(${name}_tests
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${name} TIMEOUT 120 COST ${ARG_COST} ENVIRONMENT "PLOVTERN_BUILD_DIR=${CMAKE_BINARY_DIR}"
        ENVIRONMENT_MODIFICATION "${discovered_modifications}")
  endif()
endfunction()

# Headers most files include and none of ours: parsed once per target instead of once per file.
function(plovtern_precompile_common_headers target)
  target_precompile_headers(${target} PRIVATE
    <nlohmann/json.hpp> <algorithm> <chrono> <filesystem> <functional> <map> <memory> <optional> <string>
    <string_view> <utility> <vector>)
endfunction()

# plovtern_module(<name> DIR <dir> [EXCLUDE <subfolders or files...>] [DEPS <targets...>])
# One static library per module, from every .cpp under its folder except the excluded
# subfolders (modules of their own) and files (a program's main). Target: plovtern_<name>.
function(plovtern_module name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${ARG_DIR}/${excluded}(/|$)")
  endforeach()
  add_library(plovtern_${name} STATIC ${sources})
  plovtern_precompile_common_headers(plovtern_${name})
  target_include_directories(plovtern_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(plovtern_${name} PUBLIC ${ARG_DEPS})
endfunction()

# plovtern_tests(<name> DIR <dir> [COST <weight>] [SHARDS <count>] [DEPS <targets...>])
# One GoogleTest program per module's test folder. By default each test case is its own CTest test; with
# PLOVTERN_TEST_SHARDS on, the program runs as <count> shards instead (GoogleTest's own sharding), which spares a
# process start per test case: that start dominates a sanitizer build's run.
option(PLOVTERN_TEST_SHARDS "Run each test program as a few shards rather than one process per test case" OFF)
# FULL_MALLOC_STACKS: under ASan, unwind every allocation fully (slower), so that leak suppressions can name
# frames inside libraries built without frame pointers.
function(plovtern_tests name)
  cmake_parse_arguments(ARG "FULL_MALLOC_STACKS" "DIR;COST;SHARDS" "DEPS" ${ARGN})
  set(extra_properties)
  if(ARG_FULL_MALLOC_STACKS AND PLOVTERN_SANITIZE STREQUAL "address")
    set(extra_properties ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::fast_unwind_on_malloc=0")
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  add_executable(${name}_tests ${sources})
  # The test programs' own code is glue around the libraries (which stay optimised) and costs most of a build:
  # compiled for debugging (-Og) a heavy test file builds in two thirds of the time.
  target_compile_options(${name}_tests PRIVATE -Og)
  plovtern_precompile_common_headers(${name}_tests)
  target_precompile_headers(${name}_tests PRIVATE <gtest/gtest.h>)
  # ctest starts the costliest tests first when it has no timings of its own yet (a fresh build tree), so a
  # slow suite does not trail behind everything else.
  if(NOT ARG_COST)
    set(ARG_COST 1)
  endif()
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 2)
  endif()
  target_link_libraries(${name}_tests PRIVATE plovtern_test_support ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # Where tests find their data and the built bundle when the environment does not say.
  target_compile_definitions(${name}_tests PRIVATE
    PLOVTERN_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PLOVTERN_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}")
  if(PLOVTERN_TEST_SHARDS)
    math(EXPR last "${ARG_SHARDS} - 1")
    foreach(index RANGE ${last})
      add_test(NAME ${name}_tests/${index} COMMAND ${name}_tests --gtest_brief=1)
      set_tests_properties(${name}_tests/${index} PROPERTIES LABELS ${name} TIMEOUT 600 COST ${ARG_COST}
        ENVIRONMENT "PLOVTERN_BUILD_DIR=${CMAKE_BINARY_DIR};GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${index}"
        ${extra_properties})
    endforeach()
  else()
    gtest_discover_tests(${name}_tests
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${name} TIMEOUT 120 COST ${ARG_COST} ENVIRONMENT "PLOVTERN_BUILD_DIR=${CMAKE_BINARY_DIR}"
        ${extra_properties})
  endif()
endfunction()

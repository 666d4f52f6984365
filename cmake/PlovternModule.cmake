# Precompiled headers: the standard and third-party headers most files parse, compiled once per build tree.
# A module reuses the platform module's and a test program the one of plovtern_test_pch (tests/CMakeLists.txt),
# unless PCH_FROM names another: GCC takes a precompiled header only when built with the same flags, and GTK's
# (-pthread) and the behavior core's (hidden symbols) differ. Nothing may rely on them: every file still includes
# what it uses.
option(PLOVTERN_PRECOMPILED_HEADERS "Build with precompiled headers" ON)
set(PLOVTERN_LIBRARY_PCH
  <algorithm> <array> <chrono> <cmath> <cstdint> <exception> <filesystem> <functional> <map> <memory> <mutex>
  <optional> <set> <string> <string_view> <system_error> <utility> <variant> <vector> <nlohmann/json.hpp>)
set(PLOVTERN_TEST_PCH ${PLOVTERN_LIBRARY_PCH} <fstream> <thread> <gtest/gtest.h>)

# plovtern_module(<name> DIR <dir> [EXCLUDE <subfolders or files...>] [DEPS <targets...>] [PCH_FROM <module>])
# One static library per module, from every .cpp under its folder except the excluded
# subfolders (modules of their own) and files (a program's main). Target: plovtern_<name>.
# PCH_FROM: the module whose precompiled header it reuses (default platform; its own name builds its own).
function(plovtern_module name)
  cmake_parse_arguments(ARG "" "DIR;PCH_FROM" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${ARG_DIR}/${excluded}(/|$)")
  endforeach()
  add_library(plovtern_${name} STATIC ${sources})
  target_include_directories(plovtern_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(plovtern_${name} PUBLIC ${ARG_DEPS})
  if(NOT ARG_PCH_FROM)
    set(ARG_PCH_FROM platform)
  endif()
  if(NOT PLOVTERN_PRECOMPILED_HEADERS)
  elseif(ARG_PCH_FROM STREQUAL name)
    target_precompile_headers(plovtern_${name} PRIVATE ${PLOVTERN_LIBRARY_PCH})
  else()
    target_precompile_headers(plovtern_${name} REUSE_FROM plovtern_${ARG_PCH_FROM})
  endif()
endfunction()

# plovtern_tests(<name> DIR <dir> [COST <n>] [DEPS <targets...>] [PCH_FROM <name>])
# One GoogleTest program per module's test folder; each test case is its own CTest test.
# PCH_FROM: the test program whose precompiled header it reuses (default the shared one; its own name builds its own).
function(plovtern_tests name)
  cmake_parse_arguments(ARG "" "DIR;COST;PCH_FROM" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  add_executable(${name}_tests ${sources})
  # ctest starts the costliest tests first when it has no timings of its own yet (a fresh build tree), so a
  # slow suite does not trail behind everything else.
  if(NOT ARG_COST)
    set(ARG_COST 1)
  endif()
  target_link_libraries(${name}_tests PRIVATE plovtern_test_support ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(NOT PLOVTERN_PRECOMPILED_HEADERS)
  elseif(NOT ARG_PCH_FROM)
    target_precompile_headers(${name}_tests REUSE_FROM plovtern_test_pch)
  elseif(ARG_PCH_FROM STREQUAL name)
    target_precompile_headers(${name}_tests PRIVATE ${PLOVTERN_TEST_PCH})
  else()
    target_precompile_headers(${name}_tests REUSE_FROM ${ARG_PCH_FROM}_tests)
  endif()
  # Where tests find their data and the built bundle when the environment does not say.
  target_compile_definitions(${name}_tests PRIVATE
    PLOVTERN_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PLOVTERN_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name}_tests
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${name} TIMEOUT 120 COST ${ARG_COST} ENVIRONMENT "PLOVTERN_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

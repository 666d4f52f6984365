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
  target_include_directories(plovtern_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(plovtern_${name} PUBLIC ${ARG_DEPS})
endfunction()

# plovtern_tests(<name> DIR <dir> [DEPS <targets...>])
# One GoogleTest program per module's test folder; each test case is its own CTest test.
function(plovtern_tests name)
  cmake_parse_arguments(ARG "" "DIR;COST" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  add_executable(${name}_tests ${sources})
  # ctest starts the costliest tests first when it has no timings of its own yet (a fresh build tree), so a
  # slow suite does not trail behind everything else.
  if(NOT ARG_COST)
    set(ARG_COST 1)
  endif()
  target_link_libraries(${name}_tests PRIVATE plovtern_test_support ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # Where tests find their data and the built bundle when the environment does not say.
  target_compile_definitions(${name}_tests PRIVATE
    PLOVTERN_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PLOVTERN_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name}_tests
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${name} TIMEOUT 120 COST ${ARG_COST} ENVIRONMENT "PLOVTERN_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

#pragma once

// Where a test program finds the source tree and the build tree it was built from. Every test file sees these
// (the build includes this header ahead of each), so no test file carries a tree's own paths in its compile
// command, and a second clone of one commit compiles its tests from the compiler cache. Only BuildPaths.cpp is
// compiled with the paths.
namespace plovtern::testing {
const char* testSourceDirectory();
const char* testBuildDirectory();
}  // namespace plovtern::testing

#define PLOVTERN_TEST_SOURCE_DIR (::plovtern::testing::testSourceDirectory())
#define PLOVTERN_TEST_BUILD_DIR (::plovtern::testing::testBuildDirectory())

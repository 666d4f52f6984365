/*
 * Turns two compile-time path macros into functions that other code links against.
 */
#include "support/BuildPaths.hpp"

namespace plovtern::testing {
const char* testSourceDirectory() { return PLOVTERN_TEST_SOURCE_TREE; }
const char* testBuildDirectory() { return PLOVTERN_TEST_BUILD_TREE; }
}  // namespace plovtern::testing

#pragma once

// Checks of a window moving over time.

#include <gtest/gtest.h>

#include <string>

#include "platform/Geometry.hpp"

namespace plovtern::testing {

inline void expectOrigin(const Rect& frame, Point expected, const std::string& where) {
    EXPECT_NEAR(frame.origin.x, expected.x, 1e-9) << where;
    EXPECT_NEAR(frame.origin.y, expected.y, 1e-9) << where;
}

// A trace label for a moment of the motion.
inline std::string at(double time) { return "at " + std::to_string(time) + " s"; }

}  // namespace plovtern::testing

#pragma once

#include <string>
#include <vector>

namespace plovtern::testing {

// Peek frames of a 164-point window without transparent margins on the visible frame (0, 25, 1440, 875):
// 34 % of the body (55.76 points) hides behind the edge, then 25 points come back in.
inline constexpr double rightPeekX = 1306.76;
inline constexpr double leftPeekX = -30.76;

// The actions the peek tests install: idling, both walks and both peeks.
inline const std::vector<std::string> allActions{"idle_breathe", "walk_left", "walk_right", "edge_peek_left",
                                                 "edge_peek_right"};

}  // namespace plovtern::testing

#pragma once

#include <limits>

namespace plovtern::testing {

// The doubles that are not finite, for the tests that hand them where finite numbers are expected.
inline constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
inline constexpr double infinity = std::numeric_limits<double>::infinity();

}  // namespace plovtern::testing

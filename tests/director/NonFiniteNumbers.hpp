#pragma once

#include <limits>

namespace plovtern::testing {

// Values a reader has to refuse wherever it takes a finite number.
inline constexpr double infinity = std::numeric_limits<double>::infinity();
inline constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

}  // namespace plovtern::testing

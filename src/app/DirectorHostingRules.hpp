#pragma once

// What the director hosting works out from copies of its inputs for the rules of a pet's pack.

#include <cstdint>

namespace plovtern {

// Milliseconds since the user's last input, rounded; 0 for a reading that is negative or not finite.
std::int64_t directorIdleDurationMs(double secondsSinceLastInput);

}  // namespace plovtern

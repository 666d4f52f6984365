#pragma once

#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern::testing {

// The built-in policy, which the animation tests decode and measure frames under.
inline const DesktopPolicyProvider& fallbackPolicy() { return DesktopPolicyProvider::fallback(); }

}  // namespace plovtern::testing

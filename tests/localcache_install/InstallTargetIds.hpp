#pragma once

// The pet and the action whose versions the install tests install.

#include <string>

namespace plovtern::testing {

inline const std::string pet = "pet-one";
inline const std::string action = "idle_breathe";

}  // namespace plovtern::testing

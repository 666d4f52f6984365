#pragma once

// The core resources of the application bundle this build made: the built-in pets and the policy.

#include <filesystem>

#include "support/BuiltOfficialPets.hpp"

namespace plovtern::testing {

inline std::filesystem::path coreResources() { return builtOfficialPetsDirectory().parent_path(); }
inline std::filesystem::path officialPetsDirectory() { return builtOfficialPetsDirectory(); }
inline bool officialPetsBuilt() {
    return std::filesystem::exists(officialPetsDirectory() / "bundled-official-pets.v1.json");
}

}  // namespace plovtern::testing

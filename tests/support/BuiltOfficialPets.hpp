#pragma once

// The built-in pets as the build draws them into the application bundle. PLOVTERN_BUILD_DIR, when set, names
// another build folder than the one these tests were built in.

#include <filesystem>

#include "support/BuildTree.hpp"

namespace plovtern::testing {

// The resources of the application's core bundle.
inline std::filesystem::path builtBundleResourcesDirectory() {
    return buildTreeDirectory() /
           "PlovternMac.app/Contents/Resources/PlovternMac_PlovternMacCore.bundle/Contents/Resources";
}

inline std::filesystem::path builtOfficialPetsDirectory() { return builtBundleResourcesDirectory() / "OfficialPets"; }

}  // namespace plovtern::testing

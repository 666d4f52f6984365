#pragma once

// The built-in pets as the build draws them into the application bundle. PLOVTERN_BUILD_DIR, when set, names
// another build folder than the one these tests were built in.

#include <cstdlib>
#include <filesystem>

namespace plovtern::testing {

// The build folder whose application bundle the tests read.
inline std::filesystem::path builtBundleBuildDirectory() {
    const char* fromEnvironment = std::getenv("PLOVTERN_BUILD_DIR");
    return fromEnvironment != nullptr && *fromEnvironment != '\0' ? std::filesystem::path(fromEnvironment)
                                                                   : std::filesystem::path(PLOVTERN_TEST_BUILD_DIR);
}

// The resources of the application's core bundle there.
inline std::filesystem::path builtBundleResourcesDirectory() {
    return builtBundleBuildDirectory() /
           "PlovternMac.app/Contents/Resources/PlovternMac_PlovternMacCore.bundle/Contents/Resources";
}

inline std::filesystem::path builtOfficialPetsDirectory() { return builtBundleResourcesDirectory() / "OfficialPets"; }

}  // namespace plovtern::testing

#pragma once

// The built-in pets as the build draws them into the application bundle. PLOVTERN_BUILD_DIR, when set, names
// another build folder than the one these tests were built in.

#include <cstdlib>
#include <filesystem>

namespace plovtern::testing {

inline std::filesystem::path builtOfficialPetsDirectory() {
    const char* fromEnvironment = std::getenv("PLOVTERN_BUILD_DIR");
    const std::filesystem::path build = fromEnvironment != nullptr && *fromEnvironment != '\0'
                                            ? std::filesystem::path(fromEnvironment)
                                            : std::filesystem::path(PLOVTERN_TEST_BUILD_DIR);
    return build / "PlovternMac.app/Contents/Resources/PlovternMac_PlovternMacCore.bundle/Contents/Resources" /
           "OfficialPets";
}

}  // namespace plovtern::testing

#pragma once

#include <filesystem>
#include <optional>

#include "platform/Bundle.hpp"

namespace plovtern {

// Finds the folder that holds the application's core resources (the policy
// document among them): the "PlovternMac_PlovternMacCore.bundle" inside the
// application bundle, else beside its contents, else the build's own copy.
struct DesktopResourceBundle {
    static constexpr const char* bundleName = "PlovternMac_PlovternMacCore.bundle";

    // Looked up afresh on every call.
    static std::optional<std::filesystem::path> resourceURL();
    static std::optional<std::filesystem::path> resourceURL(const std::optional<Bundle>& mainBundle,
                                                            const std::optional<std::filesystem::path>& moduleBundle);
};

}  // namespace plovtern

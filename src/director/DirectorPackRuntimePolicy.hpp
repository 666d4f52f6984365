#pragma once

#include <optional>
#include <string_view>

#include "platform/Bundle.hpp"
#include "platform/Environment.hpp"

namespace plovtern {

// Whether a director pack plays its first action by itself when it starts for a pet (and whether it must),
// from the environment or the application's Info.plist. Resolved once by the application delegate.
struct DirectorPackRuntimePolicy {
    static constexpr std::string_view autoplayEnvironmentVariable = "YARRIN_DIRECTOR_AUTOPLAY_FIRST_ACTION";
    static constexpr std::string_view autoplayInfoKey = "YarrinDirectorAutoplayFirstAction";
    static constexpr std::string_view forceEnvironmentVariable = "YARRIN_DIRECTOR_FORCE_FIRST_ACTION";
    static constexpr std::string_view forceInfoKey = "YarrinDirectorForceFirstAction";

    bool autoplayFirstActionOnBootstrap = false;
    bool forceAutoplayFirstAction = false;  // never without autoplay
    bool operator==(const DirectorPackRuntimePolicy&) const = default;

    // A variable that is set decides alone (even when its text means nothing); otherwise the Info.plist value.
    static DirectorPackRuntimePolicy resolve(const Environment& environment, const std::optional<Bundle>& bundle);
    // "1", "true", "yes", "y", "on" / "0", "false", "no", "n", "off" after trimming and lower-casing.
    static std::optional<bool> parseBool(std::string_view text);
};

}  // namespace plovtern

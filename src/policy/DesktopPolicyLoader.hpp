#pragma once

#include <filesystem>
#include <optional>

#include "policy/DesktopPolicy.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

// Reads "desktop-policy/desktop-policy.v1.json" from the resource folder and
// accepts it only when it repeats the compiled-in values where they are checked.
struct DesktopPolicyLoader {
    // Throws DesktopBridgeFailure: "desktop_policy_unavailable" without a
    // folder, "desktop_policy_invalid" for an unreadable, malformed or rejected document.
    static DesktopPolicy bundledPolicy(const std::optional<std::filesystem::path>& resourceRootURL);

    // What every caller does: the bundled policy, or the compiled-in one on any failure.
    static DesktopPolicyProvider loadProvider(const std::optional<std::filesystem::path>& resourceRootURL);

private:
    static void validate(const DesktopPolicy& policy);
};

}  // namespace plovtern

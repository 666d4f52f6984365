#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/Bundle.hpp"
#include "platform/Environment.hpp"
#include "policy/DesktopAPIBackendMode.hpp"

namespace plovtern {

// Production or development data: every local store picks its folder or keys
// by it, so a development build never touches production data.
enum class DesktopPersistenceScope { production, development };

// Our application identifiers; only the production one selects production data.
inline constexpr std::string_view productionBundleIdentifier = "app.plovtern.PlovternMac";
inline constexpr std::string_view developmentBundleIdentifier = "app.plovtern.PlovternMac.dev";

struct DesktopPersistenceScopes {
    // From the bundle's "PlovternReleaseEnvironment" (or YARRIN_DESKTOP_RELEASE_ENV),
    // its identifier and the API back-end mode of the environment.
    static DesktopPersistenceScope current(const std::optional<Bundle>& bundle, const Environment& environment);
    static DesktopPersistenceScope resolve(const std::optional<std::string>& releaseEnvironment,
                                           const std::optional<std::string>& bundleIdentifier,
                                           DesktopAPIBackendMode apiMode);
};

// "Production" or "Development", the folder name consumers use.
std::string_view folderName(DesktopPersistenceScope scope);

}  // namespace plovtern

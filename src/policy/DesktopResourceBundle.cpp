/*
 * Tries a fixed order of places for the resource folder and returns the first that is an existing
 * directory, or nothing. The overload without arguments supplies the running application's bundle
 * and the path set at build time, then hands both to the overload that searches.
 */
#include "policy/DesktopResourceBundle.hpp"

#include <system_error>

namespace plovtern {

namespace {

std::optional<std::filesystem::path> resourcesOf(const std::filesystem::path& bundlePath) {
    std::error_code error;
    const auto resources = Bundle(bundlePath).resourcePath();
    // The error_code form reports a missing or unreadable path as false instead of throwing, so
    // the search moves on to the next place.
    if (std::filesystem::is_directory(resources, error)) return resources;
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> DesktopResourceBundle::resourceURL() {
#ifdef PLOVTERN_MODULE_RESOURCE_BUNDLE
    const std::optional<std::filesystem::path> moduleBundle{PLOVTERN_MODULE_RESOURCE_BUNDLE};
#else
    const std::optional<std::filesystem::path> moduleBundle;
#endif
    return resourceURL(Bundle::main(), moduleBundle);
}

std::optional<std::filesystem::path> DesktopResourceBundle::resourceURL(
    const std::optional<Bundle>& mainBundle, const std::optional<std::filesystem::path>& moduleBundle) {
    if (mainBundle) {
        std::error_code error;
        if (std::filesystem::is_directory(mainBundle->resourcePath(), error)) {
            if (auto found = resourcesOf(mainBundle->resourcePath() / bundleName)) return found;
        }
        if (auto found = resourcesOf(mainBundle->bundlePath() / bundleName)) return found;
    }
    if (moduleBundle) return resourcesOf(*moduleBundle);
    return std::nullopt;
}

}  // namespace plovtern

/*
 * Decides between production and development data. current() gathers the release environment,
 * bundle identifier and API mode, and resolve() weighs them in that order of strength, the API
 * mode first; whatever stays undecided is development.
 */
#include "policy/DesktopPersistenceScope.hpp"

#include "platform/Text.hpp"

namespace plovtern {

DesktopPersistenceScope DesktopPersistenceScopes::current(const std::optional<Bundle>& bundle,
                                                          const Environment& environment) {
    std::optional<std::string> releaseEnvironment;
    if (bundle) releaseEnvironment = bundle->infoString("PlovternReleaseEnvironment");
    // The variable is read only when the bundle gives no value; a bundle value that resolve() does
    // not recognise still hides it.
    if (!releaseEnvironment) releaseEnvironment = environment.value("YARRIN_DESKTOP_RELEASE_ENV");
    std::optional<std::string> bundleIdentifier;
    if (bundle) bundleIdentifier = bundle->bundleIdentifier();
    return resolve(releaseEnvironment, bundleIdentifier, DesktopAPIBackendModes::fromEnvironment(environment));
}

DesktopPersistenceScope DesktopPersistenceScopes::resolve(const std::optional<std::string>& releaseEnvironment,
                                                          const std::optional<std::string>& bundleIdentifier,
                                                          DesktopAPIBackendMode apiMode) {
    // Comes first so that a process on the local server API uses development data even in a
    // production bundle.
    if (apiMode == DesktopAPIBackendMode::serverApiLocal) return DesktopPersistenceScope::development;
    // Any value other than "prod" or "dev" decides nothing and falls through: "staging" with the
    // production identifier still gives production.
    if (releaseEnvironment) {
        const std::string value = lowercased(trimmingWhitespaceAndNewlines(*releaseEnvironment));
        if (value == "prod") return DesktopPersistenceScope::production;
        if (value == "dev") return DesktopPersistenceScope::development;
    }
    if (bundleIdentifier) {
        const std::string value = lowercased(trimmingWhitespaceAndNewlines(*bundleIdentifier));
        // The constant contains capitals, so it has to be folded like the value or the two could
        // never match.
        return value == lowercased(productionBundleIdentifier) ? DesktopPersistenceScope::production
                                                               : DesktopPersistenceScope::development;
    }
    return DesktopPersistenceScope::development;
}

std::string_view folderName(DesktopPersistenceScope scope) {
    return scope == DesktopPersistenceScope::production ? "Production" : "Development";
}

}  // namespace plovtern

// PlovternMac entry point. The application shell (windows, pets, control
// panel) is not built yet; until then the program finds its own bundle, loads
// the desktop policy, clears what a crash left in the local cache, seeds the
// built-in pets into it and says that it cannot run further.
#include <exception>
#include <string>

#include "localcache/BundledOfficialPetProvider.hpp"
#include "platform/Bundle.hpp"
#include "platform/Log.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "policy/DesktopPolicyLoader.hpp"
#include "policy/DesktopResourceBundle.hpp"

namespace {

std::string describe(const std::exception& error) {
    if (const auto* failure = dynamic_cast<const plovtern::DesktopBridgeFailure*>(&error)) return failure->description();
    return error.what();
}

void prepareBundledOfficialPets(const plovtern::DesktopPolicyProvider& policyProvider) {
    const auto resourceRoot = plovtern::DesktopResourceBundle::resourceURL();
    const auto provider = plovtern::BundledOfficialPetProvider::live(resourceRoot, policyProvider);
    if (!provider) return;
    try {
        // Nothing installs or seeds yet, so whatever such work left behind was cut short.
        (void)provider->cache().removeLeftoversOfInterruptedWork();
        provider->seedIfNeeded();
    } catch (const std::exception& error) {
        plovtern::log("Plovtern failed to prepare bundled official pets: " + describe(error));
    }
}

}  // namespace

int main() {
    const auto bundle = plovtern::Bundle::main();
    if (!bundle) {
        plovtern::log("Plovtern must be started from inside PlovternMac.app/Contents/MacOS");
        return 2;
    }
    const auto policyProvider = plovtern::DesktopPolicyLoader::loadProvider(plovtern::DesktopResourceBundle::resourceURL());
    prepareBundledOfficialPets(policyProvider);
    plovtern::log("Plovtern " + bundle->shortVersionString().value_or("?") + " (" +
                  bundle->bundleVersion().value_or("?") + ") at " + bundle->bundlePath().string() +
                  ": the application shell is not built yet");
    return 1;
}

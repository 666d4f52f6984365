// Any bytes as the bundled "desktop-policy.v1.json", loaded the way the application loads it:
// accepted, or "desktop_policy_invalid" and the compiled-in policy.
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "policy/DesktopPolicyLoader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plovtern;
    fuzz::writeScratchFile("resources/desktop-policy/desktop-policy.v1.json", fuzz::bytesOf(data, size));
    try {
        (void)DesktopPolicyLoader::bundledPolicy(fuzz::scratchDirectory() / "resources");
    } catch (const DesktopBridgeFailure& failure) {
        if (failure.code != "desktop_policy_invalid") fuzz::contractBroken();
    }
    return 0;
}

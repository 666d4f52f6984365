// Any bytes as a pet's "install-manifest.json", read through the JSON file cache and parsed. What
// is read must come back unchanged through the bytes the cache writes for it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "FuzzSupport.hpp"
#include "localcache/DesktopPetInstallManifest.hpp"
#include "localcache/LocalJSONFileCache.hpp"
#include "policy/DesktopBridgeFailure.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plovtern;
    const auto& policyProvider = DesktopPolicyProvider::fallback();
    const auto file = fuzz::writeScratchFile("install-manifest.json", fuzz::bytesOf(data, size));
    LocalJSONFileCache cache;
    JSONValue json;
    try {
        json = cache.readJSONObject(file);
    } catch (const DesktopBridgeFailure&) {
        return 0;
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    // The encoding LocalActionVersionCache::writeInstallManifest uses.
    fuzz::writeScratchFile("install-manifest.json", json.foundationValue().dump(2));
    LocalJSONFileCache rereadCache;
    if (rereadCache.readJSONObject(file) != json) fuzz::contractBroken();
    try {
        const auto manifest = DesktopPetInstallManifest::fromJSON(json, policyProvider);
        (void)manifest.sortedActionIds();
        (void)manifest.initialActionId();
    } catch (const DesktopBridgeFailure&) {
    }
    return 0;
}

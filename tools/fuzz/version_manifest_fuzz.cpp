// Any bytes as an action version's "manifest.json", read the way the cache reads it: through the
// JSON file cache, then validated. Either a manifest whose frame paths can be named, or the
// read's own errors.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "FuzzSupport.hpp"
#include "localcache/ActionVersionManifestPayload.hpp"
#include "localcache/LocalJSONFileCache.hpp"
#include "policy/DesktopBridgeFailure.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plovtern;
    const auto& policyProvider = DesktopPolicyProvider::fallback();
    const auto file = fuzz::writeScratchFile(policyProvider.policy.cache.actionVersionManifestFileName,
                                             fuzz::bytesOf(data, size));
    // A fresh cache: a rewrite within the same clock tick could otherwise serve the last input.
    LocalJSONFileCache cache;
    try {
        const auto manifest = ActionVersionManifestPayload::fromJSON(cache.readJSONObject(file), policyProvider);
        (void)manifest.framePath(1);
        (void)manifest.framePath(manifest.frameCount);
    } catch (const DesktopBridgeFailure&) {
    } catch (const nlohmann::json::exception&) {
    }
    return 0;
}

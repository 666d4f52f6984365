// Any bytes as a pet's runtime package ("pet.json"), decoded the way the package store reads it.
// A package that decodes must come back the same through its writer's encoding; rebuilding its
// index must keep to the pet directory.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "FuzzSupport.hpp"
#include "localcache/InstalledPetRuntimePackage.hpp"
#include "localcache/LocalJSONFileCache.hpp"
#include "policy/DesktopBridgeFailure.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plovtern;
    const auto file = fuzz::writeScratchFile("pet.json", fuzz::bytesOf(data, size));
    LocalJSONFileCache cache;
    InstalledPetRuntimePackagePayload payload;
    try {
        payload = cache.readDecodable<InstalledPetRuntimePackagePayload>(file);
    } catch (const nlohmann::json::exception&) {
        return 0;
    } catch (const DesktopBridgeFailure&) {
        return 0;
    }
    // InstalledPetRuntimePackageStore::write's encoding.
    fuzz::writeScratchFile("pet.json", payload.jsonText());
    LocalJSONFileCache rereadCache;
    if (rereadCache.readDecodable<InstalledPetRuntimePackagePayload>(file) != payload) fuzz::contractBroken();
    // Rebuilding the index checks every location the file names against the pet directory.
    try {
        (void)payload.runtimeIndex(fuzz::scratchDirectory(), rereadCache, DesktopPolicyProvider::fallback());
    } catch (const DesktopBridgeFailure&) {
    } catch (const std::filesystem::filesystem_error&) {
    } catch (const nlohmann::json::exception&) {
    }
    return 0;
}

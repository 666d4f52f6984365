// Removing a pet's local copy while the pet stays in the cloud. A built-in official pet is forgotten by the
// built-in pet provider and leaves the device state; a cloud pet loses its cached files and director pack and
// stays in the device state as "cloud_only", which is queued for sync.
#include <string>

#include "bridge/DesktopBridgeHost.hpp"
#include "cloud/sync/DesktopLocalDeviceStateStore.hpp"
#include "director/install/DirectorPackInstaller.hpp"
#include "localcache/BundledOfficialPetProvider.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "preview/DesktopPreviewPayloadInjector.hpp"

namespace plovtern {

async::Task<void> DesktopBridgeHost::removeLocalPetCache(DesktopBridgeRequest request) {
    if (!services_.actionVersionCache && !services_.directorPackInstaller) {
        throw DesktopBridgeFailure("cache_unavailable", "Local cache is unavailable");
    }
    const std::string petId = SelectPetBridgeInput(request).petId;

    if (const auto provider = services_.bundledOfficialPetProvider) {
        auto removeOfficial = [provider, petId] { return provider->removeLocalPet(petId); };
        const bool official = co_await performFileIO(std::move(removeOfficial));
        if (official) {
            bundledOfficialPetIds_.insert(petId);
            const auto store = services_.localDeviceStateStore;
            if (!store) throw localDeviceStateStoreUnavailable();
            // A built-in pet is never synchronised: nothing goes to the outbox.
            auto removePet = [petId](DesktopLocalDeviceStateStore& state) { state.removePet(petId); };
            co_await store->performIO(std::move(removePet));
            if (const auto injector = services_.previewInjector) injector->invalidate(petId);
            co_return;
        }
    }

    // Each cache refuses an id that is not a safe single path component before it touches the disk.
    if (services_.actionVersionCache) {
        auto remove = [cache = *services_.actionVersionCache, petId] { cache.removePetCache(petId); };
        co_await performFileIO(std::move(remove));
    }
    if (const auto installer = services_.directorPackInstaller) {
        co_await installer->removeInstalledPack(petId);
    }
    const auto store = services_.localDeviceStateStore;
    if (!store) throw localDeviceStateStoreUnavailable();
    auto markCloudOnly = [petId](DesktopLocalDeviceStateStore& state) {
        return state.setLocalAvailability(petId, "cloud_only");
    };
    DesktopLocalDeviceStateMutation mutation = co_await store->performIO(std::move(markCloudOnly));
    co_await enqueueOutbox(std::move(mutation), petId);
    if (const auto injector = services_.previewInjector) injector->invalidate(petId);
}

}  // namespace plovtern

// Removing a pet's local copy while the pet stays in the cloud. A built-in official pet is forgotten by the
// built-in pet provider and leaves the device state; a cloud pet loses its cached files and director pack and
// stays in the device state as "cloud_only", which is queued for sync.
#include <memory>
#include <string>

#include "bridge/DesktopBridgeInstalls.hpp"
#include "bridge/DesktopBridgeLocalMutations.hpp"
#include "bridge/DesktopBridgeOutbox.hpp"
#include "bridge/DesktopBridgeParameters.hpp"
#include "director_install/DirectorPackInstaller.hpp"
#include "localcache/BundledOfficialPetProvider.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "preview/DesktopPreviewPayloadInjector.hpp"
#include "sync/DesktopLocalDeviceStateStore.hpp"

namespace plovtern {

async::Task<void> DesktopBridgeLocalMutations::removeLocalPetCache(DesktopBridgeRequest request) {
    if (!services_.actionVersionCache && !services_.directorPackInstaller) {
        throw DesktopBridgeFailure("cache_unavailable", "Local cache is unavailable");
    }
    // The id rule is the caches' own pet id rule, so no cache refuses it below, and it never names an entry a
    // cache root keeps for itself.
    const std::string petId = SelectPetBridgeInput(request).petId;
    // The device state changes before any file goes: a state that cannot be saved leaves the files as they were,
    // and files that cannot be removed leave a pet the device already counts as gone, which removing again
    // finishes.
    const auto store = services_.localDeviceStateStore;
    if (!store) throw DesktopBridgeContext::localDeviceStateStoreUnavailable();
    // A restore of the pet's files still running would go on writing them after they went, and its install mark
    // would undo the state change: it ends first, and no install of the pet starts until the removal has ended.
    const std::shared_ptr<void> installsHeld = co_await installs_->endPetInstalls(petId);

    if (const auto provider = services_.bundledOfficialPetProvider) {
        auto listed = [provider, petId] { return provider->contains(petId); };
        const bool official = co_await context_->performFileIO(std::move(listed));
        if (official) {
            // A built-in pet is never synchronised: nothing goes to the outbox.
            auto removePet = [petId](DesktopLocalDeviceStateStore& state) { state.removePet(petId); };
            co_await store->performIO(std::move(removePet));
            outbox_->rememberBundledOfficialPet(petId);
            auto removeOfficial = [provider, petId] { (void)provider->removeLocalPet(petId); };
            co_await context_->performFileIO(std::move(removeOfficial));
            if (const auto injector = services_.previewInjector) injector->invalidate(petId);
            co_return;
        }
    }

    auto markCloudOnly = [petId](DesktopLocalDeviceStateStore& state) {
        return state.setLocalAvailability(petId, "cloud_only");
    };
    DesktopLocalDeviceStateMutation mutation = co_await store->performIO(std::move(markCloudOnly));
    co_await outbox_->enqueueOutbox(std::move(mutation), petId);
    if (services_.actionVersionCache) {
        auto remove = [cache = *services_.actionVersionCache, petId] { cache.removePetCache(petId); };
        co_await context_->performFileIO(std::move(remove));
    }
    if (const auto installer = services_.directorPackInstaller) {
        co_await installer->removeInstalledPack(petId);
    }
    if (const auto injector = services_.previewInjector) injector->invalidate(petId);
}

}  // namespace plovtern

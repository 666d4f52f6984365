// The native work around the changes the control panel sends: what must happen on the device before a change
// is answered, the local clean-up after the cloud accepted one, and the two predicates that recognise the
// cloud requests which change or delete a pet.
#include <string>
#include <string_view>

#include "bridge/DesktopBridgeCloudRequestTarget.hpp"
#include "bridge/DesktopBridgeHost.hpp"
#include "cloud/sync/DesktopLocalDeviceStateStore.hpp"
#include "cloud/sync/DesktopLocalSyncStore.hpp"
#include "director/install/DirectorPackInstaller.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "preview/DesktopPreviewPayloadInjector.hpp"

namespace plovtern {

namespace {

constexpr std::string_view desktopPetsPathPrefix = "/api/v1/desktop/pets/";

}  // namespace

bool DesktopBridgeHost::isPetConfigMutation(const DesktopBridgeRequest& request) {
    const auto target = DesktopBridgeCloudRequestTarget::from(request);
    return target && target->method == "PATCH" && target->path.starts_with(desktopPetsPathPrefix) &&
           target->path.ends_with("/config");
}

bool DesktopBridgeHost::isPetDeleteMutation(const DesktopBridgeRequest& request) {
    const auto target = DesktopBridgeCloudRequestTarget::from(request);
    if (!target || target->method != "DELETE" || !target->path.starts_with(desktopPetsPathPrefix)) return false;
    const std::string_view rest = std::string_view(target->path).substr(desktopPetsPathPrefix.size());
    return !rest.empty() && rest.find('/') == std::string_view::npos;
}

async::Task<void> DesktopBridgeHost::prepareNativeSideEffects(DesktopBridgeRequest request) {
    if (request.method == "setPetActive") {
        co_await installSelectedPetPreviewAction(request);
    } else if (request.method == "applyActionVersion") {
        ActionVersionBridgeBinding binding = ApplyActionVersionBridgeInput(request).binding();
        co_await installAndPlayActionVersion(std::move(binding));
    }
}

async::Task<void> DesktopBridgeHost::handleNativeSideEffectsAfterRemoteSuccess(DesktopBridgeRequest request) {
    if (request.method == "deleteActionVersion") {
        if (!services_.actionVersionCache) {
            throw DesktopBridgeFailure("cache_unavailable", "Local cache is unavailable");
        }
        const DeleteActionVersionBridgeInput input(request);
        auto remove = [cache = *services_.actionVersionCache, input] {
            cache.removeActionVersionCache(input.petId, input.actionId, input.actionVersionId);
        };
        co_await performFileIO(std::move(remove));
        if (const auto injector = services_.previewInjector) injector->invalidate(input.petId);
        co_return;
    }
    if (request.method != "cloudRequest") co_return;

    const auto cloud = CloudRequestBridgeInput::from(request);
    if (!cloud || cloud->method != "DELETE") co_return;
    const auto deleted = cloud->petDeletePetId();
    if (!deleted) co_return;
    const std::string petId = *deleted;

    // The pet is gone in the cloud: its local data goes too, step by step; a failure stops the clean-up and
    // leaves the steps before it done.
    if (services_.actionVersionCache) {
        auto remove = [cache = *services_.actionVersionCache, petId] { cache.removePetCache(petId); };
        co_await performFileIO(std::move(remove));
    }
    if (const auto installer = services_.directorPackInstaller) {
        co_await installer->removeInstalledPack(petId);
    }
    if (const auto store = services_.localDeviceStateStore) {
        auto removePet = [petId](DesktopLocalDeviceStateStore& state) { state.removePet(petId); };
        co_await store->performIO(std::move(removePet));
    }
    if (const auto store = services_.localSyncStore) {
        auto removeOperations = [petId](DesktopLocalSyncStore& sync) { sync.removeOutboxOperations(petId); };
        co_await store->performIO(std::move(removeOperations));
    }
    if (const auto injector = services_.previewInjector) injector->invalidate(petId);
}

}  // namespace plovtern

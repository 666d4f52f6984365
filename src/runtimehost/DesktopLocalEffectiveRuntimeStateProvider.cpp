#include "runtimehost/DesktopLocalEffectiveRuntimeStateProvider.hpp"

#include <utility>

namespace plovtern {

DesktopLocalEffectiveRuntimeStateProvider::DesktopLocalEffectiveRuntimeStateProvider(
    std::shared_ptr<RuntimeHostAPIClient> apiClient, std::shared_ptr<LocalDesktopStateOverlay> localDeviceState)
    : apiClient_(std::move(apiClient)), localDeviceState_(std::move(localDeviceState)) {}

async::Task<JSONValue> DesktopLocalEffectiveRuntimeStateProvider::getSnapshot() {
    // Held for the whole read, so the provider may be dropped while a snapshot is on its way.
    auto apiClient = apiClient_;
    auto localDeviceState = localDeviceState_;
    JSONValue library;
    if (auto projection = apiClient->offlineReadProjection()) {
        library = co_await projection->petLibrary();
    } else if (auto bundled = apiClient->bundledOfficialPetProvider()) {
        library = co_await bundled->petLibrary();
    } else {
        library = apiClient->emptyPetLibrary();
    }
    auto snapshot = apiClient->productionSnapshot(library);
    if (!localDeviceState) co_return snapshot;
    co_return localDeviceState->applyingLocalDesktopStateOverrides(std::move(snapshot));
}

async::Task<JSONValue> DesktopLocalEffectiveRuntimeStateProvider::getInstallManifest(std::string petId) {
    auto apiClient = apiClient_;
    co_return co_await apiClient->getInstallManifest(std::move(petId));
}

}  // namespace plovtern

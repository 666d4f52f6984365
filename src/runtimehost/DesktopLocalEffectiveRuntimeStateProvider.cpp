/*
 * Answers state reads by awaiting a pet library, having the API client turn it into a snapshot and
 * overlaying the device state last. Install manifests are passed straight through to the client.
 */
#include "runtimehost/DesktopLocalEffectiveRuntimeStateProvider.hpp"

#include <utility>

namespace plovtern {

// The first provider that exists decides: an empty library or an exception from it does not lead
// on to the next. Taking the client by value keeps it alive across the awaits.
async::Task<JSONValue> RuntimeHostAPIClient::localPetLibrary(std::shared_ptr<RuntimeHostAPIClient> client) {
    if (auto projection = client->offlineReadProjection()) co_return co_await projection->petLibrary();
    if (auto bundled = client->bundledOfficialPetProvider()) co_return co_await bundled->petLibrary();
    co_return client->emptyPetLibrary();
}

DesktopLocalEffectiveRuntimeStateProvider::DesktopLocalEffectiveRuntimeStateProvider(
    std::shared_ptr<RuntimeHostAPIClient> apiClient, std::shared_ptr<DesktopLocalDeviceStateStoring> localDeviceState)
    : apiClient_(std::move(apiClient)), localDeviceState_(std::move(localDeviceState)) {}

async::Task<JSONValue> DesktopLocalEffectiveRuntimeStateProvider::getSnapshot() {
    // Held for the whole read, so the provider may be dropped while a snapshot is on its way.
    auto apiClient = apiClient_;
    auto localDeviceState = localDeviceState_;
    const JSONValue library = co_await RuntimeHostAPIClient::localPetLibrary(apiClient);
    auto snapshot = apiClient->productionSnapshot(library);
    // The device state is read after the library has arrived, so a choice made during that wait is
    // still included.
    if (!localDeviceState) co_return snapshot;
    co_return DesktopEffectiveLocalState::applyingLocalDesktopStateOverrides(std::move(snapshot),
                                                                             localDeviceState->snapshot());
}

async::Task<JSONValue> DesktopLocalEffectiveRuntimeStateProvider::getInstallManifest(std::string petId) {
    auto apiClient = apiClient_;
    co_return co_await apiClient->getInstallManifest(std::move(petId));
}

}  // namespace plovtern

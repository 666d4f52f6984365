#pragma once

#include <memory>

#include "runtimehost/DesktopLocalDeviceState.hpp"
#include "runtimehost/RuntimeHostServices.hpp"

namespace plovtern {

// The runtime snapshot as the control panel sees it, answered from local data: the locally available pet
// library as a production snapshot, the user's local device state laid over it.
class DesktopLocalEffectiveRuntimeStateProvider final : public RuntimeStateProviding {
public:
    DesktopLocalEffectiveRuntimeStateProvider(std::shared_ptr<RuntimeHostAPIClient> apiClient,
                                              std::shared_ptr<DesktopLocalDeviceStateStoring> localDeviceState);
    async::Task<JSONValue> getSnapshot() override;
    async::Task<JSONValue> getInstallManifest(std::string petId) override;

private:
    std::shared_ptr<RuntimeHostAPIClient> apiClient_;
    std::shared_ptr<DesktopLocalDeviceStateStoring> localDeviceState_;  // may be null
};

}  // namespace plovtern

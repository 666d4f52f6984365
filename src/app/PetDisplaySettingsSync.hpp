#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/ActivePetSlots.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopPolicyProvider.hpp"
#include "runtimehost/DesktopLocalDeviceState.hpp"
#include "runtimehost/RuntimeHostServices.hpp"

namespace plovtern {

// Each pet's size and opacity on its window: the committed values after every desktop refresh, live values while
// the user drags a slider. A refresh applies only while it is the pet's newest change. Main executor only; its
// refresh tasks hold it weakly.
class PetDisplaySettingsSync : public std::enable_shared_from_this<PetDisplaySettingsSync> {
public:
    // `slots` and `policyProvider` are held weakly (the policy is read as it is at each step); `localDeviceState`
    // brings the device's own overrides of a pet's configuration, none without a store.
    static std::shared_ptr<PetDisplaySettingsSync> make(
        std::shared_ptr<async::Executor> main, std::weak_ptr<const ActivePetSlots> slots,
        std::weak_ptr<const DesktopPolicyProvider> policyProvider,
        std::shared_ptr<DesktopLocalDeviceStateStoring> localDeviceState);
    PetDisplaySettingsSync(const PetDisplaySettingsSync&) = delete;
    PetDisplaySettingsSync& operator=(const PetDisplaySettingsSync&) = delete;

    // Reads the pet's configuration and applies its committed values; nothing for a pet without a slot.
    void refresh(const std::string& petId, const std::shared_ptr<RuntimeHostAPIClient>& apiClient);
    // Shows the values for a look (a value not given stays as the window has it), clamped to the policy.
    void preview(const std::string& petId, std::optional<double> scale, std::optional<double> opacity);
    // The control panel closed: what its sliders only showed for a look gives way to each pet's kept values.
    void endPreviews(const std::shared_ptr<RuntimeHostAPIClient>& apiClient);
    // The pet left: no refresh of it applies any more.
    void forget(const std::string& petId) { generations_.erase(petId); }

private:
    struct Tasks;

    PetDisplaySettingsSync(std::shared_ptr<async::Executor> main, std::weak_ptr<const ActivePetSlots> slots,
                           std::weak_ptr<const DesktopPolicyProvider> policyProvider,
                           std::shared_ptr<DesktopLocalDeviceStateStoring> localDeviceState);
    // A refresh or a live preview starts; what an earlier refresh brings back is stale from now on.
    std::int64_t beginChange(const std::string& petId) { return ++generations_[petId]; }
    bool isLatestChange(const std::string& petId, std::int64_t generation) const;

    const std::shared_ptr<async::Executor> main_;
    const std::weak_ptr<const ActivePetSlots> slots_;
    const std::weak_ptr<const DesktopPolicyProvider> policyProvider_;
    const std::shared_ptr<DesktopLocalDeviceStateStoring> localDeviceState_;
    std::map<std::string, std::int64_t> generations_;
};

}  // namespace plovtern

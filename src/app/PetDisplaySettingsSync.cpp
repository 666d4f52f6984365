// Each pet's size and opacity: the committed values after every desktop refresh, live values while the user
// drags a slider.
#include "app/PetDisplaySettingsSync.hpp"

#include <chrono>
#include <utility>

#include "app/PetDisplaySettings.hpp"
#include "platform/ISO8601.hpp"
#include "platform/Log.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

// Nested in the class so that the coroutine can reach its private members. It gets the component
// and the slot as weak references and so keeps neither alive while the request is under way.
struct PetDisplaySettingsSync::Tasks {
    static async::Task<void> runRefresh(async::WeakOwner<PetDisplaySettingsSync> owner,
                                        std::weak_ptr<PetRuntimeSlot> weakSlot, std::string petId,
                                        std::shared_ptr<RuntimeHostAPIClient> apiClient, std::int64_t generation) {
        // Nothing is locked yet: the wait needs only the client and the pet's id, which the
        // coroutine holds itself.
        auto read = co_await async::attempt(apiClient->getPetConfig(petId));
        if (read.failure) {
            // A failed read leaves the pet with the size and opacity it has.
            log("Plovtern native display refresh failed: " + petId + " " + failureDescription(read.failure));
            co_return;
        }
        JSONValue config = std::move(*read.value);
        if (!owner.take()) co_return;
        // The policy and the slot can each disappear during the request, so they are locked only
        // now and held until the values are applied.
        const auto policyProvider = owner->policyProvider_.lock();
        const auto slot = weakSlot.lock();
        if (!policyProvider || !slot) co_return;
        // A slower reply of an earlier refresh never overwrites what a later one (or a preview) applied.
        if (!owner->isLatestChange(petId, generation)) co_return;
        const auto& display = policyProvider->policy.display;
        // Stays empty without a local device state; the step below is then called with no
        // snapshot.
        std::optional<DesktopLocalDeviceStateSnapshot> snapshot;
        if (owner->localDeviceState_) snapshot = owner->localDeviceState_->snapshot();
        // Comes before fromConfig(), so values that this step puts into the configuration are
        // clamped like fetched ones.
        const auto effective = DesktopEffectiveLocalState::applyingLocalPetConfigOverrides(
            std::move(config), petId, snapshot, display.defaultScale, display.defaultOpacity,
            formatISO8601(std::chrono::system_clock::now()));
        const auto settings = PetDisplaySettings::fromConfig(effective, *policyProvider);
        // None means the configuration is no object; the pet then keeps what it shows.
        if (!settings) co_return;
        // The remembered values are optional, and an empty one equals no number, so a pet without
        // applied values always goes on to the apply below. Exact comparison works because the
        // same input clamps to the same double.
        if (slot->lastAppliedDisplayScale() == settings->scale &&
            slot->lastAppliedDisplayOpacity() == settings->opacity) {
            // A preview of exactly these values (a Save) is now what the pet keeps.
            if (slot->showsDisplaySettingsPreview()) {
                // The numbers stay the same, but the preview mark is cleared and the controller is
                // told again, this time without the preview source.
                slot->recordAppliedDisplaySettings(settings->scale, settings->opacity, false);
                slot->controller().applyDisplaySettings(settings->scale, settings->opacity);
            }
            co_return;
        }
        // Recorded as committed, which also ends a preview whose values differ from the
        // configuration.
        slot->recordAppliedDisplaySettings(settings->scale, settings->opacity, false);
        slot->controller().applyDisplaySettings(settings->scale, settings->opacity);
    }
};

std::shared_ptr<PetDisplaySettingsSync> PetDisplaySettingsSync::make(
    std::shared_ptr<async::Executor> main, std::weak_ptr<const ActivePetSlots> slots,
    std::weak_ptr<const DesktopPolicyProvider> policyProvider,
    std::shared_ptr<DesktopLocalDeviceStateStoring> localDeviceState) {
    return std::shared_ptr<PetDisplaySettingsSync>(new PetDisplaySettingsSync(
        std::move(main), std::move(slots), std::move(policyProvider), std::move(localDeviceState)));
}

PetDisplaySettingsSync::PetDisplaySettingsSync(std::shared_ptr<async::Executor> main,
                                               std::weak_ptr<const ActivePetSlots> slots,
                                               std::weak_ptr<const DesktopPolicyProvider> policyProvider,
                                               std::shared_ptr<DesktopLocalDeviceStateStoring> localDeviceState)
    : main_(std::move(main)),
      slots_(std::move(slots)),
      policyProvider_(std::move(policyProvider)),
      localDeviceState_(std::move(localDeviceState)) {}

bool PetDisplaySettingsSync::isLatestChange(const std::string& petId, std::int64_t generation) const {
    // A pet with no recorded change has no latest one, so any generation is refused for it.
    const auto found = generations_.find(petId);
    return found != generations_.end() && found->second == generation;
}

void PetDisplaySettingsSync::refresh(const std::string& petId, const std::shared_ptr<RuntimeHostAPIClient>& apiClient) {
    const auto slots = slots_.lock();
    const auto found = slots ? slots->find(petId) : nullptr;
    if (!found) return;
    // Taken when the request is sent, so the order of the requests decides, not the order of the
    // replies.
    const auto generation = beginChange(petId);
    // The slot goes along weakly: a pet removed during the request is not kept alive by it, and a
    // new slot under the same id is not mistaken for the old one.
    async::spawnBound(*main_, weak_from_this(), Tasks::runRefresh, std::weak_ptr<PetRuntimeSlot>(found), petId,
                      apiClient, generation);
}

void PetDisplaySettingsSync::preview(const std::string& petId, std::optional<double> scale,
                                     std::optional<double> opacity) {
    const auto slots = slots_.lock();
    const auto policyProvider = policyProvider_.lock();
    const auto found = slots ? slots->find(petId) : nullptr;
    if (!found || !policyProvider) return;
    auto& slot = *found;
    const auto& display = policyProvider->policy.display;
    // Clamped here too, so what the slot remembers is what the window shows.
    const double newScale = PetDisplaySettings::clamped(
        scale.value_or(slot.lastAppliedDisplayScale().value_or(display.defaultScale)), display.scaleRange);
    const double newOpacity = PetDisplaySettings::clamped(
        opacity.value_or(slot.lastAppliedDisplayOpacity().value_or(display.defaultOpacity)), display.opacityRange);
    // A committed refresh still on its way must not undo the preview.
    beginChange(petId);
    // The mark set by true is how endPreviews() finds this pet later, and it stays until a refresh
    // records committed values.
    slot.recordAppliedDisplaySettings(newScale, newOpacity, true);
    slot.controller().applyDisplaySettings(newScale, newOpacity, DisplaySettingsSource::preview);
}

// Goes back to the committed values by reading them again rather than restoring a saved copy, so a
// pet shows its preview until the reply is applied. Pets without a preview cause no request.
void PetDisplaySettingsSync::endPreviews(const std::shared_ptr<RuntimeHostAPIClient>& apiClient) {
    const auto slots = slots_.lock();
    if (!slots) return;
    for (const auto& slot : slots->all()) {
        if (slot->showsDisplaySettingsPreview()) refresh(slot->petId(), apiClient);
    }
}

}  // namespace plovtern

// Each pet's size and opacity: the committed values after every desktop refresh, live values while the user
// drags a slider.
#include <utility>

#include "app/MacAppDelegate.hpp"
#include "platform/ISO8601.hpp"
#include "platform/Log.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

// Coroutine bodies for the delegate's display work. They hold the delegate and the slot weakly, so
// a request still in flight keeps neither alive, and nesting gives them the delegate's own access
// to its members.
struct MacAppDelegate::DisplaySettingsTasks {
    // Arguments come by value because the coroutine outlives the caller's references. The reply
    // passes three gates before it touches the pet: delegate and slot still exist, the generation
    // is still the latest, and the config yields settings.
    static async::Task<void> runDisplaySettingsRefresh(std::weak_ptr<MacAppDelegate> weakDelegate,
                                                       std::weak_ptr<PetRuntimeSlot> weakSlot, std::string petId,
                                                       std::shared_ptr<RuntimeHostAPIClient> apiClient,
                                                       std::int64_t generation) {
        JSONValue config;
        try {
            config = co_await apiClient->getPetConfig(petId);
        } catch (const async::TaskCancelled&) {
            // Cancellation is passed on, so it ends the task instead of being logged as a failed
            // refresh.
            throw;
        } catch (const std::exception&) {
            // A failed read changes nothing on the slot. A preview mark stays set, so the next
            // endDisplaySettingsPreviews asks again.
            log("Plovtern native display refresh failed: " + petId + " " +
                failureDescription(std::current_exception()));
            co_return;
        }
        // Locked only after the wait, since either object may have gone while the request ran.
        const auto delegate = weakDelegate.lock();
        const auto slot = weakSlot.lock();
        if (!delegate || !slot) co_return;
        // A slower reply of an earlier refresh never overwrites what a later one (or a preview) applied.
        if (!delegate->petSlots.isLatestDisplaySettingsChange(petId, generation)) co_return;
        const auto& display = delegate->desktopPolicyProvider.policy.display;
        std::optional<DesktopLocalDeviceStateSnapshot> snapshot;
        if (delegate->localDeviceStateStore) snapshot = delegate->localDeviceStateStore->snapshot();
        const auto effective = DesktopEffectiveLocalState::applyingLocalPetConfigOverrides(
            std::move(config), petId, snapshot, display.defaultScale, display.defaultOpacity,
            formatISO8601(std::chrono::system_clock::now()));
        const auto settings = PetDisplaySettings::fromConfig(effective, delegate->desktopPolicyProvider);
        if (!settings) co_return;
        // An empty remembered value equals no number, so a slot that has had nothing applied
        // always goes on to the full apply below.
        if (slot->lastAppliedDisplayScale == settings->scale && slot->lastAppliedDisplayOpacity == settings->opacity) {
            // A preview of exactly these values (a Save) is now what the pet keeps.
            if (std::exchange(slot->showsDisplaySettingsPreview, false)) {
                // The numbers are the same, but the preview was applied with the preview source;
                // this call goes without it.
                slot->controller().applyDisplaySettings(settings->scale, settings->opacity);
            }
            co_return;
        }
        slot->showsDisplaySettingsPreview = false;
        slot->lastAppliedDisplayScale = settings->scale;
        slot->lastAppliedDisplayOpacity = settings->opacity;
        slot->controller().applyDisplaySettings(settings->scale, settings->opacity);
    }
};

void MacAppDelegate::refreshDisplaySettings(const std::string& petId,
                                            const std::shared_ptr<RuntimeHostAPIClient>& displayAPIClient) {
    const auto found = petSlots.find(petId);
    if (!found) return;
    // Taken before the request starts, so the order of calls decides and not the order of replies.
    // If a refresh is followed by a preview, the refresh's reply is no longer the latest and is
    // dropped.
    const auto generation = petSlots.beginDisplaySettingsChange(petId);
    async::spawn(*context.window.mainExecutor, DisplaySettingsTasks::runDisplaySettingsRefresh(
                                                   weak_from_this(), found, petId, displayAPIClient, generation));
}

// Shows values at once without asking the host. A value left out keeps what the slot last applied,
// or the policy default if there is none: scale 1.5 alone, with 0.8 remembered as opacity, gives
// 1.5 and 0.8, each then clamped to its range.
void MacAppDelegate::previewDisplaySettings(const std::string& petId, std::optional<double> scale,
                                            std::optional<double> opacity) {
    const auto found = petSlots.find(petId);
    if (!found) return;
    auto& slot = *found;
    const auto& display = desktopPolicyProvider.policy.display;
    // Clamped here too, so what the slot remembers is what the window shows.
    const double newScale = PetDisplaySettings::clamped(
        scale.value_or(slot.lastAppliedDisplayScale.value_or(display.defaultScale)), display.scaleRange);
    const double newOpacity = PetDisplaySettings::clamped(
        opacity.value_or(slot.lastAppliedDisplayOpacity.value_or(display.defaultOpacity)), display.opacityRange);
    // A committed refresh still on its way must not undo the preview.
    petSlots.beginDisplaySettingsChange(petId);
    slot.lastAppliedDisplayScale = newScale;
    slot.lastAppliedDisplayOpacity = newOpacity;
    slot.showsDisplaySettingsPreview = true;
    slot.controller().applyDisplaySettings(newScale, newOpacity, DisplaySettingsSource::preview);
}

// Restores nothing by itself: each previewing pet gets a refresh, and the preview stays visible
// until that reply is applied.
void MacAppDelegate::endDisplaySettingsPreviews(const std::shared_ptr<RuntimeHostAPIClient>& displayAPIClient) {
    for (const auto& slot : petSlots.all()) {
        if (slot->showsDisplaySettingsPreview) refreshDisplaySettings(slot->petId(), displayAPIClient);
    }
}

}  // namespace plovtern

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/ActivePetSlots.hpp"
#include "app/BehaviorSettingPersistenceQueue.hpp"
#include "app/NativeBehaviorSettingsState.hpp"
#include "platform/JSONValue.hpp"
#include "platform/UserDefaults.hpp"
#include "platform/async/Async.hpp"
#include "runtimehost/DesktopLocalDeviceState.hpp"
#include "runtimehost/PetNativeBehaviorSettings.hpp"
#include "runtimehost/RuntimeHostServices.hpp"

namespace plovtern {

// The native behavior switches as the whole application applies them: to every pet, to the parts that follow
// them, to the device state (single switches, one write at a time) and from the desktop state when the control
// panel changed them. Owns the refreshes and the drain of the writes. Main executor only; its tasks hold it
// weakly across their waits, except the drain, which holds it until every queued write landed.
class NativeBehaviorSettings : public std::enable_shared_from_this<NativeBehaviorSettings> {
public:
    // What applying the switches asks of the parts that follow them.
    struct Collaborators {
        std::function<void(bool enabled)> toyWandModeChanged;
        std::function<void()> cancelAllPetInteractions;
        // Starts a peek by hand on every pet that can; false when none could.
        std::function<bool()> startManualEdgePeek;
        std::function<void()> restartNativeBehaviorLoop;
        std::function<void(const PetNativeBehaviorSettings&)> applyRuntimeSchedulerMode;
        std::function<void()> forgetPointerPlayTarget;
        // "runtime.changed" {"source": "runtime_ambient_tick"} to the control panel.
        std::function<void()> emitRuntimeChanged;
        std::function<void(const std::string& event, const std::string& source)> emitControlPanelEvent;
        // Applies the switches of a re-read desktop state while `generation` is still the newest refresh.
        std::function<async::Task<void>(JSONValue shellState, std::shared_ptr<RuntimeHostAPIClient> apiClient,
                                        std::int64_t generation)>
            applyNativeBehaviorState;
    };

    // `defaults` keeps the activity level; `store` takes the single switches' writes (none: they live in memory
    // only), on `background`. `petSlots` outlives the component.
    static std::shared_ptr<NativeBehaviorSettings> make(std::shared_ptr<async::Executor> mainExecutor,
                                                        std::shared_ptr<async::Executor> background,
                                                        UserDefaults& defaults,
                                                        std::shared_ptr<DesktopLocalDeviceStateStoring> store,
                                                        const ActivePetSlots& petSlots, Collaborators collaborators);
    NativeBehaviorSettings(const NativeBehaviorSettings&) = delete;
    NativeBehaviorSettings& operator=(const NativeBehaviorSettings&) = delete;

    const PetNativeBehaviorSettings& settings() const { return state_.settings(); }
    NativeBehaviorSettingsState& state() { return state_; }
    const NativeBehaviorSettingsState& state() const { return state_; }

    // Takes the switches, hands them to every pet and to the parts that follow them.
    void apply(const PetNativeBehaviorSettings& settings);
    // Queues the switch's write to the device state; the control panel hears "settings.changed" with `source`
    // once the newest value of the key is on disk. Nothing without a device state.
    void persist(const std::string& key, bool value, const std::string& source);
    // From the control panel: only "activityLevel" with one of its three raw values is taken; anything else
    // changes nothing.
    void handleSettingChanged(const std::string& key, const std::string& value);
    // Re-reads the switches from the desktop state; of overlapping refreshes only the newest applies.
    void refresh(const std::shared_ptr<RuntimeHostAPIClient>& apiClient);

    // Writes every queued switch now, on the calling thread (the main loop may never turn again); a write the
    // drain already took finishes on the background by itself. Nothing is announced to the control panel.
    void writePendingNow();
    // The drain of the queued writes while one runs (the quit waits for it).
    const async::TaskHandle<void>& persistenceDrain() const { return writes_.drain(); }
    const BehaviorSettingPersistenceQueue& pendingWrites() const { return writes_; }

    // Changes the switches as given without applying them to the pets; for tests that set the stage.
    void changeWithoutApplying(const std::function<void(PetNativeBehaviorSettings&)>& change);

private:
    NativeBehaviorSettings(std::shared_ptr<async::Executor> mainExecutor, std::shared_ptr<async::Executor> background,
                           UserDefaults& defaults, std::shared_ptr<DesktopLocalDeviceStateStoring> store,
                           const ActivePetSlots& petSlots, Collaborators collaborators);

    static async::Task<void> tickRunnersAfterActivityLevelChange(async::WeakOwner<NativeBehaviorSettings> owner);
    static async::Task<void> runRefresh(async::WeakOwner<NativeBehaviorSettings> owner,
                                        std::shared_ptr<RuntimeHostAPIClient> apiClient, std::int64_t generation);
    static async::Task<void> drainPendingWrites(async::WeakOwner<NativeBehaviorSettings> owner);

    std::shared_ptr<async::Executor> mainExecutor_;
    std::shared_ptr<async::Executor> background_;
    std::shared_ptr<DesktopLocalDeviceStateStoring> store_;
    const ActivePetSlots& petSlots_;
    Collaborators collaborators_;
    NativeBehaviorSettingsState state_;
    BehaviorSettingPersistenceQueue writes_;
};

}  // namespace plovtern

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ActivePetSlots.hpp"
#include "localcache_install/ActionVersionInstallCoordinator.hpp"
#include "platform/JSONValue.hpp"
#include "platform/UserDefaults.hpp"
#include "platform/async/Async.hpp"
#include "platform/desktop/Menu.hpp"
#include "policy/DesktopPolicyProvider.hpp"
#include "runtimehost/DesktopLocalDeviceState.hpp"
#include "runtimehost/PetNativeBehaviorSettings.hpp"
#include "runtimehost/PetRuntimeSlot.hpp"
#include "runtimehost/RuntimeHostServices.hpp"

namespace plovtern {

// Makes each active pet's runtime slot, its window wired to the application's handlers, and starts what runs in
// it: its public runtime bound to the behavior core library, its prewarm. Main executor only; what it hands out
// holds it weakly.
class PetRuntimeHosting : public std::enable_shared_from_this<PetRuntimeHosting> {
public:
    // What a pet's window asks of the application, by pet; each answers as for a pet nobody handles once the
    // application is gone.
    struct PetWindowHandlers {
        std::function<void(const std::string& petId)> primaryClick;
        std::function<void(const std::string& petId)> primaryDoubleClick;
        std::function<bool(const std::string& petId)> userDragBegan;
        std::function<bool(const std::string& petId)> userDragEnded;
        std::function<bool(const std::string& petId)> userDropRecovery;
        std::function<void(const std::string& petId)> closeRequested;
        std::function<void(EdgePeekMode mode)> edgePeekSessionEnded;
        // After the runtime heard of a finished playback: the director's drop and drag overrides hear of it too.
        std::function<void(const std::string& petId, const std::string& actionId)> playbackFinished;
        std::function<bool(const std::string& petId, const std::string& actionId)> shouldRestoreReturnLoop;
        std::function<std::shared_ptr<const Menu>(const std::string& petId)> contextMenu;
    };
    // What stays with the application.
    struct Callbacks {
        std::function<PetNativeBehaviorSettings()> behaviorSettings;
        // The services a pet's own runtime starts again with when a pack lets it go; none before the launch made
        // them and after the quit dropped them.
        std::function<std::shared_ptr<RuntimeHostAPIClient>()> apiClient;
        std::function<std::shared_ptr<ActionVersionInstallCoordinator>()> actionVersionInstaller;
        // The previews of the pet's actions are stale.
        std::function<void(const std::string& petId)> invalidatePreview;
        std::function<void(const std::string& event, const std::string& source)> controlPanelEvent;
        // "runtime.changed" to the control panel.
        std::function<void()> runtimeChanged;
        // A prewarm for a pet without a slot reads the desktop state again instead.
        std::function<void(const std::shared_ptr<RuntimeHostAPIClient>&)> refreshDesktopState;
    };
    struct Services {
        // What every slot is made with (its window's services: the desktop, the main executor, the window list).
        PetRuntimeSlotServices slot;
        std::shared_ptr<UserDefaults> defaults;
        std::function<double()> randomSample;  // none: each window's own
        std::shared_ptr<DesktopLocalDeviceStateStoring> localDeviceState;
        // The behavior core, loaded with the first public runtime; throws when it cannot be.
        std::function<std::shared_ptr<RuntimeDecisionProviding>()> makeDecisionProvider;
    };

    // `slots` and `policyProvider` are held weakly (the policy is read as it is at each step).
    static std::shared_ptr<PetRuntimeHosting> make(Services services, std::weak_ptr<const ActivePetSlots> slots,
                                                   std::weak_ptr<const DesktopPolicyProvider> policyProvider,
                                                   PetWindowHandlers handlers, Callbacks callbacks);
    PetRuntimeHosting(const PetRuntimeHosting&) = delete;
    PetRuntimeHosting& operator=(const PetRuntimeHosting&) = delete;

    // A new slot for the pet, not yet among the active ones.
    std::shared_ptr<PetRuntimeSlot> makeSlot(const std::string& petId);
    // What the runtime is told of the desktop for an event. `windowInfos`: the window list read for this event,
    // none when it could not be read.
    JSONValue::Object nativeRuntimeSignals(
        const PetRuntimeSlot& slot, const std::optional<std::vector<WindowInfo>>& windowInfos = std::nullopt) const;
    // The pet's window finished playing what its runtime asked for; the control panel hears of it either way.
    async::Task<void> finishRuntimePlayback(std::string petId, std::string actionId);

    void startRuntimeScheduler(const std::shared_ptr<PetRuntimeSlot>& slot, std::int64_t activePetIndex,
                               const std::shared_ptr<RuntimeHostAPIClient>& apiClient,
                               const std::shared_ptr<ActionVersionInstallCoordinator>& actionVersionInstaller);
    void startPublicRuntimeIfNeeded(const std::shared_ptr<PetRuntimeSlot>& slot);
    void startPrewarm(const std::string& petId, const std::shared_ptr<RuntimeHostAPIClient>& apiClient,
                      const std::shared_ptr<ActionVersionInstallCoordinator>& actionVersionInstaller,
                      bool playInitialAction);
    // Every running scheduler ticks at the activity level's interval.
    void applySchedulerMode(const PetNativeBehaviorSettings& settings);

    // The behavior core's decisions; none until a public runtime first needed them.
    const std::shared_ptr<RuntimeDecisionProviding>& decisionProvider() const { return decisionProvider_; }

private:
    struct Tasks;

    PetRuntimeHosting(Services services, std::weak_ptr<const ActivePetSlots> slots,
                      std::weak_ptr<const DesktopPolicyProvider> policyProvider, PetWindowHandlers handlers,
                      Callbacks callbacks);

    const Services services_;
    const std::weak_ptr<const ActivePetSlots> slots_;
    const std::weak_ptr<const DesktopPolicyProvider> policyProvider_;
    const PetWindowHandlers handlers_;
    const Callbacks callbacks_;
    std::shared_ptr<RuntimeDecisionProviding> decisionProvider_;
};

}  // namespace plovtern

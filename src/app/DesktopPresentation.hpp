#pragma once

#include <functional>
#include <memory>

#include "app/ActivePetSlots.hpp"
#include "app/DesktopPresentationState.hpp"
#include "platform/JSONValue.hpp"
#include "platform/async/Async.hpp"
#include "platform/desktop/Desktop.hpp"
#include "policy/DesktopPolicyProvider.hpp"
#include "runtimehost/PetRuntimeSlot.hpp"

namespace plovtern {

// The pet windows beside the rest of the desktop: the appearance the user chose for all of them (level, hidden,
// workspaces, what they do beside an application in full screen), and the work that finds out whether one is in
// front: the detection on the background pool, the re-applies after a workspace change and the confirmation of an
// exit from full screen. Main executor only. Its tasks hold it weakly; the policy and the pet slots are read
// where they live, so a replaced policy counts from the next call on.
class DesktopPresentation : public std::enable_shared_from_this<DesktopPresentation> {
public:
    struct Callbacks {
        // The user hid or showed every pet; none: nobody is told.
        std::function<void()> allPetsHiddenChanged;
    };

    // `detectionPool`: where the blocking fullscreen queries run; none: on the main executor's own turn.
    // `policyProvider` and `petSlots` must outlive the component.
    static std::shared_ptr<DesktopPresentation> make(Desktop desktop, std::shared_ptr<async::Executor> mainExecutor,
                                                     std::shared_ptr<async::Executor> detectionPool,
                                                     const DesktopPolicyProvider& policyProvider,
                                                     const ActivePetSlots& petSlots, Callbacks callbacks = {});
    DesktopPresentation(const DesktopPresentation&) = delete;
    DesktopPresentation& operator=(const DesktopPresentation&) = delete;

    // ---- The appearance the user chose ----
    // Reads "localSettings"."appearance" of the shell state; asks for accessibility trust only when the user
    // switches to the behavior that needs it, never on the first reading.
    void updateGlobalAppearanceState(const JSONValue::Object& shellState);
    // The appearance of the desktop state, applied to every pet: its window level, hidden or not, then its
    // fullscreen presentation.
    void applyGlobalAppearanceState(const JSONValue& state);
    void setAllPetsHidden(bool hidden);

    // ---- Full screen ----
    // Detects the foreground fullscreen state when the behavior needs it (one detection at a time; a request
    // while one runs gives exactly one more pass), then applies the state to every pet.
    void applyFullscreenAppearanceState();
    void applyFullscreenAppearanceState(const std::shared_ptr<PetRuntimeSlot>& slot);
    // The workspace observers' target: the frontmost application, the workspace or the screens changed.
    void handleWorkspaceVisibilityMayHaveChanged();

    // What is known and chosen, and the pending work a quit cancels (`pendingWork`, `forgetPendingWork`).
    const DesktopPresentationState& state() const { return state_; }
    DesktopPresentationState& state() { return state_; }

private:
    struct Tasks;

    DesktopPresentation(Desktop desktop, std::shared_ptr<async::Executor> mainExecutor,
                        std::shared_ptr<async::Executor> detectionPool, const DesktopPolicyProvider& policyProvider,
                        const ActivePetSlots& petSlots, Callbacks callbacks);

    // Applies at once, then twice more shortly after (250 ms, 800 ms); a newer request replaces the pending pair.
    void scheduleFullscreenAppearanceRefresh();
    void updateFullscreenAccessibilityTrust(bool promptIfNeeded);
    void applyCachedFullscreenAppearanceState();
    // The window's workspace and fullscreen collection behavior.
    void applyDesktopPresentationState(const std::shared_ptr<PetRuntimeSlot>& slot);
    // A negative detection counts as full screen until the exit debounce has passed since the last positive one.
    void recordDetectedForegroundFullScreen(bool detectedFullScreen, double now);
    void scheduleFullscreenExitConfirmation(double after);

    const Desktop desktop_;
    const std::shared_ptr<async::Executor> mainExecutor_;
    const std::shared_ptr<async::Executor> detectionPool_;
    const DesktopPolicyProvider& policyProvider_;
    const ActivePetSlots& petSlots_;
    const Callbacks callbacks_;
    DesktopPresentationState state_;
};

}  // namespace plovtern

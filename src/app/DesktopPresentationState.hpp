#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "platform/JSONValue.hpp"
#include "platform/async/Async.hpp"
#include "platform/desktop/Accessibility.hpp"
#include "platform/desktop/Panel.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

class PetWindowController;

enum class DesktopSpaceVisibility { allSpaces, currentSpace };
enum class DesktopFullscreenBehavior { show, hide, edgePeek };

std::string_view toString(DesktopSpaceVisibility visibility);
std::string_view toString(DesktopFullscreenBehavior behavior);
std::optional<DesktopSpaceVisibility> desktopSpaceVisibilityFromString(std::string_view raw);
std::optional<DesktopFullscreenBehavior> desktopFullscreenBehaviorFromString(std::string_view raw);

// How the pet windows present themselves: the appearance the user chose for all of them, what is known about an
// application in full screen in front of them, and the work that finds that out. Main executor only. The policy is
// passed to each call that needs it, so that a replaced policy counts from the next call on.
class DesktopPresentationState {
public:
    // The policy's defaults: pets shown at the normal level, a policy default that names no known value still
    // gives one (all workspaces, "show").
    explicit DesktopPresentationState(const DesktopPolicyProvider& policyProvider);

    // ---- The appearance the user chose ----
    // Reads "localSettings"."appearance" of the shell state; what is missing or unknown takes the policy's
    // default. True when the user has just switched to the behavior that needs accessibility trust, which the
    // process lacks: the first reading after launch restores a choice and never asks.
    bool readAppearance(const JSONValue::Object& shellState, const DesktopPolicyProvider& policyProvider);
    void setAllPetsHidden(bool hidden);
    bool allPetsHidden() const { return allPetsHidden_; }
    bool allPetsAlwaysOnTop() const { return allPetsAlwaysOnTop_; }
    WindowLevel petWindowLevel() const { return allPetsAlwaysOnTop_ ? WindowLevel::floating : WindowLevel::normal; }
    DesktopSpaceVisibility spaceVisibility() const { return spaceVisibility_; }
    DesktopFullscreenBehavior fullscreenBehavior() const { return fullscreenBehavior_; }
    bool didLoadAppearance() const { return didLoadAppearance_; }

    // ---- Accessibility trust ----
    // Reads the process's trust anew; with `promptIfNeeded`, under the behavior that needs it, an untrusted
    // process asks the user once per run (none: there is no accessibility service).
    void updateAccessibilityTrust(Accessibility* accessibility, bool promptIfNeeded,
                                  const DesktopPolicyProvider& policyProvider);
    bool isAccessibilityTrusted() const { return isAccessibilityTrusted_; }
    bool didRequestAccessibilityTrust() const { return didRequestAccessibilityTrust_; }

    // ---- A pet window's presentation ----
    // The window's workspace and fullscreen collection behavior.
    CollectionBehavior petWindowCollectionBehavior(const DesktopPolicyProvider& policyProvider) const;
    // Hides the window for, or lets it peek from an edge beside, an application in full screen, as the behavior
    // says; a pet whose public runtime is held back does not peek.
    void presentForFullscreen(PetWindowController& controller, bool suppressesPublicRuntimePlayback) const;

    // ---- Detecting an application in full screen in front ----
    enum class DetectionRequest {
        notNeeded,  // the behavior does without; any detection running is dropped and its answer with it
        start,      // the caller starts one and hands it over with `detectionStarted`
        queued,     // one runs: exactly one more pass follows it
    };
    DetectionRequest requestDetection(const DesktopPolicyProvider& policyProvider);
    void detectionStarted(async::TaskHandle<void> detection);
    void detectionFinished();
    // Whether a pass was asked for while the last one ran; asking answers it.
    bool takeQueuedDetection();
    const async::TaskHandle<void>& detection() const { return detection_.current(); }
    bool isDetectionQueued() const { return detectionQueued_; }
    // Whether this application itself presents full screen; it never does here.
    bool systemPresentationIsFullScreen() const { return false; }

    // Records a detection's answer. A negative one counts as full screen until the exit debounce has passed
    // since the last positive one: answers the delay after which the caller confirms the exit (and hands the
    // confirmation over with `exitConfirmationScheduled`), when none is scheduled yet.
    std::optional<double> recordDetectedFullScreen(bool detectedFullScreen, double now,
                                                   const DesktopPolicyProvider& policyProvider);
    void exitConfirmationScheduled(async::TaskHandle<void> confirmation);
    void exitConfirmationFinished();
    bool isForegroundAppFullScreen() const { return isForegroundAppFullScreen_; }
    std::optional<double> lastForegroundFullscreenDetectedAt() const { return lastForegroundFullscreenDetectedAt_; }
    const async::TaskHandle<void>& exitConfirmation() const { return exitConfirmation_.current(); }

    // ---- The delayed re-applies after a workspace change ----
    // Cancels the pending pair it replaces.
    void replaceAppearanceRefresh(async::TaskHandle<void> refresh);

    // ---- Quitting ----
    // The refresh, the detection and the exit confirmation, for a quit to cancel.
    std::vector<async::TaskHandle<void>> pendingWork() const;
    // Forgets them, and a queued detection pass, without cancelling them.
    void forgetPendingWork();

private:
    bool allPetsHidden_ = false;
    bool allPetsAlwaysOnTop_ = false;
    DesktopSpaceVisibility spaceVisibility_ = DesktopSpaceVisibility::allSpaces;
    DesktopFullscreenBehavior fullscreenBehavior_ = DesktopFullscreenBehavior::show;
    bool isForegroundAppFullScreen_ = false;
    std::optional<double> lastForegroundFullscreenDetectedAt_;
    bool isAccessibilityTrusted_ = false;
    bool didRequestAccessibilityTrust_ = false;
    bool didLoadAppearance_ = false;
    async::TaskSlot<void> detection_;
    bool detectionQueued_ = false;
    async::TaskSlot<void> exitConfirmation_;
    async::TaskSlot<void> appearanceRefresh_;
};

}  // namespace plovtern

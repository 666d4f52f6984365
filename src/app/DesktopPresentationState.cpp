/*
 * Holds the chosen appearance, the accessibility trust and the debounced fullscreen answer, and
 * decides from them how a pet window behaves. It spawns no tasks itself: the caller asks whether a
 * detection is needed, runs it, hands in the handle and records the answer. The order matters,
 * because each step reads what the one before stored: refresh trust, request a detection, record
 * its result, then present the windows. The task slots are state too, as a filled detection or
 * confirmation slot means that such work is pending.
 */
#include "app/DesktopPresentationState.hpp"

#include <utility>

#include "petwindow/PetWindowController.hpp"

namespace plovtern {

namespace {

// The policy keeps its default as text. Text that names no known value gives all spaces, so there
// is a usable default in each case.
DesktopSpaceVisibility spaceVisibilityDefault(const DesktopPolicyProvider& provider) {
    return desktopSpaceVisibilityFromString(provider.policy.desktopPresentation.spaceVisibility.defaultValue)
        .value_or(DesktopSpaceVisibility::allSpaces);
}

// Falls back to show, whose presentation depends on neither trust nor the detected state.
DesktopFullscreenBehavior fullscreenBehaviorDefault(const DesktopPolicyProvider& provider) {
    return desktopFullscreenBehaviorFromString(provider.policy.desktopPresentation.fullscreenBehavior.defaultValue)
        .value_or(DesktopFullscreenBehavior::show);
}

// Null both for a missing key and for a value of another type, so callers need a single check.
const JSONValue::Object* objectMember(const JSONValue::Object& object, const std::string& key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : found->second.object();
}

// Only a real boolean true counts; a missing key or the text "true" gives false.
bool booleanMember(const JSONValue::Object& object, const std::string& key) {
    const auto found = object.find(key);
    const bool* value = found == object.end() ? nullptr : found->second.boolean();
    return value != nullptr && *value;
}

const std::string* stringMember(const JSONValue::Object& object, const std::string& key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : found->second.string();
}

// Ends a peek only if it was started for full screen; a session in another mode is left running.
void endFullscreenEdgePeek(PetWindowController& controller) {
    const auto& session = controller.edgePeekSession();
    if (session && session->mode == EdgePeekMode::fullscreen) controller.endEdgePeekSession(true);
}

}  // namespace

// The spellings must match those the parsers below accept, and the policy's requiredBehavior is
// compared with this text as well. The return after the switch covers a value outside the enum.
std::string_view toString(DesktopSpaceVisibility visibility) {
    switch (visibility) {
        case DesktopSpaceVisibility::allSpaces:
            return "all_spaces";
        case DesktopSpaceVisibility::currentSpace:
            return "current_space";
    }
    return "all_spaces";
}

std::string_view toString(DesktopFullscreenBehavior behavior) {
    switch (behavior) {
        case DesktopFullscreenBehavior::show:
            return "show";
        case DesktopFullscreenBehavior::hide:
            return "hide";
        case DesktopFullscreenBehavior::edgePeek:
            return "edge_peek";
    }
    return "show";
}

// Matches the exact spelling, so "All_Spaces" gives none. The caller then chooses the default.
std::optional<DesktopSpaceVisibility> desktopSpaceVisibilityFromString(std::string_view raw) {
    if (raw == "all_spaces") return DesktopSpaceVisibility::allSpaces;
    if (raw == "current_space") return DesktopSpaceVisibility::currentSpace;
    return std::nullopt;
}

std::optional<DesktopFullscreenBehavior> desktopFullscreenBehaviorFromString(std::string_view raw) {
    if (raw == "show") return DesktopFullscreenBehavior::show;
    if (raw == "hide") return DesktopFullscreenBehavior::hide;
    if (raw == "edge_peek") return DesktopFullscreenBehavior::edgePeek;
    return std::nullopt;
}

// Starts from the policy's defaults, so the state is usable before the first appearance is read.
DesktopPresentationState::DesktopPresentationState(const DesktopPolicyProvider& policyProvider)
    : spaceVisibility_(spaceVisibilityDefault(policyProvider)),
      fullscreenBehavior_(fullscreenBehaviorDefault(policyProvider)) {}

// Stores the appearance and returns whether the user should now be asked for accessibility trust.
// The previous behavior is saved first, because the comparison at the end needs it after the field
// has been overwritten.
bool DesktopPresentationState::readAppearance(const JSONValue::Object& shellState,
                                              const DesktopPolicyProvider& policyProvider) {
    const DesktopFullscreenBehavior previousBehavior = fullscreenBehavior_;
    const JSONValue::Object* localSettings = objectMember(shellState, "localSettings");
    const JSONValue::Object* appearance = localSettings ? objectMember(*localSettings, "appearance") : nullptr;
    if (appearance) {
        allPetsAlwaysOnTop_ = booleanMember(*appearance, "alwaysOnTop");
        allPetsHidden_ = booleanMember(*appearance, "petsHidden");
        const std::string* space = stringMember(*appearance, "spaceVisibility");
        const auto parsedSpace = space ? desktopSpaceVisibilityFromString(*space) : std::nullopt;
        // Missing or unknown text gives the policy's default, not the value held before.
        spaceVisibility_ = parsedSpace.value_or(spaceVisibilityDefault(policyProvider));
        const std::string* behavior = stringMember(*appearance, "fullscreenBehavior");
        const auto parsedBehavior = behavior ? desktopFullscreenBehaviorFromString(*behavior) : std::nullopt;
        fullscreenBehavior_ = parsedBehavior.value_or(fullscreenBehaviorDefault(policyProvider));
    } else {
        // A shell state without an appearance resets all four choices instead of keeping the old
        // ones.
        allPetsAlwaysOnTop_ = false;
        allPetsHidden_ = false;
        spaceVisibility_ = spaceVisibilityDefault(policyProvider);
        fullscreenBehavior_ = fullscreenBehaviorDefault(policyProvider);
    }

    // The first reading after launch restores a choice; only a choice the user makes now may ask.
    bool asksForTrust = false;
    if (didLoadAppearance_ && !isAccessibilityTrusted_) {
        const auto& prompt = policyProvider.policy.desktopPresentation.fullscreenBehavior.accessibilityPrompt;
        const bool requiredNow = toString(fullscreenBehavior_) == prompt.requiredBehavior;
        const bool requiredBefore = toString(previousBehavior) == prompt.requiredBehavior;
        // With "edge_peek" required and promptOnlyOnUserTransition set, going from show to
        // edge_peek asks, while reading edge_peek again does not. With the flag off, each later
        // untrusted reading of edge_peek returns true, and updateAccessibilityTrust still limits
        // the prompt to one.
        asksForTrust = prompt.promptOnlyOnUserTransition ? requiredNow && !requiredBefore : requiredNow;
    }
    didLoadAppearance_ = true;
    return asksForTrust;
}

void DesktopPresentationState::setAllPetsHidden(bool hidden) { allPetsHidden_ = hidden; }

void DesktopPresentationState::updateAccessibilityTrust(Accessibility* accessibility, bool promptIfNeeded,
                                                        const DesktopPolicyProvider& policyProvider) {
    // Queried anew each time, as trust can be granted or withdrawn while the application runs.
    // Without an accessibility service the process counts as untrusted.
    isAccessibilityTrusted_ = accessibility && accessibility->isProcessTrusted(false);
    if (!promptIfNeeded || isAccessibilityTrusted_ || !accessibility) return;
    const auto& prompt = policyProvider.policy.desktopPresentation.fullscreenBehavior.accessibilityPrompt;
    if (toString(fullscreenBehavior_) != prompt.requiredBehavior) return;
    // Once per run: a user who declined is not asked again until the next start.
    if (didRequestAccessibilityTrust_) return;
    didRequestAccessibilityTrust_ = true;
    isAccessibilityTrusted_ = accessibility->isProcessTrusted(true);
}

// Builds the flags from the space choice and the policy's text for the current behavior. For
// example, all_spaces with "auxiliary" gives stationary, ignoresCycle, canJoinAllSpaces and
// fullScreenAuxiliary; current_space with any other text leaves just the first two.
CollectionBehavior DesktopPresentationState::petWindowCollectionBehavior(
    const DesktopPolicyProvider& policyProvider) const {
    const auto& visibility = policyProvider.policy.desktopPresentation.fullscreenBehavior.windowVisibilityByBehavior;
    const std::string* windowVisibility = &visibility.show;
    switch (fullscreenBehavior_) {
        case DesktopFullscreenBehavior::show:
            windowVisibility = &visibility.show;
            break;
        case DesktopFullscreenBehavior::hide:
            windowVisibility = &visibility.hide;
            break;
        case DesktopFullscreenBehavior::edgePeek:
            windowVisibility = isAccessibilityTrusted_ ? &visibility.edgePeekTrusted : &visibility.edgePeekUntrusted;
            break;
    }
    CollectionBehavior behavior = collectionBehavior::stationary | collectionBehavior::ignoresCycle;
    if (spaceVisibility_ == DesktopSpaceVisibility::allSpaces) behavior |= collectionBehavior::canJoinAllSpaces;
    if (*windowVisibility == "auxiliary") behavior |= collectionBehavior::fullScreenAuxiliary;
    return behavior;
}

// Each case also undoes what another behavior may have left: a switch from hide to edge_peek lifts
// the fullscreen hiding, and a switch from edge_peek to hide ends the peek before the window is
// hidden. Only the fullscreen reason is touched, not the user's own hiding.
void DesktopPresentationState::presentForFullscreen(PetWindowController& controller,
                                                    bool suppressesPublicRuntimePlayback) const {
    switch (fullscreenBehavior_) {
        case DesktopFullscreenBehavior::show:
            controller.setPetWindowHidden(false, WindowHiddenReason::fullscreen);
            endFullscreenEdgePeek(controller);
            break;
        case DesktopFullscreenBehavior::hide:
            endFullscreenEdgePeek(controller);
            controller.setPetWindowHidden(isForegroundAppFullScreen_, WindowHiddenReason::fullscreen);
            break;
        case DesktopFullscreenBehavior::edgePeek:
            controller.setPetWindowHidden(false, WindowHiddenReason::fullscreen);
            // All three conditions must hold, so losing trust or leaving full screen ends the peek
            // on the next apply. While they hold, each apply calls the start again.
            if (!suppressesPublicRuntimePlayback && isAccessibilityTrusted_ && isForegroundAppFullScreen_) {
                controller.startFullscreenEdgePeek();
            } else {
                endFullscreenEdgePeek(controller);
            }
            break;
    }
}

// Decides whether a detection starts now, waits for the running one or is not needed. On start the
// caller must hand the new handle to detectionStarted, or the next request would start a second
// one beside it.
DesktopPresentationState::DetectionRequest DesktopPresentationState::requestDetection(
    const DesktopPolicyProvider& policyProvider) {
    const auto& detection = policyProvider.policy.desktopPresentation.fullscreenBehavior.detectionByBehavior;
    bool detects = false;
    switch (fullscreenBehavior_) {
        case DesktopFullscreenBehavior::show:
            detects = detection.show;
            break;
        case DesktopFullscreenBehavior::hide:
            detects = detection.hide;
            break;
        case DesktopFullscreenBehavior::edgePeek:
            // Without trust an edge peek could not be shown, so no detection is made.
            detects = detection.edgePeekRequiresAccessibility && isAccessibilityTrusted_;
            break;
    }
    if (detects && !detection_.isEmpty()) {
        // A flag and not a counter: three requests during one detection lead to a single further
        // pass.
        detectionQueued_ = true;
        return DetectionRequest::queued;
    }
    detectionQueued_ = false;
    if (detects) return DetectionRequest::start;
    // Stops a detection that the new behavior no longer needs; its task checks for cancellation
    // before recording, so a late answer is not applied.
    detection_.cancel();
    return DetectionRequest::notNeeded;
}

void DesktopPresentationState::detectionStarted(async::TaskHandle<void> detection) {
    detection_.replace(std::move(detection));
}

// Called by the detection task itself, so the handle is taken out of the slot and not cancelled.
void DesktopPresentationState::detectionFinished() { (void)detection_.take(); }

// Reads and clears in one step, so a queued request is served once.
bool DesktopPresentationState::takeQueuedDetection() { return std::exchange(detectionQueued_, false); }

// Returns the delay after which the caller should check again, or none. With a debounce of 1 s and
// a positive answer at 10.0, a negative one at 10.4 keeps full screen and returns 1; the check at
// 11.4 is 1.4 s after the positive answer, so a negative result then ends full screen. Both times
// must come from the same clock.
std::optional<double> DesktopPresentationState::recordDetectedFullScreen(bool detectedFullScreen, double now,
                                                                         const DesktopPolicyProvider& policyProvider) {
    if (detectedFullScreen) {
        lastForegroundFullscreenDetectedAt_ = now;
        exitConfirmation_.cancel();
        isForegroundAppFullScreen_ = true;
        return std::nullopt;
    }
    const double debounce = policyProvider.policy.desktopPresentation.fullscreenBehavior.exitDebounceSeconds;
    if (lastForegroundFullscreenDetectedAt_ && now - *lastForegroundFullscreenDetectedAt_ < debounce) {
        // Leaving full screen often flickers through a negative answer or two: stay until the window has passed.
        isForegroundAppFullScreen_ = true;
        // A confirmation is already on its way; scheduling another would replace it and push the
        // check further back.
        if (!exitConfirmation_.isEmpty()) return std::nullopt;
        return debounce;
    }
    // With the time forgotten, further negative answers skip the debounce until the next positive
    // one.
    lastForegroundFullscreenDetectedAt_.reset();
    exitConfirmation_.cancel();
    isForegroundAppFullScreen_ = false;
    return std::nullopt;
}

void DesktopPresentationState::exitConfirmationScheduled(async::TaskHandle<void> confirmation) {
    exitConfirmation_.replace(std::move(confirmation));
}

void DesktopPresentationState::exitConfirmationFinished() { (void)exitConfirmation_.take(); }

void DesktopPresentationState::replaceAppearanceRefresh(async::TaskHandle<void> refresh) {
    appearanceRefresh_.replace(std::move(refresh));
}

// Three entries in each case, whether or not that work is running. The slots keep their handles
// until forgetPendingWork.
std::vector<async::TaskHandle<void>> DesktopPresentationState::pendingWork() const {
    return {appearanceRefresh_.current(), detection_.current(), exitConfirmation_.current()};
}

// Empties the slots without cancelling, so a caller that wants the work stopped must fetch the
// handles from pendingWork first. Clearing the queued flag keeps a detection that still finishes
// from starting another pass.
void DesktopPresentationState::forgetPendingWork() {
    (void)appearanceRefresh_.take();
    (void)detection_.take();
    (void)exitConfirmation_.take();
    detectionQueued_ = false;
}

}  // namespace plovtern

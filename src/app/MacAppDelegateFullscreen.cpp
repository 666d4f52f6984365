// Fullscreen and workspace presentation of the pet windows.
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "app/ForegroundFullscreenDetection.hpp"
#include "app/MacAppDelegate.hpp"

namespace plovtern {

namespace {

std::string_view rawValue(DesktopFullscreenBehavior behavior) {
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

std::optional<DesktopFullscreenBehavior> fullscreenBehaviorFromRaw(std::string_view raw) {
    if (raw == "show") return DesktopFullscreenBehavior::show;
    if (raw == "hide") return DesktopFullscreenBehavior::hide;
    if (raw == "edge_peek") return DesktopFullscreenBehavior::edgePeek;
    return std::nullopt;
}

std::optional<DesktopSpaceVisibility> spaceVisibilityFromRaw(std::string_view raw) {
    if (raw == "all_spaces") return DesktopSpaceVisibility::allSpaces;
    if (raw == "current_space") return DesktopSpaceVisibility::currentSpace;
    return std::nullopt;
}

// A policy default that names no known value still gives one: all Spaces, "show".
DesktopSpaceVisibility spaceVisibilityDefault(const DesktopPolicyProvider& provider) {
    return provider.policy.desktopPresentation.spaceVisibility.defaultValue == "current_space"
               ? DesktopSpaceVisibility::currentSpace
               : DesktopSpaceVisibility::allSpaces;
}

DesktopFullscreenBehavior fullscreenBehaviorDefault(const DesktopPolicyProvider& provider) {
    return fullscreenBehaviorFromRaw(provider.policy.desktopPresentation.fullscreenBehavior.defaultValue)
        .value_or(DesktopFullscreenBehavior::show);
}

const JSONValue::Object* objectMember(const JSONValue::Object& object, const std::string& key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : found->second.object();
}

bool booleanMember(const JSONValue::Object& object, const std::string& key) {
    const auto found = object.find(key);
    const bool* value = found == object.end() ? nullptr : found->second.boolean();
    return value != nullptr && *value;
}

const std::string* stringMember(const JSONValue::Object& object, const std::string& key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : found->second.string();
}

void endFullscreenEdgePeek(PetWindowController& controller) {
    const auto& session = controller.edgePeekSession();
    if (session && session->mode == EdgePeekMode::fullscreen) controller.endEdgePeekSession(true);
}

}  // namespace

struct MacAppDelegate::FullscreenTasks {
    static async::Task<void> runFullscreenAppearanceRefresh(std::weak_ptr<MacAppDelegate> weakSelf) {
        co_await async::sleepFor(0.25);
        if (const auto self = weakSelf.lock()) {
            self->applyFullscreenAppearanceState();
        } else {
            co_return;
        }
        co_await async::sleepFor(0.55);
        if (const auto self = weakSelf.lock()) self->applyFullscreenAppearanceState();
    }

    static async::Task<void> runFullscreenExitConfirmation(std::weak_ptr<MacAppDelegate> weakSelf, double after) {
        co_await async::sleepFor(after);
        const auto self = weakSelf.lock();
        if (!self) co_return;
        self->fullscreenExitConfirmationTask = {};
        self->applyFullscreenAppearanceState();
    }

    struct FullscreenDetectionInputs {
        bool systemPresentationIsFullScreen = false;
        std::optional<std::int32_t> frontmostProcessID;
        std::int32_t ownProcessID = 0;
        bool accessibilityTrusted = false;
        std::vector<Rect> screenFrames;
        std::shared_ptr<Accessibility> accessibility;
        std::shared_ptr<WindowList> windowList;
    };

    static async::Task<void> runFullscreenDetection(std::weak_ptr<MacAppDelegate> weakSelf,
                                                    FullscreenDetectionInputs inputs,
                                                    std::shared_ptr<async::Executor> pool) {
        auto detect = [inputs] {
            return detectForegroundFullScreen(inputs.systemPresentationIsFullScreen, inputs.frontmostProcessID,
                                              inputs.ownProcessID, inputs.accessibilityTrusted, inputs.screenFrames,
                                              inputs.accessibility, inputs.windowList);
        };
        const bool detected = co_await async::runBlocking(*pool, detect);
        // Back on the main executor; a cancelled detection applies nothing.
        co_await async::checkCancellation();
        const auto self = weakSelf.lock();
        if (!self) co_return;
        self->fullscreenDetectionTask = {};
        const double now = self->context.window.mainExecutor->now();
        self->isForegroundAppFullScreen = self->resolvedForegroundFullscreenState(detected, now);
        self->applyCachedFullscreenAppearanceState();
        if (self->fullscreenDetectionRefreshPending) {
            self->fullscreenDetectionRefreshPending = false;
            self->applyFullscreenAppearanceState();
        }
    }
};

void MacAppDelegate::handleWorkspaceVisibilityMayHaveChanged() { scheduleFullscreenAppearanceRefresh(); }

void MacAppDelegate::scheduleFullscreenAppearanceRefresh() {
    fullscreenAppearanceRefreshTask.cancel();
    applyFullscreenAppearanceState();
    // Window servers settle a moment after a switch of application, workspace or screens: look again twice.
    fullscreenAppearanceRefreshTask =
        async::spawn(*context.window.mainExecutor, FullscreenTasks::runFullscreenAppearanceRefresh(weak_from_this()));
}

void MacAppDelegate::updateGlobalAppearanceState(const JSONValue::Object& shellState) {
    const DesktopFullscreenBehavior previousBehavior = fullscreenBehavior;
    const JSONValue::Object* localSettings = objectMember(shellState, "localSettings");
    const JSONValue::Object* appearance = localSettings ? objectMember(*localSettings, "appearance") : nullptr;
    if (appearance) {
        allPetsAlwaysOnTop = booleanMember(*appearance, "alwaysOnTop");
        allPetsHidden = booleanMember(*appearance, "petsHidden");
        const std::string* space = stringMember(*appearance, "spaceVisibility");
        const auto parsedSpace = space ? spaceVisibilityFromRaw(*space) : std::nullopt;
        spaceVisibility = parsedSpace.value_or(spaceVisibilityDefault(desktopPolicyProvider));
        const std::string* behavior = stringMember(*appearance, "fullscreenBehavior");
        const auto parsedBehavior = behavior ? fullscreenBehaviorFromRaw(*behavior) : std::nullopt;
        fullscreenBehavior = parsedBehavior.value_or(fullscreenBehaviorDefault(desktopPolicyProvider));
    } else {
        allPetsAlwaysOnTop = false;
        allPetsHidden = false;
        spaceVisibility = spaceVisibilityDefault(desktopPolicyProvider);
        fullscreenBehavior = fullscreenBehaviorDefault(desktopPolicyProvider);
    }

    // The first reading after launch restores a choice; only a choice the user makes now may ask.
    if (didLoadGlobalAppearanceState && !isFullscreenAccessibilityTrusted) {
        const auto& prompt = desktopPolicyProvider.policy.desktopPresentation.fullscreenBehavior.accessibilityPrompt;
        const bool requiredNow = rawValue(fullscreenBehavior) == prompt.requiredBehavior;
        const bool requiredBefore = rawValue(previousBehavior) == prompt.requiredBehavior;
        if (prompt.promptOnlyOnUserTransition ? requiredNow && !requiredBefore : requiredNow)
            updateFullscreenAccessibilityTrust(true);
    }
    didLoadGlobalAppearanceState = true;
}

void MacAppDelegate::updateFullscreenAccessibilityTrust(bool promptIfNeeded) {
    const auto& accessibility = context.window.desktop.accessibility;
    isFullscreenAccessibilityTrusted = accessibility && accessibility->isProcessTrusted(false);
    if (!promptIfNeeded || isFullscreenAccessibilityTrusted || !accessibility) return;
    const auto& prompt = desktopPolicyProvider.policy.desktopPresentation.fullscreenBehavior.accessibilityPrompt;
    if (rawValue(fullscreenBehavior) != prompt.requiredBehavior) return;
    // Once per run: a user who declined is not asked again until the next start.
    if (didRequestFullscreenAccessibilityTrust) return;
    didRequestFullscreenAccessibilityTrust = true;
    isFullscreenAccessibilityTrusted = accessibility->isProcessTrusted(true);
}

void MacAppDelegate::applyFullscreenAppearanceState() {
    const auto& desktop = context.window.desktop;
    isFullscreenAccessibilityTrusted = desktop.accessibility && desktop.accessibility->isProcessTrusted(false);
    const auto& detection = desktopPolicyProvider.policy.desktopPresentation.fullscreenBehavior.detectionByBehavior;
    bool detects = false;
    switch (fullscreenBehavior) {
        case DesktopFullscreenBehavior::show:
            detects = detection.show;
            break;
        case DesktopFullscreenBehavior::hide:
            detects = detection.hide;
            break;
        case DesktopFullscreenBehavior::edgePeek:
            detects = detection.edgePeekRequiresAccessibility && isFullscreenAccessibilityTrusted;
            break;
    }

    if (detects && fullscreenDetectionTask.valid()) {
        // One detection at a time; the one running is followed by exactly one more pass.
        fullscreenDetectionRefreshPending = true;
        applyCachedFullscreenAppearanceState();
        return;
    }
    if (detects) {
        fullscreenDetectionRefreshPending = false;
        FullscreenTasks::FullscreenDetectionInputs inputs;
        inputs.systemPresentationIsFullScreen = systemPresentationIsFullScreen;
        if (desktop.workspace) {
            if (const auto frontmost = desktop.workspace->frontmostApplication())
                inputs.frontmostProcessID = frontmost->processId;
            inputs.ownProcessID = desktop.workspace->currentProcessId();
        } else {
            inputs.ownProcessID = static_cast<std::int32_t>(::getpid());
        }
        inputs.accessibilityTrusted = isFullscreenAccessibilityTrusted;
        if (desktop.screens) {
            for (const Screen& screen : desktop.screens->screens()) inputs.screenFrames.push_back(screen.frame);
        }
        inputs.accessibility = desktop.accessibility;
        inputs.windowList = desktop.windowList;
        // Without a background the blocking queries run on the main executor's own turn.
        const std::shared_ptr<async::Executor> pool = context.background ? context.background
                                                                         : context.window.mainExecutor;
        fullscreenDetectionTask =
            async::spawn(*context.window.mainExecutor,
                         FullscreenTasks::runFullscreenDetection(weak_from_this(), std::move(inputs), pool));
        // The windows keep showing the last answer while this one is worked out.
        applyCachedFullscreenAppearanceState();
        return;
    }

    fullscreenDetectionTask.cancel();
    fullscreenDetectionTask = {};
    fullscreenDetectionRefreshPending = false;
    isForegroundAppFullScreen = resolvedForegroundFullscreenState(false, uptime());
    applyCachedFullscreenAppearanceState();
}

void MacAppDelegate::applyCachedFullscreenAppearanceState() {
    // A copy: applying may end an edge peek, whose hook may reach back into the delegate.
    const auto slots = petSlots.all();
    for (const auto& slot : slots) applyFullscreenAppearanceState(slot);
}

void MacAppDelegate::applyFullscreenAppearanceState(const std::shared_ptr<PetRuntimeSlot>& slot) {
    if (!slot) return;
    applyDesktopPresentationState(slot);
    PetWindowController& controller = slot->controller();
    switch (fullscreenBehavior) {
        case DesktopFullscreenBehavior::show:
            controller.setPetWindowHidden(false, WindowHiddenReason::fullscreen);
            endFullscreenEdgePeek(controller);
            break;
        case DesktopFullscreenBehavior::hide:
            endFullscreenEdgePeek(controller);
            controller.setPetWindowHidden(isForegroundAppFullScreen, WindowHiddenReason::fullscreen);
            break;
        case DesktopFullscreenBehavior::edgePeek:
            controller.setPetWindowHidden(false, WindowHiddenReason::fullscreen);
            if (!slot->suppressesPublicRuntimePlayback() && isFullscreenAccessibilityTrusted &&
                isForegroundAppFullScreen) {
                controller.startFullscreenEdgePeek();
            } else {
                endFullscreenEdgePeek(controller);
            }
            break;
    }
}

void MacAppDelegate::applyDesktopPresentationState(const std::shared_ptr<PetRuntimeSlot>& slot) {
    if (!slot) return;
    const auto& visibility =
        desktopPolicyProvider.policy.desktopPresentation.fullscreenBehavior.windowVisibilityByBehavior;
    const std::string* windowVisibility = &visibility.show;
    switch (fullscreenBehavior) {
        case DesktopFullscreenBehavior::show:
            windowVisibility = &visibility.show;
            break;
        case DesktopFullscreenBehavior::hide:
            windowVisibility = &visibility.hide;
            break;
        case DesktopFullscreenBehavior::edgePeek:
            windowVisibility =
                isFullscreenAccessibilityTrusted ? &visibility.edgePeekTrusted : &visibility.edgePeekUntrusted;
            break;
    }
    CollectionBehavior behavior = collectionBehavior::stationary | collectionBehavior::ignoresCycle;
    if (spaceVisibility == DesktopSpaceVisibility::allSpaces) behavior |= collectionBehavior::canJoinAllSpaces;
    if (*windowVisibility == "auxiliary") behavior |= collectionBehavior::fullScreenAuxiliary;
    slot->controller().window().setCollectionBehavior(behavior);
}

bool MacAppDelegate::resolvedForegroundFullscreenState(bool detectedFullScreen, double now) {
    if (detectedFullScreen) {
        lastForegroundFullscreenDetectedAt = now;
        fullscreenExitConfirmationTask.cancel();
        fullscreenExitConfirmationTask = {};
        return true;
    }
    const double debounce = desktopPolicyProvider.policy.desktopPresentation.fullscreenBehavior.exitDebounceSeconds;
    if (lastForegroundFullscreenDetectedAt && now - *lastForegroundFullscreenDetectedAt < debounce) {
        // Leaving full screen often flickers through a negative answer or two: stay until the window has passed.
        if (!fullscreenExitConfirmationTask.valid()) scheduleFullscreenExitConfirmation(debounce);
        return true;
    }
    lastForegroundFullscreenDetectedAt.reset();
    fullscreenExitConfirmationTask.cancel();
    fullscreenExitConfirmationTask = {};
    return false;
}

void MacAppDelegate::scheduleFullscreenExitConfirmation(double after) {
    fullscreenExitConfirmationTask =
        async::spawn(*context.window.mainExecutor,
                     FullscreenTasks::runFullscreenExitConfirmation(weak_from_this(), std::max(after, 0.1)));
}

}  // namespace plovtern

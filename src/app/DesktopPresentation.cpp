// Fullscreen and workspace presentation of the pet windows, and the commands that set the appearance of all of
// them at once.
#include "app/DesktopPresentation.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "app/ForegroundFullscreenDetection.hpp"

namespace plovtern {

// The coroutine bodies given to spawnBound. Nested in the class, they reach its private members.
// Each tests its owner again after a wait, because the component may have been destroyed in
// between.
struct DesktopPresentation::Tasks {
    static async::Task<void> runFullscreenAppearanceRefresh(async::WeakOwner<DesktopPresentation> owner) {
        co_await owner.across(async::sleepFor(0.25));
        if (!owner) co_return;
        owner->applyFullscreenAppearanceState();
        // Counted from the first re-apply, so the second comes 0.25 + 0.55 = 0.8 s after the
        // request.
        co_await owner.across(async::sleepFor(0.55));
        if (owner) owner->applyFullscreenAppearanceState();
    }

    static async::Task<void> runFullscreenExitConfirmation(async::WeakOwner<DesktopPresentation> owner, double after) {
        co_await owner.across(async::sleepFor(after));
        if (!owner) co_return;
        // Empties the confirmation slot before applying. A slot still filled by this very task
        // would look like a pending confirmation, and a negative answer inside the debounce would
        // then schedule no further one.
        owner->state_.exitConfirmationFinished();
        owner->applyFullscreenAppearanceState();
    }

    // What one detection looks at, gathered on the main executor before the blocking work starts.
    // The shared pointers keep the two query services alive until it ends.
    struct FullscreenDetectionInputs {
        bool systemPresentationIsFullScreen = false;
        std::optional<std::int32_t> frontmostProcessID;
        std::int32_t ownProcessID = 0;
        bool accessibilityTrusted = false;
        std::vector<Rect> screenFrames;
        std::shared_ptr<Accessibility> accessibility;
        std::shared_ptr<WindowList> windowList;
    };

    static async::Task<void> runFullscreenDetection(async::WeakOwner<DesktopPresentation> owner,
                                                    FullscreenDetectionInputs inputs,
                                                    std::shared_ptr<async::Executor> pool) {
        // Captured by copy: the pool reads these values and not the component's members, which
        // belong to the main executor.
        auto detect = [inputs] {
            return detectForegroundFullScreen(inputs.systemPresentationIsFullScreen, inputs.frontmostProcessID,
                                              inputs.ownProcessID, inputs.accessibilityTrusted, inputs.screenFrames,
                                              inputs.accessibility, inputs.windowList);
        };
        const bool detected = co_await owner.across(async::runBlocking(*pool, detect));
        // Back on the main executor; a cancelled detection applies nothing.
        co_await async::checkCancellation();
        if (!owner) co_return;
        // Frees the detection slot before the queued pass below; were it still filled, that pass
        // would only queue itself again and never start. The answer is recorded before the windows
        // are updated, since they are drawn from the recorded state.
        owner->state_.detectionFinished();
        const double now = owner->mainExecutor_->now();
        owner->recordDetectedForegroundFullScreen(detected, now);
        owner->applyCachedFullscreenAppearanceState();
        if (owner->state_.takeQueuedDetection()) owner->applyFullscreenAppearanceState();
    }
};

// The constructor is private, which rules out make_shared. The object must be owned by a
// shared_ptr, because the tasks are bound through weak_from_this, which is empty for an unowned
// object.
std::shared_ptr<DesktopPresentation> DesktopPresentation::make(Desktop desktop,
                                                               std::shared_ptr<async::Executor> mainExecutor,
                                                               std::shared_ptr<async::Executor> detectionPool,
                                                               const DesktopPolicyProvider& policyProvider,
                                                               const ActivePetSlots& petSlots, Callbacks callbacks) {
    return std::shared_ptr<DesktopPresentation>(new DesktopPresentation(std::move(desktop), std::move(mainExecutor),
                                                                        std::move(detectionPool), policyProvider,
                                                                        petSlots, std::move(callbacks)));
}

// Members are initialised in the order they are declared, and mainExecutor_ comes before
// detectionPool_, so the fallback below copies a pointer that is already set. Keep that order.
DesktopPresentation::DesktopPresentation(Desktop desktop, std::shared_ptr<async::Executor> mainExecutor,
                                         std::shared_ptr<async::Executor> detectionPool,
                                         const DesktopPolicyProvider& policyProvider, const ActivePetSlots& petSlots,
                                         Callbacks callbacks)
    : desktop_(std::move(desktop)),
      mainExecutor_(std::move(mainExecutor)),
      // Without a background the blocking queries run on the main executor's own turn.
      detectionPool_(detectionPool ? std::move(detectionPool) : mainExecutor_),
      policyProvider_(policyProvider),
      petSlots_(petSlots),
      callbacks_(std::move(callbacks)),
      state_(policyProvider) {}

// ---- The appearance the user chose ----

void DesktopPresentation::updateGlobalAppearanceState(const JSONValue::Object& shellState) {
    // The new behavior is already stored when trust is asked for, and the trust update compares
    // that stored value with the one the policy requires.
    if (state_.readAppearance(shellState, policyProvider_)) updateFullscreenAccessibilityTrust(true);
}

// Stores the choice first, then sets it on each window under the user reason. The callback comes
// last, when the windows are up to date, and also runs when the value did not change.
void DesktopPresentation::setAllPetsHidden(bool hidden) {
    state_.setAllPetsHidden(hidden);
    for (const auto& slot : petSlots_.all()) {
        slot->controller().setPetWindowHidden(hidden, WindowHiddenReason::user);
    }
    // A pet hidden for a fullscreen window stays hidden when the others come back.
    applyFullscreenAppearanceState();
    if (callbacks_.allPetsHiddenChanged) callbacks_.allPetsHiddenChanged();
}

// A state that is not an object is read as an empty one, which resets the appearance to not on
// top, not hidden and the policy's defaults. Unlike setAllPetsHidden, this does not call
// allPetsHiddenChanged.
void DesktopPresentation::applyGlobalAppearanceState(const JSONValue& state) {
    const auto* object = state.object();
    updateGlobalAppearanceState(object ? *object : JSONValue::Object{});
    for (const auto& slot : petSlots_.all()) {
        auto& controller = slot->controller();
        controller.window().setLevel(state_.petWindowLevel());
        controller.setPetWindowHidden(state_.allPetsHidden(), WindowHiddenReason::user);
    }
    applyFullscreenAppearanceState();
}

// ---- Full screen ----

void DesktopPresentation::handleWorkspaceVisibilityMayHaveChanged() { scheduleFullscreenAppearanceRefresh(); }

// Requests at 0 s and 0.1 s apply at both moments, then only at 0.35 s and 0.9 s, because the
// second request's task takes the place of the first one's.
void DesktopPresentation::scheduleFullscreenAppearanceRefresh() {
    applyFullscreenAppearanceState();
    // Window servers settle a moment after a switch of application, workspace or screens: look again twice.
    state_.replaceAppearanceRefresh(
        async::spawnBound(*mainExecutor_, weak_from_this(), &Tasks::runFullscreenAppearanceRefresh));
}

void DesktopPresentation::updateFullscreenAccessibilityTrust(bool promptIfNeeded) {
    state_.updateAccessibilityTrust(desktop_.accessibility.get(), promptIfNeeded, policyProvider_);
}

// Trust is refreshed first, since both the need for a detection and the edge peek depend on it.
// Passing false means that this frequent path never prompts.
void DesktopPresentation::applyFullscreenAppearanceState() {
    updateFullscreenAccessibilityTrust(false);
    switch (state_.requestDetection(policyProvider_)) {
        case DesktopPresentationState::DetectionRequest::queued:
            applyCachedFullscreenAppearanceState();
            return;
        case DesktopPresentationState::DetectionRequest::start: {
            Tasks::FullscreenDetectionInputs inputs;
            inputs.systemPresentationIsFullScreen = state_.systemPresentationIsFullScreen();
            if (desktop_.workspace) {
                if (const auto frontmost = desktop_.workspace->frontmostApplication())
                    inputs.frontmostProcessID = frontmost->processId;
                inputs.ownProcessID = desktop_.workspace->currentProcessId();
            } else {
                // Without a workspace the frontmost process stays unknown, but the own process id
                // is still filled in.
                inputs.ownProcessID = static_cast<std::int32_t>(::getpid());
            }
            inputs.accessibilityTrusted = state_.isAccessibilityTrusted();
            if (desktop_.screens) {
                for (const Screen& screen : desktop_.screens->screens()) inputs.screenFrames.push_back(screen.frame);
            }
            inputs.accessibility = desktop_.accessibility;
            inputs.windowList = desktop_.windowList;
            // The stored handle is what makes later requests queue: requestDetection checks
            // whether this slot is filled.
            state_.detectionStarted(async::spawnBound(*mainExecutor_, weak_from_this(), &Tasks::runFullscreenDetection,
                                                      std::move(inputs), detectionPool_));
            // The windows keep showing the last answer while this one is worked out.
            applyCachedFullscreenAppearanceState();
            return;
        }
        case DesktopPresentationState::DetectionRequest::notNeeded:
            break;
    }
    // No detection counts as a negative answer and goes through the same debounce, so a recent
    // positive one may hold the fullscreen state a little longer.
    recordDetectedForegroundFullScreen(false, mainExecutor_->now());
    applyCachedFullscreenAppearanceState();
}

void DesktopPresentation::applyCachedFullscreenAppearanceState() {
    // A copy: applying may end an edge peek, whose hook may reach back into the delegate.
    const auto slots = petSlots_.all();
    for (const auto& slot : slots) applyFullscreenAppearanceState(slot);
}

// Shows one pet the last recorded answer without starting a detection. The suppression flag holds
// back only the edge peek, not the hiding.
void DesktopPresentation::applyFullscreenAppearanceState(const std::shared_ptr<PetRuntimeSlot>& slot) {
    if (!slot) return;
    applyDesktopPresentationState(slot);
    state_.presentForFullscreen(slot->controller(), slot->suppressesPublicRuntimePlayback());
}

// Set again on each apply because the result depends on accessibility trust, which can change
// without any new choice by the user.
void DesktopPresentation::applyDesktopPresentationState(const std::shared_ptr<PetRuntimeSlot>& slot) {
    if (!slot) return;
    slot->controller().window().setCollectionBehavior(state_.petWindowCollectionBehavior(policyProvider_));
}

// No delay comes back for a positive answer, for a completed exit or while a confirmation is
// already pending; nothing is scheduled then.
void DesktopPresentation::recordDetectedForegroundFullScreen(bool detectedFullScreen, double now) {
    const auto confirmExitAfter = state_.recordDetectedFullScreen(detectedFullScreen, now, policyProvider_);
    if (confirmExitAfter) scheduleFullscreenExitConfirmation(*confirmExitAfter);
}

// The floor keeps a tiny debounce from causing rapid rechecks: a delay of 0.02 s becomes 0.1 s.
void DesktopPresentation::scheduleFullscreenExitConfirmation(double after) {
    state_.exitConfirmationScheduled(async::spawnBound(*mainExecutor_, weak_from_this(),
                                                       &Tasks::runFullscreenExitConfirmation, std::max(after, 0.1)));
}

}  // namespace plovtern

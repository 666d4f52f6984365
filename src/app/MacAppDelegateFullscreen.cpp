// Fullscreen and workspace presentation of the pet windows.
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "app/ForegroundFullscreenDetection.hpp"
#include "app/MacAppDelegate.hpp"

namespace plovtern {

// Coroutine bodies for the delayed and blocking parts of fullscreen handling. Each takes the
// delegate weakly and locks it only after a wait, so a pending look never keeps the delegate alive
// and ends quietly once it is gone.
struct MacAppDelegate::FullscreenTasks {
    // The waits add up, so the looks come 0.25 and 0.8 seconds after the start.
    static async::Task<void> runFullscreenAppearanceRefresh(std::weak_ptr<MacAppDelegate> weakSelf) {
        co_await async::sleepFor(0.25);
        // The strong reference lives only inside this block and is released before the second
        // wait.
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
        // Marked finished before looking again, because that look can itself schedule another
        // confirmation.
        self->presentation.exitConfirmationFinished();
        self->applyFullscreenAppearanceState();
    }

    // Everything the detection needs, gathered on the main executor beforehand, so the work on the
    // pool never reaches into the delegate. The shared pointers keep both services alive until it
    // is done.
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
        // The order matters: the running detection is closed first, then its answer is recorded
        // and shown, and only then may a queued request start the next one.
        self->presentation.detectionFinished();
        const double now = self->context.window.mainExecutor->now();
        self->recordDetectedForegroundFullScreen(detected, now);
        self->applyCachedFullscreenAppearanceState();
        // Requests that came in during the detection are answered by one new look with fresh
        // inputs.
        if (self->presentation.takeQueuedDetection()) self->applyFullscreenAppearanceState();
    }
};

void MacAppDelegate::handleWorkspaceVisibilityMayHaveChanged() { scheduleFullscreenAppearanceRefresh(); }

void MacAppDelegate::scheduleFullscreenAppearanceRefresh() {
    // The first look is immediate, so one call leads to looks at 0, 0.25 and 0.8 seconds.
    applyFullscreenAppearanceState();
    // Window servers settle a moment after a switch of application, workspace or screens: look again twice.
    presentation.replaceAppearanceRefresh(
        async::spawn(*context.window.mainExecutor, FullscreenTasks::runFullscreenAppearanceRefresh(weak_from_this())));
}

void MacAppDelegate::updateGlobalAppearanceState(const JSONValue::Object& shellState) {
    // Only this path lets the trust update prompt the user; the repeated looks in
    // applyFullscreenAppearanceState pass false.
    if (presentation.readAppearance(shellState, desktopPolicyProvider)) updateFullscreenAccessibilityTrust(true);
}

void MacAppDelegate::updateFullscreenAccessibilityTrust(bool promptIfNeeded) {
    presentation.updateAccessibilityTrust(context.window.desktop.accessibility.get(), promptIfNeeded,
                                          desktopPolicyProvider);
}

// Starts a detection, leaves it to the one already running, or settles the answer at once when
// none is needed. In each case the windows are updated from the recorded state before it returns.
void MacAppDelegate::applyFullscreenAppearanceState() {
    const auto& desktop = context.window.desktop;
    // Comes first, as the detection inputs below carry the trust value it updates.
    updateFullscreenAccessibilityTrust(false);
    switch (presentation.requestDetection(desktopPolicyProvider)) {
        // A detection is already under way; when it finishes, it takes up the queued request.
        case DesktopPresentationState::DetectionRequest::queued:
            applyCachedFullscreenAppearanceState();
            return;
        case DesktopPresentationState::DetectionRequest::start: {
            FullscreenTasks::FullscreenDetectionInputs inputs;
            inputs.systemPresentationIsFullScreen = presentation.systemPresentationIsFullScreen();
            if (desktop.workspace) {
                if (const auto frontmost = desktop.workspace->frontmostApplication())
                    inputs.frontmostProcessID = frontmost->processId;
                inputs.ownProcessID = desktop.workspace->currentProcessId();
            } else {
                // Without a workspace service the frontmost process stays unknown, but the own
                // process id can still be had from the system.
                inputs.ownProcessID = static_cast<std::int32_t>(::getpid());
            }
            inputs.accessibilityTrusted = presentation.isAccessibilityTrusted();
            if (desktop.screens) {
                // Full frames, not the visible ones the edge peek uses, since a fullscreen window
                // covers the whole screen.
                for (const Screen& screen : desktop.screens->screens()) inputs.screenFrames.push_back(screen.frame);
            }
            inputs.accessibility = desktop.accessibility;
            inputs.windowList = desktop.windowList;
            // Without a background the blocking queries run on the main executor's own turn.
            const std::shared_ptr<async::Executor> pool =
                context.background ? context.background : context.window.mainExecutor;
            presentation.detectionStarted(
                async::spawn(*context.window.mainExecutor,
                             FullscreenTasks::runFullscreenDetection(weak_from_this(), std::move(inputs), pool)));
            // The windows keep showing the last answer while this one is worked out.
            applyCachedFullscreenAppearanceState();
            return;
        }
        case DesktopPresentationState::DetectionRequest::notNeeded:
            break;
    }
    // Recorded like a detected answer of no fullscreen, so it goes through the same exit
    // confirmation as a real one.
    recordDetectedForegroundFullScreen(false, uptime());
    applyCachedFullscreenAppearanceState();
}

void MacAppDelegate::applyCachedFullscreenAppearanceState() {
    // A copy: applying may end an edge peek, whose hook may reach back into the delegate.
    const auto slots = petSlots.all();
    for (const auto& slot : slots) applyFullscreenAppearanceState(slot);
}

// Brings one pet's window in line with the recorded state: first how it behaves across workspaces,
// then how it is presented for fullscreen. It starts no detection, unlike the overload without
// arguments.
void MacAppDelegate::applyFullscreenAppearanceState(const std::shared_ptr<PetRuntimeSlot>& slot) {
    if (!slot) return;
    applyDesktopPresentationState(slot);
    presentation.presentForFullscreen(slot->controller(), slot->suppressesPublicRuntimePlayback());
}

void MacAppDelegate::applyDesktopPresentationState(const std::shared_ptr<PetRuntimeSlot>& slot) {
    if (!slot) return;
    slot->controller().window().setCollectionBehavior(presentation.petWindowCollectionBehavior(desktopPolicyProvider));
}

// When the presentation state returns a delay, the exit is not taken as final yet, and another
// look is scheduled after that time.
void MacAppDelegate::recordDetectedForegroundFullScreen(bool detectedFullScreen, double now) {
    const auto confirmExitAfter = presentation.recordDetectedFullScreen(detectedFullScreen, now, desktopPolicyProvider);
    if (confirmExitAfter) scheduleFullscreenExitConfirmation(*confirmExitAfter);
}

// Waits at least 0.1 seconds: a delay of 0.03 becomes 0.1, while 0.6 stays. Without the floor, a
// zero or negative delay could make looks and confirmations follow each other without pause.
void MacAppDelegate::scheduleFullscreenExitConfirmation(double after) {
    presentation.exitConfirmationScheduled(
        async::spawn(*context.window.mainExecutor,
                     FullscreenTasks::runFullscreenExitConfirmation(weak_from_this(), std::max(after, 0.1))));
}

}  // namespace plovtern

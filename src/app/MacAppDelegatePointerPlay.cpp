// Pointer play: one pet at a time notices a lingering pointer, and in toy-wand mode swats and pounces.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "app/MacAppDelegate.hpp"

namespace plovtern {

namespace {

// The window the pet's stage shows in; pointer play needs one to measure against.
Panel* petWindow(const PetRuntimeSlot& slot) { return slot.controller().stageView().window(); }

// The choice of slot and the toy-wand evaluation both measure from this frame, so the two agree on
// where a pet begins.
Rect interactionFrame(const PetRuntimeSlot& slot, const Panel& window) {
    return PetWindowController::toyWandInteractionFrame(window.frame(),
                                                        slot.controller().stageView().visibleContentInsets());
}

// NaN, infinities and negative values all become 0, so the director input carries finite distances
// and speeds only.
double finiteNonNegative(double value) { return std::isfinite(value) ? std::max(value, 0.0) : 0.0; }

// Milliseconds rounded half away from zero; never negative, saturated instead of overflowing.
std::int64_t dwellMilliseconds(double seconds) {
    // For example, 1.0625 seconds gives 1062.5, which rounds to 1063.
    const double milliseconds = std::round(seconds * 1000);
    // The negated comparison also catches NaN, which would pass a plain test for zero or less. A
    // dwell of 0.0004 seconds rounds to 0 and ends here too.
    if (!(milliseconds > 0)) return 0;
    // The bound lies a little under the largest 64-bit value, about 9.223e18, so the cast below
    // stays in range. Casting a double outside it would be undefined behavior. Infinity saturates
    // here as well.
    if (milliseconds >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(milliseconds);
}

// The two scales share names but not meanings: close becomes near, and near becomes mid. Matching
// them by name would shift the zones the director sees.
DirectorPointerZone directorZone(PetToyWandPointerZone zone) {
    switch (zone) {
        case PetToyWandPointerZone::close: return DirectorPointerZone::near;
        case PetToyWandPointerZone::near: return DirectorPointerZone::mid;
        case PetToyWandPointerZone::far: return DirectorPointerZone::far;
    }
    // Reached only by a value outside the enumerators, which then counts as the farthest zone.
    return DirectorPointerZone::far;
}

}  // namespace

// Nested in the delegate so that it has the access of a member. Its parameters are taken by value
// because the coroutine runs detached, after the callback that spawned it has returned.
struct MacAppDelegate::PointerPlayTasks {
    // The end of a pounce: a follow-up swat when one was planned and it plays, else the common movement ending.
    // `motionStarted` is read only here, in a later turn of the main executor, so a leap that the window carried out
    // at once, without a motion it reported as started, never gets this far.
    static async::Task<void> finishToyPounce(std::weak_ptr<MacAppDelegate> weakDelegate, std::string petId,
                                             PetToyWandPointerContext pointer, bool plansFollowUpSwat,
                                             std::shared_ptr<bool> motionStarted) {
        if (!*motionStarted) co_return;
        // Locked only now, so a waiting finish does not keep the delegate alive; from here the
        // strong reference holds it across the awaits.
        const auto delegate = weakDelegate.lock();
        if (!delegate) co_return;
        if (plansFollowUpSwat) {
            // False covers a setting switched off, a vanished pet or runner, and an action that
            // was not found or did not play. Each of these falls through to the common ending, so
            // the movement is still closed.
            const bool swatted = co_await delegate->performToyWandFollowUpSwat(pointer, petId);
            if (swatted) {
                delegate->emitRuntimeChanged();
                co_return;
            }
        }
        co_await delegate->finishPetMovement(petId);
    }
};

// Collects the slots that may take part, lets the policy pick one id among them, and maps that id
// back to its slot. Returns null when the policy picks none.
std::shared_ptr<PetRuntimeSlot> MacAppDelegate::nearestPointerInteractionSlot(Point mouseLocation, double now) const {
    std::vector<DesktopPolicyProvider::MultiPetPointerInteractionCandidate> candidates;
    std::vector<std::shared_ptr<PetRuntimeSlot>> candidateSlots;
    for (const auto& slot : petSlots.ordered()) {
        // Slots that the director runs exclusively, or that are in the middle of a director
        // sequence, are dropped before the policy sees them, as are targets not ready yet and pets
        // without a window.
        if (slot->directorRuntimeMode == DirectorRuntimeMode::directorExclusive) continue;
        if (slot->isDirectorRuntimeSequenceActive) continue;
        if (!pointerPlayTarget.isReady(slot->petId(), now)) continue;
        const Panel* window = petWindow(*slot);
        if (!window) continue;
        const auto& controller = slot->controller();
        // A missing runner, a moving window or a user drag does not exclude a slot here; these are
        // passed on as facts for the policy to weigh.
        candidates.push_back({
            .petId = slot->petId(),
            .distance = PetToyWandInteractionController::distance(mouseLocation, interactionFrame(*slot, *window)),
            .hasRuntimeRunner = slot->runtimeUserInteractionRunner() != nullptr,
            .hasActiveWindowMotion = controller.isWindowBusy(),
            .hasActiveUserDrag = controller.isUserDraggingWindow(),
        });
        candidateSlots.push_back(slot);
    }
    // The current target's id goes in too, so the policy can take into account which pet was
    // tracked last.
    const auto chosen = desktopPolicyProvider.selectPointerInteractionPetId(candidates, pointerPlayTarget.petId());
    if (!chosen) return nullptr;
    for (const auto& slot : candidateSlots) {
        if (slot->petId() == *chosen) return slot;
    }
    return nullptr;
}

// Handles one pointer sample. The steps run in order of precedence: mode and session changes, then
// the director, then toy-wand play, then the plain close reaction. A step that takes the sample
// ends the call.
async::Task<void> MacAppDelegate::updatePointerInteractions(Point mouseLocation, double speed, double now) {
    // Keeps the delegate alive while the coroutine is suspended; the other coroutines here do the
    // same.
    const auto self = shared_from_this();
    const auto forgetTarget = [this] { pointerPlayTarget.forget(); };
    // Forgetting the target on these early exits means that later samples do not continue a track
    // from before the pause.
    if (nativeBehavior.settings().clickThrough || nativeBehavior.settings().doNotDisturb) {
        forgetTarget();
        co_return;
    }
    auto slot = nearestPointerInteractionSlot(mouseLocation, now);
    if (!slot) {
        forgetTarget();
        co_return;
    }
    const std::string petId = slot->petId();
    const auto& policy = desktopPolicyProvider.policy;
    // Asked before track records this sample, since the question is about the gap since the
    // previous one.
    const bool continuesTracking = pointerPlayTarget.continuesTracking(
        petId, now, policy.multiPetArbitration.pointerInteraction.continuityGapSeconds);
    pointerPlayTarget.track(petId, now);

    const Panel* window = petWindow(*slot);
    if (!window) co_return;
    auto& controller = slot->controller();
    // Read once, so the evaluation, the pounce test and the session check below all work from the
    // same answer.
    const bool busy = controller.isWindowBusy();
    PetToyWandInput input;
    input.mouseLocation = mouseLocation;
    input.speed = speed;
    input.interactionFrame = interactionFrame(*slot, *window);
    input.isMouseReactionEnabled = nativeBehavior.settings().mouseReaction;
    input.isToyWandModeEnabled = nativeBehavior.settings().toyWandMode;
    input.isToyWandAutoTriggerEnabled = nativeBehavior.settings().toyWandAutoTrigger;
    input.isUserDraggingWindow = controller.isUserDraggingWindow();
    input.isPetBusy = busy;
    // A busy pet is never asked whether it can pounce.
    input.canStartToyPounce = !busy && controller.canStartToyPounce(mouseLocation, speed);
    input.isContinuousSample = continuesTracking;
    input.now = now;
    const PetToyWandDecision decision = slot->toyWandInteractionController().evaluate(input);
    // Applied before the director is asked, so the mode setting passed to it below is the one in
    // force after this decision.
    applyToyWandModeChange(decision.modeChange);

    if (toyWandSession.state().isActive) {
        const auto& toyWand = policy.toyWand;
        const double nearDistance = toyWand.pointer.nearDistancePx;
        // The multiplier can only widen the radius: with a near distance of 120, a factor of 1.5
        // gives 180, while 0.5 still gives 120.
        const double playRadius = std::max(nearDistance, nearDistance * toyWand.activePlay.playRadiusMultiplier);
        const bool playing = decision.pointer.distance <= playRadius &&
                             decision.pointer.speed >= toyWand.intent.minimumPointerInteractionSpeedPxPerSecond;
        // A busy pet counts as playing even if the pointer rests, so a long leap is not taken for
        // idleness.
        if (toyWandSession.sampleEndsSession(busy || playing, now, toyWand.intent.autoExitSeconds)) {
            applyToyWandModeChange(PetToyWandModeChange::exit);
            co_return;
        }
    }

    // The director has the first say. False means it skipped, failed or gave no result, and the
    // pet's own runner gets its turn.
    const bool directorHandled =
        co_await performDirectorPointerInteraction(slot, decision.pointer, nativeBehavior.settings().toyWandMode);
    // The awaited work may resume elsewhere; slots and settings are touched on the main executor
    // only.
    co_await async::switchTo(*context.window.mainExecutor);
    if (directorHandled) co_return;
    // The pet may have gone while its director answered.
    slot = petSlots.find(petId);
    if (!slot) co_return;
    const auto runner = slot->runtimeUserInteractionRunner();
    if (!runner) co_return;
    // Play takes precedence over the close reaction, so one sample never asks the runner for both.
    if (decision.playKind) {
        co_await performToyWandPlay(*decision.playKind, petId, decision.pointer, mouseLocation, speed, now);
        co_return;
    }
    if (decision.isPointerReactionAllowed && shouldAttemptPointerClose(decision.pointer, *slot, now)) {
        // Stamped before asking: a busy runner still waits out the interval.
        slot->lastPointerCloseAttemptAt = now;
        const auto& pointer = decision.pointer;
        co_await runner->handlePointerClose(pointer.direction, pointer.distance, pointer.speed, pointer.dwellDuration);
        co_await async::switchTo(*context.window.mainExecutor);
    }
}

// All conditions must hold: close zone, reaction switched on, short distance, long enough dwell,
// slow pointer and elapsed interval. The negated comparisons make a NaN measurement fail.
bool MacAppDelegate::shouldAttemptPointerClose(const PetToyWandPointerContext& pointer, const PetRuntimeSlot& slot,
                                               double now) const {
    const auto& reach = desktopPolicyProvider.policy.toyWand.pointer;
    if (pointer.zone != PetToyWandPointerZone::close || !nativeBehavior.settings().mouseReaction) return false;
    if (!(pointer.distance <= reach.closeDistancePx)) return false;
    if (!(pointer.dwellDuration >=
          pointerSwatMinimumDwellSeconds(nativeBehavior.settings().activityLevel, desktopPolicyProvider))) {
        return false;
    }
    if (!(pointer.speed <= reach.swatMaximumSpeedPxPerSecond)) return false;
    // Zero stands for no attempt yet. With an interval of 5 seconds, an attempt at 100 allows the
    // next from 105.
    return slot.lastPointerCloseAttemptAt == 0 ||
           now - slot.lastPointerCloseAttemptAt >= reach.closeAttemptIntervalSeconds;
}

void MacAppDelegate::applyToyWandModeChange(std::optional<PetToyWandModeChange> change) {
    if (!change) return;
    const bool enabled = *change == PetToyWandModeChange::enter;
    // When the setter returns false, the session, the cursors and the stored setting are all left
    // alone.
    if (!nativeBehavior.setToyWandMode(enabled)) return;
    toyWandSession.modeChanged(enabled);
    // The stage view rebuilds its cursor rectangles and re-applies its cursor itself when the flag changes.
    for (const auto& [petId, slot] : petSlots.byPetId()) {
        auto& controller = slot->controller();
        // Pets in do-not-disturb keep the toy cursor off even as the mode is entered.
        controller.stageView().setToyWandCursorEnabled(enabled && !controller.doNotDisturbEnabled());
    }
    persistBehaviorSetting("toyWandMode", enabled, "toy_wand_auto");
}

// Returns whether the director took the sample. The slot is held by shared pointer, so it outlives
// its removal from the slot list during the await.
async::Task<bool> MacAppDelegate::performDirectorPointerInteraction(std::shared_ptr<PetRuntimeSlot> slot,
                                                                    PetToyWandPointerContext pointer,
                                                                    bool isToyWandModeEnabled) {
    const auto self = shared_from_this();
    DirectorPointerRuntimeInput input;
    // Proximity is always reported; the others depend on the sample. A still pointer with 1.5
    // seconds of dwell in toy-wand mode adds catTease and dwell but not motion, with dwellMs at
    // 1500.
    input.interactions.insert(DirectorPointerInteractionKind::proximity);
    if (isToyWandModeEnabled) input.interactions.insert(DirectorPointerInteractionKind::catTease);
    if (pointer.dwellDuration > 0) input.interactions.insert(DirectorPointerInteractionKind::dwell);
    if (pointer.speed > 0) input.interactions.insert(DirectorPointerInteractionKind::motion);
    input.zone = directorZone(pointer.zone);
    input.distancePx = finiteNonNegative(pointer.distance);
    input.speedPxPerSec = finiteNonNegative(pointer.speed);
    input.dwellMs = dwellMilliseconds(pointer.dwellDuration);

    const std::string petId = slot->petId();
    std::optional<DirectorPackRuleExecutionResult> result;
    // The error is carried out of the handler because co_await is not allowed inside a catch
    // block, and the switch to the main executor must come first.
    std::exception_ptr failure;
    try {
        result = co_await slot->runDirectorPointerTrigger(std::move(input));
    } catch (const async::TaskCancelled&) {
        // Cancellation must pass through, so that the behavior loop that awaits this can end.
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    co_await async::switchTo(*context.window.mainExecutor);
    if (failure) {
        directorHosting_->handleRuleRuntimeError(failure, petId);
        co_return false;
    }
    if (!result) co_return false;
    directorHosting_->handleRuleExecutionResult(*result, petId);
    // Any status other than skipped counts as handled and keeps the runner from also reacting.
    co_return result->status != DirectorPackRuleExecutionStatus::skipped;
}

// Resolves an action for the swat or pounce, plays it, and for a pounce also starts the window's
// leap. Giving up at any step records nothing, so only plays that began are noted in the
// controller.
async::Task<void> MacAppDelegate::performToyWandPlay(PetToyWandPlayKind kind, std::string petId,
                                                     PetToyWandPointerContext pointer, Point mouseLocation,
                                                     double speed, double now) {
    const auto self = shared_from_this();
    const auto found = petSlots.find(petId);
    if (!found) co_return;
    const auto runner = found->runtimeUserInteractionRunner();
    if (!runner) co_return;

    std::optional<ActionVersionInstallResult> action;
    if (kind == PetToyWandPlayKind::swat) {
        action = co_await runner->resolveToyWandSwat(pointer.direction, pointer.distance, pointer.speed,
                                                     pointer.dwellDuration);
    } else {
        action = co_await runner->resolveToyWandPounce(pointer.direction, pointer.distance, pointer.speed,
                                                       pointer.dwellDuration);
    }
    co_await async::switchTo(*context.window.mainExecutor);
    if (!action) co_return;
    // The pet may have gone while its runtime chose.
    const auto slot = petSlots.find(petId);
    if (!slot) co_return;
    auto& controller = slot->controller();
    if (!controller.playInstalledActionVersion(*action, true, true, std::nullopt)) co_return;
    if (kind == PetToyWandPlayKind::swat) {
        slot->toyWandInteractionController().recordSwat(now);
        co_return;
    }

    // Drawn once before the leap and carried to its end: with a probability of 0.25, a sample of
    // 0.1 plans the swat and 0.6 does not.
    const bool plansFollowUpSwat = randomSample() < desktopPolicyProvider.policy.toyWand.pounceFollowSwatProbability;
    // Shared because the callback is moved away before the result of the start is known; the flag
    // can still be set afterwards.
    const auto motionStarted = std::make_shared<bool>(false);
    // Holds the delegate weakly, so a pending leap does not extend its life.
    auto onFinished = [weak = weak_from_this(), main = context.window.mainExecutor, petId, pointer, plansFollowUpSwat,
                       motionStarted] {
        async::spawn(*main, PointerPlayTasks::finishToyPounce(weak, petId, pointer, plansFollowUpSwat, motionStarted));
    };
    if (controller.startToyPounce(mouseLocation, speed, std::move(onFinished))) {
        *motionStarted = true;
        slot->toyWandInteractionController().recordPounce(now);
    }
}

// Returns true only when the swat really plays; the caller then skips the common movement ending.
async::Task<bool> MacAppDelegate::performToyWandFollowUpSwat(PetToyWandPointerContext pointer, std::string petId) {
    const auto self = shared_from_this();
    co_await async::switchTo(*context.window.mainExecutor);
    const auto& settings = nativeBehavior.settings();
    // Checked again because the leap took time, and the user may have changed any of these
    // meanwhile.
    if (!settings.mouseReaction || !settings.toyWandMode || settings.clickThrough || settings.doNotDisturb) {
        co_return false;
    }
    const auto found = petSlots.find(petId);
    if (!found) co_return false;
    const auto runner = found->runtimeUserInteractionRunner();
    if (!runner) co_return false;

    // Measured against the loop's last sample without taking its place.
    const double now = uptime();
    const auto& mouse = context.window.desktop.mouse;
    const Point location = mouse ? mouse->location() : pointerSampler.lastLocation();
    const double speed = pointerSampler.speedTo(location, now);
    // The dwell is the one from before the pounce, while location and speed are fresh. Without a
    // current context, the pounce's own pointer is used.
    const auto current = found->controller().currentToyWandPointerContext(location, speed, pointer.dwellDuration);
    const PetToyWandPointerContext swat = current ? *current : pointer;
    const auto action =
        co_await runner->resolveToyWandSwat(swat.direction, swat.distance, swat.speed, swat.dwellDuration);
    co_await async::switchTo(*context.window.mainExecutor);
    if (!action) co_return false;
    // Looked up afresh, since the pet may have been removed while the runner resolved the action.
    const auto still = petSlots.find(petId);
    if (!still) co_return false;
    if (!still->controller().playInstalledActionVersion(*action, true, true, std::nullopt)) co_return false;
    still->toyWandInteractionController().recordSwat(now);
    co_return true;
}

}  // namespace plovtern

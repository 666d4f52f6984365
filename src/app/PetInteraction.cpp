// Clicks, double clicks, drags and drops on a pet, a close request for its window, a director pack's drag and drop
// overrides, and pointer play: one pet at a time notices a lingering pointer, and in toy-wand mode swats and pounces.
#include "app/PetInteraction.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "director/DirectorPointerRuntimeInput.hpp"
#include "platform/Log.hpp"
#include "platform/UUID.hpp"

namespace plovtern {

namespace {

// The runner is an actor of its own: the handlers return at once and these run in the main actor's next turns.
async::Task<void> clickHead(std::shared_ptr<RuntimeUserInteractionRunner> runner) {
    // The runner comes in by value, so the coroutine frame keeps it alive across the wait even
    // when its slot goes meanwhile.
    co_await runner->handleClickHead();
}

// Cancels one runner after the other: each wait ends before the next runner is asked. The vector
// is the task's own copy, so the slots may change while it runs.
async::Task<void> cancelRunners(std::vector<std::shared_ptr<RuntimeUserInteractionRunner>> runners) {
    for (const auto& runner : runners) co_await runner->cancelActiveUserInteractions();
}

// Gives a borrowed pointer into the installed pack's manifest, null without a pack or overrides.
// Don't keep it across a call that can install another pack; the two helpers below copy out of it
// at once.
const DirectorPackInteractionOverridesPayload* interactionOverrides(const PetRuntimeSlot& slot) {
    const auto& installed = slot.directorInstalledRuntime();
    if (!installed || !installed->manifest.interactionOverrides) return nullptr;
    return &*installed->manifest.interactionOverrides;
}

// Returns a copy, so a caller can still use the override after a play that replaced the pack it
// came from.
std::optional<DirectorPackInteractionOverridePayload> dragOverride(const PetRuntimeSlot& slot) {
    const auto* overrides = interactionOverrides(slot);
    return overrides ? overrides->drag : std::nullopt;
}

std::optional<DirectorPackInteractionOverridePayload> dropOverride(const PetRuntimeSlot& slot) {
    const auto* overrides = interactionOverrides(slot);
    return overrides ? overrides->drop : std::nullopt;
}

// The override of the pack installed on the slot now; none without a pack, overrides or that override.
std::optional<DirectorPackInteractionOverridePayload> currentOverride(const PetRuntimeSlot& slot, bool drag) {
    const auto& installed = slot.directorInstalledRuntime();
    if (!installed || !installed->manifest.interactionOverrides) return std::nullopt;
    const auto& overrides = *installed->manifest.interactionOverrides;
    return drag ? overrides.drag : overrides.drop;
}

// The window the pet's stage shows in; pointer play needs one to measure against.
Panel* petWindow(const PetRuntimeSlot& slot) { return slot.controller().stageView().window(); }

// The choice of the nearest pet and the chosen pet's own evaluation both measure against this
// rectangle, so their distances agree.
Rect interactionFrame(const PetRuntimeSlot& slot, const Panel& window) {
    return PetWindowController::toyWandInteractionFrame(window.frame(),
                                                        slot.controller().stageView().visibleContentInsets());
}

// NaN and both infinities become 0, as does a negative value: -3 gives 0, while 12.5 stays 12.5.
double finiteNonNegative(double value) { return std::isfinite(value) ? std::max(value, 0.0) : 0.0; }

// Milliseconds rounded half away from zero; never negative, saturated instead of overflowing.
std::int64_t dwellMilliseconds(double seconds) {
    // For example, 0.0625 s is 62.5 ms and becomes 63.
    const double milliseconds = std::round(seconds * 1000);
    // Written as a negated comparison so that NaN, for which every ordering comparison is false,
    // also ends as 0.
    if (!(milliseconds > 0)) return 0;
    // The bound lies just below the largest 64-bit value, about 9.22e18. Converting a double
    // outside the integer's range is undefined, so large values and infinity must leave before the
    // cast.
    if (milliseconds >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(milliseconds);
}

// The two scales are shifted by a step: the toy wand's close is the director's near, and its near
// is the director's mid. Mapping by equal names would report the pointer too far in.
DirectorPointerZone directorZone(PetToyWandPointerZone zone) {
    switch (zone) {
        case PetToyWandPointerZone::close:
            return DirectorPointerZone::near;
        case PetToyWandPointerZone::near:
            return DirectorPointerZone::mid;
        case PetToyWandPointerZone::far:
            return DirectorPointerZone::far;
    }
    // Reached only by a value that is none of the enumerators; it counts as the farthest zone.
    return DirectorPointerZone::far;
}

}  // namespace

// A nested struct, so that its static coroutine may use the private members while holding the
// object only weakly until it runs.
struct PetInteraction::Tasks {
    // The end of a pounce: a follow-up swat when one was planned and it plays, else the common movement ending.
    // `motionStarted` is read only here, in a later turn of the main executor, so a leap that the window carried out
    // at once, without a motion it reported as started, never gets this far.
    static async::Task<void> finishToyPounce(std::weak_ptr<PetInteraction> weakSelf, std::string petId,
                                             PetToyWandPointerContext pointer, bool plansFollowUpSwat,
                                             std::shared_ptr<bool> motionStarted) {
        if (!*motionStarted) co_return;
        // From here the strong reference keeps the object alive across both waits below.
        const auto self = weakSelf.lock();
        if (!self) co_return;
        if (plansFollowUpSwat) {
            // False covers switches turned off during the leap, a pet that left, and no swat to
            // play; the common ending then runs after all. After a swat that plays, only the
            // change is announced and finishPetMovement is not called.
            const bool swatted = co_await self->performToyWandFollowUpSwat(pointer, petId);
            if (swatted) {
                self->callbacks_.emitRuntimeChanged();
                co_return;
            }
        }
        co_await self->callbacks_.finishPetMovement(petId);
    }
};

// The constructor is private, so std::make_shared can't reach it. Ownership by a shared_ptr is
// required: the coroutines call shared_from_this() and the pounce closure weak_from_this().
std::shared_ptr<PetInteraction> PetInteraction::make(Desktop desktop, std::shared_ptr<async::Executor> mainExecutor,
                                                     const DesktopPolicyProvider& policyProvider,
                                                     const ActivePetSlots& petSlots,
                                                     NativeBehaviorSettingsState& behavior, Callbacks callbacks) {
    return std::shared_ptr<PetInteraction>(new PetInteraction(
        std::move(desktop), std::move(mainExecutor), policyProvider, petSlots, behavior, std::move(callbacks)));
}

// The first sample is taken in the body because uptime() reads mainExecutor_, which has to be
// initialised by then. Without a mouse, the sampler's own last location is recorded again with the
// current time.
PetInteraction::PetInteraction(Desktop desktop, std::shared_ptr<async::Executor> mainExecutor,
                               const DesktopPolicyProvider& policyProvider, const ActivePetSlots& petSlots,
                               NativeBehaviorSettingsState& behavior, Callbacks callbacks)
    : desktop_(std::move(desktop)),
      mainExecutor_(std::move(mainExecutor)),
      policyProvider_(policyProvider),
      petSlots_(petSlots),
      behavior_(behavior),
      callbacks_(std::move(callbacks)) {
    // The pointer's first sample: where it is when the application starts.
    const auto& mouse = desktop_.mouse;
    (void)pointerSampler_.record(mouse ? mouse->location() : pointerSampler_.lastLocation(), uptime());
}

// The executor's clock stamps resets, follow-up swats and the sampler. The `now` given to
// updatePointerInteractions reaches the same controllers, so it has to come from this clock too.
double PetInteraction::uptime() const { return mainExecutor_->now(); }

void PetInteraction::handlePetWindowCloseRequest(const std::string& petId) {
    if (!petSlots_.contains(petId)) return;  // already on its way off the desktop
    // The control panel's own "On desktop" switch, turned off: stored, synchronised and shown as the switch's
    // change, and the switch brings the pet back. Without a control panel nothing could bring it back: it stays.
    DesktopBridgeRequest request{
        "native-pet-window-close-" + UUID::random().uuidString(),
        "setPetActive",
        {JSONValue(JSONValue::Object{{"petId", JSONValue(petId)}, {"active", JSONValue(false)}})}};
    // The request is moved away here, so the lines below use petId and not the request.
    if (callbacks_.performControlPanelRequest(std::move(request))) {
        log("Plovtern pet window close request: switching the pet off the desktop: " + petId);
    } else if (petSlots_.hasLostWindow(petId)) {
        // Destroyed, not asked: staying on the desktop takes a window of its own again.
        log("Plovtern pet window destroyed, no control panel to switch the pet off: showing it again: " + petId);
        // This is the one callback that may be left empty. The others are called without a check,
        // and calling an empty std::function throws std::bad_function_call.
        if (callbacks_.refreshDesktopState) callbacks_.refreshDesktopState();
    } else {
        log("Plovtern pet window close request ignored, no control panel to switch the pet back on: " + petId);
    }
}

void PetInteraction::handlePetPrimaryClick(const std::string& petId) {
    if (behavior_.settings().clickThrough || behavior_.settings().doNotDisturb) return;
    const auto slot = petSlots_.find(petId);
    if (!slot) return;
    // A pet that walks, is carried, is settling after a drop or peeks from an edge is not clicked.
    const auto& controller = slot->controller();
    // One condition is enough to drop the click; nothing is queued for when the movement ends.
    if (controller.isWindowMotionActive() || controller.isUserDraggingWindow() ||
        controller.pendingDropRecoveryGeneration() || controller.edgePeekSession()) {
        return;
    }
    const auto& runner = slot->runtimeUserInteractionRunner();
    if (!runner) return;
    async::spawn(*mainExecutor_, clickHead(runner));
}

// A double click matters only while the pet peeks from an edge: it ends the peek and turns the
// switch off, so that peeking doesn't simply start again. Without a peek session it changes
// nothing.
void PetInteraction::handlePetPrimaryDoubleClick(const std::string& petId) {
    const auto found = petSlots_.find(petId);
    if (!found) return;
    auto& controller = found->controller();
    if (!controller.edgePeekSession()) return;
    controller.endEdgePeekSession(true);
    (void)behavior_.turnEdgePeekOff();
    callbacks_.persistBehaviorSetting("edgePeek", false, "edge_peek_double_click");
    callbacks_.emitRuntimeChanged();
}

// Returns true only when a director action now plays for this drag: the fallback of a drag that
// was just released, or the drag override of the installed pack. The order matters: pointer play
// is cancelled first, a resumable session is tried next, and only then is an old session closed
// and a new one begun.
bool PetInteraction::handlePetUserDragBegan(const std::string& petId) {
    cancelActivePetInteraction(petId);
    // The switch, not a running peek: a carried pet stops peeking from now on.
    if (behavior_.turnEdgePeekOff()) callbacks_.persistBehaviorSetting("edgePeek", false, "edge_peek_drag_exit");
    // The user may grab the pet again after letting go but before its drop recovery. The earlier
    // drag is then carried on instead of starting its override from the beginning.
    if (resumeDirectorDragFallbackIfAwaitingDropRecovery(petId)) return true;
    // Closed before the new override is tried, so that a pack without a drag override, or a play
    // that fails, leaves no session of an earlier drag behind.
    directorInteractionSessions_.closeDrag(petId);

    const auto slot = petSlots_.find(petId);
    if (!slot) return false;
    const auto drag = dragOverride(*slot);
    // The session is recorded only once the override plays; a refused play returns false with no
    // session open.
    if (!drag || !slot->playDirectorInteractionOverride(drag)) return false;
    // The play may have changed the pack: its drop override is read now.
    const auto drop = dropOverride(*slot);
    directorInteractionSessions_.recordDrag(
        petId, DirectorDragSession{drag->actionId, drop ? std::optional<std::string>(drop->actionId) : std::nullopt,
                                   drag->fallbackActionId, false});
    return true;
}

bool PetInteraction::handlePetUserDragEnded(const std::string& petId) {
    // The session stays open here. handlePetUserDropRecovery takes it out, unless a new drag picks
    // it up first.
    return directorInteractionSessions_.markDragEnded(petId);
}

bool PetInteraction::handlePetUserDropRecovery(const std::string& petId) {
    const auto slot = petSlots_.find(petId);
    if (!slot) {
        // Nothing of the pet is left to play or to finish a session.
        closeDirectorInteractionSessions(petId);
        return false;
    }
    // The drag session ends here whatever follows, even when the pack has no drop override or its
    // play is refused.
    const auto session = directorInteractionSessions_.closeDrag(petId);
    const bool awaiting = session && session->awaitingDropRecovery;
    if (!awaiting) return false;
    // Read from the pack installed now, which need not be the one that was there when the drag
    // began.
    const auto drop = dropOverride(*slot);
    if (!drop) return false;
    // Recorded before the play: the director hosting finds it when any drop action of the pet finishes.
    directorInteractionSessions_.recordDropRecovery(
        petId, DirectorDropRecoverySession{drop->actionId, drop->fallbackActionId});
    if (slot->playDirectorInteractionOverride(drop)) return true;
    // Nothing plays, so no finished drop action would ever close the session.
    directorInteractionSessions_.closeDropRecovery(petId);
    return false;
}

// Carries a released drag on with its fallback action. When that can't be done, the session is
// closed and false tells handlePetUserDragBegan to start afresh.
bool PetInteraction::resumeDirectorDragFallbackIfAwaitingDropRecovery(const std::string& petId) {
    const auto awaiting = directorInteractionSessions_.dragAwaitingDropRecovery(petId);
    if (!awaiting) return false;
    const auto& session = *awaiting;
    const auto slot = petSlots_.find(petId);
    const auto drag = slot ? dragOverride(*slot) : std::nullopt;
    // Only the fallback of the very override that started the drag may carry on with it.
    const bool resumable = session.fallbackActionId && drag && drag->actionId == session.dragActionId &&
                           drag->fallbackActionId == session.fallbackActionId;
    // `drag` has a value only when the slot was found, so `slot` is dereferenced only when it is
    // set.
    if (!resumable || !slot->playDirectorInteractionFallback(drag)) {
        directorInteractionSessions_.closeDrag(petId);
        return false;
    }
    auto resumed = session;
    // The pet is carried again. With the flag cleared, the next end of the drag has to mark the
    // session anew before drop recovery accepts it.
    resumed.awaitingDropRecovery = false;
    directorInteractionSessions_.recordDrag(petId, std::move(resumed));
    return true;
}

void PetInteraction::closeDirectorInteractionSessions(const std::string& petId) {
    directorInteractionSessions_.close(petId);
}

void PetInteraction::cancelActivePetInteraction(const std::string& petId) {
    const auto slot = petSlots_.find(petId);
    if (!slot) return;
    // Only this pet's tracking is dropped; when the pointer is playing with another pet, that play
    // goes on.
    pointerPlayTarget_.forgetIfTracking(petId);
    slot->toyWandInteractionController().reset(uptime());
    slot->forgetPointerCloseAttempt();
    if (const auto& runner = slot->runtimeUserInteractionRunner()) {
        std::vector<std::shared_ptr<RuntimeUserInteractionRunner>> runners{runner};
        async::spawn(*mainExecutor_, cancelRunners(std::move(runners)));
    }
}

// The runners are gathered first and cancelled by a single task, so the map of slots is not being
// walked while that task waits.
void PetInteraction::cancelAllActivePetInteractions() {
    const double now = uptime();
    std::vector<std::shared_ptr<RuntimeUserInteractionRunner>> runners;
    for (const auto& [petId, slot] : petSlots_.byPetId()) {
        slot->toyWandInteractionController().reset(now);
        slot->forgetPointerCloseAttempt();
        if (const auto& runner = slot->runtimeUserInteractionRunner()) runners.push_back(runner);
    }
    if (!runners.empty()) async::spawn(*mainExecutor_, cancelRunners(std::move(runners)));
}

void PetInteraction::handleDirectorDropPlaybackFinished(const std::string& petId, const std::string& actionId) {
    // Other actions of the pet finish here as well; only the one recorded for the drop recovery
    // moves on to the fallback.
    if (!directorInteractionSessions_.isDropRecoveryAction(petId, actionId)) return;
    const auto slot = petSlots_.find(petId);
    if (!slot) return;
    // Closed before the fallback plays, so the end of the fallback is not taken for the end of the
    // drop action.
    directorInteractionSessions_.closeDropRecovery(petId);
    (void)slot->playDirectorInteractionFallback(currentOverride(*slot, false));
}

// When the held drag action ends, the fallback follows only while the user still carries the pet.
// After the release nothing is played here, and the session is left for the drop recovery.
void PetInteraction::handleDirectorDragPlaybackFinished(const std::string& petId, const std::string& actionId) {
    if (!directorInteractionSessions_.isHeldDragAction(petId, actionId)) return;
    const auto slot = petSlots_.find(petId);
    if (!slot) return;
    // Still held: the drag goes on with the fallback; the session stays as it is.
    if (slot->controller().isUserDraggingWindow()) {
        (void)slot->playDirectorInteractionFallback(currentOverride(*slot, true));
    }
}

// Says no while a director sequence runs, and for a held drag or drop-recovery action, whose
// fallback may follow. The answer depends on the sessions still open, so it can change once
// handleDirectorDropPlaybackFinished has closed one.
bool PetInteraction::shouldRestoreReturnLoopAfterDirectorPlaybackFinished(const std::string& petId,
                                                                          const std::string& actionId) {
    if (const auto found = petSlots_.find(petId); found && found->isDirectorRuntimeSequenceActive()) {
        return false;
    }
    return !directorInteractionSessions_.isHeldDragAction(petId, actionId) &&
           !directorInteractionSessions_.isDropRecoveryAction(petId, actionId);
}

// Pets under exclusive director control, in a running sequence, not ready for play or without a
// window are left out here. The others go to the policy, which makes the choice; null means that
// no pet takes the pointer.
std::shared_ptr<PetRuntimeSlot> PetInteraction::nearestPointerInteractionSlot(Point mouseLocation, double now) const {
    std::vector<DesktopPolicyProvider::MultiPetPointerInteractionCandidate> candidates;
    std::vector<std::shared_ptr<PetRuntimeSlot>> candidateSlots;
    for (const auto& slot : petSlots_.ordered()) {
        if (slot->directorRuntimeMode() == DirectorRuntimeMode::directorExclusive) continue;
        if (slot->isDirectorRuntimeSequenceActive()) continue;
        if (!pointerPlayTarget_.isReady(slot->petId(), now)) continue;
        const Panel* window = petWindow(*slot);
        if (!window) continue;
        const auto& controller = slot->controller();
        // Busy, dragged and runnerless pets stay in the list with flags, so how much these count
        // is the policy's decision. Designated initialisers must keep the order in which the
        // struct declares its members.
        candidates.push_back({
            .petId = slot->petId(),
            .distance = PetToyWandInteractionController::distance(mouseLocation, interactionFrame(*slot, *window)),
            .hasRuntimeRunner = slot->runtimeUserInteractionRunner() != nullptr,
            .hasActiveWindowMotion = controller.isWindowBusy(),
            .hasActiveUserDrag = controller.isUserDraggingWindow(),
        });
        candidateSlots.push_back(slot);
    }
    // The pet tracked so far is passed along, so the policy can take it into account when several
    // pets are in reach.
    const auto chosen = policyProvider_.selectPointerInteractionPetId(candidates, pointerPlayTarget_.petId());
    if (!chosen) return nullptr;
    for (const auto& slot : candidateSlots) {
        if (slot->petId() == *chosen) return slot;
    }
    return nullptr;
}

// One sample runs in a fixed order: choose the pet, evaluate its toy-wand state, apply a mode
// change, end an idle session, ask the director, and only then play a swat, a pounce or a
// pointer-close reaction. Each stage can end the sample.
async::Task<void> PetInteraction::updatePointerInteractions(Point mouseLocation, double speed, double now) {
    const auto self = shared_from_this();
    const auto forgetTarget = [this] { pointerPlayTarget_.forget(); };
    if (behavior_.settings().clickThrough || behavior_.settings().doNotDisturb) {
        // Forgetting the target means that tracking starts anew once the switches allow it again.
        forgetTarget();
        co_return;
    }
    auto slot = nearestPointerInteractionSlot(mouseLocation, now);
    if (!slot) {
        forgetTarget();
        co_return;
    }
    const std::string petId = slot->petId();
    const auto& policy = policyProvider_.policy;
    // Asked before track() records this sample; afterwards the gap since the previous sample could
    // no longer be seen.
    const bool continuesTracking = pointerPlayTarget_.continuesTracking(
        petId, now, policy.multiPetArbitration.pointerInteraction.continuityGapSeconds);
    pointerPlayTarget_.track(petId, now);

    const Panel* window = petWindow(*slot);
    if (!window) co_return;
    auto& controller = slot->controller();
    const bool busy = controller.isWindowBusy();
    PetToyWandInput input;
    input.mouseLocation = mouseLocation;
    input.speed = speed;
    input.interactionFrame = interactionFrame(*slot, *window);
    input.isMouseReactionEnabled = behavior_.settings().mouseReaction;
    input.isToyWandModeEnabled = behavior_.settings().toyWandMode;
    input.isToyWandAutoTriggerEnabled = behavior_.settings().toyWandAutoTrigger;
    input.isUserDraggingWindow = controller.isUserDraggingWindow();
    input.isPetBusy = busy;
    // The controller is asked about a leap only when the window is free.
    input.canStartToyPounce = !busy && controller.canStartToyPounce(mouseLocation, speed);
    input.isContinuousSample = continuesTracking;
    input.now = now;
    const PetToyWandDecision decision = slot->toyWandInteractionController().evaluate(input);
    // Applied before the session is looked at, so a sample that enters toy-wand mode is already
    // handled as part of that mode below.
    applyToyWandModeChange(decision.modeChange);

    if (toyWandSession_.state().isActive) {
        const auto& toyWand = policy.toyWand;
        const double nearDistance = toyWand.pointer.nearDistancePx;
        // The radius never falls below the near distance. With a near distance of 100, a
        // multiplier of 1.5 gives 150, but 0.5 still gives 100.
        const double playRadius = std::max(nearDistance, nearDistance * toyWand.activePlay.playRadiusMultiplier);
        const bool playing = decision.pointer.distance <= playRadius &&
                             decision.pointer.speed >= toyWand.intent.minimumPointerInteractionSpeedPxPerSecond;
        // A busy pet counts as play, so a pointer at rest during a leap is not taken for idleness.
        if (toyWandSession_.sampleEndsSession(busy || playing, now, toyWand.intent.autoExitSeconds)) {
            applyToyWandModeChange(PetToyWandModeChange::exit);
            co_return;
        }
    }

    // The mode is read again instead of taken from `input`, so the director sees the change
    // applied above. Its answer comes first: when a rule did something, the pet's own reactions
    // are left out for this sample.
    const bool directorHandled =
        co_await performDirectorPointerInteraction(slot, decision.pointer, behavior_.settings().toyWandMode);
    // The wait may resume elsewhere, and all state here belongs to the main executor. `window` and
    // `controller` date from before the wait and must not be used after it.
    co_await async::switchTo(*mainExecutor_);
    if (directorHandled) co_return;
    // The pet may have gone while its director answered.
    slot = petSlots_.find(petId);
    if (!slot) co_return;
    const auto runner = slot->runtimeUserInteractionRunner();
    if (!runner) co_return;
    // A planned swat or pounce takes precedence; the pointer-close reaction is considered only on
    // a sample without one.
    if (decision.playKind) {
        co_await performToyWandPlay(*decision.playKind, petId, decision.pointer, mouseLocation, speed, now);
        co_return;
    }
    if (decision.isPointerReactionAllowed && shouldAttemptPointerClose(decision.pointer, *slot, now)) {
        // Stamped before asking: a busy runner still waits out the interval.
        slot->recordPointerCloseAttempt(now);
        const auto& pointer = decision.pointer;
        co_await runner->handlePointerClose(pointer.direction, pointer.distance, pointer.speed, pointer.dwellDuration);
        co_await async::switchTo(*mainExecutor_);
    }
}

// The reaction is for a pointer that rests close to the pet: near enough, long enough and slow
// enough, and not too soon after the last attempt. The comparisons are negated so that a NaN
// measurement refuses.
bool PetInteraction::shouldAttemptPointerClose(const PetToyWandPointerContext& pointer, const PetRuntimeSlot& slot,
                                               double now) const {
    const auto& reach = policyProvider_.policy.toyWand.pointer;
    if (pointer.zone != PetToyWandPointerZone::close || !behavior_.settings().mouseReaction) return false;
    if (!(pointer.distance <= reach.closeDistancePx)) return false;
    // The required dwell depends on the activity level the user has set.
    if (!(pointer.dwellDuration >=
          pointerSwatMinimumDwellSeconds(behavior_.settings().activityLevel, policyProvider_))) {
        return false;
    }
    if (!(pointer.speed <= reach.swatMaximumSpeedPxPerSecond)) return false;
    // Zero stands for no attempt yet. With an interval of 5 s and a last attempt at 100, a sample
    // at 104 is refused and one at 105 passes.
    return slot.lastPointerCloseAttemptAt() == 0 ||
           now - slot.lastPointerCloseAttemptAt() >= reach.closeAttemptIntervalSeconds;
}

void PetInteraction::applyToyWandModeChange(std::optional<PetToyWandModeChange> change) {
    if (!change) return;
    const bool enabled = *change == PetToyWandModeChange::enter;
    // When the switch reports no change, the session, the cursors and the stored setting are left
    // alone, so repeated requests don't store the same value again.
    if (!behavior_.setToyWandMode(enabled)) return;
    toyWandSession_.modeChanged(enabled);
    // The stage view rebuilds its cursor rectangles and re-applies its cursor itself when the flag changes.
    for (const auto& [petId, slot] : petSlots_.byPetId()) {
        auto& controller = slot->controller();
        // A pet set to do not disturb keeps its ordinary cursor even while the mode is on.
        controller.stageView().setToyWandCursorEnabled(enabled && !controller.doNotDisturbEnabled());
    }
    callbacks_.persistBehaviorSetting("toyWandMode", enabled, "toy_wand_auto");
}

async::Task<bool> PetInteraction::performDirectorPointerInteraction(std::shared_ptr<PetRuntimeSlot> slot,
                                                                    PetToyWandPointerContext pointer,
                                                                    bool isToyWandModeEnabled) {
    const auto self = shared_from_this();
    DirectorPointerRuntimeInput input;
    // Proximity is always reported and the rest is added as it applies. In toy-wand mode, a still
    // pointer that has lingered for 0.25 s gives proximity, catTease and dwell, with dwellMs 250.
    input.interactions.insert(DirectorPointerInteractionKind::proximity);
    if (isToyWandModeEnabled) input.interactions.insert(DirectorPointerInteractionKind::catTease);
    if (pointer.dwellDuration > 0) input.interactions.insert(DirectorPointerInteractionKind::dwell);
    if (pointer.speed > 0) input.interactions.insert(DirectorPointerInteractionKind::motion);
    input.zone = directorZone(pointer.zone);
    input.distancePx = finiteNonNegative(pointer.distance);
    input.speedPxPerSec = finiteNonNegative(pointer.speed);
    input.dwellMs = dwellMilliseconds(pointer.dwellDuration);

    const std::string petId = slot->petId();
    // attempt() turns an exception into an outcome, so the return to the main executor happens
    // before either callback, after a failure too.
    const auto outcome = co_await async::attempt(slot->runDirectorPointerTrigger(std::move(input)));
    co_await async::switchTo(*mainExecutor_);
    if (!outcome) {
        callbacks_.directorRuleFailed(outcome.failure, petId);
        co_return false;
    }
    const auto& result = *outcome.value;
    // No result and a failure both return false, which lets the pet's own reactions go ahead.
    if (!result) co_return false;
    callbacks_.directorRuleExecuted(*result, petId);
    // A skipped rule is still reported to the owner, but it doesn't hold back the pet's own
    // reactions.
    co_return result->status != DirectorPackRuleExecutionStatus::skipped;
}

// The runtime picks the action, the controller plays it, and only a play that started is recorded.
// A pounce also needs the window's leap, whose ending goes to Tasks::finishToyPounce.
async::Task<void> PetInteraction::performToyWandPlay(PetToyWandPlayKind kind, std::string petId,
                                                     PetToyWandPointerContext pointer, Point mouseLocation,
                                                     double speed, double now) {
    const auto self = shared_from_this();
    const auto found = petSlots_.find(petId);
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
    co_await async::switchTo(*mainExecutor_);
    if (!action) co_return;
    // The pet may have gone while its runtime chose.
    const auto slot = petSlots_.find(petId);
    if (!slot) co_return;
    auto& controller = slot->controller();
    if (!controller.playInstalledActionVersion(*action, true, true, std::nullopt)) co_return;
    if (kind == PetToyWandPlayKind::swat) {
        // Stamped with the time of the sample that asked for the swat, not the time after the
        // wait.
        slot->toyWandInteractionController().recordSwat(now);
        co_return;
    }

    // Decided before the leap starts and carried to its end. With a probability of 0.3, a sample
    // of 0.29 plans the swat and 0.3 does not; 0 never plans one, and 1 always does.
    const bool plansFollowUpSwat =
        callbacks_.randomSample() < policyProvider_.policy.toyWand.pounceFollowSwatProbability;
    // On the heap because the closure and its task can outlive this coroutine's frame.
    const auto motionStarted = std::make_shared<bool>(false);
    // Holds this object weakly, so a closure kept by the window controller doesn't keep the
    // interaction alive.
    auto onFinished = [weak = weak_from_this(), main = mainExecutor_, petId, pointer, plansFollowUpSwat,
                       motionStarted] {
        async::spawn(*main, Tasks::finishToyPounce(weak, petId, pointer, plansFollowUpSwat, motionStarted));
    };
    // When the leap doesn't start, no pounce is recorded and the flag stays false, although the
    // action itself is already playing.
    if (controller.startToyPounce(mouseLocation, speed, std::move(onFinished))) {
        *motionStarted = true;
        slot->toyWandInteractionController().recordPounce(now);
    }
}

async::Task<bool> PetInteraction::performToyWandFollowUpSwat(PetToyWandPointerContext pointer, std::string petId) {
    const auto self = shared_from_this();
    co_await async::switchTo(*mainExecutor_);
    const auto& settings = behavior_.settings();
    // Checked again because the user may have changed a switch during the leap.
    if (!settings.mouseReaction || !settings.toyWandMode || settings.clickThrough || settings.doNotDisturb) {
        co_return false;
    }
    const auto found = petSlots_.find(petId);
    if (!found) co_return false;
    const auto runner = found->runtimeUserInteractionRunner();
    if (!runner) co_return false;

    // Measured against the loop's last sample without taking its place.
    const double now = uptime();
    const auto& mouse = desktop_.mouse;
    const Point location = mouse ? mouse->location() : pointerSampler_.lastLocation();
    // speedTo() only measures; recording here would shorten the interval over which the loop
    // measures its next speed.
    const double speed = pointerSampler_.speedTo(location, now);
    const auto current = found->controller().currentToyWandPointerContext(location, speed, pointer.dwellDuration);
    // Without a current context, the pointer as it was when the pounce was chosen is used.
    const PetToyWandPointerContext swat = current ? *current : pointer;
    const auto action =
        co_await runner->resolveToyWandSwat(swat.direction, swat.distance, swat.speed, swat.dwellDuration);
    co_await async::switchTo(*mainExecutor_);
    if (!action) co_return false;
    // Looked up again after the wait: the pet may have left while its runtime chose the swat.
    const auto still = petSlots_.find(petId);
    if (!still) co_return false;
    if (!still->controller().playInstalledActionVersion(*action, true, true, std::nullopt)) co_return false;
    still->toyWandInteractionController().recordSwat(now);
    co_return true;
}

}  // namespace plovtern

#include "app/AutomaticMovement.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "app/EdgePeekRules.hpp"
#include "app/LocomotionFallbackMemory.hpp"
#include "petwindow/PetActionSequences.hpp"

namespace plovtern {

namespace {

// Where a manual peek looks for a screen when the pet's window tells nothing.
const Rect fallbackScreenFrame{{0, 0}, {1280, 800}};

double overlapArea(const Rect& rect) { return rect.isEmpty() ? 0 : rect.size.width * rect.size.height; }

}  // namespace

// The coroutines and callbacks that outlive a call hold the component weakly, so they are no member functions.
struct AutomaticMovement::Tasks {
    using Owner = async::WeakOwner<AutomaticMovement>;

    static async::Task<void> finishMovement(Owner self, std::string petId) {
        if (!self.take()) co_return;
        const auto main = self->main_;
        // A switch must be awaited here: awaited inside a helper it would move only the helper.
        self.release();
        co_await async::switchTo(*main);
        (void)self.take();
        if (!self) co_return;
        if (const auto slot = self->petSlots_.find(petId)) {
            auto finishing = slot->finishCurrentRuntimeMovement();
            const bool takenOver = co_await self.across(std::move(finishing));
            // A switch must be awaited here: awaited inside a helper it would move only the helper.
            self.release();
            co_await async::switchTo(*main);
            (void)self.take();
            if (!self) co_return;
            // The pet may have gone while the runtime answered.
            const auto still = self->petSlots_.find(petId);
            if (!takenOver && still) still->controller().restoreReturnLoop();
        }
        // A switch must be awaited here: awaited inside a helper it would move only the helper.
        self.release();
        co_await async::switchTo(*main);
        (void)self.take();
        if (!self) co_return;
        self->emitRuntimeChanged();
    }

    // The ending of one walk, run once: by the controller when the motion ends, or by the caller when the motion
    // never started (the runtime must still hear that its walk is over). It holds nothing but the component,
    // weakly: the motion's pending steps keep it as long as they wait.
    static std::function<void()> walkEnding(std::weak_ptr<AutomaticMovement> weakSelf, std::string petId) {
        auto ended = std::make_shared<bool>(false);
        return [weakSelf = std::move(weakSelf), petId = std::move(petId), ended] {
            if (*ended) return;
            *ended = true;
            const auto self = weakSelf.lock();
            if (!self) return;
            async::spawnBound(*self->main_, weakSelf, finishMovement, petId);
        };
    }

    static async::Task<void> locomotion(Owner self, std::string petId,
                                        std::optional<PetLocomotionSurface> preferredSurface,
                                        bool requireRoamingSetting, RuntimeLocomotionSource source) {
        if (!self.take()) co_return;
        const auto main = self->main_;
        // A switch must be awaited here: awaited inside a helper it would move only the helper.
        self.release();
        co_await async::switchTo(*main);
        (void)self.take();
        if (!self) co_return;
        const auto& settings = self->nativeBehavior_.settings();
        if (settings.clickThrough || settings.doNotDisturb || (requireRoamingSetting && !settings.desktopRoaming)) {
            co_return;
        }
        const auto slot = self->petSlots_.find(petId);
        if (!slot) co_return;
        const auto runner = slot->runtimeUserInteractionRunner();
        if (!runner) co_return;
        const auto controller = slot->controllerHandle();

        auto planning = controller->makeRuntimeLocomotionPlan(preferredSurface);
        const auto plan = co_await self.across(std::move(planning));
        // A switch must be awaited here: awaited inside a helper it would move only the helper.
        self.release();
        co_await async::switchTo(*main);
        (void)self.take();
        if (!self || !plan || !self->petSlots_.isCurrent(petId, slot)) co_return;
        // The plan starts from where the window is now. Moved meanwhile (the user dragged it elsewhere while the
        // runtime decided), the walk is dropped: starting it would snap the window back to where it was planned.
        const Rect plannedFrom = controller->window().frame();
        const auto stillWherePlanned = [&] { return controller->window().frame() == plannedFrom; };

        const bool automatic = source == RuntimeLocomotionSource::automatic;
        if (automatic) {
            const double now = self->uptime();
            const double gap = self->policyProvider_.policy.nativeBehavior.minimumAutomaticLocomotionGapSeconds;
            if (!self->schedule_.isPastMovementGap(now, gap) || !(now - slot->lastAutomaticLocomotionAt() >= gap)) {
                co_return;
            }
        }

        const double distance = std::hypot(plan->targetFrame.origin.x - plan->startFrame.origin.x,
                                           plan->targetFrame.origin.y - plan->startFrame.origin.y);
        auto offer = runner->handleLocomotion(plan->surface, plan->direction, distance, plan->duration, source);
        const bool accepted = co_await self.across(std::move(offer));
        // A switch must be awaited here: awaited inside a helper it would move only the helper.
        self.release();
        co_await async::switchTo(*main);
        (void)self.take();
        if (!self || !self->petSlots_.isCurrent(petId, slot)) co_return;

        const auto onFinished = walkEnding(self.weak(), petId);
        if (accepted) {
            const bool started = stillWherePlanned() && controller->startLocomotion(*plan, onFinished);
            if (automatic) {
                const double now = self->uptime();
                self->schedule_.recordAutomaticMovement(now);
                slot->recordAutomaticLocomotion(now);
            }
            // The runtime already plays its walk: standing still in it would hold that walk forever.
            if (!started) onFinished();
            co_return;
        }
        if (automatic) co_return;

        auto fallback = self->playLocomotionFallback(petId, *plan, RuntimeLocomotionSource::manual);
        const bool played = co_await self.across(std::move(fallback));
        // A switch must be awaited here: awaited inside a helper it would move only the helper.
        self.release();
        co_await async::switchTo(*main);
        (void)self.take();
        if (!self || !played || !self->petSlots_.isCurrent(petId, slot)) co_return;
        if (!stillWherePlanned() || !controller->startLocomotion(*plan, onFinished)) onFinished();
    }

    static async::Task<bool> locomotionFallback(Owner self, std::string petId, PetLocomotionPlan plan,
                                                RuntimeLocomotionSource source) {
        if (!self.take()) co_return false;
        const auto main = self->main_;
        // A switch must be awaited here: awaited inside a helper it would move only the helper.
        self.release();
        co_await async::switchTo(*main);
        (void)self.take();
        if (!self) co_return false;
        const auto slot = self->petSlots_.find(petId);
        if (!slot) co_return false;
        auto& controller = slot->controller();

        const auto& ids = self->policyProvider_.policy.nativeActionIds;
        const bool left = plan.direction == PetLocomotionDirection::left;
        const std::string* candidates[] = {left ? &ids.walkLeft : &ids.walkRight, left ? &ids.walkRight : &ids.walkLeft,
                                           &ids.idleLoop};
        const auto& index = controller.runtimeIndex();
        if (!index) co_return false;
        const InstalledPetRuntimeAction* action = nullptr;
        for (const std::string* candidate : candidates) {
            if (const auto installed = index->actions.find(*candidate); installed != index->actions.end()) {
                action = &installed->second;
                break;
            }
        }
        if (!action) co_return false;
        // Copied before anything else may replace the index.
        const std::string playedActionId = action->actionId;
        if (!controller.playLocomotionFallbackSequence(actionSequence(*action, "loop"))) co_return false;

        const auto store = slot->runtimeMemoryStore();
        auto reading = store->snapshot();
        const auto memory = co_await self.across(std::move(reading));
        // A switch must be awaited here: awaited inside a helper it would move only the helper.
        self.release();
        co_await async::switchTo(*main);
        (void)self.take();
        // A pet removed meanwhile keeps its memory as it was.
        if (!self || !self->petSlots_.isCurrent(petId, slot)) co_return false;
        auto writes =
            locomotionFallbackMemoryWrites(playedActionId, plan.surface, source, memory, self->policyProvider_);
        auto merging = store->merge(std::move(writes));
        co_await self.across(std::move(merging));
        // A switch must be awaited here: awaited inside a helper it would move only the helper.
        self.release();
        co_await async::switchTo(*main);
        (void)self.take();
        co_return true;
    }

    static async::Task<bool> automaticEdgePeek(Owner self, std::shared_ptr<PetRuntimeSlot> slot) {
        if (!self.take()) co_return false;
        const auto main = self->main_;
        // A switch must be awaited here: awaited inside a helper it would move only the helper.
        self.release();
        co_await async::switchTo(*main);
        (void)self.take();
        if (!self) co_return false;
        const auto& settings = self->nativeBehavior_.settings();
        if (!settings.desktopRoaming || !settings.edgePeekAutoTrigger || settings.clickThrough ||
            settings.doNotDisturb || !slot) {
            co_return false;
        }
        const auto store = slot->runtimeMemoryStore();
        auto reading = store->snapshot();
        const auto memory = co_await self.across(std::move(reading));
        // A switch must be awaited here: awaited inside a helper it would move only the helper.
        self.release();
        co_await async::switchTo(*main);
        (void)self.take();
        // A pet removed or rebuilt while its memory was read peeks no more.
        if (!self || !self->petSlots_.isCurrent(slot->petId(), slot)) co_return false;

        const auto& policyProvider = self->policyProvider_;
        auto& schedule = self->schedule_;
        auto& controller = slot->controller();
        if (shouldSkipAutomaticEdgePeekForSleep(memory, controller.framePlayer().visibleActionId(), policyProvider)) {
            co_return false;
        }
        const auto& automatic = policyProvider.policy.edgePeek.automatic;
        const double gap = policyProvider.policy.nativeBehavior.minimumAutomaticLocomotionGapSeconds;
        const double now = self->uptime();
        if (!schedule.mayStartEdgePeek(now) || !schedule.isPastMovementGap(now, gap) ||
            !(now - slot->lastAutomaticLocomotionAt() >= gap)) {
            co_return false;
        }
        double chance = self->randomSample();
        chance = std::isfinite(chance) ? std::clamp(chance, 0.0, 1.0) : 0.0;
        if (!(automatic.probability > chance)) co_return false;

        const auto plan = controller.makeAutomaticEdgePeekApproachPlan();
        if (!plan) {
            schedule.holdEdgePeeksUntil(now +
                                        delayInRange(automatic.failureCooldownRangeSeconds, self->randomSample()));
            co_return false;
        }
        auto arrived = [weak = self.weak()] {
            if (const auto movement = weak.lock()) movement->emitRuntimeChanged();
        };
        const bool started = controller.startAutomaticEdgePeek(*plan, std::move(arrived));
        const double startedAt = self->uptime();
        if (!started) {
            schedule.holdEdgePeeksUntil(startedAt +
                                        delayInRange(automatic.failureCooldownRangeSeconds, self->randomSample()));
            co_return false;
        }
        schedule.recordEdgePeekStarted(startedAt, automatic.sessionLockSeconds);
        slot->recordAutomaticLocomotion(startedAt);
        co_return true;
    }
};

std::shared_ptr<AutomaticMovement> AutomaticMovement::make(
    Desktop desktop, std::shared_ptr<async::Executor> mainExecutor, const DesktopPolicyProvider& policyProvider,
    const ActivePetSlots& petSlots, const NativeBehaviorSettingsState& nativeBehavior, Callbacks callbacks) {
    return std::shared_ptr<AutomaticMovement>(new AutomaticMovement(
        std::move(desktop), std::move(mainExecutor), policyProvider, petSlots, nativeBehavior, std::move(callbacks)));
}

AutomaticMovement::AutomaticMovement(Desktop desktop, std::shared_ptr<async::Executor> mainExecutor,
                                     const DesktopPolicyProvider& policyProvider, const ActivePetSlots& petSlots,
                                     const NativeBehaviorSettingsState& nativeBehavior, Callbacks callbacks)
    : desktop_(std::move(desktop)),
      main_(std::move(mainExecutor)),
      policyProvider_(policyProvider),
      petSlots_(petSlots),
      nativeBehavior_(nativeBehavior),
      callbacks_(std::move(callbacks)) {}

double AutomaticMovement::uptime() const { return main_->now(); }

double AutomaticMovement::randomSample() const { return callbacks_.randomSample(); }

void AutomaticMovement::emitRuntimeChanged() const {
    if (callbacks_.runtimeChanged) callbacks_.runtimeChanged();
}

// ---- Strolls ----

std::shared_ptr<PetRuntimeSlot> AutomaticMovement::nextAutomaticLocomotionSlot() {
    std::vector<DesktopPolicyProvider::MultiPetAutomaticLocomotionCandidate> candidates;
    for (const auto& slot : petSlots_.ordered()) {
        if (slot->directorRuntimeMode() == DirectorRuntimeMode::directorExclusive ||
            slot->isDirectorRuntimeSequenceActive()) {
            continue;
        }
        candidates.push_back({slot->petId(), slot->controller().isWindowBusy()});
    }
    const auto petId = schedule_.takeLocomotionTurn(candidates, policyProvider_);
    if (!petId) return nullptr;
    return petSlots_.find(*petId);
}

async::Task<void> AutomaticMovement::performLocomotion(std::string petId,
                                                       std::optional<PetLocomotionSurface> preferredSurface,
                                                       bool requireRoamingSetting, RuntimeLocomotionSource source) {
    return Tasks::locomotion(Tasks::Owner(weak_from_this()), std::move(petId), preferredSurface, requireRoamingSetting,
                             source);
}

void AutomaticMovement::performManualLocomotion(const std::string& petId, PetLocomotionSurface surface) {
    const std::optional<PetLocomotionSurface> preferred = surface;
    async::spawnBound(*main_, weak_from_this(), Tasks::locomotion, petId, preferred, false,
                      RuntimeLocomotionSource::manual);
}

async::Task<void> AutomaticMovement::finishPetMovement(std::string petId) {
    return Tasks::finishMovement(Tasks::Owner(weak_from_this()), std::move(petId));
}

async::Task<bool> AutomaticMovement::playLocomotionFallback(std::string petId, PetLocomotionPlan plan,
                                                            RuntimeLocomotionSource source) {
    return Tasks::locomotionFallback(Tasks::Owner(weak_from_this()), std::move(petId), std::move(plan), source);
}

// ---- Edge peeks ----

void AutomaticMovement::holdEdgePeeksAfterLaunch() {
    const double now = uptime();
    const auto& initialCooldown = policyProvider_.policy.edgePeek.automatic.initialCooldownRangeSeconds;
    schedule_.holdEdgePeeksUntil(now + delayInRange(initialCooldown, randomSample()));
}

async::Task<bool> AutomaticMovement::performAutomaticEdgePeekIfReady(std::shared_ptr<PetRuntimeSlot> slot) {
    return Tasks::automaticEdgePeek(Tasks::Owner(weak_from_this()), std::move(slot));
}

bool AutomaticMovement::startManualEdgePeekForActivePets() {
    std::vector<Rect> screenFrames;
    Rect fallbackFrame = fallbackScreenFrame;
    if (const auto& screens = desktop_.screens) {
        for (const auto& screen : screens->screens()) screenFrames.push_back(screen.visibleFrame);
        if (const auto primary = screens->primaryScreen()) {
            fallbackFrame = primary->visibleFrame;
        } else if (!screenFrames.empty()) {
            fallbackFrame = screenFrames.front();
        }
    }

    std::vector<ManualEdgePeekCandidate> candidates;
    for (const auto& slot : petSlots_.ordered()) {
        const auto& controller = slot->controller();
        if (slot->directorRuntimeMode() == DirectorRuntimeMode::directorExclusive ||
            slot->isDirectorRuntimeSequenceActive() || controller.isUserDraggingWindow()) {
            continue;
        }
        const Rect frame = controller.window().frame();
        ManualEdgePeekCandidate candidate{slot, frame, 0, fallbackFrame};
        std::optional<double> pickedArea;
        for (std::size_t i = 0; i < screenFrames.size(); ++i) {
            const double overlap = overlapArea(frame.intersection(screenFrames[i]));
            // The first screen stands in until one overlaps more; a tie keeps the earlier screen.
            if (!pickedArea || overlap > *pickedArea) {
                pickedArea = overlap;
                candidate.screenIndex = static_cast<std::int64_t>(i);
                candidate.screenFrame = screenFrames[i];
            }
        }
        candidates.push_back(std::move(candidate));
    }

    bool anyStarted = false;
    for (const auto& placement : manualEdgePeekPlacements(candidates, policyProvider_)) {
        auto& controller = placement.slot->controller();
        if (controller.doNotDisturbEnabled() || controller.edgePeekSession() || controller.isUserDraggingWindow()) {
            continue;
        }
        if (controller.startManualEdgePeekSession(placement.side, placement.anchorY)) anyStarted = true;
    }
    return anyStarted;
}

void AutomaticMovement::handleEdgePeekSessionEnded(EdgePeekMode mode) {
    switch (mode) {
        case EdgePeekMode::automatic: {
            // A range without exactly two numbers leaves the next attempt free at once.
            const auto& cooldown = policyProvider_.policy.edgePeek.automatic.cooldownRangeSeconds;
            schedule_.holdEdgePeeksUntil(uptime() + delayInRange(cooldown, randomSample()));
            break;
        }
        case EdgePeekMode::manual:
            if (callbacks_.manualEdgePeekEnded) callbacks_.manualEdgePeekEnded();
            break;
        case EdgePeekMode::dragHold:
        case EdgePeekMode::fullscreen:
            break;
    }
}

}  // namespace plovtern

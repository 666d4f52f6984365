// Pets take turns strolling: whose turn it is, whether it may walk now, and the walk itself.
#include <cmath>
#include <memory>
#include <utility>

#include "app/MacAppDelegate.hpp"

namespace plovtern {

struct MacAppDelegate::LocomotionTasks {
    static async::Task<void> finishMovementIfAlive(std::weak_ptr<MacAppDelegate> weakSelf, std::string petId) {
        if (const auto self = weakSelf.lock()) co_await self->finishPetMovement(std::move(petId));
    }

    static async::Task<void> manualLocomotion(std::weak_ptr<MacAppDelegate> weakSelf, std::string petId,
                                              PetLocomotionSurface surface) {
        const auto self = weakSelf.lock();
        if (!self) co_return;
        const std::optional<PetLocomotionSurface> preferred = surface;
        co_await self->performLocomotion(std::move(petId), preferred, false, RuntimeLocomotionSource::manual);
    }

    // The ending of one walk, run once: by the controller when the motion ends, or by the caller when the motion
    // never started (the runtime must still hear that its walk is over). It holds nothing but the delegate, weakly:
    // the motion's pending steps keep it as long as they wait.
    static std::function<void()> walkEnding(std::weak_ptr<MacAppDelegate> weakSelf, std::string petId) {
        auto ended = std::make_shared<bool>(false);
        return [weakSelf = std::move(weakSelf), petId = std::move(petId), ended] {
            if (*ended) return;
            *ended = true;
            const auto self = weakSelf.lock();
            if (!self) return;
            async::spawn(*self->context.window.mainExecutor, finishMovementIfAlive(weakSelf, petId));
        };
    }
};

std::shared_ptr<PetRuntimeSlot> MacAppDelegate::nextAutomaticLocomotionSlot() {
    std::vector<DesktopPolicyProvider::MultiPetAutomaticLocomotionCandidate> candidates;
    for (const auto& slot : petSlots.ordered()) {
        if (slot->directorRuntimeMode == DirectorRuntimeMode::directorExclusive ||
            slot->isDirectorRuntimeSequenceActive) {
            continue;
        }
        candidates.push_back({slot->petId(), slot->controller().isWindowBusy()});
    }
    const auto petId = automaticMovement.takeLocomotionTurn(candidates, desktopPolicyProvider);
    if (!petId) return nullptr;
    return petSlots.find(*petId);
}

async::Task<void> MacAppDelegate::performLocomotion(std::string petId,
                                                    std::optional<PetLocomotionSurface> preferredSurface,
                                                    bool requireRoamingSetting, RuntimeLocomotionSource source) {
    const auto self = shared_from_this();
    const auto main = context.window.mainExecutor;
    co_await async::switchTo(*main);
    const auto& settings = nativeBehaviorSettings_->settings();
    if (settings.clickThrough || settings.doNotDisturb || (requireRoamingSetting && !settings.desktopRoaming)) {
        co_return;
    }
    const auto slot = petSlots.find(petId);
    if (!slot) co_return;
    const auto runner = slot->runtimeUserInteractionRunner();
    if (!runner) co_return;
    const auto controller = slot->controllerHandle();

    auto planning = controller->makeRuntimeLocomotionPlan(preferredSurface);
    const auto plan = co_await std::move(planning);
    co_await async::switchTo(*main);
    if (!plan || !petSlots.isCurrent(petId, slot)) co_return;
    // The plan starts from where the window is now. Moved meanwhile (the user dragged it elsewhere while the
    // runtime decided), the walk is dropped: starting it would snap the window back to where it was planned.
    const Rect plannedFrom = controller->window().frame();
    const auto stillWherePlanned = [&] { return controller->window().frame() == plannedFrom; };

    const bool automatic = source == RuntimeLocomotionSource::automatic;
    if (automatic) {
        const double now = uptime();
        const double gap = desktopPolicyProvider.policy.nativeBehavior.minimumAutomaticLocomotionGapSeconds;
        if (!automaticMovement.isPastMovementGap(now, gap) || !(now - slot->lastNativeAutomaticLocomotionAt >= gap)) {
            co_return;
        }
    }

    const double distance = std::hypot(plan->targetFrame.origin.x - plan->startFrame.origin.x,
                                       plan->targetFrame.origin.y - plan->startFrame.origin.y);
    auto offer = runner->handleLocomotion(plan->surface, plan->direction, distance, plan->duration, source);
    const bool accepted = co_await std::move(offer);
    co_await async::switchTo(*main);
    if (!petSlots.isCurrent(petId, slot)) co_return;

    const auto onFinished = LocomotionTasks::walkEnding(weak_from_this(), petId);
    if (accepted) {
        const bool started = stillWherePlanned() && controller->startLocomotion(*plan, onFinished);
        if (automatic) {
            const double now = uptime();
            automaticMovement.recordAutomaticMovement(now);
            slot->lastNativeAutomaticLocomotionAt = now;
        }
        // The runtime already plays its walk: standing still in it would hold that walk forever.
        if (!started) onFinished();
        co_return;
    }
    if (automatic) co_return;

    auto fallback = playLocomotionFallback(petId, *plan, RuntimeLocomotionSource::manual);
    const bool played = co_await std::move(fallback);
    co_await async::switchTo(*main);
    if (!played || !petSlots.isCurrent(petId, slot)) co_return;
    if (!stillWherePlanned() || !controller->startLocomotion(*plan, onFinished)) onFinished();
}

void MacAppDelegate::performManualLocomotion(const std::string& petId, PetLocomotionSurface surface) {
    async::spawn(*context.window.mainExecutor, LocomotionTasks::manualLocomotion(weak_from_this(), petId, surface));
}

async::Task<void> MacAppDelegate::finishPetMovement(std::string petId) {
    const auto self = shared_from_this();
    co_await async::switchTo(*context.window.mainExecutor);
    if (const auto slot = petSlots.find(petId)) {
        const bool takenOver = co_await slot->finishCurrentRuntimeMovement();
        co_await async::switchTo(*context.window.mainExecutor);
        // The pet may have gone while the runtime answered.
        const auto still = petSlots.find(petId);
        if (!takenOver && still) still->controller().restoreReturnLoop();
    }
    co_await async::switchTo(*context.window.mainExecutor);
    emitRuntimeChanged();
}

}  // namespace plovtern

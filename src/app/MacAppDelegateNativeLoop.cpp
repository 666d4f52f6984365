// The native behavior loop: samples the pointer at the policy's tick rate for cursors and pointer play, and at
// the slower roaming interval gives one pet at a time the chance to peek from an edge or to stroll.
#include <cmath>
#include <limits>

#include "app/MacAppDelegate.hpp"

namespace plovtern {

namespace {

// 1 / rate seconds in whole nanoseconds (halves away from zero); a rate too small for 64 bits waits the
// longest period there is.
double tickPeriodSeconds(double tickRateHz) {
    const double nanoseconds = std::round(1e9 / tickRateHz);
    constexpr double longest = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
    if (!std::isfinite(nanoseconds) || nanoseconds >= longest) return longest / 1e9;
    return static_cast<double>(static_cast<std::uint64_t>(std::max(nanoseconds, 0.0))) / 1e9;
}

}  // namespace

void MacAppDelegate::restartNativeBehaviorLoop() {
    nativeBehavior.takeLoop().cancel();
    if (terminationCleanupStarted || !nativeBehavior.drivesNativeBehaviorLoop()) return;
    nativeBehavior.loopStarted(async::spawn(*context.window.mainExecutor, runNativeBehaviorLoop(weak_from_this())));
}

async::Task<void> MacAppDelegate::runNativeBehaviorLoop(std::weak_ptr<MacAppDelegate> weakSelf) {
    double lastRoamingEvaluationAt = 0;
    if (const auto self = weakSelf.lock()) {
        lastRoamingEvaluationAt = self->uptime();
    } else {
        co_return;
    }
    try {
        for (;;) {
            co_await async::checkCancellation();
            double period = 0;
            {
                const auto self = weakSelf.lock();
                if (!self) co_return;
                period = tickPeriodSeconds(self->desktopPolicyProvider.policy.nativeBehavior.tickRateHz);
            }
            co_await async::sleepFor(period);
            co_await async::checkCancellation();
            const auto self = weakSelf.lock();
            if (!self) co_return;
            const double now = self->uptime();
            const auto& mouseService = self->context.window.desktop.mouse;
            auto& sampler = self->petInteraction_->pointerSampler();
            const Point mouse = mouseService ? mouseService->location() : sampler.lastLocation();
            const double speed = sampler.record(mouse, now);
            self->petPlacement_->reassertOwnedCursors(mouse);
            co_await self->petInteraction_->updatePointerInteractions(mouse, speed, now);
            const double interval = self->desktopPolicyProvider.policy.nativeBehavior.roamingEvaluationIntervalSeconds;
            if (now - lastRoamingEvaluationAt >= interval) {
                if (const auto slot = self->automaticMovement_->nextAutomaticLocomotionSlot()) {
                    const bool peeked = co_await self->automaticMovement_->performAutomaticEdgePeekIfReady(slot);
                    if (!peeked) {
                        std::optional<PetLocomotionSurface> anySurface;
                        co_await self->automaticMovement_->performLocomotion(slot->petId(), anySurface, true,
                                                                             RuntimeLocomotionSource::automatic);
                    }
                }
                lastRoamingEvaluationAt = now;
            }
        }
    } catch (const async::TaskCancelled&) {
        // Restarted, stopped or the application quits.
    }
}

}  // namespace plovtern

/*
 * Drives a repeating pass as a coroutine on the main executor: wait one tick period, read the
 * pointer, feed it to the steps, and at a slower pace offer one pet a roaming turn. restart() puts
 * a new task in loop_, run() wraps passes() so that a cancellation ends it quietly, and passes()
 * takes its weak owner afresh for each pass and lets go before sleeping. Both policy rates are
 * read again as the loop turns, so a changed policy takes effect without a restart.
 */
#include "app/NativeBehaviorLoop.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace plovtern {

namespace {

// 1 / rate seconds in whole nanoseconds (halves away from zero); a rate too small for 64 bits waits the
// longest period there is.
double tickPeriodSeconds(double tickRateHz) {
    // At 60 Hz this is 1e9 / 60 = 16666666.67, rounded to 16666667 ns, so the wait is 0.016666667
    // s. A rate of zero gives infinity and ends in the longest wait below.
    const double nanoseconds = std::round(1e9 / tickRateHz);
    // As a double this limit rounds up to 2^64, one more than the type can hold, so the test must
    // be >= to keep the integer cast in range.
    constexpr double longest = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
    if (!std::isfinite(nanoseconds) || nanoseconds >= longest) return longest / 1e9;
    return static_cast<double>(static_cast<std::uint64_t>(std::max(nanoseconds, 0.0))) / 1e9;
}

}  // namespace

std::shared_ptr<NativeBehaviorLoop> NativeBehaviorLoop::make(std::shared_ptr<async::Executor> mainExecutor,
                                                             Desktop desktop,
                                                             const DesktopPolicyProvider& policyProvider, Steps steps) {
    return std::shared_ptr<NativeBehaviorLoop>(
        new NativeBehaviorLoop(std::move(mainExecutor), std::move(desktop), policyProvider, std::move(steps)));
}

NativeBehaviorLoop::NativeBehaviorLoop(std::shared_ptr<async::Executor> mainExecutor, Desktop desktop,
                                       const DesktopPolicyProvider& policyProvider, Steps steps)
    : mainExecutor_(std::move(mainExecutor)),
      desktop_(std::move(desktop)),
      policyProvider_(policyProvider),
      steps_(std::move(steps)) {}

void NativeBehaviorLoop::restart() {
    // Cancelled before the question is asked, so a loop that should no longer run stays stopped.
    loop_.cancel();
    if (!steps_.shouldRun()) return;
    loop_.replace(async::spawnBound(*mainExecutor_, weak_from_this(), &NativeBehaviorLoop::run));
}

async::Task<void> NativeBehaviorLoop::run(async::WeakOwner<NativeBehaviorLoop> owner) {
    // Restarted, stopped or the application quits.
    (void)co_await async::untilCancelled(passes(std::move(owner)));
}

async::Task<void> NativeBehaviorLoop::passes(async::WeakOwner<NativeBehaviorLoop> owner) {
    if (!owner.take()) co_return;
    double lastRoamingEvaluationAt = owner->mainExecutor_->now();
    owner.release();
    for (;;) {
        co_await async::checkCancellation();
        if (!owner.take()) co_return;
        const double period = tickPeriodSeconds(owner->policyProvider_.policy.nativeBehavior.tickRateHz);
        // Let go before the sleep, so a waiting loop does not keep the component alive; if it is
        // gone afterwards, the next take() fails and the coroutine ends.
        owner.release();
        co_await async::sleepFor(period);
        co_await async::checkCancellation();
        // Held for the pass.
        if (!owner.take()) co_return;
        const auto& steps = owner->steps_;
        const double now = owner->mainExecutor_->now();
        const auto& mouseService = owner->desktop_.mouse;
        const Point mouse = mouseService ? mouseService->location() : steps.lastPointerLocation();
        const double speed = steps.recordPointerSample(mouse, now);
        steps.reassertOwnedCursors(mouse);
        // Awaited, so passes never overlap; the next sleep begins only after this pass, and its
        // length adds to the tick period.
        co_await steps.updatePointerInteractions(mouse, speed, now);
        const double interval = owner->policyProvider_.policy.nativeBehavior.roamingEvaluationIntervalSeconds;
        // Checked only on ticks: with a 0.1 s period and a 0.25 s interval the turn comes on the
        // third tick, at about 0.3 s.
        if (now - lastRoamingEvaluationAt >= interval) {
            if (const auto slot = steps.nextAutomaticLocomotionSlot()) {
                const bool peeked = co_await steps.performAutomaticEdgePeekIfReady(slot);
                if (!peeked) co_await steps.performAutomaticLocomotion(slot->petId());
            }
            // Set even when no pet had a turn, and to the pass's start time, so time spent on a
            // peek or stroll counts towards the next interval.
            lastRoamingEvaluationAt = now;
        }
        owner.release();
    }
}

}  // namespace plovtern

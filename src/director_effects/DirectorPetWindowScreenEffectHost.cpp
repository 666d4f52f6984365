/*
 * Plays one screen effect for a pet window and turns each way it can end into a capability result.
 * The duration is settled first, then sprite-atlas frames are loaded if the effect has them, then
 * the drawing hops to the main executor, and last comes the optional wait for the effect to run
 * out. Cancellation and other failures inside the load and draw steps are caught and become
 * rejected or noOp results.
 */
#include "director_effects/DirectorPetWindowScreenEffectHost.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "petwindow/PetWindowController.hpp"
#include "platform/async/Async.hpp"

namespace plovtern {

namespace {

constexpr std::int64_t fallbackDurationMs = 900;
// The longest a sequence step may ask for; the readers already refuse more, this keeps any caller bounded.
constexpr std::int64_t longestDurationMs = 600000;

DirectorPackHostCapabilityResult effectOutcome(DirectorPackHostCapabilityResultStatus status, std::string reason) {
    return {status, std::move(reason), std::nullopt};
}
DirectorPackHostCapabilityResult cancelled() {
    return effectOutcome(DirectorPackHostCapabilityResultStatus::rejected, "screenEffectCancelled");
}
DirectorPackHostCapabilityResult unavailable() {
    return effectOutcome(DirectorPackHostCapabilityResultStatus::noOp, "screenEffectUnavailable");
}
DirectorPackHostCapabilityResult petWindowUnavailableOutcome() {
    return effectOutcome(DirectorPackHostCapabilityResultStatus::noOp, "petWindowUnavailable");
}
// JSON numbers are doubles here; durations stay at or below 600000, so the conversion is exact.
DirectorPackHostCapabilityResult accepted(const std::string& effectId, std::int64_t durationMs) {
    JSONValue::Object details;
    details["effectId"] = JSONValue(effectId);
    details["durationMs"] = JSONValue(static_cast<double>(durationMs));
    return {DirectorPackHostCapabilityResultStatus::accepted, std::nullopt, JSONValue(std::move(details))};
}

// The drawing itself, on the main executor; none when the effect was drawn. The awaiting task continues
// on its own executor afterwards.
async::Task<std::optional<DirectorPackHostCapabilityResult>> drawOnMain(
    std::shared_ptr<async::Executor> mainExecutor, std::weak_ptr<PetWindowController> weakController,
    std::shared_ptr<DirectorScreenEffectOverlayController> overlay, const DirectorScreenEffectPlaybackRequest& request,
    std::int64_t durationMs, std::shared_ptr<const DirectorPreparedScreenEffectAtlas> atlas) {
    // The hop must come before the lock: the strong window reference is then taken, used and
    // released on the main executor.
    co_await async::switchTo(*mainExecutor);
    const auto controller = weakController.lock();
    if (!controller) co_return petWindowUnavailableOutcome();
    const std::optional<Rect> petWindowFrame = controller->window().frame();
    // The null test comes first, so a missing overlay and a refused play give the same answer.
    if (!overlay || !overlay->play(request.effect, request.target, durationMs, petWindowFrame, std::move(atlas)))
        co_return unavailable();
    co_return std::nullopt;
}

}  // namespace

DirectorPetWindowScreenEffectHost::DirectorPetWindowScreenEffectHost(
    std::weak_ptr<PetWindowController> controller, std::shared_ptr<DirectorScreenEffectOverlayController> overlay,
    std::shared_ptr<async::Executor> mainExecutor, std::shared_ptr<DirectorScreenEffectAtlasCache> atlasCache)
    : controller_(std::move(controller)), overlay_(std::move(overlay)), mainExecutor_(std::move(mainExecutor)),
      atlasCache_(std::move(atlasCache)) {}

// A request for 5000 ms with 1200 ms left gives 1200. With no request, no default and 2000 ms left
// it gives 900. Zero or negative remaining time gives 0, although the bounded value is at least 1.
std::int64_t DirectorPetWindowScreenEffectHost::effectiveDurationMs(const DirectorScreenEffectPlaybackRequest& request) {
    const std::int64_t requested =
        request.durationMs.value_or(request.effect.defaultDurationMs.value_or(fallbackDurationMs));
    const std::int64_t bounded = std::clamp<std::int64_t>(requested, 1, longestDurationMs);
    // With no time left in the sequence the effect still draws for a moment (1 ms) but answers 0.
    return std::min(bounded, std::max<std::int64_t>(request.remainingSequenceDurationMs, 0));
}

async::Task<DirectorPackHostCapabilityResult> DirectorPetWindowScreenEffectHost::playDirectorScreenEffect(
    DirectorScreenEffectPlaybackRequest request) {
    // Computed once, before the atlas load, so time spent loading is not taken off it.
    const std::int64_t durationMs = effectiveDurationMs(request);
    // An empty result means the effect was drawn, but it is also empty when an exception cut the
    // block short. Without these flags a failure would go on to be accepted.
    bool wasCancelled = false;
    bool failed = false;
    std::optional<DirectorPackHostCapabilityResult> drawn;
    try {
        std::shared_ptr<const DirectorPreparedScreenEffectAtlas> atlas;
        if (const auto& spriteAtlas = request.effect.spriteAtlas) {
            // A missing cache matters only to effects with a sprite atlas; the others draw without
            // one.
            if (!atlasCache_) co_return unavailable();
            auto loading = atlasCache_->preparedAtlas(spriteAtlas->asset.fileURL, spriteAtlas->asset.atlas);
            atlas = co_await std::move(loading);
            if (!atlas) co_return unavailable();
        }
        // Catches a cancellation that arrived before or during the load, so the effect is not
        // drawn for a caller that has given up.
        co_await async::checkCancellation();
        if (!mainExecutor_) co_return unavailable();
        // The request goes by reference: this coroutine's frame owns it and stays suspended until
        // the drawing task ends.
        auto drawing = drawOnMain(mainExecutor_, controller_, overlay_, request, durationMs, std::move(atlas));
        drawn = co_await std::move(drawing);
    } catch (const async::TaskCancelled&) {
        // This handler must stand before the general one, or a cancellation would be reported as
        // noOp instead of rejected.
        wasCancelled = true;
    } catch (...) {
        // Nothing may escape a capability; an effect that could not be drawn is simply unavailable.
        failed = true;
    }
    if (wasCancelled) co_return cancelled();
    if (failed) co_return unavailable();
    if (drawn) co_return *drawn;

    // Without the wait the result is returned as soon as the effect is drawn; with it, 1500 ms
    // holds the caller for 1.5 seconds.
    if (request.waitForCompletion) {
        // The effect keeps playing on screen; only the wait is given up.
        if (!co_await async::untilCancelled(async::sleepFor(static_cast<double>(durationMs) / 1000.0))) {
            co_return cancelled();
        }
    }
    // Reports the settled duration, not the requested one, so a caller that asked for 5000 ms may
    // read 1200.
    co_return accepted(request.effect.effectId, durationMs);
}

}  // namespace plovtern

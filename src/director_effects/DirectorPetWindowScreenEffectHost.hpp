#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "director/DirectorPackHostCapabilities.hpp"
#include "director/DirectorScreenEffects.hpp"
#include "director_effects/DirectorScreenEffectAtlasCache.hpp"
#include "director_effects/DirectorScreenEffectOverlayController.hpp"
#include "platform/async/Task.hpp"

namespace plovtern {

class PetWindowController;

struct DirectorScreenEffectPlaybackRequest {
    std::string entrypointId;
    std::string sequenceId;
    DirectorScreenEffectDefinition effect;
    std::optional<DirectorScreenEffectTarget> target;  // none: the pointer
    std::optional<std::int64_t> durationMs;
    bool waitForCompletion = false;
    std::int64_t remainingSequenceDurationMs = 0;  // 0 or more
    bool operator==(const DirectorScreenEffectPlaybackRequest&) const = default;
};

// Plays a screen effect for a running sequence. Never throws: every outcome is a capability result.
class DirectorScreenEffectHosting {
public:
    virtual ~DirectorScreenEffectHosting() = default;
    // The request is taken by value: the task is lazy and may start after the caller's copy is gone.
    virtual async::Task<DirectorPackHostCapabilityResult> playDirectorScreenEffect(
        DirectorScreenEffectPlaybackRequest request) = 0;
};

// The screen effect host of one pet window, held weakly: it settles the duration, fetches sprite-atlas
// frames, and draws through the overlay controller on the main executor. Accepted results carry
// {"effectId", "durationMs"}; a cancelled caller gets rejected "screenEffectCancelled"; an effect that
// cannot be drawn is noOp "screenEffectUnavailable"; a pet window gone is noOp "petWindowUnavailable".
class DirectorPetWindowScreenEffectHost final : public DirectorScreenEffectHosting {
public:
    DirectorPetWindowScreenEffectHost(std::weak_ptr<PetWindowController> controller,
                                      std::shared_ptr<DirectorScreenEffectOverlayController> overlay,
                                      std::shared_ptr<async::Executor> mainExecutor,
                                      std::shared_ptr<DirectorScreenEffectAtlasCache> atlasCache =
                                          DirectorScreenEffectAtlasCache::shared());

    // The request's duration, else the effect's default, else 900 ms; at least 1; at most what is left.
    static std::int64_t effectiveDurationMs(const DirectorScreenEffectPlaybackRequest& request);

    async::Task<DirectorPackHostCapabilityResult> playDirectorScreenEffect(
        DirectorScreenEffectPlaybackRequest request) override;

private:
    std::weak_ptr<PetWindowController> controller_;
    std::shared_ptr<DirectorScreenEffectOverlayController> overlay_;
    std::shared_ptr<async::Executor> mainExecutor_;
    std::shared_ptr<DirectorScreenEffectAtlasCache> atlasCache_;
};

}  // namespace plovtern

#pragma once

#include <memory>
#include <optional>

#include "director/DirectorMotionTimelines.hpp"
#include "director/DirectorPackHostCapabilities.hpp"
#include "director/DirectorScreenEffects.hpp"
#include "director_effects/DirectorPetWindowScreenEffectHost.hpp"
#include "platform/async/Executor.hpp"
#include "platform/async/Task.hpp"

namespace plovtern {

class PetWindowController;

// Carries a pet's capability steps out on its window (held weakly), its pack's motion timelines and a screen
// effect host. Never throws: each outcome is accepted, rejected or noOp with a reason.
class DirectorPetWindowHostCapabilityAdapter final : public DirectorPackHostCapabilityHosting {
public:
    // `screenEffectHost` null: screen effects answer noOp "screenEffectHostUnavailable". Window work runs on
    // `mainExecutor`.
    DirectorPetWindowHostCapabilityAdapter(std::weak_ptr<PetWindowController> controller,
                                           std::optional<DirectorMotionTimelines> motionTimelines,
                                           std::optional<DirectorScreenEffects> screenEffects,
                                           std::shared_ptr<DirectorScreenEffectHosting> screenEffectHost,
                                           std::shared_ptr<async::Executor> mainExecutor);

    // The application's adapter: its screen effect host is a DirectorPetWindowScreenEffectHost for the same
    // window, drawing through `overlay`.
    static std::shared_ptr<DirectorPetWindowHostCapabilityAdapter> withPetWindowScreenEffectHost(
        std::weak_ptr<PetWindowController> controller, std::optional<DirectorMotionTimelines> motionTimelines,
        std::optional<DirectorScreenEffects> screenEffects,
        std::shared_ptr<DirectorScreenEffectOverlayController> overlay, std::shared_ptr<async::Executor> mainExecutor);

    async::Task<DirectorPackHostCapabilityResult> performDirectorHostCapability(
        DirectorPackHostCapabilityRequest request) override;

    const std::shared_ptr<DirectorScreenEffectHosting>& screenEffectHost() const { return screenEffectHost_; }

private:
    const std::weak_ptr<PetWindowController> controller_;
    const std::optional<DirectorMotionTimelines> motionTimelines_;
    const std::optional<DirectorScreenEffects> screenEffects_;
    const std::shared_ptr<DirectorScreenEffectHosting> screenEffectHost_;
    const std::shared_ptr<async::Executor> mainExecutor_;
};

}  // namespace plovtern

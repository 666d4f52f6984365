// Director hosting: each active pet's pack is restored in the background, installed on its slot in exclusive
// or overlay mode and run by its local runner; results and errors put the pet window right.
#include <cmath>
#include <utility>

#include "app/DirectorHostingRules.hpp"
#include "app/MacAppDelegate.hpp"
#include "director/DirectorPackLocalRuntimeRunner.hpp"
#include "director_effects/DirectorPetWindowHostCapabilityAdapter.hpp"
#include "director_effects/DirectorScreenEffectOverlayController.hpp"
#include "director_install/DirectorPackInstaller.hpp"
#include "platform/Log.hpp"
#include "platform/desktop/Mouse.hpp"

namespace plovtern {

struct MacAppDelegate::DirectorTasks {
    // The desktop is read on the main executor, where its backend lives.
    static async::Task<std::int64_t> readIdleDurationMs(std::shared_ptr<async::Executor> main,
                                                        std::shared_ptr<Mouse> mouse) {
        co_await async::switchTo(*main);
        co_return directorIdleDurationMs(mouse ? mouse->secondsSinceLastInput() : 0.0);
    }

    static std::shared_ptr<PetRuntimeSlot> slotOf(const std::weak_ptr<MacAppDelegate>& weak, const std::string& petId) {
        const auto self = weak.lock();
        if (!self) return nullptr;
        return self->petSlots.find(petId);
    }

    // The playback host's prepare: the window of the pet the host was built for loads the frames; its errors reach
    // the rule runtime.
    static async::Task<void> prepareOnPetWindow(std::weak_ptr<MacAppDelegate> weak, std::string petId,
                                                std::vector<ActionVersionInstallResult> actions) {
        const auto slot = slotOf(weak, petId);
        if (!slot) co_return;
        const auto controller = slot->controllerHandle();
        co_await controller->prepareDirectorActions(std::move(actions));
    }

    // The runner's callbacks: each continues on the main executor and does nothing once the delegate is gone.
    static async::Task<void> deliverSequenceActivity(std::weak_ptr<MacAppDelegate> weak, std::string petId,
                                                     std::shared_ptr<async::Executor> main, bool active) {
        // A cancelled run still says its sequence ended: the switch reports the cancellation once it is on the
        // main executor, and the pet must not stay marked as busy.
        try {
            co_await async::switchTo(*main);
        } catch (const async::TaskCancelled&) {
            if (active) throw;
        }
        if (const auto self = weak.lock()) self->setDirectorRuntimeSequenceActive(active, petId);
    }

    static async::Task<void> deliverResult(std::weak_ptr<MacAppDelegate> weak, std::string petId,
                                           std::shared_ptr<async::Executor> main,
                                           DirectorPackRuleExecutionResult result) {
        co_await async::switchTo(*main);
        if (const auto self = weak.lock()) self->handleDirectorRuleExecutionResult(result, petId);
    }

    static async::Task<void> deliverError(std::weak_ptr<MacAppDelegate> weak, std::string petId,
                                          std::shared_ptr<async::Executor> main, std::exception_ptr error) {
        co_await async::switchTo(*main);
        if (const auto self = weak.lock()) self->handleDirectorRuleRuntimeError(error, petId);
    }

    // The bootstrap's steps after the restore; a cancellation anywhere ends it without a trace.
    static async::Task<void> installRestoredRuntime(std::weak_ptr<MacAppDelegate> weak, std::string petId, UUID taskId,
                                                    std::shared_ptr<async::Executor> main,
                                                    std::optional<DirectorPackInstalledRuntime> restored) {
        co_await async::switchTo(*main);
        const auto self = weak.lock();
        if (!self) co_return;
        if (!restored) {
            // No usable pack: whatever the pet ran before leaves it, and an exclusive pet gets its own runtime back.
            if (!self->isCurrentDirectorPackBootstrap(petId, taskId)) co_return;
            const auto slot = self->petSlots.find(petId);
            if (!slot) co_return;
            const auto previousMode = slot->directorRuntimeMode;
            slot->setDirectorInstalledRuntime(nullptr);
            self->reconcilePublicRuntimeForDirectorMode(*slot, previousMode);
            co_return;
        }
        if (!self->isCurrentDirectorPackBootstrap(petId, taskId)) co_return;
        const auto runtime = std::make_shared<const DirectorPackInstalledRuntime>(std::move(*restored));
        const bool started = co_await self->startInstalledDirectorRuntime(petId, runtime);
        if (started && self->isCurrentDirectorPackBootstrap(petId, taskId)) self->emitRuntimeChanged();
    }

    static async::Task<void> runDirectorPackBootstrap(std::weak_ptr<MacAppDelegate> weak,
                                                      MacAppDelegate::DirectorPackRuntimeController controller,
                                                      std::string petId, UUID taskId,
                                                      std::shared_ptr<async::Executor> main) {
        std::exception_ptr failure;
        try {
            auto restored = co_await controller.restoreInstalledRuntimeForBootstrap(petId);
            co_await installRestoredRuntime(weak, petId, taskId, main, std::move(restored));
        } catch (const async::TaskCancelled&) {
        } catch (...) {
            failure = std::current_exception();
        }
        // Finishing is a plain job: it must happen even when the task was cancelled, and cannot be.
        main->post([weak, petId, taskId, failure] {
            const auto self = weak.lock();
            if (!self) return;
            if (failure && self->isCurrentDirectorPackBootstrap(petId, taskId)) {
                log("Plovtern director pack bootstrap failed for " + petId + ": " + failureDescription(failure));
            }
            self->finishDirectorPackBootstrap(petId, taskId);
        });
    }
};

async::Task<std::optional<DirectorPackInstalledRuntime>>
MacAppDelegate::DirectorPackRuntimeController::restoreInstalledRuntimeForBootstrap(std::string petId) const {
    const auto installResult = co_await installer->restoreActiveInstalledPackFromCache(std::move(petId));
    if (!installResult) co_return std::nullopt;
    co_await async::checkCancellation();
    co_return DirectorPackInstalledRuntime::load(*installResult);
}

void MacAppDelegate::startDirectorPackBootstrap(const std::string& petId) {
    if (!directorPackInstaller) return;
    const auto taskId = UUID::random();
    DirectorPackRuntimeController controller{directorPackInstaller, directorPackRuntimePolicy};
    auto task = async::spawn(*context.background,
                             DirectorTasks::runDirectorPackBootstrap(weak_from_this(), std::move(controller), petId,
                                                                     taskId, context.window.mainExecutor));
    petSlots.replaceDirectorPackBootstrap(petId, taskId, std::move(task));
}

bool MacAppDelegate::isCurrentDirectorPackBootstrap(const std::string& petId, const UUID& taskId) const {
    if (terminationCleanupStarted) return false;
    return petSlots.isCurrentDirectorPackBootstrap(petId, taskId);
}

void MacAppDelegate::finishDirectorPackBootstrap(const std::string& petId, const UUID& taskId) {
    petSlots.finishDirectorPackBootstrap(petId, taskId);
}

async::Task<bool> MacAppDelegate::startInstalledDirectorRuntime(
    std::string petId, std::shared_ptr<const DirectorPackInstalledRuntime> installedRuntime) {
    const auto slot = petSlots.find(petId);
    if (!slot) co_return false;
    const auto self = shared_from_this();
    const auto main = context.window.mainExecutor;

    const auto previousMode = slot->directorRuntimeMode;
    slot->setDirectorInstalledRuntime(installedRuntime);
    reconcilePublicRuntimeForDirectorMode(*slot, previousMode);

    std::exception_ptr prewarmFailure;
    try {
        co_await slot->prepareDirectorInteractionActions();
    } catch (const async::TaskCancelled&) {
        co_return false;
    } catch (...) {
        prewarmFailure = std::current_exception();
    }
    if (prewarmFailure) {
        log("Plovtern director interaction prewarm failed for " + petId + ": " + failureDescription(prewarmFailure));
    }
    // The pet may have gone, or the whole application begun to quit, while the actions were prepared: a
    // runner started now would run on a slot nobody holds.
    if (terminationCleanupStarted) co_return false;
    if (!petSlots.isCurrent(petId, slot)) {
        co_return false;
    }

    // The pack is something to play from: a window kept out for want of the pet's files shows.
    if (auto& controller = slot->controller(); controller.isPetWindowHidden(WindowHiddenReason::filesMissing)) {
        controller.setPetWindowHidden(false, WindowHiddenReason::filesMissing);
    }
    const bool fallbackPlayed = slot->playDirectorFallbackAction(false);
    if (!fallbackPlayed && installedRuntime->manifest.runtimeMode == "directorExclusive") {
        log("Plovtern director pack fallback action was not playable for " + petId);
    }

    const std::weak_ptr<MacAppDelegate> weak = weak_from_this();
    // Every closure plays on the pet this runtime was started for, whatever a result names.
    auto host = std::make_shared<DirectorPackMainActorActionPlaybackHost>(
        main,
        [weak, petId](std::vector<ActionVersionInstallResult> actions) {
            return DirectorTasks::prepareOnPetWindow(weak, petId, std::move(actions));
        },
        [weak, petId](const std::vector<ActionVersionInstallResult>& actions) {
            if (const auto target = DirectorTasks::slotOf(weak, petId))
                target->controller().releaseDirectorActions(actions);
        },
        [weak, petId](const ActionVersionInstallResult& action, const DirectorPackPlayActionRequest& request) {
            const auto target = DirectorTasks::slotOf(weak, petId);
            if (!target) return false;
            return target->controller().playInstalledActionVersion(action, true, false, request.mirrorMode);
        });
    auto adapter = DirectorPetWindowHostCapabilityAdapter::withPetWindowScreenEffectHost(
        slot->controllerHandle(), installedRuntime->motionTimelines, installedRuntime->screenEffects,
        screenEffectOverlay, main);
    const auto clock = std::make_shared<const DirectorPackRuntimeClosureClock>();
    DirectorPackRuleRuntimeOptions ruleOptions;
    ruleOptions.maxSequenceDurationMs = 30000;
    auto ruleRuntime = installedRuntime->makeRuleRuntime(
        std::move(host), std::move(adapter), slot->directorRuntimeState(), clock, ruleOptions, {},
        [weak, petId, main](bool active) { return DirectorTasks::deliverSequenceActivity(weak, petId, main, active); });
    // Without rules the pack still holds the pet through its mode and interaction overrides.
    if (!ruleRuntime) co_return true;

    DirectorPackLocalRuntimeRunnerOptions runnerOptions;
    runnerOptions.bootstrapEventName = "bootstrap";
    runnerOptions.runBootstrapEvent = true;
    runnerOptions.runAmbientTriggers = true;
    runnerOptions.ambientTickIntervalMs = 5000;
    auto runner = std::make_shared<DirectorPackLocalRuntimeRunner>(
        std::move(*ruleRuntime), runnerOptions,
        [main, mouse = context.window.desktop.mouse] { return DirectorTasks::readIdleDurationMs(main, mouse); },
        [weak, petId, main](DirectorPackRuleExecutionResult result) {
            return DirectorTasks::deliverResult(weak, petId, main, std::move(result));
        },
        [weak, petId, main](std::exception_ptr error) {
            return DirectorTasks::deliverError(weak, petId, main, std::move(error));
        },
        clock, context.background);
    slot->startDirectorRuntimeRunner(std::move(runner));
    co_return true;
}

void MacAppDelegate::reconcilePublicRuntimeForDirectorMode(PetRuntimeSlot& slot,
                                                           std::optional<DirectorRuntimeMode> previousMode) {
    slot.applyBehaviorSettings(nativeBehaviorSettings_->settings());
    slot.toyWandInteractionController().reset(uptime());
    slot.lastPointerCloseAttemptAt = 0;
    // Entering exclusive mode was handled by the slot; only leaving it brings the pet's own runtime back.
    if (previousMode == DirectorRuntimeMode::directorExclusive &&
        slot.directorRuntimeMode != DirectorRuntimeMode::directorExclusive) {
        startPublicRuntimeIfNeeded(slot.shared_from_this());
    }
}

void MacAppDelegate::setDirectorRuntimeSequenceActive(bool active, const std::string& petId) {
    const auto slot = petSlots.find(petId);
    if (!slot) return;
    if (slot->isDirectorRuntimeSequenceActive == active) return;
    slot->isDirectorRuntimeSequenceActive = active;
    if (active) return;
    // A pet hidden or peeking for a fullscreen application gets that presentation back after the sequence.
    slot->controller().restoreDirectorTemporaryFacing();
    presentation_->applyFullscreenAppearanceState(slot);
}

std::int64_t directorIdleDurationMs(double secondsSinceLastInput) {
    if (!std::isfinite(secondsSinceLastInput)) return 0;
    return std::llround(std::max(secondsSinceLastInput, 0.0) * 1000.0);
}

void MacAppDelegate::handleDirectorRuleExecutionResult(const DirectorPackRuleExecutionResult& result,
                                                       const std::string& petId) {
    const auto slot = petSlots.find(petId);
    if (!slot) return;
    if (result.requiresHostRecovery()) {
        slot->controller().cancelDirectorTemporaryVisualEffects();
        slot->controller().restoreReturnLoop();
        log("Plovtern director sequence recovered for " + petId + ": status=" + std::string(toString(result.status)) +
            " entrypoint=" + result.entrypointId.value_or("-"));
    }
    if (result.didRun() || result.requiresHostRecovery()) emitRuntimeChanged();
}

void MacAppDelegate::handleDirectorRuleRuntimeError(std::exception_ptr error, const std::string& petId) {
    const auto slot = petSlots.find(petId);
    if (!slot) return;
    slot->controller().cancelDirectorTemporaryVisualEffects();
    slot->controller().restoreReturnLoop();
    emitRuntimeChanged();
    log("Plovtern director rule runtime failed for " + petId + ": " + failureDescription(error));
}

}  // namespace plovtern

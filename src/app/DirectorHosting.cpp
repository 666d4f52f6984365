// Director hosting: each active pet's pack is restored in the background, installed on its slot in exclusive
// or overlay mode and run by its local runner; results and errors put the pet window right.
#include "app/DirectorHosting.hpp"

#include <cmath>
#include <utility>

#include "app/DirectorHostingRules.hpp"
#include "director/DirectorPackLocalRuntimeRunner.hpp"
#include "director_effects/DirectorPetWindowHostCapabilityAdapter.hpp"
#include "director_effects/DirectorScreenEffectOverlayController.hpp"
#include "director_install/DirectorPackInstaller.hpp"
#include "platform/Log.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

struct DirectorHosting::Tasks {
    // The desktop is read on the main executor, where its backend lives.
    static async::Task<std::int64_t> readIdleDurationMs(std::shared_ptr<async::Executor> main,
                                                        std::shared_ptr<Mouse> mouse) {
        co_await async::switchTo(*main);
        co_return directorIdleDurationMs(mouse ? mouse->secondsSinceLastInput() : 0.0);
    }

    static std::shared_ptr<PetRuntimeSlot> slotOf(const std::weak_ptr<DirectorHosting>& weak,
                                                  const std::string& petId) {
        const auto self = weak.lock();
        if (!self) return nullptr;
        return self->findSlot(petId);
    }

    // The playback host's prepare: the window of the pet the host was built for loads the frames; its errors reach
    // the rule runtime.
    static async::Task<void> prepareOnPetWindow(std::weak_ptr<DirectorHosting> weak, std::string petId,
                                                std::vector<ActionVersionInstallResult> actions) {
        const auto slot = slotOf(weak, petId);
        if (!slot) co_return;
        const auto controller = slot->controllerHandle();
        co_await controller->prepareDirectorActions(std::move(actions));
    }

    // The runner's callbacks: each continues on the main executor and does nothing once the hosting is gone.
    static async::Task<void> deliverSequenceActivity(std::weak_ptr<DirectorHosting> weak, std::string petId,
                                                     std::shared_ptr<async::Executor> main, bool active) {
        // A cancelled run still says its sequence ended: the switch reports the cancellation once it is on the
        // main executor, and the pet must not stay marked as busy.
        try {
            co_await async::switchTo(*main);
        } catch (const async::TaskCancelled&) {
            if (active) throw;
        }
        if (const auto self = weak.lock()) self->setSequenceActive(active, petId);
    }

    static async::Task<void> deliverResult(std::weak_ptr<DirectorHosting> weak, std::string petId,
                                           std::shared_ptr<async::Executor> main,
                                           DirectorPackRuleExecutionResult result) {
        co_await async::switchTo(*main);
        if (const auto self = weak.lock()) self->handleRuleExecutionResult(result, petId);
    }

    static async::Task<void> deliverError(std::weak_ptr<DirectorHosting> weak, std::string petId,
                                          std::shared_ptr<async::Executor> main, std::exception_ptr error) {
        co_await async::switchTo(*main);
        if (const auto self = weak.lock()) self->handleRuleRuntimeError(error, petId);
    }

    // The bootstrap's steps after the restore; a cancellation anywhere ends it without a trace. Holds the
    // hosting from the switch to the main executor on, the pack's start included.
    static async::Task<void> installRestoredRuntime(async::WeakOwner<DirectorHosting>& owner, std::string petId,
                                                    UUID taskId, std::shared_ptr<async::Executor> main,
                                                    std::optional<DirectorPackInstalledRuntime> restored) {
        co_await async::switchTo(*main);
        if (!owner.take()) co_return;
        const auto slots = owner->slots_.lock();
        if (!slots) co_return;
        if (!restored) {
            // No usable pack: whatever the pet ran before leaves it, and an exclusive pet gets its own runtime back.
            if (!owner->isCurrentBootstrap(petId, taskId)) co_return;
            const auto slot = slots->find(petId);
            if (!slot) co_return;
            const auto previousMode = slot->directorRuntimeMode();
            slot->setDirectorInstalledRuntime(nullptr);
            owner->reconcilePublicRuntimeForDirectorMode(*slot, previousMode);
            co_return;
        }
        if (!owner->isCurrentBootstrap(petId, taskId)) co_return;
        const auto runtime = std::make_shared<const DirectorPackInstalledRuntime>(std::move(*restored));
        const bool started = co_await owner->startInstalledRuntime(petId, runtime);
        if (started && owner->isCurrentBootstrap(petId, taskId)) owner->callbacks_.runtimeChanged();
    }

    static async::Task<void> runBootstrap(async::WeakOwner<DirectorHosting> owner, RuntimeController controller,
                                          std::string petId, UUID taskId, std::shared_ptr<async::Executor> main) {
        std::exception_ptr failure;
        try {
            auto restored = co_await controller.restoreInstalledRuntimeForBootstrap(petId);
            co_await installRestoredRuntime(owner, petId, taskId, main, std::move(restored));
        } catch (const async::TaskCancelled&) {
        } catch (...) {
            failure = std::current_exception();
        }
        owner.release();
        // Finishing is a plain job: it must happen even when the task was cancelled, and cannot be.
        main->post([weak = owner.weak(), petId, taskId, failure] {
            const auto self = weak.lock();
            if (!self) return;
            if (failure && self->isCurrentBootstrap(petId, taskId)) {
                log("Plovtern director pack bootstrap failed for " + petId + ": " + failureDescription(failure));
            }
            self->finishBootstrap(petId, taskId);
        });
    }
};

async::Task<std::optional<DirectorPackInstalledRuntime>>
DirectorHosting::RuntimeController::restoreInstalledRuntimeForBootstrap(std::string petId) const {
    const auto installResult = co_await installer->restoreActiveInstalledPackFromCache(std::move(petId));
    if (!installResult) co_return std::nullopt;
    co_await async::checkCancellation();
    co_return DirectorPackInstalledRuntime::load(*installResult);
}

std::shared_ptr<DirectorHosting> DirectorHosting::make(Services services, std::weak_ptr<const ActivePetSlots> slots,
                                                       Callbacks callbacks) {
    return std::shared_ptr<DirectorHosting>(
        new DirectorHosting(std::move(services), std::move(slots), std::move(callbacks)));
}

DirectorHosting::DirectorHosting(Services services, std::weak_ptr<const ActivePetSlots> slots, Callbacks callbacks)
    : services_(std::move(services)), slots_(std::move(slots)), callbacks_(std::move(callbacks)) {}

std::shared_ptr<PetRuntimeSlot> DirectorHosting::findSlot(const std::string& petId) const {
    const auto slots = slots_.lock();
    return slots ? slots->find(petId) : nullptr;
}

void DirectorHosting::usePackServices(std::shared_ptr<DirectorPackInstaller> installer,
                                      std::shared_ptr<DirectorScreenEffectOverlayController> screenEffectOverlay) {
    installer_ = std::move(installer);
    screenEffectOverlay_ = std::move(screenEffectOverlay);
}

void DirectorHosting::startBootstrap(const std::string& petId) {
    if (!installer_) return;
    const auto taskId = UUID::random();
    RuntimeController controller{installer_, services_.policy};
    auto task = async::spawnBound(*services_.background, weak_from_this(), Tasks::runBootstrap, std::move(controller),
                                  petId, taskId, services_.main);
    auto& bootstrap = bootstraps_[petId];
    bootstrap.id = taskId;
    bootstrap.task.replace(std::move(task));
}

bool DirectorHosting::isCurrentBootstrap(const std::string& petId, const UUID& taskId) const {
    if (stopped_) return false;
    const auto found = bootstraps_.find(petId);
    return found != bootstraps_.end() && found->second.id == taskId;
}

void DirectorHosting::finishBootstrap(const std::string& petId, const UUID& taskId) {
    const auto found = bootstraps_.find(petId);
    if (found == bootstraps_.end() || found->second.id != taskId) return;  // a newer one owns the pet
    bootstraps_.erase(found);
}

void DirectorHosting::cancelBootstrap(const std::string& petId) {
    const auto found = bootstraps_.find(petId);
    if (found == bootstraps_.end()) return;
    auto task = found->second.task.take();
    bootstraps_.erase(found);
    task.cancel();
}

std::optional<UUID> DirectorHosting::currentBootstrapId(const std::string& petId) const {
    const auto found = bootstraps_.find(petId);
    if (found == bootstraps_.end()) return std::nullopt;
    return found->second.id;
}

async::TaskHandle<void> DirectorHosting::bootstrapTask(const std::string& petId) const {
    const auto found = bootstraps_.find(petId);
    if (found == bootstraps_.end()) return {};
    return found->second.task.current();
}

std::vector<async::TaskHandle<void>> DirectorHosting::stop() {
    stopped_ = true;
    std::vector<async::TaskHandle<void>> running;
    for (auto& [petId, bootstrap] : bootstraps_) running.push_back(bootstrap.task.take());
    bootstraps_.clear();
    return running;
}

async::Task<bool> DirectorHosting::startInstalledRuntime(
    std::string petId, std::shared_ptr<const DirectorPackInstalledRuntime> installedRuntime) {
    const auto slots = slots_.lock();
    if (!slots) co_return false;
    const auto slot = slots->find(petId);
    if (!slot) co_return false;
    // Held until the start ends, the pets' slots with it.
    const auto self = shared_from_this();
    const auto main = services_.main;

    const auto previousMode = slot->directorRuntimeMode();
    slot->setDirectorInstalledRuntime(installedRuntime);
    reconcilePublicRuntimeForDirectorMode(*slot, previousMode);

    const auto prewarm = co_await async::untilCancelled(async::attempt(slot->prepareDirectorInteractionActions()));
    if (!prewarm) co_return false;
    if (prewarm->failure) {
        log("Plovtern director interaction prewarm failed for " + petId + ": " + failureDescription(prewarm->failure));
    }
    // The pet may have gone, or the whole application begun to quit, while the actions were prepared: a
    // runner started now would run on a slot nobody holds.
    if (stopped_) co_return false;
    if (!slots->isCurrent(petId, slot)) {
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

    const std::weak_ptr<DirectorHosting> weak = weak_from_this();
    // Every closure plays on the pet this runtime was started for, whatever a result names.
    auto host = std::make_shared<DirectorPackMainActorActionPlaybackHost>(
        main,
        [weak, petId](std::vector<ActionVersionInstallResult> actions) {
            return Tasks::prepareOnPetWindow(weak, petId, std::move(actions));
        },
        [weak, petId](const std::vector<ActionVersionInstallResult>& actions) {
            if (const auto target = Tasks::slotOf(weak, petId)) target->controller().releaseDirectorActions(actions);
        },
        [weak, petId](const ActionVersionInstallResult& action, const DirectorPackPlayActionRequest& request) {
            const auto target = Tasks::slotOf(weak, petId);
            if (!target) return false;
            return target->controller().playInstalledActionVersion(action, true, false, request.mirrorMode);
        });
    auto adapter = DirectorPetWindowHostCapabilityAdapter::withPetWindowScreenEffectHost(
        slot->controllerHandle(), installedRuntime->motionTimelines, installedRuntime->screenEffects,
        screenEffectOverlay_, main);
    const auto clock = std::make_shared<const DirectorPackRuntimeClosureClock>();
    DirectorPackRuleRuntimeOptions ruleOptions;
    ruleOptions.maxSequenceDurationMs = 30000;
    auto ruleRuntime = installedRuntime->makeRuleRuntime(
        std::move(host), std::move(adapter), slot->directorRuntimeState(), clock, ruleOptions, {},
        [weak, petId, main](bool active) { return Tasks::deliverSequenceActivity(weak, petId, main, active); });
    // Without rules the pack still holds the pet through its mode and interaction overrides.
    if (!ruleRuntime) co_return true;

    DirectorPackLocalRuntimeRunnerOptions runnerOptions;
    runnerOptions.bootstrapEventName = "bootstrap";
    runnerOptions.runBootstrapEvent = true;
    runnerOptions.runAmbientTriggers = true;
    runnerOptions.ambientTickIntervalMs = 5000;
    auto runner = std::make_shared<DirectorPackLocalRuntimeRunner>(
        std::move(*ruleRuntime), runnerOptions,
        [main, mouse = services_.mouse] { return Tasks::readIdleDurationMs(main, mouse); },
        [weak, petId, main](DirectorPackRuleExecutionResult result) {
            return Tasks::deliverResult(weak, petId, main, std::move(result));
        },
        [weak, petId, main](std::exception_ptr error) {
            return Tasks::deliverError(weak, petId, main, std::move(error));
        },
        clock, services_.background);
    slot->startDirectorRuntimeRunner(std::move(runner));
    co_return true;
}

void DirectorHosting::reconcilePublicRuntimeForDirectorMode(PetRuntimeSlot& slot,
                                                            std::optional<DirectorRuntimeMode> previousMode) {
    slot.applyBehaviorSettings(callbacks_.behaviorSettings());
    slot.toyWandInteractionController().reset(services_.main->now());
    slot.forgetPointerCloseAttempt();
    // Entering exclusive mode was handled by the slot; only leaving it brings the pet's own runtime back.
    if (previousMode == DirectorRuntimeMode::directorExclusive &&
        slot.directorRuntimeMode() != DirectorRuntimeMode::directorExclusive) {
        callbacks_.startPublicRuntime(slot.shared_from_this());
    }
}

void DirectorHosting::setSequenceActive(bool active, const std::string& petId) {
    const auto slot = findSlot(petId);
    if (!slot) return;
    if (slot->isDirectorRuntimeSequenceActive() == active) return;
    slot->setDirectorRuntimeSequenceActive(active);
    if (active) return;
    // A pet hidden or peeking for a fullscreen application gets that presentation back after the sequence.
    slot->controller().restoreDirectorTemporaryFacing();
    callbacks_.applyFullscreenAppearance(slot);
}

std::int64_t directorIdleDurationMs(double secondsSinceLastInput) {
    if (!std::isfinite(secondsSinceLastInput)) return 0;
    return std::llround(std::max(secondsSinceLastInput, 0.0) * 1000.0);
}

void DirectorHosting::handleRuleExecutionResult(const DirectorPackRuleExecutionResult& result,
                                                const std::string& petId) {
    const auto slot = findSlot(petId);
    if (!slot) return;
    if (result.requiresHostRecovery()) {
        slot->controller().cancelDirectorTemporaryVisualEffects();
        slot->controller().restoreReturnLoop();
        log("Plovtern director sequence recovered for " + petId + ": status=" + std::string(toString(result.status)) +
            " entrypoint=" + result.entrypointId.value_or("-"));
    }
    if (result.didRun() || result.requiresHostRecovery()) callbacks_.runtimeChanged();
}

void DirectorHosting::handleRuleRuntimeError(std::exception_ptr error, const std::string& petId) {
    const auto slot = findSlot(petId);
    if (!slot) return;
    slot->controller().cancelDirectorTemporaryVisualEffects();
    slot->controller().restoreReturnLoop();
    callbacks_.runtimeChanged();
    log("Plovtern director rule runtime failed for " + petId + ": " + failureDescription(error));
}

}  // namespace plovtern

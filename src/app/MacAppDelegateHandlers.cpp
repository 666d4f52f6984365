// The native behavior settings as the whole application applies them and the queued writes of single
// switches, and the director hosting's handlers (they keep their defaults until director packs are hosted).
#include "app/MacAppDelegate.hpp"
#include "platform/Log.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

// Every pet that wakes up from do-not-disturb evaluates one ambient event, one after the other.
async::Task<void> tickEachRunner(std::vector<std::shared_ptr<RuntimeUserInteractionRunner>> runners) {
    for (const auto& runner : runners) {
        try {
            co_await runner->handleAmbientTick();
        } catch (const async::TaskCancelled&) {
            throw;
        } catch (...) {
            // A tick that fails changes nothing for the next pet.
        }
    }
}

async::Task<void> drainBehaviorPersistence(std::weak_ptr<MacAppDelegate> weakSelf,
                                           std::shared_ptr<DesktopLocalDeviceStateStoring> store) {
    if (const auto self = weakSelf.lock()) co_await self->drainPendingBehaviorPersistence(std::move(store));
}

}  // namespace

void MacAppDelegate::applyNativeBehaviorSettings(const PetNativeBehaviorSettings& settings) {
    const auto previous = nativeBehaviorSettings;
    nativeBehaviorSettings = settings;
    if (previous.toyWandMode != settings.toyWandMode) {
        toyWandActiveSession = PetToyWandActiveSession{settings.toyWandMode, std::nullopt};
    }
    if (settings.doNotDisturb || settings.clickThrough) cancelAllActivePetInteractions();
    for (const auto& [petId, slot] : petRuntimeSlots) slot->applyBehaviorSettings(settings);
    if (!previous.edgePeek && settings.edgePeek && !startManualEdgePeekForActivePets()) {
        nativeBehaviorSettings.edgePeek = false;
        persistBehaviorSetting("edgePeek", false, "edge_peek_unavailable");
    }
    restartNativeBehaviorLoop();
    applyRuntimeSchedulerMode(settings);
    if (previous.doNotDisturb && !settings.doNotDisturb) {
        std::vector<std::shared_ptr<RuntimeUserInteractionRunner>> runners;
        for (const auto& [petId, slot] : petRuntimeSlots) {
            if (const auto& runner = slot->runtimeUserInteractionRunner()) runners.push_back(runner);
        }
        if (!runners.empty()) async::spawn(*context.window.mainExecutor, tickEachRunner(std::move(runners)));
    }
    const double now = uptime();
    if (previous.mouseReaction == settings.mouseReaction && previous.toyWandMode == settings.toyWandMode &&
        previous.clickThrough == settings.clickThrough && previous.doNotDisturb == settings.doNotDisturb &&
        previous.activityLevel == settings.activityLevel) {
        return;
    }
    pointerInteractionPetId.reset();
    pointerInteractionLastSampleAt.reset();
    for (const auto& [petId, slot] : petRuntimeSlots) {
        slot->toyWandInteractionController().reset(now);
        slot->lastPointerCloseAttemptAt = 0;
    }
}

void MacAppDelegate::persistBehaviorSetting(const std::string& key, bool value, const std::string& source) {
    if (!localDeviceStateStore) return;
    pendingBehaviorPersistenceByKey[key] = PendingBehaviorSettingPersistence{value, source};
    if (behaviorPersistenceTask.valid()) return;
    behaviorPersistenceTask =
        async::spawn(*context.window.mainExecutor, drainBehaviorPersistence(weak_from_this(), localDeviceStateStore));
}

async::Task<void> MacAppDelegate::drainPendingBehaviorPersistence(std::shared_ptr<DesktopLocalDeviceStateStoring> store) {
    const auto self = shared_from_this();
    for (;;) {
        co_await async::switchTo(*context.window.mainExecutor);
        if (pendingBehaviorPersistenceByKey.empty()) break;
        // Keys in ascending order, one write at a time.
        auto first = pendingBehaviorPersistenceByKey.begin();
        const std::string key = first->first;
        const auto pending = first->second;
        pendingBehaviorPersistenceByKey.erase(first);
        std::exception_ptr failure;
        try {
            auto write = [store, key, value = pending.value] { store->setBehaviorOverride(key, JSONValue(value)); };
            co_await async::runBlocking(*context.background, std::move(write));
        } catch (...) {
            failure = std::current_exception();
        }
        co_await async::switchTo(*context.window.mainExecutor);
        if (failure) {
            log("Plovtern behavior setting persist failed: " + key + " " + failureDescription(failure));
            continue;
        }
        // A newer write of the same key announces itself.
        if (pendingBehaviorPersistenceByKey.contains(key)) continue;
        emitControlPanelEvent("settings.changed", pending.source);
    }
    behaviorPersistenceTask = {};
}

void MacAppDelegate::startDirectorPackBootstrap(const std::string&) {}
void MacAppDelegate::handleDirectorDropPlaybackFinished(const std::string&, const std::string&) {}
void MacAppDelegate::handleDirectorDragPlaybackFinished(const std::string&, const std::string&) {}
bool MacAppDelegate::shouldRestoreReturnLoopAfterDirectorPlaybackFinished(const std::string&, const std::string&) {
    return true;
}

void MacAppDelegate::handleDirectorRuleExecutionResult(const DirectorPackRuleExecutionResult& result,
                                                       const std::string& petId) {
    if (result.requiresHostRecovery) {
        if (const auto found = petRuntimeSlots.find(petId); found != petRuntimeSlots.end()) {
            found->second->controller().cancelDirectorTemporaryVisualEffects();
            found->second->controller().restoreReturnLoop();
        }
    }
    // A sequence that ran, or a pet put right, is news; a skipped or blocked run is not.
    const bool ran = result.status == DirectorPackRuleExecutionStatus::completed ||
                     result.status == DirectorPackRuleExecutionStatus::timedOut;
    if (ran || result.requiresHostRecovery) emitRuntimeChanged();
}

void MacAppDelegate::handleDirectorRuleRuntimeError(std::exception_ptr error, const std::string& petId) {
    log("Plovtern director rule failed for " + petId + ": " + failureDescription(error));
    if (const auto found = petRuntimeSlots.find(petId); found != petRuntimeSlots.end()) {
        found->second->controller().cancelDirectorTemporaryVisualEffects();
    }
    emitRuntimeChanged();
}

}  // namespace plovtern

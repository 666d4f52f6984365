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

}  // namespace

struct MacAppDelegate::HandlerTasks {
    // After an activity level change from the control panel every pet evaluates one ambient event at the new
    // pace, then the control panel hears that the runtimes may have changed.
    static async::Task<void> tickRunnersAfterActivityLevelChange(std::weak_ptr<MacAppDelegate> weakSelf) {
        std::vector<std::shared_ptr<RuntimeUserInteractionRunner>> runners;
        if (const auto self = weakSelf.lock()) {
            for (const auto& [petId, slot] : self->petSlots.byPetId()) {
                if (const auto& runner = slot->runtimeUserInteractionRunner()) runners.push_back(runner);
            }
        } else {
            co_return;
        }
        co_await tickEachRunner(std::move(runners));
        if (const auto self = weakSelf.lock()) {
            co_await async::switchTo(*self->context.window.mainExecutor);
            self->emitRuntimeChanged();
        }
    }

    static async::Task<void> runNativeBehaviorSettingsRefresh(std::weak_ptr<MacAppDelegate> weakSelf,
                                                              std::shared_ptr<RuntimeHostAPIClient> apiClient,
                                                              std::int64_t generation) {
        JSONValue library;
        try {
            library = co_await apiClient->getPetLibrary();
        } catch (const async::TaskCancelled&) {
            throw;
        } catch (const std::exception&) {
            log("Plovtern native behavior settings refresh failed: " + failureDescription(std::current_exception()));
            co_return;
        }
        auto shellState = apiClient->productionShellState(library);
        const auto self = weakSelf.lock();
        if (!self) co_return;
        co_await async::switchTo(*self->context.window.mainExecutor);
        if (!shellState.object()) co_return;
        // Applies only while this is still the newest refresh of the settings.
        co_await self->applyNativeBehaviorState(std::move(shellState), apiClient, generation, std::nullopt);
    }

    static async::Task<void> drainBehaviorPersistence(std::weak_ptr<MacAppDelegate> weakSelf,
                                                      std::shared_ptr<DesktopLocalDeviceStateStoring> store) {
        if (const auto self = weakSelf.lock()) co_await self->drainPendingBehaviorPersistence(std::move(store));
    }
};

void MacAppDelegate::applyNativeBehaviorSettings(const PetNativeBehaviorSettings& settings) {
    const auto previous = nativeBehavior.adopt(settings);
    if (previous.toyWandMode != settings.toyWandMode) {
        toyWandSession.modeChanged(settings.toyWandMode);
    }
    if (settings.doNotDisturb || settings.clickThrough) cancelAllActivePetInteractions();
    for (const auto& [petId, slot] : petSlots.byPetId()) slot->applyBehaviorSettings(settings);
    if (!previous.edgePeek && settings.edgePeek && !startManualEdgePeekForActivePets()) {
        // No pet could peek: the switch goes back off on every pet too, or a pet would go on peeking by hand
        // under a switch that says off.
        (void)nativeBehavior.turnEdgePeekOff();
        const auto slots = petSlots.all();
        for (const auto& slot : slots) slot->applyBehaviorSettings(nativeBehavior.settings());
        persistBehaviorSetting("edgePeek", false, "edge_peek_unavailable");
    }
    restartNativeBehaviorLoop();
    runtimeHosting_->applySchedulerMode(settings);
    if (previous.doNotDisturb && !settings.doNotDisturb) {
        std::vector<std::shared_ptr<RuntimeUserInteractionRunner>> runners;
        for (const auto& [petId, slot] : petSlots.byPetId()) {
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
    pointerPlayTarget.forget();
    for (const auto& [petId, slot] : petSlots.byPetId()) {
        slot->toyWandInteractionController().reset(now);
        slot->lastPointerCloseAttemptAt = 0;
    }
}

void MacAppDelegate::handleNativeBehaviorSettingChanged(const std::string& key, const std::string& value) {
    if (key != "activityLevel") return;
    const auto settings = nativeBehavior.chooseActivityLevel(value);
    if (!settings) return;
    applyNativeBehaviorSettings(*settings);
    async::spawn(*context.window.mainExecutor, HandlerTasks::tickRunnersAfterActivityLevelChange(weak_from_this()));
}

void MacAppDelegate::refreshNativeBehaviorSettings(const std::shared_ptr<RuntimeHostAPIClient>& refreshAPIClient) {
    const auto generation = nativeBehavior.beginRefresh();
    async::spawn(*context.window.mainExecutor,
                 HandlerTasks::runNativeBehaviorSettingsRefresh(weak_from_this(), refreshAPIClient, generation));
}

void MacAppDelegate::persistBehaviorSetting(const std::string& key, bool value, const std::string& source) {
    if (!localDeviceStateStore) return;
    if (!behaviorSettingWrites.enqueue(key, value, source)) return;
    behaviorSettingWrites.drainStarted(async::spawn(
        *context.window.mainExecutor, HandlerTasks::drainBehaviorPersistence(weak_from_this(), localDeviceStateStore)));
}

async::Task<void> MacAppDelegate::drainPendingBehaviorPersistence(std::shared_ptr<DesktopLocalDeviceStateStoring> store) {
    const auto self = shared_from_this();
    for (;;) {
        co_await async::switchTo(*context.window.mainExecutor);
        auto next = behaviorSettingWrites.takeNext();
        if (!next) break;
        const std::string key = next->first;
        const auto pending = next->second;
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
        if (behaviorSettingWrites.isPending(key)) continue;
        emitControlPanelEvent("settings.changed", pending.source);
    }
    behaviorSettingWrites.drainFinished();
}

}  // namespace plovtern

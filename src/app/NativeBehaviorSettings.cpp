/*
 * Spreads the native behavior switches to the pet slots and collaborators, and writes single
 * switches to the device state. Changes meet in apply(), which adopts the settings in state_ and
 * compares them with the ones they replace to decide what else must happen. A new activity level
 * goes through apply() and then ticks the runners, while refresh() fetches the desktop state and
 * passes it on with a generation number. persist() fills the writes_ queue, which a coroutine
 * empties through the background executor or writePendingNow() empties on the spot.
 */
#include "app/NativeBehaviorSettings.hpp"

#include <utility>
#include <vector>

#include "platform/Log.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

// Every pet that wakes up from do-not-disturb evaluates one ambient event, one after the other.
async::Task<void> tickEachRunner(std::vector<std::shared_ptr<RuntimeUserInteractionRunner>> runners) {
    for (const auto& runner : runners) {
        // A tick that fails changes nothing for the next pet.
        (void)co_await async::attempt(runner->handleAmbientTick());
    }
}

// The list holds shared pointers of its own, so the runners stay alive while their ticks are
// awaited, even if a slot goes away meanwhile. Slots without a runner are left out.
std::vector<std::shared_ptr<RuntimeUserInteractionRunner>> runnersOf(const ActivePetSlots& petSlots) {
    std::vector<std::shared_ptr<RuntimeUserInteractionRunner>> runners;
    for (const auto& [petId, slot] : petSlots.byPetId()) {
        if (const auto& runner = slot->runtimeUserInteractionRunner()) runners.push_back(runner);
    }
    return runners;
}

}  // namespace

std::shared_ptr<NativeBehaviorSettings> NativeBehaviorSettings::make(
    std::shared_ptr<async::Executor> mainExecutor, std::shared_ptr<async::Executor> background, UserDefaults& defaults,
    std::shared_ptr<DesktopLocalDeviceStateStoring> store, const ActivePetSlots& petSlots,
    Collaborators collaborators) {
    return std::shared_ptr<NativeBehaviorSettings>(
        new NativeBehaviorSettings(std::move(mainExecutor), std::move(background), defaults, std::move(store), petSlots,
                                   std::move(collaborators)));
}

NativeBehaviorSettings::NativeBehaviorSettings(std::shared_ptr<async::Executor> mainExecutor,
                                               std::shared_ptr<async::Executor> background, UserDefaults& defaults,
                                               std::shared_ptr<DesktopLocalDeviceStateStoring> store,
                                               const ActivePetSlots& petSlots, Collaborators collaborators)
    : mainExecutor_(std::move(mainExecutor)),
      background_(std::move(background)),
      store_(std::move(store)),
      petSlots_(petSlots),
      collaborators_(std::move(collaborators)),
      state_(defaults) {}

void NativeBehaviorSettings::apply(const PetNativeBehaviorSettings& settings) {
    // State changes before anyone is told, so a collaborator that reads settings() sees the new
    // values; the old ones are kept for the comparisons below.
    const auto previous = state_.adopt(settings);
    if (previous.toyWandMode != settings.toyWandMode) {
        collaborators_.toyWandModeChanged(settings.toyWandMode);
    }
    // Depends on the new values alone: applying settings with either switch already on cancels the
    // interactions again.
    if (settings.doNotDisturb || settings.clickThrough) collaborators_.cancelAllPetInteractions();
    for (const auto& [petId, slot] : petSlots_.byPetId()) slot->applyBehaviorSettings(settings);
    // The peek is tried only when the switch goes from off to on, and after the slots got the new
    // settings. The order of the conditions matters, because startManualEdgePeek() acts as well as
    // answers.
    if (!previous.edgePeek && settings.edgePeek && !collaborators_.startManualEdgePeek()) {
        // No pet could peek: the switch goes back off on every pet too, or a pet would go on peeking by hand
        // under a switch that says off.
        (void)state_.turnEdgePeekOff();
        const auto slots = petSlots_.all();
        // The switch was turned off in state_, so the slots are given that copy this time.
        for (const auto& slot : slots) slot->applyBehaviorSettings(state_.settings());
        persist("edgePeek", false, "edge_peek_unavailable");
    }
    // Stays after the possible switch-off above, so that anything reading state_ finds the final
    // edge peek value.
    collaborators_.restartNativeBehaviorLoop();
    collaborators_.applyRuntimeSchedulerMode(settings);
    // Only the step from do-not-disturb to normal wakes the pets. The task owns its list of
    // runners and needs nothing from this object.
    if (previous.doNotDisturb && !settings.doNotDisturb) {
        auto runners = runnersOf(petSlots_);
        if (!runners.empty()) async::spawn(*mainExecutor_, tickEachRunner(std::move(runners)));
    }
    const double now = mainExecutor_->now();
    // Pointer play starts over only when one of these five settings changed. Turning on
    // desktopRoaming alone, for example, returns here and leaves a wand game in progress as it is.
    if (previous.mouseReaction == settings.mouseReaction && previous.toyWandMode == settings.toyWandMode &&
        previous.clickThrough == settings.clickThrough && previous.doNotDisturb == settings.doNotDisturb &&
        previous.activityLevel == settings.activityLevel) {
        return;
    }
    collaborators_.forgetPointerPlayTarget();
    for (const auto& [petId, slot] : petSlots_.byPetId()) {
        slot->toyWandInteractionController().reset(now);
        slot->forgetPointerCloseAttempt();
    }
}

void NativeBehaviorSettings::changeWithoutApplying(const std::function<void(PetNativeBehaviorSettings&)>& change) {
    auto settings = state_.settings();
    // Works on a copy, so if the change throws, the current settings remain untouched.
    change(settings);
    (void)state_.adopt(settings);
}

// ---- From the control panel ----

// After an activity level change from the control panel every pet evaluates one ambient event at the new pace,
// then the control panel hears that the runtimes may have changed.
async::Task<void> NativeBehaviorSettings::tickRunnersAfterActivityLevelChange(
    async::WeakOwner<NativeBehaviorSettings> owner) {
    if (!owner.take()) co_return;
    // The ticks may take a while, so the owner is tested again before its members are used.
    co_await owner.across(tickEachRunner(runnersOf(owner->petSlots_)));
    if (!owner) co_return;
    co_await async::switchTo(*owner->mainExecutor_);
    owner->collaborators_.emitRuntimeChanged();
}

void NativeBehaviorSettings::handleSettingChanged(const std::string& key, const std::string& value) {
    if (key != "activityLevel") return;
    // Answers the proposed settings without adopting them. apply() relies on that: it must still
    // find the old level in state_ to notice the change.
    const auto settings = state_.chooseActivityLevel(value);
    if (!settings) return;
    apply(*settings);
    // Started after apply(), so the pets already have the new level when they tick.
    async::spawnBound(*mainExecutor_, weak_from_this(), &NativeBehaviorSettings::tickRunnersAfterActivityLevelChange);
}

async::Task<void> NativeBehaviorSettings::runRefresh(async::WeakOwner<NativeBehaviorSettings> owner,
                                                     std::shared_ptr<RuntimeHostAPIClient> apiClient,
                                                     std::int64_t generation) {
    // Fetched before the owner is taken, so a slow reply does not keep the component alive; the
    // coroutine holds the API client itself.
    auto library = co_await async::attempt(apiClient->getPetLibrary());
    if (!library) {
        log("Plovtern native behavior settings refresh failed: " + failureDescription(library.failure));
        co_return;
    }
    auto shellState = apiClient->productionShellState(*library.value);
    if (!owner.take()) co_return;
    co_await async::switchTo(*owner->mainExecutor_);
    if (!shellState.object()) co_return;
    // Applies only while this is still the newest refresh of the settings.
    co_await owner->collaborators_.applyNativeBehaviorState(std::move(shellState), apiClient, generation);
}

void NativeBehaviorSettings::refresh(const std::shared_ptr<RuntimeHostAPIClient>& apiClient) {
    // Numbered when asked, not when answered: if refreshes 1 and 2 overlap and reply 1 comes in
    // last, it still carries 1 and is out of date.
    const auto generation = state_.beginRefresh();
    async::spawnBound(*mainExecutor_, weak_from_this(), &NativeBehaviorSettings::runRefresh, apiClient, generation);
}

// ---- Writes to the device state ----

void NativeBehaviorSettings::persist(const std::string& key, bool value, const std::string& source) {
    if (!store_) return;
    // A drain is started only when enqueue() answers true; otherwise the call ends here. The
    // handle kept by drainStarted() is what persistenceDrain() shows.
    if (!writes_.enqueue(key, value, source)) return;
    writes_.drainStarted(
        async::spawnBound(*mainExecutor_, weak_from_this(), &NativeBehaviorSettings::drainPendingWrites));
}

async::Task<void> NativeBehaviorSettings::drainPendingWrites(async::WeakOwner<NativeBehaviorSettings> owner) {
    // Held until every queued write landed.
    if (!owner.take()) co_return;
    // The background write captures this pointer, the key and the value, so it touches no member
    // of the component off the main executor.
    const auto store = owner->store_;
    for (;;) {
        // The queue belongs to the main executor, so every round returns there before touching it.
        co_await async::switchTo(*owner->mainExecutor_);
        auto next = owner->writes_.takeNext();
        if (!next) break;
        const std::string key = next->first;
        const auto pending = next->second;
        // The failure is carried out of the handler because C++ does not allow co_await inside a
        // catch block, and the switch back to the main executor has to come first.
        std::exception_ptr failure;
        try {
            auto write = [store, key, value = pending.value] { store->setBehaviorOverride(key, JSONValue(value)); };
            co_await async::runBlocking(*owner->background_, std::move(write));
        } catch (...) {
            failure = std::current_exception();
        }
        co_await async::switchTo(*owner->mainExecutor_);
        if (failure) {
            log("Plovtern behavior setting persist failed: " + key + " " + failureDescription(failure));
            // A failed write is not queued again and announces nothing; the drain goes on with the
            // next key.
            continue;
        }
        // A newer write of the same key announces itself.
        if (owner->writes_.isPending(key)) continue;
        // If edgePeek is being written as true while false is queued, the first write ends
        // silently and the event follows the second, with that write's source.
        owner->collaborators_.emitControlPanelEvent("settings.changed", pending.source);
    }
    // Nothing suspends between finding the queue empty and this call, so no persist() on the main
    // executor can slip in between and count on a drain that is about to end.
    owner->writes_.drainFinished();
}

void NativeBehaviorSettings::writePendingNow() {
    if (!store_) return;
    // Shares the queue with the drain, so a key taken here is not written a second time by it.
    // Each failure is caught inside the loop, and the remaining keys still get their turn.
    while (auto next = writes_.takeNext()) {
        try {
            store_->setBehaviorOverride(next->first, JSONValue(next->second.value));
        } catch (...) {
            log("Plovtern behavior setting persist failed: " + next->first + " " +
                failureDescription(std::current_exception()));
        }
    }
}

}  // namespace plovtern

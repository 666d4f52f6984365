// The path from the desktop state (the local pet library, the device state laid over it) to the running pets:
// settings and appearance first, then one slot per active, installed pet.
#include <algorithm>
#include <set>
#include <utility>

#include "app/MacAppDelegate.hpp"
#include "platform/Log.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

std::optional<DesktopLocalDeviceStateSnapshot> snapshotOf(const std::shared_ptr<DesktopLocalDeviceStateStoring>& store) {
    if (!store) return std::nullopt;
    return store->snapshot();
}

// The store's file work runs off the main executor.
async::Task<void> persistActivePetIds(std::shared_ptr<DesktopLocalDeviceStateStoring> store,
                                      std::vector<std::string> ids, std::shared_ptr<async::Executor> background) {
    try {
        // Named first: a capturing lambda built inside the co_await is destroyed twice by GCC 12.
        auto write = [store, ids = std::move(ids)]() mutable { store->setActivePetIds(std::move(ids)); };
        co_await async::runBlocking(*background, std::move(write));
    } catch (const async::TaskCancelled&) {
        throw;
    } catch (const std::exception&) {
        // Dropped without a word: the slots are as reconciled, the next refresh writes the list again.
    }
}

}  // namespace

struct MacAppDelegate::DesktopStateTasks {
    static async::Task<void> runNativeDesktopStateRefresh(std::weak_ptr<MacAppDelegate> weakDelegate,
                                                          std::shared_ptr<RuntimeHostAPIClient> apiClient,
                                                          std::int64_t behaviorGeneration,
                                                          std::int64_t desktopGeneration) {
        JSONValue library;
        try {
            library = co_await RuntimeHostAPIClient::localPetLibrary(apiClient);
        } catch (const std::exception&) {
            log("Plovtern native behavior refresh failed: " + failureDescription(std::current_exception()));
            co_return;
        }
        auto shellState = apiClient->productionShellState(library);
        const auto delegate = weakDelegate.lock();
        if (!delegate) co_return;
        co_await delegate->applyNativeBehaviorState(std::move(shellState), apiClient, behaviorGeneration,
                                                    desktopGeneration);
    }
};

void MacAppDelegate::refreshNativeDesktopState(const std::shared_ptr<RuntimeHostAPIClient>& refreshAPIClient) {
    const auto behaviorGeneration = nativeBehaviorSettings_->state().beginRefresh();
    const auto desktopGeneration = petSlots.beginDesktopStateRefresh();
    async::spawn(*context.window.mainExecutor,
                 DesktopStateTasks::runNativeDesktopStateRefresh(weak_from_this(), refreshAPIClient, behaviorGeneration,
                                                                 desktopGeneration));
}

async::Task<void> MacAppDelegate::applyNativeBehaviorState(JSONValue shellState,
                                                           std::shared_ptr<RuntimeHostAPIClient> stateAPIClient,
                                                           std::int64_t behaviorGeneration,
                                                           std::optional<std::int64_t> desktopGeneration) {
    const auto self = shared_from_this();  // kept for the suspensions below
    const auto state = DesktopEffectiveLocalState::applyingLocalDesktopStateOverrides(
        std::move(shellState), snapshotOf(services_.localDeviceStateStore));
    auto settings = PetNativeBehaviorSettings::fromShellState(state);
    settings.activityLevel = nativeBehaviorSettings_->state().storedActivityLevel();
    if (nativeBehaviorSettings_->state().isNewestRefresh(behaviorGeneration)) {
        nativeBehaviorSettings_->apply(settings);
        presentation_->applyGlobalAppearanceState(state);
    }
    if (!desktopGeneration) co_return;
    auto ids = activePetIds(state, desktopPolicyProvider);
    auto installed = co_await installedPetIds(std::move(ids), stateAPIClient);
    auto withoutFiles = co_await petsWithoutLocalFiles(installed);
    if (!petSlots.isLatestDesktopStateRefresh(*desktopGeneration)) co_return;
    co_await reconcileActivePetSlots(installed, stateAPIClient, std::move(withoutFiles));
    if (!petSlots.isLatestDesktopStateRefresh(*desktopGeneration)) co_return;
    for (const auto& petId : installed) {
        if (petSlots.contains(petId)) displaySettings_->refresh(petId, stateAPIClient);
    }
}

async::Task<std::vector<std::string>> MacAppDelegate::installedPetIds(
    std::vector<std::string> ids, std::shared_ptr<RuntimeHostAPIClient> libraryAPIClient) {
    const auto self = shared_from_this();
    std::optional<JSONValue> library;
    try {
        library = co_await libraryAPIClient->getPetLibrary();
        // A reply without a "pets" list says nothing about what is installed: it is a failed read, not an
        // empty library, or every active pet would lose its window.
        const auto* object = library->object();
        const auto pets = object ? object->find("pets") : JSONValue::Object::const_iterator{};
        if (!object || pets == object->end() || !pets->second.array()) {
            throw DesktopBridgeFailure("invalid_response", "Pet library has no pets list");
        }
    } catch (const async::TaskCancelled&) {
        throw;
    } catch (const std::exception&) {
        log("Plovtern installed pet filter failed: " + failureDescription(std::current_exception()));
        const auto snapshot = snapshotOf(services_.localDeviceStateStore);
        std::vector<std::string> kept;
        for (const auto& id : ids) {
            if (!snapshot) {
                kept.push_back(id);
                continue;
            }
            const auto found = snapshot->localAvailabilityByPetId.find(id);
            if (found == snapshot->localAvailabilityByPetId.end() || found->second == "installed") kept.push_back(id);
        }
        co_return kept;
    }
    const auto snapshot = snapshotOf(services_.localDeviceStateStore);
    std::set<std::string> installed;
    for (const auto& pet : *library->object()->at("pets").array()) {
        const auto* object = pet.object();
        if (!object) continue;
        const auto idValue = object->find("petId");
        if (idValue == object->end() || !idValue->second.string()) continue;
        const auto& petId = *idValue->second.string();
        std::optional<std::string> availability;
        if (snapshot) {
            if (const auto found = snapshot->localAvailabilityByPetId.find(petId);
                found != snapshot->localAvailabilityByPetId.end()) {
                availability = found->second;
            }
        }
        if (!availability) {
            if (const auto found = object->find("localAvailability"); found != object->end() && found->second.string()) {
                availability = *found->second.string();
            }
        }
        if (availability == "installed") installed.insert(petId);
    }
    std::vector<std::string> result;
    for (const auto& id : ids) {
        if (installed.contains(id)) result.push_back(id);
    }
    co_return result;
}

async::Task<std::set<std::string>> MacAppDelegate::petsWithoutLocalFiles(std::vector<std::string> ids) {
    const auto self = shared_from_this();
    std::set<std::string> missing;
    // The control panel's word on a pet's files (its action versions or its director pack), so the page and the
    // desktop agree; without one every pet counts as having them.
    const auto injector = previewInjector;
    if (!injector) co_return missing;
    // These keep theirs; a slot that lost its window is made anew, and its files are looked at as for a new one.
    std::erase_if(
        ids, [this](const std::string& petId) { return petSlots.contains(petId) && !petSlots.hasLostWindow(petId); });
    // The answers come on the injector's queue.
    for (const auto& petId : ids) {
        if (!co_await injector->hasInstalledLocalPayloadOffMain(petId)) missing.insert(petId);
    }
    co_await async::switchTo(*context.window.mainExecutor);
    co_return missing;
}

async::Task<void> MacAppDelegate::reconcileActivePetSlots(std::vector<std::string> ids,
                                                          std::shared_ptr<RuntimeHostAPIClient> slotsAPIClient,
                                                          std::set<std::string> petsWithoutFiles) {
    const auto self = shared_from_this();
    const auto normalized = desktopPolicyProvider.policy.multiPetArbitration.activeOrder.order == "activation-order"
                                ? desktopPolicyProvider.normalizeActivePetIds(ids)
                                : ids;
    const std::set<std::string> desired(normalized.begin(), normalized.end());

    // A pet whose window another client destroyed goes too, and an active one comes back below in a new window: a
    // slot kept without its window would show nothing, and a later switch on would find the pet already there.
    for (const auto& petId : std::vector<std::string>(petSlots.activeOrder())) {
        if (desired.contains(petId) && !petSlots.hasLostWindow(petId)) continue;
        directorHosting_->cancelBootstrap(petId);
        if (const auto slot = petSlots.remove(petId)) {
            (void)slot->stopRuntime();
            slot->controller().unloadInstalledRuntime();
            slot->controller().window().orderOut();
        }
        displaySettings_->forget(petId);
        petInteraction_->closeDirectorInteractionSessions(petId);
        petInteraction_->pointerPlayTarget().removePet(petId);
    }

    petSlots.replaceActiveOrder(normalized);
    const auto count = static_cast<std::int64_t>(normalized.size());
    automaticMovement_->activePetCountChanged(count);

    // Slots need the installer for their prewarm; the control panel, once it exists, only hears about them.
    if (services_.actionVersionInstaller) {
        for (std::size_t index = 0; index < normalized.size(); ++index) {
            const auto& petId = normalized[index];
            if (petSlots.contains(petId)) continue;
            const auto slot = runtimeHosting_->makeSlot(petId);
            petSlots.add(petId, slot);
            petInteraction_->pointerPlayTarget().holdPetUntil(
                petId,
                uptime() + desktopPolicyProvider.policy.multiPetArbitration.pointerInteraction.appearanceGraceSeconds);
            slot->applyBehaviorSettings(nativeBehaviorSettings_->settings());
            auto& controller = slot->controller();
            controller.window().setLevel(presentation_->state().petWindowLevel());
            if (petsWithoutFiles.contains(petId)) {
                // No empty window stands for it; its prewarm may still bring the files from the cloud, and the
                // window shows once it has them.
                log("Plovtern pet files missing: " + petId + "; its window shows once they are back");
                controller.setPetWindowHidden(true, WindowHiddenReason::filesMissing);
            }
            if (presentation_->state().allPetsHidden()) {
                controller.setPetWindowHidden(true, WindowHiddenReason::user);
            } else if (!controller.isPetWindowHidden()) {
                controller.window().orderFront();
            }
            presentation_->applyFullscreenAppearanceState(slot);
            runtimeHosting_->startRuntimeScheduler(slot, static_cast<std::int64_t>(index), slotsAPIClient,
                                                   services_.actionVersionInstaller);
            runtimeHosting_->startPrewarm(petId, slotsAPIClient, services_.actionVersionInstaller, false);
            directorHosting_->startBootstrap(petId);
        }
    }
    watchForPetsShown();

    if (services_.localDeviceStateStore)
        co_await persistActivePetIds(services_.localDeviceStateStore, normalized, context.background);
}

}  // namespace plovtern

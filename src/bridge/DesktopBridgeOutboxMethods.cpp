// Local changes of the bridge turned into outbox operations for the sync worker, and the install mark of a
// finished native install.
#include <set>

#include "bridge/DesktopBridgeHost.hpp"
#include "cloud/sync/DesktopLocalDeviceStateStore.hpp"
#include "cloud/sync/DesktopLocalSyncStore.hpp"
#include "localcache/BundledOfficialPetProvider.hpp"
#include "platform/ISO8601.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

constexpr std::string_view replaceByScope = "replace_by_scope";

}  // namespace

std::string DesktopBridgeHost::bridgeTimestamp() { return formatISO8601(std::chrono::system_clock::now()); }

async::Task<bool> DesktopBridgeHost::isBundledOfficialPet(std::string petId) {
    if (bundledOfficialPetIds_.contains(petId)) co_return true;
    const auto provider = services_.bundledOfficialPetProvider;
    if (!provider) co_return false;
    bool bundled = false;
    try {
        // Hidden pets count too: a removed built-in pet is still not the cloud's.
        auto lookup = [provider, petId] { return provider->contains(petId); };
        bundled = co_await performFileIO(std::move(lookup));
    } catch (const async::TaskCancelled&) {
        throw;
    } catch (const std::exception&) {
        bundled = false;
    }
    if (bundled) bundledOfficialPetIds_.insert(petId);
    co_return bundled;
}

async::Task<std::vector<std::string>> DesktopBridgeHost::cloudSyncActivePetIds(std::vector<std::string> petIds) {
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (auto& petId : petIds) {
        if (petId.empty() || seen.contains(petId)) continue;
        seen.insert(petId);
        if (co_await isBundledOfficialPet(petId)) continue;
        kept.push_back(std::move(petId));
    }
    co_return kept;
}

async::Task<void> DesktopBridgeHost::enqueueOutbox(DesktopLocalDeviceStateMutation mutation, std::string changedPetId) {
    if (co_await isBundledOfficialPet(changedPetId)) co_return;
    if (mutation.selectedPetIdChanged) {
        std::optional<std::string> selected = mutation.selectedPetId;
        if (selected && (selected->empty() || co_await isBundledOfficialPet(*selected))) selected.reset();
        co_await enqueueSelectedPetOutbox(std::move(selected), changedPetId);
    }
    if (mutation.activePetIdsChanged) {
        std::vector<std::string> active = co_await cloudSyncActivePetIds(std::move(mutation.activePetIds));
        co_await enqueueActivePetsOutbox(std::move(active), changedPetId);
    }
}

async::Task<void> DesktopBridgeHost::enqueueSelectedPetOutbox(std::optional<std::string> selectedPetId,
                                                              std::string changedPetId) {
    const auto store = services_.localSyncStore;
    if (!store) co_return;
    JSONValue payload(JSONValue::Object{{"selectedPetId", selectedPetId ? JSONValue(*selectedPetId) : JSONValue()}});
    DesktopOutboxOperationScope scope{"desktop.selectedPetId", changedPetId, std::nullopt,
                                      std::vector<std::string>{"selectedPetId"}};
    auto enqueue = [payload = std::move(payload), scope = std::move(scope), changedPetId](DesktopLocalSyncStore& sync) {
        sync.enqueueOutboxOperation("select_pet", changedPetId, payload, scope, std::string(replaceByScope),
                                    std::nullopt);
    };
    co_await store->performIO(std::move(enqueue));
}

async::Task<void> DesktopBridgeHost::enqueueActivePetsOutbox(std::vector<std::string> activePetIds, std::string petId) {
    const auto store = services_.localSyncStore;
    if (!store) co_return;
    JSONValue::Array ids;
    for (auto& id : activePetIds) ids.emplace_back(std::move(id));
    JSONValue payload(JSONValue::Object{{"activePetIds", JSONValue(std::move(ids))}});
    DesktopOutboxOperationScope scope{"desktop.activePetIds", petId, std::nullopt,
                                      std::vector<std::string>{"activePetIds"}};
    auto enqueue = [payload = std::move(payload), scope = std::move(scope), petId](DesktopLocalSyncStore& sync) {
        sync.enqueueOutboxOperation("set_active_pets", petId, payload, scope, std::string(replaceByScope),
                                    std::nullopt);
    };
    co_await store->performIO(std::move(enqueue));
}

async::Task<void> DesktopBridgeHost::markPetInstalledLocally(std::string petId) {
    const auto store = services_.localDeviceStateStore;
    if (!store) throw DesktopBridgeFailure("app_unavailable", "Local device state store is unavailable");
    auto mark = [petId](DesktopLocalDeviceStateStore& state) {
        state.setLocalAvailability(petId, "installed");
        return state.setPetActive(petId, true);
    };
    DesktopLocalDeviceStateMutation mutation = co_await store->performIO(std::move(mark));
    co_await enqueueOutbox(std::move(mutation), petId);
}

}  // namespace plovtern

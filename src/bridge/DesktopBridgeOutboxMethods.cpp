// Local changes of the bridge turned into outbox operations for the sync worker, and the install mark of a
// finished native install.
#include <set>

#include "bridge/DesktopBridgeOutbox.hpp"
#include "cloud/DesktopAuthSessionStore.hpp"
#include "localcache/BundledOfficialPetProvider.hpp"
#include "platform/ISO8601.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "sync/DesktopLocalDeviceStateStore.hpp"
#include "sync/DesktopLocalSyncStore.hpp"

namespace plovtern {

namespace {

// Passed as the replacement rule with each operation queued in this file, so of several unsent
// changes to one scope only the latest is left for the sync worker.
constexpr std::string_view replaceByScope = "replace_by_scope";

// Queues one operation that replaces the older unsent ones of its scope; without a sync store nothing is queued.
async::Task<void> enqueueReplacingByScope(std::shared_ptr<DesktopLocalSyncStore> store, std::string operationType,
                                          std::string petId, JSONValue payload, DesktopOutboxOperationScope scope) {
    // The store arrives by value, so this coroutine holds its own reference until the queued work
    // is done.
    if (!store) co_return;
    // The work handed to performIO owns its strings, payload and scope, so nothing in it refers
    // back to the caller's variables.
    auto enqueue = [operationType = std::move(operationType), petId = std::move(petId), payload = std::move(payload),
                    scope = std::move(scope)](DesktopLocalSyncStore& sync) {
        sync.enqueueOutboxOperation(operationType, petId, payload, scope, std::string(replaceByScope), std::nullopt);
    };
    co_await store->performIO(std::move(enqueue));
}

// An id as one segment of a dotted scope key: "%" and "." percent-encoded, everything else as it is.
std::string scopeKeySegment(const std::string& id) {
    std::string segment;
    segment.reserve(id.size());
    for (const char c : id) {
        // "%" must be encoded as well as ".": the id "a.b" becomes "a%2Eb", while an id that is
        // literally "a%2Eb" becomes "a%252Eb", so the two stay apart.
        if (c == '%') {
            segment += "%25";
        } else if (c == '.') {
            segment += "%2E";
        } else {
            segment += c;
        }
    }
    return segment;
}

// Names the fields a patch touches, for the field path of its scope.
std::vector<std::string> sortedKeys(const JSONValue::Object& object) {
    std::vector<std::string> keys;
    keys.reserve(object.size());
    for (const auto& entry : object) keys.push_back(entry.first);  // the map keeps them ascending
    return keys;
}

}  // namespace

// For the pet "cat.v2" and the field "pinned" the key is "pet.cat%2Ev2.pinned". The field goes in
// unencoded, so callers pass fixed names and never text from a request.
std::string DesktopBridgeOutbox::petScopeKey(const std::string& petId, std::string_view field) {
    return "pet." + scopeKeySegment(petId) + "." + std::string(field);
}

// Both ids are encoded one by one: pet "cat" with action "wave.big" and field "currentVersion"
// gives "pet.cat.action.wave%2Ebig.currentVersion".
std::string DesktopBridgeOutbox::petActionScopeKey(const std::string& petId, const std::string& actionId,
                                                   std::string_view field) {
    return "pet." + scopeKeySegment(petId) + ".action." + scopeKeySegment(actionId) + "." + std::string(field);
}

// The header declares context_ before services_, so the context is already in place when
// services() is called through it. Swapping the two members would read an unset pointer.
DesktopBridgeOutbox::DesktopBridgeOutbox(std::shared_ptr<DesktopBridgeContext> context)
    : context_(std::move(context)), services_(context_->services()) {}

JSONValue DesktopBridgeOutbox::outboxStatus() const {
    // The method table comes here only when the host has a sync store.
    if (!services_.localSyncStore) throw DesktopBridgeFailure("app_unavailable", "Local sync store is unavailable");
    return services_.localSyncStore->snapshot().outboxStatus;
}

void DesktopBridgeOutbox::rememberBundledOfficialPet(std::string petId) {
    bundledOfficialPetIds_.insert(std::move(petId));
}

// Answers from the remembered ids first and asks the provider only for an id not yet known as
// built-in. Without a provider only the remembered ids count.
async::Task<bool> DesktopBridgeOutbox::isBundledOfficialPet(std::string petId) {
    if (bundledOfficialPetIds_.contains(petId)) co_return true;
    const auto provider = services_.bundledOfficialPetProvider;
    if (!provider) co_return false;
    bool bundled = false;
    try {
        // Hidden pets count too: a removed built-in pet is still not the cloud's.
        auto lookup = [provider, petId] { return provider->contains(petId); };
        bundled = co_await context_->performFileIO(std::move(lookup));
    } catch (const async::TaskCancelled&) {
        // Cancellation has to reach the caller; swallowed here, it would pass for the answer "not
        // built-in" and the pet would be queued.
        throw;
    } catch (const std::exception&) {
        // A failed lookup counts as not built-in for this call only. Nothing is remembered, so the
        // next call asks the provider again.
        bundled = false;
    }
    // Only a positive answer is kept. A negative one is looked up anew each time, since a pet may
    // be found later.
    if (bundled) bundledOfficialPetIds_.insert(petId);
    co_return bundled;
}

// Keeps the order of the list and drops empty ids, repeats and built-in pets: "a", "", "b", "a"
// with "b" built-in leaves just "a".
async::Task<std::vector<std::string>> DesktopBridgeOutbox::cloudSyncActivePetIds(std::vector<std::string> petIds) {
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (auto& petId : petIds) {
        if (petId.empty() || seen.contains(petId)) continue;
        // Recorded before the lookup, so a repeated built-in id is skipped without a second trip
        // to the provider.
        seen.insert(petId);
        if (co_await isBundledOfficialPet(petId)) continue;
        kept.push_back(std::move(petId));
    }
    co_return kept;
}

// Splits one device state change into at most two operations, the selection first and the active
// list second, each only when the mutation says that part changed.
async::Task<void> DesktopBridgeOutbox::enqueueOutbox(DesktopLocalDeviceStateMutation mutation,
                                                     std::string changedPetId) {
    // A change caused by a built-in pet queues nothing at all, not even the selection or active
    // list it altered.
    if (co_await isBundledOfficialPet(changedPetId)) co_return;
    if (mutation.selectedPetIdChanged) {
        std::optional<std::string> selected = mutation.selectedPetId;
        // A selection the cloud must not see is turned into "no selection" and still queued, so
        // the cloud does not keep showing the pet selected before.
        if (selected && (selected->empty() || co_await isBundledOfficialPet(*selected))) selected.reset();
        co_await enqueueSelectedPetOutbox(std::move(selected), changedPetId);
    }
    if (mutation.activePetIdsChanged) {
        // The filtered list is queued even when it comes out empty, which tells the cloud that no
        // synchronised pet is active.
        std::vector<std::string> active = co_await cloudSyncActivePetIds(std::move(mutation.activePetIds));
        co_await enqueueActivePetsOutbox(std::move(active), changedPetId);
    }
}

async::Task<void> DesktopBridgeOutbox::enqueueSelectedPetOutbox(std::optional<std::string> selectedPetId,
                                                                std::string changedPetId) {
    // The key is present even without a selection and then holds an empty JSONValue.
    JSONValue payload(JSONValue::Object{{"selectedPetId", selectedPetId ? JSONValue(*selectedPetId) : JSONValue()}});
    // The scope key names no pet, because the device has one selection: choosing "b" replaces an
    // unsent choice of "a". The changed pet is only recorded beside it.
    DesktopOutboxOperationScope scope{"desktop.selectedPetId", changedPetId, std::nullopt,
                                      std::vector<std::string>{"selectedPetId"}};
    auto queued = enqueueReplacingByScope(services_.localSyncStore, "select_pet", changedPetId, std::move(payload),
                                          std::move(scope));
    co_await std::move(queued);
}

async::Task<void> DesktopBridgeOutbox::enqueueActivePetsOutbox(std::vector<std::string> activePetIds,
                                                               std::string petId) {
    // The operation carries the whole list and not a difference, so replacing an older unsent one
    // loses nothing.
    JSONValue::Array ids;
    for (auto& id : activePetIds) ids.emplace_back(std::move(id));
    JSONValue payload(JSONValue::Object{{"activePetIds", JSONValue(std::move(ids))}});
    DesktopOutboxOperationScope scope{"desktop.activePetIds", petId, std::nullopt,
                                      std::vector<std::string>{"activePetIds"}};
    auto queued = enqueueReplacingByScope(services_.localSyncStore, "set_active_pets", petId, std::move(payload),
                                          std::move(scope));
    co_await std::move(queued);
}

// No auth session store means no cloud changes. The enqueue methods of this class do not ask this
// themselves.
async::Task<bool> DesktopBridgeOutbox::shouldEnqueueCloudOutbox() {
    const auto sessions = services_.authSessionStore;
    if (!sessions) co_return false;
    co_return co_await sessions->hasActiveSession();
}

async::Task<void> DesktopBridgeOutbox::enqueuePetPinnedOutbox(std::string petId, bool pinned) {
    JSONValue payload(JSONValue::Object{{"pinned", JSONValue(pinned)}});
    // The key holds the pet id, so pinning one pet leaves another pet's unsent pin in the queue.
    DesktopOutboxOperationScope scope{petScopeKey(petId, "pinned"), petId, std::nullopt,
                                      std::vector<std::string>{"pinned"}};
    auto queued = enqueueReplacingByScope(services_.localSyncStore, "set_pet_pinned", petId, std::move(payload),
                                          std::move(scope));
    co_await std::move(queued);
}

async::Task<void> DesktopBridgeOutbox::enqueuePetConfigOutbox(std::string petId, PetConfigPatch patch) {
    const auto store = services_.localSyncStore;
    // Tested here because this method calls the store directly and does not go through
    // enqueueReplacingByScope.
    if (!store) co_return;
    if (patch.profile.empty() && patch.display.empty()) co_return;
    // The scopes and the two flags below must be taken before the patch is moved into the lambda,
    // as a moved-from object no longer tells its keys. A patch with only "scale" and "opacity"
    // gives a display scope over "opacity" and "scale", and one operation.
    DesktopOutboxOperationScope profileScope{petScopeKey(petId, "profile"), petId, std::nullopt,
                                             sortedKeys(patch.profile)};
    DesktopOutboxOperationScope displayScope{petScopeKey(petId, "display"), petId, std::nullopt,
                                             sortedKeys(patch.display)};
    const bool hasProfile = !patch.profile.empty();
    const bool hasDisplay = !patch.display.empty();
    auto enqueue = [hasProfile, hasDisplay, profile = JSONValue(std::move(patch.profile)),
                    display = JSONValue(std::move(patch.display)), profileScope = std::move(profileScope),
                    displayScope = std::move(displayScope), petId](DesktopLocalSyncStore& sync) {
        // One store call, so the two operations are queued together and in this order.
        if (hasProfile) {
            sync.enqueueOutboxOperation("update_pet_profile", petId, profile, profileScope, std::string(replaceByScope),
                                        std::nullopt);
        }
        if (hasDisplay) {
            sync.enqueueOutboxOperation("update_pet_display", petId, display, displayScope, std::string(replaceByScope),
                                        std::nullopt);
        }
    };
    co_await store->performIO(std::move(enqueue));
}

async::Task<void> DesktopBridgeOutbox::enqueueActionRuntimePreferenceOutbox(ActionRuntimePreferenceBridgeInput input) {
    JSONValue payload(
        JSONValue::Object{{"actionId", JSONValue(input.actionId)}, {"enabled", JSONValue(input.enabled)}});
    // The scope key carries the encoded ids, while the field path holds the action id as it is,
    // one element per level.
    DesktopOutboxOperationScope scope{petActionScopeKey(input.petId, input.actionId, "runtimePreference"), input.petId,
                                      input.actionId,
                                      std::vector<std::string>{"actions", input.actionId, "runtimeEnabled"}};
    auto queued = enqueueReplacingByScope(services_.localSyncStore, "set_action_runtime_preference", input.petId,
                                          std::move(payload), std::move(scope));
    co_await std::move(queued);
}

async::Task<void> DesktopBridgeOutbox::enqueueApplyActionVersionOutbox(ActionVersionBridgeBinding binding) {
    JSONValue payload(JSONValue::Object{{"actionId", JSONValue(binding.actionId)},
                                        {"actionVersionId", JSONValue(binding.actionVersionId)}});
    // Keyed by pet and action: applying a second version to the same action replaces the unsent
    // first one, and other actions keep theirs.
    DesktopOutboxOperationScope scope{petActionScopeKey(binding.petId, binding.actionId, "currentVersion"),
                                      binding.petId, binding.actionId,
                                      std::vector<std::string>{"actions", binding.actionId, "currentActionVersionId"}};
    auto queued = enqueueReplacingByScope(services_.localSyncStore, "apply_action_version", binding.petId,
                                          std::move(payload), std::move(scope));
    co_await std::move(queued);
}

async::Task<void> DesktopBridgeOutbox::markPetInstalledLocally(std::string petId) {
    const auto store = services_.localDeviceStateStore;
    // Without a device state store the install cannot be recorded, so this throws, unlike a
    // missing sync store, which is passed over in silence.
    if (!store) throw DesktopBridgeContext::localDeviceStateStoreUnavailable();
    // Both changes run in one store call. The value returned by setPetActive says whether the
    // selection or the active list changed, and that decides what is queued.
    auto mark = [petId](DesktopLocalDeviceStateStore& state) {
        state.setLocalAvailability(petId, "installed");
        return state.setPetActive(petId, true);
    };
    DesktopLocalDeviceStateMutation mutation = co_await store->performIO(std::move(mark));
    // Queued only after the local state is written; a failure from here on leaves the pet marked
    // as installed on this device.
    co_await enqueueOutbox(std::move(mutation), petId);
}

}  // namespace plovtern

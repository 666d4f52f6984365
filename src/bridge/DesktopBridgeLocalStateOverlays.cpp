// The device's own state laid over library-like values: the selection and active pets checked against the
// value's pets, the pets' local names, pinning and availability, and the local settings; and a pet's
// effective configuration.
#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "bridge/DesktopBridgeLocalReads.hpp"
#include "preview/DesktopPreviewPayloadInjector.hpp"
#include "sync/DesktopLocalDeviceStateStore.hpp"

namespace plovtern {

namespace {

bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Gives null both for a missing key and for a value that is no text. The pointer refers into the
// object, so it must not be used after that entry is changed or removed.
const std::string* overlayString(const JSONValue::Object& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : found->second.string();
}

}  // namespace

// Keeps the order of "pets" and any duplicates, and skips elements without a text "petId". The
// order matters: applyLocalDeviceState falls back to the first id as the selection.
std::vector<std::string> DesktopBridgeLocalReads::petIds(const JSONValue::Object& object) {
    std::vector<std::string> ids;
    const auto pets = object.find("pets");
    if (pets == object.end() || !pets->second.array()) return ids;
    for (const auto& pet : *pets->second.array()) {
        if (const auto* petObject = pet.object()) {
            if (const auto* id = overlayString(*petObject, "petId")) ids.push_back(*id);
        }
    }
    return ids;
}

// An absent list stays absent, which differs from a list with no valid id left. The order is that
// of the list being checked: a, x, b against the pets b, a gives a, b.
std::optional<std::vector<std::string>> DesktopBridgeLocalReads::validActivePetIds(
    const std::optional<std::vector<std::string>>& ids, const std::vector<std::string>& petIds) {
    if (!ids) return std::nullopt;
    std::vector<std::string> valid;
    for (const auto& id : *ids) {
        if (contains(petIds, id)) valid.push_back(id);
    }
    return valid;
}

JSONValue::Object DesktopBridgeLocalReads::applyLocalPetSummaryOverrides(
    JSONValue::Object pet, const std::string& petId, const DesktopLocalDeviceStateSnapshot& localState) {
    if (const auto config = localState.petConfigOverridesByPetId.find(petId);
        config != localState.petConfigOverridesByPetId.end()) {
        // The configuration calls it "displayName" while the summary shows it as "name". A value
        // that is no text leaves the summary's name alone.
        if (const auto* name = overlayString(config->second, "displayName"))
            pet.insert_or_assign("name", JSONValue(*name));
    }
    if (const auto pinned = localState.petPinnedOverridesByPetId.find(petId);
        pinned != localState.petPinnedOverridesByPetId.end()) {
        pet.insert_or_assign("pinned", JSONValue(pinned->second));
    }
    if (const auto config = localState.petConfigOverridesByPetId.find(petId);
        config != localState.petConfigOverridesByPetId.end()) {
        // The time of the local configuration change replaces the summary's own, whatever kind of
        // value was stored. A pet without a configuration override keeps its time, even when its
        // pinning was overridden.
        if (const auto updatedAt = config->second.find("updatedAt"); updatedAt != config->second.end()) {
            pet.insert_or_assign("updatedAt", updatedAt->second);
        }
    }
    return pet;
}

// The preview injector answers when there is one. Otherwise either a runtime package or a prepared
// manifest is enough, and the manifest is looked up only when no package is found.
async::Task<bool> DesktopBridgeLocalReads::hasInstalledLocalPayload(std::string petId) {
    if (const auto injector = services_.previewInjector) {
        co_return co_await injector->hasInstalledLocalPayloadOffMain(std::move(petId));
    }
    if (!services_.localAvailabilityAuthority) co_return false;
    const auto authority = *services_.localAvailabilityAuthority;
    // The lookup holds its own copies of the authority and the id, so it does not depend on this
    // call's variables while the file work runs.
    auto lookup = [authority, petId] {
        return authority.runtimePackageSnapshot(petId).has_value() ||
               authority.preparedManifestSnapshot(petId).has_value();
    };
    bool installed = false;
    try {
        installed = co_await context_->performFileIO(std::move(lookup));
    } catch (const async::TaskCancelled&) {
        throw;
    } catch (const std::exception&) {
        installed = false;
    }
    co_return installed;
}

// One snapshot serves the whole overlay, so the selection, pets and settings agree even if the
// store changes while the installed tests are suspended. Without a store the object comes back
// untouched.
async::Task<JSONValue::Object> DesktopBridgeLocalReads::applyLocalDeviceState(JSONValue::Object object) {
    const auto store = services_.localDeviceStateStore;
    if (!store) co_return object;
    const DesktopLocalDeviceStateSnapshot local = store->snapshot();
    const auto ids = petIds(object);

    std::optional<std::string> selected;
    // The device's choice comes first, then the base's, then the first pet, and each must be among
    // the listed pets. With pets a and b, a stored x and a base selection of b, the result is b.
    if (local.selectedPetId && contains(ids, *local.selectedPetId)) {
        selected = local.selectedPetId;
    } else if (const auto* base = overlayString(object, "selectedPetId"); base && contains(ids, *base)) {
        selected = *base;
    } else if (!ids.empty()) {
        selected = ids.front();
    }

    std::vector<std::string> active;
    // A stored list decides even when it is empty, so the base's active pets count only if the
    // device has no list at all. The dereference holds because validActivePetIds answers nothing
    // only for an absent list.
    if (local.activePetIds) {
        active = *validActivePetIds(local.activePetIds, ids);
    } else if (const auto base = object.find("activePetIds"); base != object.end() && base->second.array()) {
        std::vector<std::string> strings;
        for (const auto& id : *base->second.array()) {
            if (id.string()) strings.push_back(*id.string());
        }
        active = *validActivePetIds(strings, ids);
    }

    // Both keys are written in any case, as null and an empty list when nothing is valid.
    // localShellState relies on restoring them for a value without pets.
    object.insert_or_assign("selectedPetId", selected ? JSONValue(*selected) : JSONValue());
    object.insert_or_assign("activePetIds", JSONValue(JSONValue::Array(active.begin(), active.end())));

    if (const auto pets = object.find("pets"); pets != object.end() && pets->second.array()) {
        std::vector<std::string> installed;
        for (const auto& id : ids) {
            if (co_await hasInstalledLocalPayload(id)) installed.push_back(id);
        }
        // Looked up again: the installed tests suspended, but the object is this call's own.
        const auto& elements = *object.at("pets").array();
        JSONValue::Array mapped;
        mapped.reserve(elements.size());
        for (const auto& element : elements) {
            const auto* pet = element.object();
            const auto* petId = pet ? overlayString(*pet, "petId") : nullptr;
            if (!petId) {
                // An element without a text "petId" cannot be matched to local state; it keeps its
                // place and content.
                mapped.push_back(element);
                continue;
            }
            const std::string id = *petId;
            auto overlaid = applyLocalPetSummaryOverrides(*pet, id, local);
            // Files found on the device outweigh the stored word: a pet stored as "cloud_only"
            // whose payload is present shows "installed". With neither files nor a stored entry,
            // the base's availability stays.
            if (contains(installed, id)) {
                overlaid.insert_or_assign("localAvailability", JSONValue("installed"));
            } else if (const auto stored = local.localAvailabilityByPetId.find(id);
                       stored != local.localAvailabilityByPetId.end()) {
                overlaid.insert_or_assign("localAvailability", JSONValue(stored->second));
                // Installed here once, but its files are gone: the page offers to reinstall or remove it.
                if (stored->second == "installed") overlaid.insert_or_assign("localFilesMissing", JSONValue(true));
            }
            mapped.push_back(JSONValue(std::move(overlaid)));
        }
        object.insert_or_assign("pets", JSONValue(std::move(mapped)));
    }

    // Settings are overlaid only where the base already has a settings object; none is added
    // otherwise.
    if (const auto settings = object.find("localSettings"); settings != object.end() && settings->second.object()) {
        settings->second = JSONValue(DesktopEffectiveLocalState::applyingLocalSettingsOverrides(
            *settings->second.object(), local.appearanceOverrides, local.behaviorOverrides));
    }
    co_return object;
}

// Works on a copy of the device state, so a given override shapes this result without being saved.
async::Task<JSONValue::Object> DesktopBridgeLocalReads::localPetConfig(JSONValue base, std::string petId,
                                                                       std::optional<JSONValue::Object> override) {
    std::optional<DesktopLocalDeviceStateSnapshot> local;
    if (services_.localDeviceStateStore) local = services_.localDeviceStateStore->snapshot();
    if (override) {
        if (!local) local = DesktopLocalDeviceStateSnapshot{};
        // The given override replaces the pet's whole stored entry rather than merging with it, so
        // the caller has to pass every overridden field it wants kept.
        local->petConfigOverridesByPetId.insert_or_assign(petId, std::move(*override));
    }
    const auto& display = services_.desktopPolicyProvider.policy.display;
    const auto effective = DesktopEffectiveLocalState::applyingLocalPetConfigOverrides(
        std::move(base), petId, local, display.defaultScale, display.defaultOpacity,
        DesktopBridgeContext::bridgeTimestamp());
    // A result that is no object becomes an empty one, so callers can insert it without a check.
    co_return effective.object() ? *effective.object() : JSONValue::Object{};
}

}  // namespace plovtern

/*
 * Lays a device-state snapshot over JSON documents that came from elsewhere, and keeps such a
 * snapshot in memory behind a mutex. The overlays take their document by value, edit the copy and
 * return it, so a caller sees a change only in the result. The desktop-state overlay passes its
 * nested settings on to the settings overlay; pet configurations go through an overlay of their
 * own. The store locks for one call at a time, so a read followed by a write is not one atomic
 * step.
 */
#include "runtimehost/DesktopLocalDeviceState.hpp"

#include <utility>

namespace plovtern {

namespace {

// The merge is one level deep: {"scale":1,"opacity":1} with the override {"scale":2} gives
// {"scale":2,"opacity":1}, but an override that is itself an object replaces the earlier value
// whole.
void writeOverrides(JSONValue::Object& settings, const std::string& section, const JSONValue::Object& overrides) {
    // Has to come before the subscript below, which would create the section when it is absent.
    if (overrides.empty()) return;
    auto& slot = settings[section];
    JSONValue::Object merged = slot.object() ? *slot.object() : JSONValue::Object{};
    for (const auto& [key, value] : overrides) merged.insert_or_assign(key, value);
    slot = JSONValue(std::move(merged));
}

}  // namespace

JSONValue::Object DesktopEffectiveLocalState::applyingLocalSettingsOverrides(JSONValue::Object settings,
                                                                             const JSONValue::Object& appearance,
                                                                             const JSONValue::Object& behavior) {
    writeOverrides(settings, "appearance", appearance);
    writeOverrides(settings, "behavior", behavior);
    return settings;
}

JSONValue DesktopEffectiveLocalState::applyingLocalDesktopStateOverrides(
    JSONValue state, const std::optional<DesktopLocalDeviceStateSnapshot>& local) {
    if (!local || !state.object()) return state;
    auto object = *state.object();
    if (local->selectedPetId) object.insert_or_assign("selectedPetId", JSONValue(*local->selectedPetId));
    // An engaged but empty list is a choice of its own: it replaces the state's active pets with
    // none, while an absent one keeps them.
    if (local->activePetIds) {
        JSONValue::Array ids(local->activePetIds->begin(), local->activePetIds->end());
        object.insert_or_assign("activePetIds", JSONValue(std::move(ids)));
    }
    // The key is looked up and not created, so a state without "localSettings" does not gain a
    // partial one holding just the overrides.
    if (const auto settings = object.find("localSettings"); settings != object.end() && settings->second.object()) {
        settings->second = JSONValue(applyingLocalSettingsOverrides(
            *settings->second.object(), local->appearanceOverrides, local->behaviorOverrides));
    }
    return JSONValue(std::move(object));
}

JSONValue DesktopEffectiveLocalState::applyingLocalPetConfigOverrides(
    JSONValue config, const std::string& petId, const std::optional<DesktopLocalDeviceStateSnapshot>& local,
    double defaultScale, double defaultOpacity, const std::string& updatedAt) {
    auto object = config.object() ? *config.object() : JSONValue::Object{};
    object.insert_or_assign("petId", JSONValue(petId));
    // try_emplace counts a key holding null as present. With a default scale of 1, a configured 2
    // stays 2, and a local override of 1.5 written at the end beats both.
    object.try_emplace("displayName", JSONValue(petId));
    object.try_emplace("personality", JSONValue("温柔"));
    object.try_emplace("birthday", JSONValue());
    object.try_emplace("scale", JSONValue(defaultScale));
    object.try_emplace("opacity", JSONValue(defaultOpacity));
    object.try_emplace("alwaysOnTop", JSONValue(false));
    object.try_emplace("updatedAt", JSONValue(updatedAt));
    if (local) {
        if (const auto found = local->petConfigOverridesByPetId.find(petId);
            found != local->petConfigOverridesByPetId.end()) {
            for (const auto& [key, value] : found->second) object.insert_or_assign(key, value);
        }
    }
    return JSONValue(std::move(object));
}

InMemoryDesktopLocalDeviceStateStore::InMemoryDesktopLocalDeviceStateStore(DesktopLocalDeviceStateSnapshot state)
    : state_(std::move(state)) {}

DesktopLocalDeviceStateSnapshot InMemoryDesktopLocalDeviceStateStore::snapshot() const {
    std::lock_guard guard(lock_);
    // The copy is made before the guard releases the lock, so the caller gets one consistent
    // state.
    return state_;
}

void InMemoryDesktopLocalDeviceStateStore::setActivePetIds(std::vector<std::string> petIds) {
    std::lock_guard guard(lock_);
    state_.activePetIds = std::move(petIds);
}

void InMemoryDesktopLocalDeviceStateStore::setSelectedPetId(std::string petId) {
    std::lock_guard guard(lock_);
    state_.selectedPetId = std::move(petId);
}

void InMemoryDesktopLocalDeviceStateStore::setBehaviorOverride(std::string key, JSONValue value) {
    std::lock_guard guard(lock_);
    // Adds or replaces a key but cannot remove one; dropping an override takes setSnapshot with a
    // state that lacks it.
    state_.behaviorOverrides[std::move(key)] = std::move(value);
}

void InMemoryDesktopLocalDeviceStateStore::setSnapshot(DesktopLocalDeviceStateSnapshot state) {
    std::lock_guard guard(lock_);
    state_ = std::move(state);
}

}  // namespace plovtern

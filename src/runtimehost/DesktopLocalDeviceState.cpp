#include "runtimehost/DesktopLocalDeviceState.hpp"

#include <utility>

namespace plovtern {

namespace {

void writeOverrides(JSONValue::Object& localSettings, const std::string& section, const JSONValue::Object& overrides) {
    if (overrides.empty()) return;
    auto& slot = localSettings[section];
    JSONValue::Object merged = slot.object() ? *slot.object() : JSONValue::Object{};
    for (const auto& [key, value] : overrides) merged.insert_or_assign(key, value);
    slot = JSONValue(std::move(merged));
}

}  // namespace

JSONValue DesktopEffectiveLocalState::applyingLocalDesktopStateOverrides(
    JSONValue state, const std::optional<DesktopLocalDeviceStateSnapshot>& local) {
    if (!local || !state.object()) return state;
    auto object = *state.object();
    if (local->selectedPetId) object.insert_or_assign("selectedPetId", JSONValue(*local->selectedPetId));
    if (local->activePetIds) {
        JSONValue::Array ids(local->activePetIds->begin(), local->activePetIds->end());
        object.insert_or_assign("activePetIds", JSONValue(std::move(ids)));
    }
    if (!local->appearanceOverrides.empty() || !local->behaviorOverrides.empty()) {
        auto& settings = object["localSettings"];
        JSONValue::Object localSettings = settings.object() ? *settings.object() : JSONValue::Object{};
        writeOverrides(localSettings, "appearance", local->appearanceOverrides);
        writeOverrides(localSettings, "behavior", local->behaviorOverrides);
        settings = JSONValue(std::move(localSettings));
    }
    return JSONValue(std::move(object));
}

JSONValue DesktopEffectiveLocalState::applyingLocalPetConfigOverrides(
    JSONValue config, const std::string& petId, const std::optional<DesktopLocalDeviceStateSnapshot>& local,
    double defaultScale, double defaultOpacity, const std::string& updatedAt) {
    if (!config.object()) return config;
    auto object = *config.object();
    const auto defaulted = [&object](const char* key, double fallback) {
        const auto found = object.find(key);
        if (found == object.end() || !found->second.number()) object.insert_or_assign(key, JSONValue(fallback));
    };
    defaulted("scale", defaultScale);
    defaulted("opacity", defaultOpacity);
    if (local) {
        if (const auto found = local->petConfigOverridesByPetId.find(petId);
            found != local->petConfigOverridesByPetId.end() && !found->second.empty()) {
            for (const auto& [key, value] : found->second) object.insert_or_assign(key, value);
            object.insert_or_assign("updatedAt", JSONValue(updatedAt));
        }
    }
    return JSONValue(std::move(object));
}

InMemoryDesktopLocalDeviceStateStore::InMemoryDesktopLocalDeviceStateStore(DesktopLocalDeviceStateSnapshot state)
    : state_(std::move(state)) {}

DesktopLocalDeviceStateSnapshot InMemoryDesktopLocalDeviceStateStore::snapshot() const {
    std::lock_guard guard(lock_);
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
    state_.behaviorOverrides[std::move(key)] = std::move(value);
}

void InMemoryDesktopLocalDeviceStateStore::setSnapshot(DesktopLocalDeviceStateSnapshot state) {
    std::lock_guard guard(lock_);
    state_ = std::move(state);
}

}  // namespace plovtern

#pragma once

// What this machine remembers of the user's choices between runs, as the device state file holds it, and the
// two values the store hands out: the read view and what a change did to the selection and the active list.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/JSONValue.hpp"
#include "runtimehost/DesktopLocalDeviceState.hpp"

namespace plovtern {

// What a change did to the two fields the outbox syncs ("select_pet", "set_active_pets").
struct DesktopLocalDeviceStateMutation {
    // The selection as the change set it, before normalization.
    std::optional<std::string> selectedPetId;
    bool selectedPetIdChanged = false;
    // The active list after the change with empty and repeated ids removed; an absent list counts as empty.
    std::vector<std::string> activePetIds;
    bool activePetIdsChanged = false;

    bool operator==(const DesktopLocalDeviceStateMutation&) const = default;
};

// The record behind "desktop-local-device-state.v1.json". Only the store reads and writes it.
struct DesktopLocalDeviceState {
    std::int64_t schemaVersion = 1;
    std::optional<std::string> selectedPetId;
    // Absent and empty differ: absent means the user never chose.
    std::optional<std::vector<std::string>> activePetIds;
    std::map<std::string, std::string> localAvailabilityByPetId;  // "installed", "cloud_only", ...
    JSONValue::Object appearanceOverrides;
    JSONValue::Object behaviorOverrides;
    std::map<std::string, JSONValue::Object> petConfigOverridesByPetId;
    std::map<std::string, bool> petPinnedOverridesByPetId;
    std::map<std::string, bool> actionRuntimePreferenceOverridesByKey;  // action key -> enabled
    std::map<std::string, std::string> actionBindingOverridesByKey;      // action key -> action version id

    static constexpr std::string_view fileName = "desktop-local-device-state.v1.json";

    // Version 1, no selection, no active list, every map empty.
    static DesktopLocalDeviceState empty();
    // The ids in order without empty ones and without repeats (the first one wins); nothing is trimmed.
    static std::vector<std::string> orderedUniquePetIds(const std::vector<std::string>& ids);
    // "<pet id>:<action id>".
    static std::string actionKey(std::string_view petId, std::string_view actionId);
    // Exactly one ":" with text on both sides.
    static bool isValidActionKey(std::string_view key);

    // Drops the malformed entries; the only place that does.
    DesktopLocalDeviceState normalized() const;

    // Reads the file's text. Any key may be absent or null; a key of the wrong type, a top level that is no
    // object, or text that is no JSON fails the whole reading with DecodingError.
    static DesktopLocalDeviceState decode(std::string_view text);
    // The file's text: pretty-printed, keys sorted at every level, "/" unescaped. Throws
    // std::invalid_argument for a number JSON cannot hold (NaN, infinity) and JSONTextUnwritable for text that
    // is no UTF-8.
    std::string encode() const;

    // Everything but the version.
    DesktopLocalDeviceStateSnapshot snapshot() const;

    bool operator==(const DesktopLocalDeviceState&) const = default;
};

}  // namespace plovtern

#pragma once

// The user's local device state as the application shell and the runtime host read it: the selection, the
// ordered active pets, per-pet availability and the local overrides of settings, pet configurations, pinning
// and actions. The
// store that keeps it on disk plugs in behind DesktopLocalDeviceStateStoring; the overlays say how it is laid
// over state that came from the pet library.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/JSONValue.hpp"

namespace plovtern {

class DesktopLocalDeviceStateStore;

struct DesktopLocalDeviceStateSnapshot {
    std::optional<std::string> selectedPetId;
    std::optional<std::vector<std::string>> activePetIds;
    std::map<std::string, std::string> localAvailabilityByPetId;
    JSONValue::Object appearanceOverrides;
    JSONValue::Object behaviorOverrides;
    std::map<std::string, JSONValue::Object> petConfigOverridesByPetId;
    std::map<std::string, bool> petPinnedOverridesByPetId;
    // Keyed by "<pet id>:<action id>": whether the action may run, and the action version bound to it.
    std::map<std::string, bool> actionRuntimePreferenceOverridesByKey;
    std::map<std::string, std::string> actionBindingOverridesByKey;
    bool operator==(const DesktopLocalDeviceStateSnapshot&) const = default;
};

// Reads are taken under the store's lock; the writes save the state file before they return (callers run
// them off the main executor).
class DesktopLocalDeviceStateStoring {
public:
    virtual ~DesktopLocalDeviceStateStoring() = default;
    virtual DesktopLocalDeviceStateSnapshot snapshot() const = 0;
    virtual void setActivePetIds(std::vector<std::string> petIds) = 0;       // throws when the file cannot be saved
    virtual void setSelectedPetId(std::string petId) = 0;                    // throws when the file cannot be saved
    virtual void setBehaviorOverride(std::string key, JSONValue value) = 0;  // throws when the file cannot be saved
    // The store behind this view when it is the state file's, for the control panel's own changes; none for a
    // state kept in memory.
    virtual std::shared_ptr<DesktopLocalDeviceStateStore> fileStore() const { return nullptr; }
};

struct DesktopEffectiveLocalState {
    // Each non-empty override map written key by key into the settings' "appearance" or "behavior" object (one
    // of another type starts empty); an empty map leaves its section exactly as it was.
    static JSONValue::Object applyingLocalSettingsOverrides(JSONValue::Object settings,
                                                            const JSONValue::Object& appearance,
                                                            const JSONValue::Object& behavior);
    // The snapshot's selection and active pets (each when it has one) replace the state's, unchecked; an
    // object "localSettings" gets the settings overrides. A value that is no object, or no snapshot, comes
    // back unchanged.
    static JSONValue applyingLocalDesktopStateOverrides(JSONValue state,
                                                        const std::optional<DesktopLocalDeviceStateSnapshot>& local);
    // Always an object: the configuration (an empty one when it is no object) with "petId" set, the display
    // defaults filled in where a key is absent (a present key keeps its value whatever its type), then the
    // pet's local overrides written over it key by key.
    static JSONValue applyingLocalPetConfigOverrides(JSONValue config, const std::string& petId,
                                                     const std::optional<DesktopLocalDeviceStateSnapshot>& local,
                                                     double defaultScale, double defaultOpacity,
                                                     const std::string& updatedAt);
};

// A device state kept in memory only: what a run without a state file has, and what tests hand out.
class InMemoryDesktopLocalDeviceStateStore final : public DesktopLocalDeviceStateStoring {
public:
    explicit InMemoryDesktopLocalDeviceStateStore(DesktopLocalDeviceStateSnapshot state = {});
    DesktopLocalDeviceStateSnapshot snapshot() const override;
    void setActivePetIds(std::vector<std::string> petIds) override;
    void setSelectedPetId(std::string petId) override;
    void setBehaviorOverride(std::string key, JSONValue value) override;
    void setSnapshot(DesktopLocalDeviceStateSnapshot state);

private:
    mutable std::mutex lock_;
    DesktopLocalDeviceStateSnapshot state_;
};

}  // namespace plovtern

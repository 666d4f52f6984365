#include "sync/DesktopLocalDeviceStateStore.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Bundle.hpp"
#include "platform/Environment.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Log.hpp"
#include "platform/StandardDirectories.hpp"
#include "policy/AcceptedIds.hpp"

namespace plovtern {

namespace fs = std::filesystem;

namespace {

// Never destroyed: a store released on one of these threads would otherwise join the pool from inside it.
async::ThreadPool& sharedCallerPool() {
    static auto* const pool = [] {
        auto* created = new async::ThreadPool("Plovtern.LocalStores", 2);
        // Its idle workers end with the program rather than outlive every other exit handler.
        std::atexit([] { sharedCallerPool().shutDown(); });
        return created;
    }();
    return *pool;
}

std::vector<std::string> activeListOf(const DesktopLocalDeviceState& state) {
    return state.activePetIds ? DesktopLocalDeviceState::orderedUniquePetIds(*state.activePetIds)
                              : std::vector<std::string>{};
}

std::vector<std::string> without(std::vector<std::string> list, const std::string& petId) {
    std::erase(list, petId);
    return list;
}

// Only equal scalars count as the same value: an object or an array is always written again.
bool sameScalar(const JSONValue& held, const JSONValue& value) {
    if (held.kind() != value.kind()) return false;
    switch (held.kind()) {
        case JSONValue::Kind::string:
            return *held.string() == *value.string();
        case JSONValue::Kind::number:
            return *held.number() == *value.number();  // NaN equals nothing
        case JSONValue::Kind::boolean:
            return *held.boolean() == *value.boolean();
        case JSONValue::Kind::null:
            return true;
        case JSONValue::Kind::object:
        case JSONValue::Kind::array:
            return false;
    }
    return false;
}

// Leaves out, as if absent, every stored pet id the pets' id rule refuses (one naming an entry a cache root keeps
// for itself, say, or one too long for a file name): the selection, the active pets and the entries kept per pet
// or per action of a pet. Such an id never reaches a path. Answers what went, for the log.
std::vector<std::string> dropUnusablePetIds(DesktopLocalDeviceState& state) {
    const auto unusable = [](std::string_view petId) { return !isAcceptedPetId(petId); };
    // The pet id is all of an action key before its ":".
    const auto unusableAction = [&unusable](const auto& entry) {
        return unusable(std::string_view(entry.first).substr(0, entry.first.find(':')));
    };
    std::vector<std::string> dropped;
    const auto count = [&dropped](std::size_t removed, const char* field) {
        if (removed > 0) dropped.push_back(std::to_string(removed) + " of " + field);
    };
    if (state.selectedPetId && unusable(*state.selectedPetId)) {
        state.selectedPetId.reset();
        dropped.emplace_back("selectedPetId");
    }
    if (state.activePetIds) count(std::erase_if(*state.activePetIds, unusable), "activePetIds");
    const auto byPet = [&unusable](const auto& entry) { return unusable(entry.first); };
    count(std::erase_if(state.localAvailabilityByPetId, byPet), "localAvailabilityByPetId");
    count(std::erase_if(state.petConfigOverridesByPetId, byPet), "petConfigOverridesByPetId");
    count(std::erase_if(state.petPinnedOverridesByPetId, byPet), "petPinnedOverridesByPetId");
    count(std::erase_if(state.actionRuntimePreferenceOverridesByKey, unusableAction),
          "actionRuntimePreferenceOverridesByKey");
    count(std::erase_if(state.actionBindingOverridesByKey, unusableAction), "actionBindingOverridesByKey");
    return dropped;
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
        return "unknown error";
    }
}

// The shell's and the runtime host's view; the store's own setters also report what changed.
class StoringView final : public DesktopLocalDeviceStateStoring {
public:
    explicit StoringView(std::shared_ptr<DesktopLocalDeviceStateStore> store) : store_(std::move(store)) {}
    DesktopLocalDeviceStateSnapshot snapshot() const override { return store_->snapshot(); }
    void setActivePetIds(std::vector<std::string> petIds) override { store_->setActivePetIds(petIds); }
    void setSelectedPetId(std::string petId) override { store_->setSelectedPetId(petId); }
    void setBehaviorOverride(std::string key, JSONValue value) override { store_->setBehaviorOverride(key, value); }
    std::shared_ptr<DesktopLocalDeviceStateStore> fileStore() const override { return store_; }

private:
    std::shared_ptr<DesktopLocalDeviceStateStore> store_;
};

}  // namespace

DesktopLocalDeviceStateStore::DesktopLocalDeviceStateStore(std::optional<fs::path> fileURL)
    : asyncCallerQueue_(std::make_unique<async::SerialExecutor>(sharedCallerPool())),
      cachedState_(DesktopLocalDeviceState::empty()) {
    if (fileURL) {
        fileURL_ = std::move(*fileURL);
    } else {
        const auto environment = Environment::process();
        fileURL_ = defaultFileURL(StandardDirectories(environment),
                                  DesktopPersistenceScopes::current(Bundle::main(), environment));
    }
    // A kill during a save leaves its temporary beside the file; no save of this store has begun yet.
    sweepAbandonedAtomicTemporaries(fileURL_, AtomicTemporaryName::hidden, "local device state");
    try {
        readState();
    } catch (const std::exception& error) {
        log("Plovtern local device state file " + fileURL_.string() + " could not be opened (" + error.what() +
            "); it is left as it is and this run goes on without the device state store");
        throw;
    }
}

DesktopLocalDeviceStateStore::~DesktopLocalDeviceStateStore() = default;

fs::path DesktopLocalDeviceStateStore::defaultFileURL(const StandardDirectories& directories,
                                                      DesktopPersistenceScope scope) {
    fs::create_directories(directories.applicationSupport());
    return directories.applicationSupport() / "Plovtern" / std::string(folderName(scope)) /
           std::string(DesktopLocalDeviceState::fileName);
}

void DesktopLocalDeviceStateStore::readState() {
    // Missing: the empty state. Unreadable (no permission, a folder, a disk error), or undecodable and
    // impossible to copy aside: construction fails and the file stays as it is.
    const auto bytes = readFileIfExists(fileURL_);
    if (!bytes) return;
    DesktopLocalDeviceState loaded;
    try {
        loaded = DesktopLocalDeviceState::decode(*bytes).normalized();
    } catch (const std::exception&) {
        // The first save would replace the file; keep what it held so the user's choices can be recovered.
        const std::string reason = describe(std::current_exception());
        const auto copy = keepCorruptStoreFileAside(fileURL_, *bytes);
        if (copy.failure) {
            // Starting empty would let the first save destroy the only copy: the store does not open.
            throw std::runtime_error("it could not be decoded (" + reason + ") and could not be copied aside: " +
                                     *copy.failure);
        }
        log("Plovtern local device state file could not be decoded (" + reason + "); kept a copy at " +
            copy.aside.string() + " and started from the empty state");
        return;
    }
    if (const auto dropped = dropUnusablePetIds(loaded); !dropped.empty()) {
        std::string fields;
        for (const auto& field : dropped) fields += (fields.empty() ? "" : ", ") + field;
        log("Plovtern local device state file names pets whose ids cannot name a pet's folder; left out: " + fields);
    }
    std::lock_guard lock(stateLock_);
    cachedState_ = std::move(loaded);
}

void DesktopLocalDeviceStateStore::saveState(const DesktopLocalDeviceState& state) {
    auto normalized = state.normalized();
    fs::create_directories(fileURL_.parent_path());
    const auto bytes = normalized.encode();
    // The hidden ".<name>.<UUID>.tmp" sibling is synced and renamed over the file (or into place); on any
    // failure the old file stays whole and the memory copy does not move.
    writeAtomically(fileURL_, bytes, AtomicTemporaryName::hidden);
    std::lock_guard lock(stateLock_);
    cachedState_ = std::move(normalized);
}

DesktopLocalDeviceState DesktopLocalDeviceStateStore::copyState() const {
    std::lock_guard lock(stateLock_);
    return cachedState_;
}

DesktopLocalDeviceStateSnapshot DesktopLocalDeviceStateStore::snapshot() const {
    std::lock_guard lock(stateLock_);
    return cachedState_.snapshot();
}

DesktopLocalDeviceStateMutation DesktopLocalDeviceStateStore::setSelectedPetId(const std::string& petId) {
    return onQueue([&] {
        auto state = copyState();
        const auto active = activeListOf(state);
        if (state.selectedPetId == petId) return DesktopLocalDeviceStateMutation{petId, false, active, false};
        state.selectedPetId = petId;
        saveState(state);
        return DesktopLocalDeviceStateMutation{petId, true, active, false};
    });
}

DesktopLocalDeviceStateMutation DesktopLocalDeviceStateStore::setActivePetIds(const std::vector<std::string>& petIds) {
    return onQueue([&] {
        auto state = copyState();
        const auto before = activeListOf(state);
        auto list = DesktopLocalDeviceState::orderedUniquePetIds(petIds);
        // An absent list is written even when the new one is empty: the user has now chosen.
        if (state.activePetIds && before == list) {
            return DesktopLocalDeviceStateMutation{state.selectedPetId, false, std::move(list), false};
        }
        state.activePetIds = list;
        saveState(state);
        const bool changed = list != before;
        return DesktopLocalDeviceStateMutation{state.selectedPetId, false, std::move(list), changed};
    });
}

DesktopLocalDeviceStateMutation DesktopLocalDeviceStateStore::setPetActive(const std::string& petId, bool active) {
    return onQueue([&] {
        auto state = copyState();
        const auto before = activeListOf(state);
        const auto selectionBefore = state.selectedPetId;
        auto list = without(before, petId);
        if (active) {
            list.insert(list.begin(), petId);
            state.selectedPetId = petId;
        }
        state.activePetIds = list;
        saveState(state);
        return DesktopLocalDeviceStateMutation{state.selectedPetId, state.selectedPetId != selectionBefore, list,
                                               list != before};
    });
}

DesktopLocalDeviceStateMutation DesktopLocalDeviceStateStore::setLocalAvailability(const std::string& petId,
                                                                                   const std::string& availability) {
    return onQueue([&] {
        auto state = copyState();
        const auto before = activeListOf(state);
        state.localAvailabilityByPetId[petId] = availability;
        auto list = before;
        // Installing does not activate; anything else takes the pet off the desktop.
        if (availability != "installed") {
            list = without(before, petId);
            state.activePetIds = list;
        }
        saveState(state);
        const bool changed = list != before;
        return DesktopLocalDeviceStateMutation{state.selectedPetId, false, std::move(list), changed};
    });
}

DesktopLocalDeviceStateMutation DesktopLocalDeviceStateStore::removePet(const std::string& petId) {
    return onQueue([&] {
        auto state = copyState();
        const auto before = activeListOf(state);
        const auto selectionBefore = state.selectedPetId;
        auto list = without(before, petId);
        state.activePetIds = list;
        if (state.selectedPetId == petId) {
            state.selectedPetId = list.empty() ? std::nullopt : std::optional<std::string>(list.front());
        }
        state.localAvailabilityByPetId.erase(petId);
        state.petConfigOverridesByPetId.erase(petId);
        state.petPinnedOverridesByPetId.erase(petId);
        const std::string prefix = petId + ":";
        const auto ofPet = [&](const auto& entry) { return entry.first == petId || entry.first.starts_with(prefix); };
        std::erase_if(state.actionRuntimePreferenceOverridesByKey, ofPet);
        std::erase_if(state.actionBindingOverridesByKey, ofPet);
        saveState(state);
        return DesktopLocalDeviceStateMutation{state.selectedPetId, state.selectedPetId != selectionBefore, list,
                                               list != before};
    });
}

void DesktopLocalDeviceStateStore::setOverride(JSONValue::Object DesktopLocalDeviceState::*overrides,
                                               const std::string& key, const JSONValue& value) {
    onQueue([&] {
        auto state = copyState();
        auto& map = state.*overrides;
        if (const auto held = map.find(key); held != map.end() && sameScalar(held->second, value)) return;
        map[key] = value;
        saveState(state);
    });
}

void DesktopLocalDeviceStateStore::setAppearanceOverride(const std::string& key, const JSONValue& value) {
    setOverride(&DesktopLocalDeviceState::appearanceOverrides, key, value);
}

void DesktopLocalDeviceStateStore::setBehaviorOverride(const std::string& key, const JSONValue& value) {
    setOverride(&DesktopLocalDeviceState::behaviorOverrides, key, value);
}

JSONValue::Object DesktopLocalDeviceStateStore::setPetConfigOverride(const std::string& petId,
                                                                     const JSONValue::Object& values,
                                                                     const std::string& updatedAt) {
    return onQueue([&] {
        auto state = copyState();
        JSONValue::Object fields;
        if (const auto stored = state.petConfigOverridesByPetId.find(petId);
            stored != state.petConfigOverridesByPetId.end()) {
            fields = stored->second;
        }
        for (const auto& [name, value] : values) {
            if (!name.empty()) fields[name] = value;
        }
        fields["updatedAt"] = JSONValue(updatedAt);
        state.petConfigOverridesByPetId[petId] = fields;
        saveState(state);
        return fields;
    });
}

void DesktopLocalDeviceStateStore::setPetPinned(const std::string& petId, bool pinned) {
    onQueue([&] {
        auto state = copyState();
        const auto held = state.petPinnedOverridesByPetId.find(petId);
        if (held != state.petPinnedOverridesByPetId.end() && held->second == pinned) return;
        state.petPinnedOverridesByPetId[petId] = pinned;
        saveState(state);
    });
}

void DesktopLocalDeviceStateStore::setActionRuntimePreference(const std::string& petId, const std::string& actionId,
                                                              bool enabled) {
    onQueue([&] {
        auto state = copyState();
        const auto key = DesktopLocalDeviceState::actionKey(petId, actionId);
        const auto held = state.actionRuntimePreferenceOverridesByKey.find(key);
        if (held != state.actionRuntimePreferenceOverridesByKey.end() && held->second == enabled) return;
        // An invalid key is dropped by normalization while the file is still rewritten.
        state.actionRuntimePreferenceOverridesByKey[key] = enabled;
        saveState(state);
    });
}

void DesktopLocalDeviceStateStore::setActionBinding(const std::string& petId, const std::string& actionId,
                                                    const std::string& actionVersionId) {
    onQueue([&] {
        auto state = copyState();
        const auto key = DesktopLocalDeviceState::actionKey(petId, actionId);
        const auto held = state.actionBindingOverridesByKey.find(key);
        if (held != state.actionBindingOverridesByKey.end() && held->second == actionVersionId) return;
        state.actionBindingOverridesByKey[key] = actionVersionId;
        saveState(state);
    });
}

std::shared_ptr<DesktopLocalDeviceStateStoring> DesktopLocalDeviceStateStore::storing(
    std::shared_ptr<DesktopLocalDeviceStateStore> store) {
    if (!store) return nullptr;
    return std::make_shared<StoringView>(std::move(store));
}

bool DesktopLocalDeviceStateStore::shutDownSharedCallerQueuesBy(std::chrono::steady_clock::time_point deadline) {
    return sharedCallerPool().shutDownBy(deadline);
}

}  // namespace plovtern

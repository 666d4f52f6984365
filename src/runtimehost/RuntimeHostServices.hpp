#pragma once

// The seams of the runtime host: what the action coordinator, the interaction runner, the tick scheduler and
// the pet runtime slot ask of each other and of the rest of the application. Each is a small interface so that
// every part can be built and tested on its own.

#include <memory>
#include <optional>
#include <string>

#include "localcache/ActionVersionInstallResult.hpp"
#include "localcache/ActionVersionInstalling.hpp"
#include "platform/JSONValue.hpp"
#include "platform/async/Async.hpp"
#include "runtimehost/RuntimeHostModels.hpp"

namespace plovtern {

// The behavior core: one decision per request. Implementations never run the library on the caller's
// executor.
class RuntimeDecisionProviding {
public:
    virtual ~RuntimeDecisionProviding() = default;
    virtual async::Task<RuntimeDecision> decideRuntime(RuntimeDecisionInput input) = 0;
    // True when the provider writes the request's memory from RuntimeDecisionInput::memoryText whenever that is
    // set, and so reads nothing else of `memory` then.
    virtual bool writesMemoryFromText() const { return false; }
};

// Where decisions are reported (the desktop API client answers locally).
class RuntimeDecisionReporting {
public:
    virtual ~RuntimeDecisionReporting() = default;
    virtual async::Task<RuntimeDecisionReportResult> reportRuntimeDecision(RuntimeDecisionReportInput input) = 0;
};

// The runtime snapshot (the pet library with per-pet runtime status) and a pet's install manifest.
class RuntimeStateProviding {
public:
    virtual ~RuntimeStateProviding() = default;
    virtual async::Task<JSONValue> getSnapshot() = 0;
    virtual async::Task<JSONValue> getInstallManifest(std::string petId) = 0;
};

// A pet's capability report from what is installed; never fails (the fallback comes back instead).
class RuntimeCapabilityReportProviding {
public:
    virtual ~RuntimeCapabilityReportProviding() = default;
    virtual JSONValue capabilityReport(const std::string& petId, const JSONValue& fallback) const = 0;
};

// A pet's memory as an event reads it, with the memory's compact JSON text when the store keeps one.
struct RuntimeMemorySnapshot {
    // The memory; with a text given instead of it, only its "runtime.state" and "runtime.currentActionId".
    JSONObject memory;
    std::shared_ptr<const std::string> text;  // null: none kept, or the memory cannot be written as JSON
};

// A pet's runtime memory. Never throws.
class RuntimeMemoryStoring {
public:
    virtual ~RuntimeMemoryStoring() = default;
    virtual async::Task<JSONObject> snapshot() = 0;
    // The snapshot with the text, for a store that keeps it; without one here. With `textInsteadOfMemory` a
    // store that gives the text may leave the rest of the memory out (see RuntimeMemorySnapshot::memory).
    virtual async::Task<RuntimeMemorySnapshot> snapshotWithText(bool textInsteadOfMemory) {
        (void)textInsteadOfMemory;
        JSONObject memory = co_await snapshot();
        co_return RuntimeMemorySnapshot{std::move(memory), nullptr};
    }
    virtual async::Task<void> merge(JSONObject writes) = 0;
    virtual async::Task<void> flush() = 0;
    virtual async::Task<void> finishActivePlayback(std::optional<std::string> actionId) = 0;
};

// Runs one event of one pet through the behavior core: nullopt when there is nothing new to play.
class RuntimeActionCoordinating {
public:
    virtual ~RuntimeActionCoordinating() = default;
    virtual async::Task<std::optional<ActionVersionInstallResult>> runEvent(RuntimeEventKind kind, JSONObject payload,
                                                                            JSONObject signalOverrides,
                                                                            bool resolvePlayback) = 0;
};

// ---- Seams that the cloud client fills ----

// A pet library ({"activePetIds", "selectedPetId", "pets", ...}) answered from local data.
class PetLibraryProviding {
public:
    virtual ~PetLibraryProviding() = default;
    virtual async::Task<JSONValue> petLibrary() = 0;
};

// What the runtime host and the application shell ask of the desktop API client.
class RuntimeHostAPIClient : public RuntimeDecisionReporting, public ActionVersionArtifactProviding {
public:
    // The pet library: the cloud's when it can be reached, else the local answer.
    virtual async::Task<JSONValue> getPetLibrary() = 0;
    // A pet's configuration ("scale", "opacity", ...); fails when the pet is known neither locally nor to
    // the cloud.
    virtual async::Task<JSONValue> getPetConfig(std::string petId) = 0;
    // The shell state of a pet library: "activePetIds", "selectedPetId", "localSettings", statuses.
    virtual JSONValue productionShellState(const JSONValue& petLibrary) const = 0;
    // The pet's install manifest: built-in or cached when local data has it, else from the cloud.
    virtual async::Task<JSONValue> getInstallManifest(std::string petId) = 0;
    // The library's shell state plus "pets", "downloadStatus", "runtimeStatus", "runtimeStatusesByPetId".
    virtual JSONValue productionSnapshot(const JSONValue& petLibrary) const = 0;
    // {"activePetIds": [], "selectedPetId": null, "pets": []}
    virtual JSONValue emptyPetLibrary() const = 0;
    virtual std::shared_ptr<PetLibraryProviding> offlineReadProjection() const = 0;       // may be null
    virtual std::shared_ptr<PetLibraryProviding> bundledOfficialPetProvider() const = 0;  // may be null

    // The pet library from local data only, never the network: the offline projection's, else the built-in
    // pets', else the empty library. A failing reader's error is thrown; the next source is not tried.
    static async::Task<JSONValue> localPetLibrary(std::shared_ptr<RuntimeHostAPIClient> client);
};


}  // namespace plovtern

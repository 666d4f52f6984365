#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "localcache/ActionVersionInstalling.hpp"
#include "policy/DesktopPolicyProvider.hpp"
#include "runtimehost/RuntimeHostServices.hpp"

namespace plovtern {

// Runs one event of one pet through the behavior core: snapshot, capability report, signals with random
// samples, memory and a time stamp in; memory writes stored, the decision reported, and the requested action
// version installed and handed back with the decision's playback settings. Keeps no state of its own beyond
// the turn it takes on its pet's memory: every coordinator over one memory store reads, decides and merges
// one event at a time, so two events never overwrite each other's memory writes.
class RuntimeActionCoordinator final : public RuntimeActionCoordinating {
public:
    struct Services {
        std::optional<std::string> petId;  // none: the snapshot's selected pet
        std::shared_ptr<RuntimeStateProviding> stateProvider;
        std::shared_ptr<RuntimeDecisionProviding> decisionProvider;
        std::shared_ptr<RuntimeDecisionReporting> reportProvider;
        std::shared_ptr<ActionVersionInstalling> installer;
        std::shared_ptr<InstallManifestCaching> installManifestCache;                // may be null
        std::shared_ptr<RuntimeCapabilityReportProviding> capabilityReportProvider;  // may be null
        std::shared_ptr<RuntimeMemoryStoring> memoryStore;
        DesktopPolicyProvider policyProvider = DesktopPolicyProvider::fallback();
        std::function<double()> dateProvider;          // seconds since 1970; none: the system clock
        std::function<double()> randomSampleProvider;  // none: uniform in [0, 1)
        // Host signals ("behavior.activityLevel", "user.idleDuration", ...); none: no host signals.
        std::function<async::Task<JSONObject>()> runtimeSignalProvider;
    };

    // The host signal the window-top stroll needs: 1 while a foreground window can carry the pet.
    static constexpr const char* foregroundWindowAvailableSignal = "desktop.foregroundWindow.available";

    explicit RuntimeActionCoordinator(Services services);

    async::Task<std::optional<ActionVersionInstallResult>> runEvent(RuntimeEventKind kind, JSONObject payload,
                                                                    JSONObject signalOverrides,
                                                                    bool resolvePlayback) override;

    // The signal overrides of a stroll: direction, distance, duration and which way it can move.
    static JSONObject locomotionSignalOverrides(const std::string& direction, double distance, double duration);
    // {"actionId": id}, or empty for no or an empty id: the payload of a finished playback or movement.
    static JSONObject completionPayload(const std::optional<std::string>& actionId);
    // Changes a pet's memory from outside an event, taking its turn with the events of that memory: the writes
    // are computed from the memory as it stands when the turn comes, so an event in flight neither overwrites
    // them nor is overwritten. No writes, no merge.
    static async::Task<void> updateMemory(std::shared_ptr<RuntimeMemoryStoring> store,
                                          std::function<JSONObject(const JSONObject& memory)> writesFor);

private:
    class MemoryTurnstile;

    // The action the decision's memory writes record as playing, if they record one.
    static std::optional<std::string> recordedPlaybackActionId(const RuntimeDecision& decision);
    // The decided action installed and reported as played; nullopt when nothing could be installed.
    async::Task<std::optional<ActionVersionInstallResult>> resolvePlayable(std::string petId, RuntimeEventInput event,
                                                                          RuntimeDecision decision);

    Services services_;
    std::shared_ptr<MemoryTurnstile> memoryTurnstile_;  // shared by every coordinator of the memory store
};

}  // namespace plovtern

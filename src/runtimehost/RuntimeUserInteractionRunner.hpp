#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "petwindow/PetLocomotion.hpp"
#include "platform/Environment.hpp"
#include "platform/async/Async.hpp"
#include "runtimehost/RuntimeHostServices.hpp"

namespace plovtern {

enum class RuntimeLocomotionSource { automatic, manual };
// "automatic", "manual".
std::string_view toString(RuntimeLocomotionSource source);

// The callbacks of the runtime's user of a pet: run on the main executor (the slot wraps them so).
struct RuntimeHostCallbacks {
    // Play this version; true when the pet started it.
    std::function<async::Task<bool>(ActionVersionInstallResult)> onActionVersionInstalled;
    std::function<async::Task<void>()> onRuntimeChanged;
    std::function<async::Task<void>(std::exception_ptr)> onError;
};

// Turns a pet's user interactions into behavior events, one running job per interaction family (tap, drag,
// drop, pointer, locomotion). An actor on its own strand over `executor`.
class RuntimeUserInteractionRunner : public std::enable_shared_from_this<RuntimeUserInteractionRunner> {
public:
    static std::shared_ptr<RuntimeUserInteractionRunner> make(std::shared_ptr<RuntimeActionCoordinating> coordinator,
                                                              RuntimeHostCallbacks callbacks,
                                                              std::shared_ptr<async::Executor> executor);
    ~RuntimeUserInteractionRunner();  // cancels the jobs still held

    async::Task<void> handleClickHead();
    async::Task<bool> handleLocomotion(PetLocomotionSurface surface, PetLocomotionDirection direction, double distance,
                                       double duration, RuntimeLocomotionSource source);
    async::Task<bool> handlePointerClose(PetLocomotionDirection direction, double distance, double speed,
                                         double dwellDuration);
    async::Task<std::optional<ActionVersionInstallResult>> resolveToyWandSwat(PetLocomotionDirection direction,
                                                                              double distance, double speed,
                                                                              double dwellDuration);
    async::Task<std::optional<ActionVersionInstallResult>> resolveToyWandPounce(PetLocomotionDirection direction,
                                                                               double distance, double speed,
                                                                               double dwellDuration);
    async::Task<bool> handleAmbientTick();
    async::Task<bool> handlePlaybackFinished(std::optional<std::string> actionId);
    async::Task<bool> handleMovementFinished(std::optional<std::string> actionId);
    async::Task<void> cancelActiveUserInteractions();

    // PLOVTERN_RUNTIME_INTERACTION_DIAGNOSTICS is exactly "1"; read once per process.
    static bool isInteractionDiagnosticsEnabled();
    // The rule itself, for any environment.
    static bool interactionDiagnosticsEnabled(const Environment& environment);
    // Tests only: forgets the value read, so the next use reads it again, from `environment` when given, else
    // from the process.
    static void resetInteractionDiagnosticsForTesting(std::optional<Environment> environment = std::nullopt);

private:
    RuntimeUserInteractionRunner(std::shared_ptr<RuntimeActionCoordinating> coordinator, RuntimeHostCallbacks callbacks,
                                 std::shared_ptr<async::Executor> executor);

    struct EventRequest;
    enum class Family { tap, drag, drop, pointer, locomotion };
    struct JobRule;
    using WeakRunner = std::weak_ptr<RuntimeUserInteractionRunner>;

    // On the actor: the new job's number, or nullopt when a running job refuses it.
    std::optional<std::int64_t> beginJob(const JobRule& rule);
    static async::Task<void> tapJob(WeakRunner runner, std::int64_t generation);
    static async::Task<bool> locomotionJob(WeakRunner runner, EventRequest request, std::int64_t generation);
    static async::Task<std::optional<ActionVersionInstallResult>> pointerJob(WeakRunner runner, EventRequest request,
                                                                              std::int64_t generation);
    async::Task<std::optional<ActionVersionInstallResult>> runPointerEventResult(EventRequest request);
    async::Task<std::optional<ActionVersionInstallResult>> runEventAndResult(EventRequest request,
                                                                             std::optional<std::int64_t> taskGeneration);
    async::Task<std::optional<ActionVersionInstallResult>> runEventSteps(const EventRequest& request, bool log);
    async::Task<std::optional<ActionVersionInstallResult>> runCoordinatorEvent(RuntimeEventKind kind, JSONObject payload,
                                                                              JSONObject signalOverrides,
                                                                              bool resolvePlayback);
    void clearTaskIfCurrent(RuntimeEventKind kind, std::optional<std::int64_t> generation);

    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace plovtern

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "localcache/RuntimeDecisionValues.hpp"
#include "platform/JSONValue.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

// The events the application sends the behavior core.
enum class RuntimeEventKind {
    ambientTick,
    clickHead,
    dragStart,
    drop,
    pointerClose,
    pointerSwat,
    pointerToyWand,
    locomotionStroll,
    locomotionWindowTopStroll,
    locomotionSystemBarStroll,
    playbackFinished,
    movementFinished,
};
// The wire name: "ambient.tick", "click.head", ...
std::string_view toString(RuntimeEventKind kind);
// nullopt for any other text, the library's own "drag.move", "focus.tick" and "click.body" among them.
std::optional<RuntimeEventKind> runtimeEventKindFromString(std::string_view text);

using JSONObject = JSONValue::Object;

struct RuntimeEventInput {
    std::string type;  // a RuntimeEventKind's wire name
    JSONObject payload;
    std::string occurredAt;  // ISO 8601 with fractional seconds, UTC

    RuntimeEventInput() = default;
    RuntimeEventInput(RuntimeEventKind kind, JSONObject payload, std::string occurredAt);
    // {"type", "occurredAt"} and "payload" only when it is not empty.
    JSONValue jsonValue() const;
    bool operator==(const RuntimeEventInput&) const = default;
};

// One decision request.
struct RuntimeDecisionInput {
    std::string state;
    std::optional<std::string> currentActionId;
    RuntimeEventInput event;
    JSONObject signals;
    JSONObject memory;
    JSONValue capabilityReport;
    // `memory` as compact JSON text, when the memory store already has it written, so the request is written
    // without going through the memory again. It says what `memory` says, except for a provider that writes
    // the memory from this text (RuntimeDecisionProviding::writesMemoryFromText): then `memory` holds only
    // what the coordinator read from it. Equality leaves it out.
    std::shared_ptr<const std::string> memoryText;
    // Exactly six members; a missing current action is null.
    JSONValue jsonValue() const;
    bool operator==(const RuntimeDecisionInput& other) const;
};

// The elements of an array of texts; nullopt when absent, not an array, or any element is not a text.
std::optional<std::vector<std::string>> stringArray(const JSONValue* value);

// A pet's runtime status as a runtime snapshot gives it.
struct DesktopRuntimeSnapshotPayload {
    std::string selectedPetId;
    std::string state;
    std::optional<std::string> currentActionId;
    JSONValue capabilityReport;  // always an object
    JSONObject runtimeSignals;
    bool operator==(const DesktopRuntimeSnapshotPayload&) const = default;

    // Throws DesktopBridgeFailure "runtime_snapshot_invalid".
    static DesktopRuntimeSnapshotPayload read(const JSONValue& json, const std::optional<std::string>& petId,
                                              const DesktopPolicyProvider& policyProvider);
    static std::optional<std::string> firstActivePetId(const JSONValue& snapshot);
    // nullptr when neither the pet's entry nor the single status is an object.
    static const JSONValue* runtimeStatus(const JSONValue& snapshot, const std::string& petId);
};

// The sets of texts the application checks decisions against.
struct RuntimeContract {
    static const std::set<std::string>& channels();       // "base", "reaction"
    static const std::set<std::string>& playbackModes();  // "loop", "oneshot", "hold", "oneshot_to_hold"
    static const std::set<std::string>& effects();        // "wait", "recordMemory", "moveWindow", "setState",
                                                          // "returnToState"
};

// Readers of the decision's parts; each throws its DesktopBridgeFailure and yields nothing partial.
RuntimePlayRequest readRuntimePlayRequest(const JSONValue& json);        // "runtime_play_request_invalid"
RuntimeEffect readRuntimeEffect(const JSONValue& json);                  // "runtime_effect_invalid"
RuntimeMovementEffect readRuntimeMovementEffect(const JSONValue& json);  // "runtime_movement_effect_invalid"

struct RuntimeDecisionDebug {
    std::optional<std::string> selectedNodeId;
    std::vector<std::string> suppressedReasons;
    std::vector<std::string> capabilityMissing;
    bool operator==(const RuntimeDecisionDebug&) const = default;

    // Absent (nullptr) fails too: "runtime_decision_invalid", "Runtime decision debug data is invalid".
    static RuntimeDecisionDebug read(const JSONValue* json);
};

struct RuntimeDecision {
    std::optional<RuntimePlayRequest> request;
    std::string nextState;
    JSONObject memoryWrites;
    std::vector<RuntimeEffect> effects;
    RuntimeDecisionDebug debug;
    bool operator==(const RuntimeDecision&) const = default;

    // Throws "runtime_decision_invalid" or a part's failure.
    static RuntimeDecision read(const JSONValue& json);
    // The same, taking the memory writes over instead of copying them.
    static RuntimeDecision read(JSONValue&& json);
};

struct RuntimeDecisionReportInput {
    std::string petId;
    std::string eventType;
    std::string occurredAt;
    RuntimeDecision decision;
    std::optional<std::string> playedActionId;
    std::optional<std::string> playedActionVersionId;
    bool operator==(const RuntimeDecisionReportInput&) const = default;
};

struct RuntimeDecisionReportResult {
    bool accepted = false;
    std::optional<std::string> currentActionId;
    std::string state;
    bool operator==(const RuntimeDecisionReportResult&) const = default;

    // Throws "runtime_report_invalid".
    static RuntimeDecisionReportResult read(const JSONValue& json);
};

}  // namespace plovtern

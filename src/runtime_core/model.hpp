#pragma once

// The decision contract between the application and the behavior core: the
// request (RuntimeInput), the decision (RuntimeDecision) and the closed
// vocabularies they use.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime_core/json.hpp"

namespace plovtern_runtime {

// ---------------------------------------------------------------- closed vocabularies
// Each travels as its text; the texts are listed in declaration order.

enum class RuntimeState {
    Idle,
    Ambient,
    Focused,
    Playing,
    Reacting,
    Dragging,
    Hiding,
    Resting,
    Recovering,
    DoNotDisturb,
    Working,
    Reporting,
    Locomotion,
    WindowTopLocomotion,
    SystemBarLocomotion,
};

enum class RuntimeEventType {
    DragStart,
    DragMove,
    Drop,
    AmbientTick,
    FocusTick,
    PointerClose,
    PointerSwat,
    PointerToyWand,
    ClickHead,
    ClickBody,
    LocomotionStroll,
    LocomotionWindowTopStroll,
    LocomotionSystemBarStroll,
    PlaybackFinished,
    MovementFinished,
};

enum class RendererKind { Frame2d };
enum class RuntimePlaybackMode { Loop, Oneshot, Hold, OneshotToHold };
enum class RuntimeChannel { Base, Reaction };
enum class RuntimeEffectType { Wait, RecordMemory, MoveWindow, SetState, ReturnToState };
enum class RuntimeRequestType { PlayAction };

const json::Vocabulary& runtimeStateVocabulary();
const json::Vocabulary& runtimeEventTypeVocabulary();
const json::Vocabulary& rendererKindVocabulary();
const json::Vocabulary& runtimePlaybackModeVocabulary();
const json::Vocabulary& runtimeChannelVocabulary();
const json::Vocabulary& runtimeEffectTypeVocabulary();
const json::Vocabulary& runtimeRequestTypeVocabulary();

std::string_view as_str(RuntimeState state);
std::string_view as_str(RuntimeEventType type);
std::string_view as_str(RendererKind kind);
std::string_view as_str(RuntimePlaybackMode mode);
std::string_view as_str(RuntimeChannel channel);
std::string_view as_str(RuntimeEffectType type);
std::string_view as_str(RuntimeRequestType type);

// The state whose text equals `text` exactly; nothing otherwise.
std::optional<RuntimeState> runtime_state_try_from(std::string_view text);
// The event type whose text equals `text` exactly; nothing otherwise.
std::optional<RuntimeEventType> runtime_event_type_try_from(std::string_view text);

// The playback mode of a graph node's or continuation's `playbackMode` text:
// every "-" read as "_", then loop / hold families, anything else oneshot.
// Never yields OneshotToHold.
RuntimePlaybackMode playback_mode_from_manifest(const std::optional<std::string>& text);

// Typed readers of the vocabularies (the text, or {"text": null}).
RuntimeState readRuntimeState(const json::Document& document, const json::Node& node);
RuntimeEventType readRuntimeEventType(const json::Document& document, const json::Node& node);
RendererKind readRendererKind(const json::Document& document, const json::Node& node);
RuntimePlaybackMode readRuntimePlaybackMode(const json::Document& document, const json::Node& node);

// ---------------------------------------------------------------- the request

struct RuntimeEvent {
    RuntimeEventType type{};
    // null and absence both read as none.
    std::optional<json::Value::Object> payload{};
    // An ISO 8601 text; its form is checked where it is used, not here.
    std::string occurredAt{};

    bool operator==(const RuntimeEvent&) const = default;
};

struct RuntimeCapabilityReport {
    RendererKind rendererKind{};
    std::vector<std::string> availableActions{};
    std::vector<std::string> unavailableActions{};
    std::map<std::string, bool> capabilities{};

    bool operator==(const RuntimeCapabilityReport&) const = default;
};

struct RuntimeInput {
    RuntimeState state{};
    // null and absence both read as none.
    std::optional<std::string> currentActionId{};
    RuntimeEvent event{};
    json::Value::Object signals{};
    json::Value::Object memory{};
    RuntimeCapabilityReport capabilityReport{};

    bool operator==(const RuntimeInput&) const = default;
};

// Reads one decision request. Throws json::Error, whose what() is the
// message followed by " at line L column C".
RuntimeInput read_runtime_input(std::string_view text);
// The same for a caller that keeps `text`, and the arena scope it has open,
// until the decision is written: the parts of the request a decision only
// carries back stay as read (see memory::read_memory). Without an open scope,
// read_runtime_input.
RuntimeInput read_runtime_input_in_place(std::string_view text);

// ---------------------------------------------------------------- the decision

struct RuntimePlayRequest {
    RuntimeRequestType type = RuntimeRequestType::PlayAction;
    RuntimeChannel channel = RuntimeChannel::Base;
    std::string actionId{};
    std::string fallbackAction{};
    RuntimePlaybackMode playbackMode = RuntimePlaybackMode::Oneshot;
    std::uint32_t priority = 0;
    bool interruptible = false;
    RuntimeState state{};
    std::string reason{};
    // Written only when set, never as null.
    std::optional<std::string> returnPolicy{};
    std::optional<std::string> resumeCheckpoint{};
    std::optional<double> resumeDeadlineSeconds{};
    std::optional<double> minimumDurationSeconds{};
    std::optional<double> durationSeconds{};

    bool operator==(const RuntimePlayRequest&) const = default;
};

struct RuntimeMovementEffect {
    double directionX = 0;
    double distance = 0;
    double duration = 0;
    std::optional<std::string> surface{};
    std::optional<std::string> easing{};

    bool operator==(const RuntimeMovementEffect&) const = default;
};

struct RuntimeEffect {
    RuntimeEffectType type{};
    std::optional<std::string> key{};
    std::optional<std::string> value{};
    std::optional<double> seconds{};
    std::optional<RuntimeMovementEffect> movement{};

    bool operator==(const RuntimeEffect&) const = default;
};

struct RuntimeDebug {
    std::optional<std::string> selectedNodeId{};
    std::vector<std::string> suppressedReasons{};
    std::vector<std::string> capabilityMissing{};

    bool operator==(const RuntimeDebug&) const = default;
};

struct RuntimeDecision {
    // None: nothing is to be played (written as null, never omitted).
    std::optional<RuntimePlayRequest> request{};
    RuntimeState nextState{};
    json::Value::Object memoryWrites{};
    std::vector<RuntimeEffect> effects{};
    RuntimeDebug debug{};

    bool operator==(const RuntimeDecision&) const = default;
};

// The wire form of each record: every always-written member present, the
// optional ones only when set, doubles as json::Value::floating (whole values
// keep ".0", non-finite ones become null), priority as an unsigned integer.
json::Value movement_to_value(const RuntimeMovementEffect& movement);
json::Value effect_to_value(const RuntimeEffect& effect);
json::Value play_request_to_value(const RuntimePlayRequest& request);
json::Value debug_to_value(const RuntimeDebug& debug);
json::Value decision_to_value(RuntimeDecision&& decision);
json::Value decision_to_value(const RuntimeDecision& decision);

// The decision as compact JSON text; every object's members come out sorted.
std::string write_decision(const RuntimeDecision& decision);
// The same appended to `out`, without building the decision's value first.
void write_decision(std::string& out, const RuntimeDecision& decision);
void write_decision(json::Buffer& out, const RuntimeDecision& decision);

}  // namespace plovtern_runtime

#pragma once

// The compiled-in behavior documents as the core sees them: the director
// manifest (thresholds, capability rules, toy-wand actions, sleepiness drive
// policy), the behavior graphs and the continuation manifest, with their
// readers. Only the keys listed here are read; every other key of a document
// is skipped whatever its value.
//
// Presence, as the fields are typed:
// - a required key is a plain member, and missing it fails the read;
// - an optional key is std::optional (null reads as absent);
// - a list whose absence means the same as an empty list is a plain vector
//   (null or absent: empty);
// - a key with a default is a plain member holding the default when absent.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime_core/json.hpp"
#include "runtime_core/model.hpp"

namespace plovtern_runtime {

// Tunable name -> value; lookups by any string-like name.
using ThresholdSet = std::map<std::string, double, std::less<>>;
// An ordered set of names (capabilities, actions).
using NameSet = std::set<std::string, std::less<>>;

// ---------------------------------------------------------------- vocabularies
// Each travels as its text (or {"text": null}); texts in declaration order.

enum class BehaviorNodeType { Play, Selector, Sequence, Parallel, Wait, RecordMemory, MoveWindow, SetState, Return };
enum class BehaviorSelectionMode { MaxScore, WeightedRandom };
enum class BehaviorChannel { Base, Reaction };
enum class ToyWandFallbackSide { Opposite };
enum class ContinuationSelectorType { RandomCandidate };
enum class BehaviorConditionOperator { Greater, GreaterOrEqual, LessOrEqual, Less, Equal, NotEqual, Exists };

const json::Vocabulary& behaviorNodeTypeVocabulary();
const json::Vocabulary& behaviorSelectionModeVocabulary();
const json::Vocabulary& behaviorChannelVocabulary();
const json::Vocabulary& toyWandFallbackSideVocabulary();
const json::Vocabulary& continuationSelectorTypeVocabulary();
const json::Vocabulary& behaviorConditionOperatorVocabulary();

std::string_view as_str(BehaviorNodeType type);
std::string_view as_str(BehaviorSelectionMode mode);
std::string_view as_str(BehaviorChannel channel);
std::string_view as_str(ToyWandFallbackSide side);
std::string_view as_str(ContinuationSelectorType type);
std::string_view as_str(BehaviorConditionOperator op);

// ---------------------------------------------------------------- conditions

struct BehaviorCondition;

// `all` and `any`, each optional. A group with neither passes.
struct BehaviorConditionGroup {
    std::optional<std::vector<BehaviorCondition>> all;
    std::optional<std::vector<BehaviorCondition>> any;

    bool operator==(const BehaviorConditionGroup& other) const;
};

struct SignalCondition {
    std::string signal;
    BehaviorConditionOperator op = BehaviorConditionOperator::Exists;
    std::optional<double> value;
    std::optional<std::string> threshold;  // a threshold name

    bool operator==(const SignalCondition&) const = default;
};

struct MemoryCondition {
    std::string memory;  // a memory key
    BehaviorConditionOperator op = BehaviorConditionOperator::Exists;
    std::optional<double> value;
    std::optional<std::string> threshold;

    bool operator==(const MemoryCondition&) const = default;
};

struct CapabilityCondition {
    std::string capability;

    bool operator==(const CapabilityCondition&) const = default;
};

// One element of an `all` or `any` list: the first of the four forms that
// reads, tried in this order.
struct BehaviorCondition {
    std::variant<SignalCondition, MemoryCondition, CapabilityCondition, BehaviorConditionGroup> form;

    bool operator==(const BehaviorCondition&) const = default;
};

inline bool BehaviorConditionGroup::operator==(const BehaviorConditionGroup& other) const {
    return all == other.all && any == other.any;
}

// ---------------------------------------------------------------- director manifest

// Each list optional; an absent (or null) list imposes nothing.
struct CapabilityRule {
    std::optional<std::vector<std::string>> requiredActions;
    std::optional<std::vector<std::string>> requiredActionsAny;
    std::optional<std::vector<std::string>> requiresCapabilities;
    std::optional<std::vector<std::string>> requiresCapabilitiesAny;

    bool operator==(const CapabilityRule&) const = default;
};

struct ToyWandSideActions {
    std::string left;
    std::string right;

    bool operator==(const ToyWandSideActions&) const = default;
};

struct ToyWandActions {
    ToyWandSideActions swat;
    ToyWandSideActions pounce;
    ToyWandFallbackSide fallbackSide = ToyWandFallbackSide::Opposite;

    // The values of the shipped manifest.
    static ToyWandActions defaults();
    bool operator==(const ToyWandActions&) const = default;
};

struct SleepinessMemoryKeys {
    std::string value;
    std::string updatedAt;
    std::string legacyNormalizedValue;
    std::string nextSleepAllowedAt;
    std::string lastSleepInterruptedAt;
    std::string yawnMarker;

    static SleepinessMemoryKeys defaults();
    bool operator==(const SleepinessMemoryKeys&) const = default;
};

struct SleepinessValuePolicy {
    double defaultValue = 0;  // key "default"
    double minimum = 0;
    double maximum = 0;
    double elapsedCapSeconds = 0;

    bool operator==(const SleepinessValuePolicy&) const = default;
};

struct SleepinessInteractionDelta {
    RuntimeEventType event = RuntimeEventType::DragStart;
    double delta = 0;

    bool operator==(const SleepinessInteractionDelta&) const = default;
};

// Each range is [low, high].
struct SleepinessCurveSegment {
    std::array<double, 2> sleepinessRange{};
    std::array<double, 2> outputRange{};

    bool operator==(const SleepinessCurveSegment&) const = default;
};

struct SleepinessCurvePolicy {
    std::vector<SleepinessCurveSegment> sleepEnterProbabilityPerMinute;
    std::vector<SleepinessCurveSegment> yawnProbabilityPerMinute;
    std::vector<SleepinessCurveSegment> sleepDurationMinutes;

    static SleepinessCurvePolicy defaults();
    bool operator==(const SleepinessCurvePolicy&) const = default;
};

struct SleepinessPlaybackPolicy {
    std::string nodeId;
    std::string reason;
    std::vector<std::string> actionCandidates;
    std::string fallbackAction;
    RuntimeState state = RuntimeState::Idle;
    RuntimePlaybackMode playbackMode = RuntimePlaybackMode::Loop;
    std::string returnPolicy;
    std::string memoryFamily;
    std::uint32_t priority = 0;
    bool interruptible = false;

    bool operator==(const SleepinessPlaybackPolicy&) const = default;
};

struct SleepinessCandidateOrder {
    std::optional<double> sampleLessThan;  // absent: matches every sample
    std::vector<std::string> actionCandidates;

    bool operator==(const SleepinessCandidateOrder&) const = default;
};

struct SleepinessInterruptedWakePlaybackPolicy {
    SleepinessPlaybackPolicy play;
    std::size_t candidateOrderSampleIndex = 0;
    std::vector<SleepinessCandidateOrder> candidateOrders;

    bool operator==(const SleepinessInterruptedWakePlaybackPolicy&) const = default;
};

struct SleepinessPlaybackSet {
    SleepinessPlaybackPolicy sleep;
    SleepinessPlaybackPolicy yawn;
    SleepinessPlaybackPolicy naturalWake;
    SleepinessInterruptedWakePlaybackPolicy interruptedWake;
    SleepinessPlaybackPolicy dragWake;

    static SleepinessPlaybackSet defaults();
    bool operator==(const SleepinessPlaybackSet&) const = default;
};

// Every key required once the section is present.
struct SleepinessDrivePolicy {
    SleepinessMemoryKeys memoryKeys;
    std::string fullscreenEdgePeekSignalKey;
    std::string restingActionId;
    std::vector<std::string> sleepFinishedActionIds;
    SleepinessValuePolicy value;
    std::vector<SleepinessInteractionDelta> interactionDeltas;
    SleepinessCurvePolicy curves;
    SleepinessPlaybackSet playback;

    // Field for field the shipped manifest's section.
    static SleepinessDrivePolicy defaults();
    bool operator==(const SleepinessDrivePolicy&) const = default;
};

struct RuntimeDirectorManifest {
    // Platform name -> tunable set (a repeated key inside a map: the later wins).
    std::map<std::string, ThresholdSet, std::less<>> thresholds;
    std::map<std::string, CapabilityRule, std::less<>> capabilities;
    ToyWandActions toyWandActions = ToyWandActions::defaults();
    SleepinessDrivePolicy sleepinessDrive = SleepinessDrivePolicy::defaults();

    bool operator==(const RuntimeDirectorManifest&) const = default;
};

// ---------------------------------------------------------------- behavior graphs

struct BehaviorSideCandidates {
    std::string signal;
    std::vector<std::string> left;
    std::vector<std::string> right;

    bool operator==(const BehaviorSideCandidates&) const = default;
};

struct BehaviorUtilityTerm {
    std::string signal;
    double weight = 0;
    std::optional<std::string> curve;

    bool operator==(const BehaviorUtilityTerm&) const = default;
};

struct BehaviorUtility {
    double threshold = 0;
    std::vector<BehaviorUtilityTerm> terms;

    bool operator==(const BehaviorUtility&) const = default;
};

struct BehaviorMovement {
    std::optional<std::string> directionSignal;
    std::optional<std::string> distanceSignal;
    std::optional<std::string> durationSignal;
    std::optional<double> distance;
    std::optional<double> durationSeconds;
    std::optional<std::string> surface;
    std::optional<std::string> easing;

    bool operator==(const BehaviorMovement&) const = default;
};

struct ScoreAdjustment {
    std::optional<std::string> signal;
    std::optional<std::string> memory;
    std::optional<std::vector<std::string>> recentFamilies;
    std::optional<double> windowSeconds;
    std::optional<double> at;
    std::optional<double> until;
    double amount = 0;
    std::optional<std::string> curve;

    bool operator==(const ScoreAdjustment&) const = default;
};

// `id`, `event` and `type` required; the defaults of the optional keys depend
// on the node type and are the engine's to apply. `state`, `playbackMode` and
// `event` stay texts: the engine interprets them when used.
struct BehaviorNode {
    std::string id;
    std::string event;
    BehaviorNodeType type = BehaviorNodeType::Play;
    std::optional<BehaviorSelectionMode> selectionMode;
    std::optional<BehaviorChannel> channel;
    std::optional<std::string> state;
    std::optional<double> score;
    std::optional<double> probability;
    std::optional<std::string> probabilitySignal;
    std::optional<std::string> probabilityThreshold;
    std::optional<BehaviorConditionGroup> conditions;
    std::optional<std::vector<std::string>> allowedStates;    // present and empty: no state allowed
    std::optional<std::vector<std::string>> friendlyActions;  // present and empty: no action friendly
    std::vector<std::string> suppressedStates;
    std::vector<std::string> restingActions;
    std::vector<std::string> actionCandidates;
    std::optional<BehaviorSideCandidates> sideCandidates;
    std::optional<std::string> fallbackAction;
    std::optional<std::string> playbackMode;
    std::optional<std::uint32_t> priority;
    std::optional<double> cooldownSeconds;
    std::optional<bool> interruptible;
    std::optional<std::string> returnPolicy;
    std::optional<std::string> resumeCheckpoint;
    std::optional<double> resumeDeadlineSeconds;
    std::optional<double> minDurationSeconds;
    std::optional<double> maxDurationSeconds;
    std::optional<bool> randomizeDuration;
    std::optional<std::string> memoryFamily;
    std::vector<ScoreAdjustment> scoreAdjustments;
    std::optional<std::string> memoryKey;
    std::optional<BehaviorMovement> movement;
    std::optional<double> waitSeconds;
    std::optional<BehaviorUtility> utility;
    std::optional<std::string> status;
    std::vector<BehaviorNode> children;

    bool operator==(const BehaviorNode&) const = default;
};

struct BehaviorGraph {
    std::string id;
    std::vector<BehaviorNode> nodes;  // the entry nodes, document order

    bool operator==(const BehaviorGraph&) const = default;
};

// ---------------------------------------------------------------- continuation manifest

struct ContinuationSelectorCandidate {
    std::string action;
    std::optional<std::string> fallbackAction;
    std::optional<std::string> memoryFamily;
    std::optional<std::string> status;

    bool operator==(const ContinuationSelectorCandidate&) const = default;
};

struct ContinuationSelector {
    ContinuationSelectorType type = ContinuationSelectorType::RandomCandidate;
    double perActionCooldownSeconds = 0;  // absent or null: 0
    std::vector<ContinuationSelectorCandidate> candidates;

    bool operator==(const ContinuationSelector&) const = default;
};

// All optional; what an absent key means is the engine's to apply.
struct ContinuationPlayback {
    std::vector<std::string> actionCandidates;
    std::optional<std::string> fallbackAction;
    std::optional<std::string> playbackMode;
    std::optional<bool> shouldReturnToIdle;
    std::optional<std::string> state;
    std::optional<std::string> returnPolicy;
    std::optional<std::uint32_t> priority;
    std::optional<bool> interruptible;
    std::optional<std::string> memoryFamily;
    std::optional<std::string> status;
    std::optional<std::string> resumeCheckpoint;
    std::optional<double> resumeDeadlineSeconds;

    bool operator==(const ContinuationPlayback&) const = default;
};

struct ContinuationEffect {
    std::string type;  // only "recordMemory" does anything
    std::optional<std::string> memoryKey;

    bool operator==(const ContinuationEffect&) const = default;
};

struct ContinuationRule {
    std::string id;
    std::optional<std::vector<std::string>> afterActions;   // present and empty: never applies
    bool afterMovement = false;                             // absent or null: false
    std::optional<std::vector<std::string>> allowedStates;  // present and empty: never applies
    std::vector<std::string> suppressedStates;
    std::optional<double> probability;
    std::optional<std::string> probabilitySignal;
    std::optional<BehaviorConditionGroup> conditions;
    std::optional<BehaviorSideCandidates> sideCandidates;
    std::optional<ContinuationSelector> selector;
    ContinuationPlayback play;
    std::vector<ContinuationEffect> effects;

    bool operator==(const ContinuationRule&) const = default;
};

struct ContinuationManifest {
    std::vector<ContinuationRule> rules;  // the order in which they are tried

    bool operator==(const ContinuationManifest&) const = default;
};

// ---------------------------------------------------------------- readers
// Each takes a whole document (one JSON object) and throws json::Error.

RuntimeDirectorManifest read_director_manifest(std::string_view text);
BehaviorGraph read_behavior_graph(std::string_view text);
ContinuationManifest read_continuation_manifest(std::string_view text);

// A node's or rule's `conditions` value: nothing for null, else an object
// {"all", "any"} or an array of at most two lists by position.
std::optional<BehaviorConditionGroup> readBehaviorConditionGroup(const json::Document& document,
                                                                 const json::Node& node);
// One condition; fails with "data did not match any variant of untagged enum
// BehaviorCondition" when no form reads.
BehaviorCondition readBehaviorCondition(const json::Document& document, const json::Node& node);

}  // namespace plovtern_runtime

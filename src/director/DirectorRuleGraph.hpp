#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "director/DirectorManualTriggerSummary.hpp"
#include "director/DirectorPackHostCapabilities.hpp"
#include "director/DirectorPointerRuntimeInput.hpp"
#include "platform/JSONValue.hpp"

namespace plovtern {

std::string_view toString(DirectorPointerInteractionKind kind);
std::string_view toString(DirectorPointerZone zone);
// Exact, case-sensitive names; nullopt for anything else.
std::optional<DirectorPointerInteractionKind> directorPointerInteractionKindFromString(std::string_view raw);
std::optional<DirectorPointerZone> directorPointerZoneFromString(std::string_view raw);

// Every reader below throws DesktopBridgeFailure "cache_manifest_schema_invalid", with no details, at its
// first failed check; a nested reader's failure passes through unchanged.

struct DirectorPointerRuleTrigger {
    DirectorPointerInteractionKind interaction = DirectorPointerInteractionKind::proximity;
    std::optional<DirectorPointerZone> zone;
    std::optional<std::int64_t> minDistancePx;
    std::optional<std::int64_t> maxDistancePx;  // not below minDistancePx
    std::optional<std::int64_t> minDwellMs;     // always there for dwell
    std::optional<double> minSpeedPxPerSec;     // always there for motion
    std::optional<double> probability;
    bool operator==(const DirectorPointerRuleTrigger&) const = default;

    // Reads the trigger's own object, which also holds its "type".
    static DirectorPointerRuleTrigger read(const JSONValue::Object& object);
    // Absent (nullptr): none; else a whole number inside the closed range, or the message.
    static std::optional<std::int64_t> optionalInt(const JSONValue* value, std::int64_t lowest, std::int64_t highest,
                                                   const char* message);
    // Absent (nullptr): none; else a finite number inside the closed range, or the message.
    static std::optional<double> optionalDouble(const JSONValue* value, double lowest, double highest,
                                                const char* message);
};

// What fires an entrypoint.
struct DirectorRuleTrigger {
    struct Manual {
        std::string triggerId;
        std::optional<std::string> label;  // trimmed, 1 to 80 characters
        bool operator==(const Manual&) const = default;
    };
    struct Idle {
        std::int64_t minIdleMs = 0;
        std::optional<double> probability;
        bool operator==(const Idle&) const = default;
    };
    struct Timer {
        std::int64_t intervalMs = 0;
        std::optional<double> probability;
        bool operator==(const Timer&) const = default;
    };
    struct DesktopEvent {
        std::string eventName;
        bool operator==(const DesktopEvent&) const = default;
    };
    std::variant<Manual, Idle, Timer, DesktopEvent, DirectorPointerRuleTrigger> value;
    bool operator==(const DirectorRuleTrigger&) const = default;

    static DirectorRuleTrigger read(const JSONValue& json);
    // Idle and timer triggers: absent (nullptr) is none; else a finite number from 0 to 1.
    static std::optional<double> optionalProbability(const JSONValue* value);
    // Manual triggers: absent (nullptr) is none; else a string, trimmed, of 1 to 80 characters.
    static std::optional<std::string> optionalLabel(const JSONValue* value);
};

struct DirectorRuleEntrypoint {
    std::string entrypointId;
    DirectorRuleTrigger trigger;
    std::string sequenceId;
    std::int64_t priority = 0;  // 0 to 10000; higher wins
    std::optional<std::string> cooldownKey;
    std::optional<std::int64_t> cooldownMs;
    bool enabled = true;
    bool operator==(const DirectorRuleEntrypoint&) const = default;

    static DirectorRuleEntrypoint read(const JSONValue& json);
    // The duration rule of every rule document: a whole number of milliseconds from 1 to 600000.
    static std::int64_t durationMs(const JSONValue* value, const char* message);
};

struct DirectorRuleStep;

struct DirectorRuleRandomBranch {
    double weight = 1;  // above 0, at most 10000, need not be whole
    std::vector<DirectorRuleStep> steps;
    bool operator==(const DirectorRuleRandomBranch& other) const;

    static DirectorRuleRandomBranch read(const JSONValue& json);
};

struct DirectorRuleStep {
    struct PlayAction {
        std::string actionId;
        std::optional<std::string> playbackMode;  // "loop", "oneshot", "hold" or "oneshot_to_hold"
        bool waitForCompletion = false;
        std::optional<std::string> mirrorMode;  // "inherit" or "disabled"
        bool operator==(const PlayAction&) const = default;
    };
    struct Wait {
        std::int64_t durationMs = 0;
        bool operator==(const Wait&) const = default;
    };
    struct Random {
        std::vector<DirectorRuleRandomBranch> branches;  // 2 to 16
        bool operator==(const Random&) const = default;
    };
    struct SetCooldown {
        std::string key;
        std::int64_t durationMs = 0;
        bool operator==(const SetCooldown&) const = default;
    };
    struct HostCapability {
        DirectorPackHostCapabilityKind kind = DirectorPackHostCapabilityKind::faceMouse;
        DirectorPackHostCapabilityPayload payload;
        JSONValue::Object rawPayload;  // the whole step object, "type" included
        bool operator==(const HostCapability&) const = default;
    };
    std::variant<PlayAction, Wait, Random, SetCooldown, HostCapability> value;
    bool operator==(const DirectorRuleStep&) const = default;

    // Random steps inside random branches may nest this deep and no deeper: a deeper branch is refused as an
    // invalid random branch, so neither reading nor walking a pack's steps can run out of stack.
    static constexpr std::size_t maximumRandomNesting = 16;

    static DirectorRuleStep read(const JSONValue& json);
    // "playAction", "wait", "random", "setCooldown" or the capability kind's name.
    std::string_view type() const;
    // The action ids the steps play, in order, each random branch's in turn; duplicates stay.
    static std::vector<std::string> actionIds(const std::vector<DirectorRuleStep>& steps);
};

struct DirectorRuleSequence {
    std::string sequenceId;
    std::vector<DirectorRuleStep> steps;  // 1 to 500
    bool operator==(const DirectorRuleSequence&) const = default;

    static DirectorRuleSequence read(const JSONValue& json);
};

// A pack's "director-rules.v1" document: entrypoints and the sequences they run.
struct DirectorRuleGraph {
    std::string schemaVersion;
    std::vector<DirectorRuleEntrypoint> entrypoints;  // document order, ids unique
    std::vector<DirectorRuleSequence> sequences;      // document order, ids unique
    std::optional<JSONValue> metadata;                // as written, of any type
    bool operator==(const DirectorRuleGraph&) const = default;

    static DirectorRuleGraph read(const JSONValue& json);
    // The first with exactly that id; nullptr when none.
    const DirectorRuleSequence* sequence(std::string_view id) const;
    const DirectorRuleEntrypoint* entrypoint(std::string_view id) const;
    // One summary per enabled manual entrypoint, labelled by its trigger or after the trigger id, in the
    // control panel's listing order.
    std::vector<DirectorManualTriggerSummary> manualTriggerSummaries() const;
};

}  // namespace plovtern

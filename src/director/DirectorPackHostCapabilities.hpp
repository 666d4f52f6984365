#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "director/DirectorPackManifest.hpp"
#include "director/DirectorPackMoveTarget.hpp"
#include "platform/JSONValue.hpp"
#include "platform/async/Task.hpp"

namespace plovtern {

// What a director rule step may ask the host to do with the pet window or the screen.
enum class DirectorPackHostCapabilityKind {
    faceMouse,
    faceCrossScreenTarget,
    moveBy,
    moveTo,
    scaleTo,
    rotateTo,
    setOpacity,
    playTimeline,
    playScreenEffect,
};

inline constexpr std::array allDirectorPackHostCapabilityKinds{
    DirectorPackHostCapabilityKind::faceMouse,        DirectorPackHostCapabilityKind::faceCrossScreenTarget,
    DirectorPackHostCapabilityKind::moveBy,           DirectorPackHostCapabilityKind::moveTo,
    DirectorPackHostCapabilityKind::scaleTo,          DirectorPackHostCapabilityKind::rotateTo,
    DirectorPackHostCapabilityKind::setOpacity,       DirectorPackHostCapabilityKind::playTimeline,
    DirectorPackHostCapabilityKind::playScreenEffect,
};

std::string_view toString(DirectorPackHostCapabilityKind kind);
// Exact, case-sensitive names; nullopt for anything else.
std::optional<DirectorPackHostCapabilityKind> directorPackHostCapabilityKindFromString(std::string_view raw);

// Where a screen effect is aimed. Offsets and points are screen points, y upward.
struct DirectorScreenEffectTarget {
    struct Pointer {
        std::string tracking;  // "locked" or "live"
        double offsetX = 0, offsetY = 0;
        bool operator==(const Pointer&) const = default;
    };
    struct Pet {
        std::string anchor;  // "center", "top", "bottom", "left" or "right"
        double offsetX = 0, offsetY = 0;
        bool operator==(const Pet&) const = default;
    };
    struct ScreenPoint {
        double x = 0, y = 0;
        bool operator==(const ScreenPoint&) const = default;
    };
    std::variant<Pointer, Pet, ScreenPoint> value;
    bool operator==(const DirectorScreenEffectTarget&) const = default;

    // Throws DesktopBridgeFailure "cache_manifest_schema_invalid" at the first failed check.
    static DirectorScreenEffectTarget read(const JSONValue& json);
};

// The validated arguments of one capability step; the alternative's index is its kind's.
struct DirectorPackHostCapabilityPayload {
    struct FaceMouse {
        bool operator==(const FaceMouse&) const = default;
    };
    struct FaceCrossScreenTarget {
        std::optional<DesktopWindowTargetScreen> screen;  // never current
        bool operator==(const FaceCrossScreenTarget&) const = default;
    };
    struct MoveBy {
        double dx = 0, dy = 0;
        std::int64_t durationMs = 0;
        std::optional<std::string> easing;  // one of the motion easing names, kept as text
        bool operator==(const MoveBy&) const = default;
    };
    struct MoveTo {
        DirectorPackMoveTarget target;
        std::int64_t durationMs = 0;
        std::optional<std::string> easing;
        bool operator==(const MoveTo&) const = default;
    };
    struct ScaleTo {
        double scale = 1;
        std::int64_t durationMs = 0;
        std::optional<std::string> easing;
        bool operator==(const ScaleTo&) const = default;
    };
    struct RotateTo {
        double degrees = 0;
        std::int64_t durationMs = 0;
        std::optional<std::string> easing;
        bool operator==(const RotateTo&) const = default;
    };
    struct SetOpacity {
        double opacity = 1;
        std::int64_t durationMs = 0;
        std::optional<std::string> easing;
        bool operator==(const SetOpacity&) const = default;
    };
    struct PlayTimeline {
        std::string timelineId;
        bool operator==(const PlayTimeline&) const = default;
    };
    struct PlayScreenEffect {
        std::string effectId;
        std::optional<DirectorScreenEffectTarget> target;
        std::optional<std::int64_t> durationMs;
        bool waitForCompletion = false;
        bool operator==(const PlayScreenEffect&) const = default;
    };
    std::variant<FaceMouse, FaceCrossScreenTarget, MoveBy, MoveTo, ScaleTo, RotateTo, SetOpacity, PlayTimeline,
                 PlayScreenEffect>
        value;
    bool operator==(const DirectorPackHostCapabilityPayload&) const = default;

    DirectorPackHostCapabilityKind kind() const { return static_cast<DirectorPackHostCapabilityKind>(value.index()); }

    // Reads the arguments of a step of the given kind from the step's own object, where they sit beside its
    // "type". Keys the kind does not read are ignored. Throws DesktopBridgeFailure "cache_manifest_schema_invalid"
    // at the first failed check.
    static DirectorPackHostCapabilityPayload read(DirectorPackHostCapabilityKind kind, const JSONValue::Object& object);

    // The argument rules, each failing with the message it is given. nullptr is an absent key; a JSON null
    // is a present value of the wrong type.
    // A whole number of milliseconds from 1 to 600000; absent fails.
    static std::int64_t durationMs(const JSONValue* value, const char* message);
    // Absent: none; else a whole number from 0 to 10000.
    static std::optional<std::int64_t> optionalInset(const JSONValue* value, const char* message);
    // Absent: 0; else a finite number from -100000 to 100000.
    static double optionalOffset(const JSONValue* value, const char* message);
};

enum class DirectorPackHostCapabilityResultStatus { accepted, rejected, noOp };

std::string_view toString(DirectorPackHostCapabilityResultStatus status);
std::optional<DirectorPackHostCapabilityResultStatus> directorPackHostCapabilityResultStatusFromString(
    std::string_view raw);

// What sequence execution sends the host for one capability step.
struct DirectorPackHostCapabilityRequest {
    std::string entrypointId;
    std::string sequenceId;
    DirectorPackHostCapabilityKind capability = DirectorPackHostCapabilityKind::faceMouse;
    DirectorPackHostCapabilityPayload payload;  // its kind is always `capability`
    JSONValue::Object rawPayload;               // the step's object as read, "type" included
    std::int64_t remainingSequenceDurationMs = 0;
    bool operator==(const DirectorPackHostCapabilityRequest&) const = default;
};

struct DirectorPackHostCapabilityResult {
    DirectorPackHostCapabilityResultStatus status = DirectorPackHostCapabilityResultStatus::accepted;
    std::optional<std::string> reason;  // a short camelCase word; none on plain success
    std::optional<JSONValue> details;   // extra facts about a success
    bool operator==(const DirectorPackHostCapabilityResult&) const = default;
};

// The host that carries out capability steps: the pet window adapter.
class DirectorPackHostCapabilityHosting {
public:
    virtual ~DirectorPackHostCapabilityHosting() = default;
    // Never throws: a capability that cannot be carried out is a rejected or noOp result with a reason.
    // The request is taken by value: the task is lazy and may start after the caller's copy is gone.
    virtual async::Task<DirectorPackHostCapabilityResult> performDirectorHostCapability(
        DirectorPackHostCapabilityRequest request) = 0;
};

// Which capability names a pack manifest may list.
struct DirectorHostCapabilityPolicy {
    std::set<std::string> allowedCapabilities;

    // The application's policy, built once on first use.
    static const DirectorHostCapabilityPolicy& current();

    // Returns when every listed name is allowed (exact text); else throws DesktopBridgeFailure
    // "director_pack_capability_unsupported" with details {"capabilities": [the other names, unique, sorted]}.
    void validate(const std::vector<std::string>& capabilities) const;
    // The manifest's capability list, as the installer checks a pack it installs or reuses.
    // (A template, so that a braced list of names never reads as a manifest.)
    template <std::same_as<DirectorPackManifestPayload> Manifest>
    void validate(const Manifest& manifest) const {
        validate(manifest.capabilities);
    }
};

}  // namespace plovtern

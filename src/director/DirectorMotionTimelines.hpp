#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "director/DirectorMotionEasing.hpp"
#include "platform/JSONValue.hpp"

namespace plovtern {

// What a track drives: the pet window's position or the pet sprite's look.
enum class DirectorMotionTarget { window, sprite };
enum class DirectorMotionProperty { x, y, scale, rotation, opacity };

std::string_view toString(DirectorMotionTarget target);
std::string_view toString(DirectorMotionProperty property);
// Exact, case-sensitive names; nullopt for anything else.
std::optional<DirectorMotionTarget> directorMotionTargetFromString(std::string_view raw);
std::optional<DirectorMotionProperty> directorMotionPropertyFromString(std::string_view raw);

struct DirectorMotionKeyframe {
    std::int64_t atMs = 0;  // from the timeline's start
    double value = 0;
    std::optional<DirectorMotionEasing> easing;  // the curve towards the next keyframe; none is linear
    bool operator==(const DirectorMotionKeyframe&) const = default;

    // Throws DesktopBridgeFailure "cache_manifest_schema_invalid" at the first failed check.
    static DirectorMotionKeyframe read(const JSONValue& json);
};

struct DirectorMotionTrack {
    DirectorMotionTarget target = DirectorMotionTarget::window;
    DirectorMotionProperty property = DirectorMotionProperty::x;
    std::vector<DirectorMotionKeyframe> keyframes;  // ascending by atMs once read
    bool operator==(const DirectorMotionTrack&) const = default;

    static DirectorMotionTrack read(const JSONValue& json);
};

struct DirectorMotionTimeline {
    std::string timelineId;
    std::int64_t durationMs = 0;
    std::vector<DirectorMotionTrack> tracks;
    bool operator==(const DirectorMotionTimeline&) const = default;

    static DirectorMotionTimeline read(const JSONValue& json);
};

// A pack's "director-motion.v1" document.
struct DirectorMotionTimelines {
    std::string schemaVersion;
    std::vector<DirectorMotionTimeline> timelines;  // document order, ids unique
    std::optional<JSONValue> metadata;
    bool operator==(const DirectorMotionTimelines&) const = default;

    static DirectorMotionTimelines read(const JSONValue& json);
    // Exact id match; nullptr when none.
    const DirectorMotionTimeline* timeline(std::string_view id) const;
};

struct DirectorMotionTrackSample {
    std::size_t trackIndex = 0;
    DirectorMotionTarget target = DirectorMotionTarget::window;
    DirectorMotionProperty property = DirectorMotionProperty::x;
    double value = 0;
    bool operator==(const DirectorMotionTrackSample&) const = default;
};

// Track values at a moment of a timeline: raw, unclamped, one per track in track order.
struct DirectorMotionSampler {
    static double sample(const DirectorMotionTrack& track, std::int64_t elapsedMs);
    static std::vector<DirectorMotionTrackSample> sample(const DirectorMotionTimeline& timeline,
                                                         std::int64_t elapsedMs);
};

}  // namespace plovtern

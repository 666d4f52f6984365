#include "director/DirectorMotionTimelines.hpp"

#include <algorithm>
#include <array>

#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

constexpr std::array allTargets{DirectorMotionTarget::window, DirectorMotionTarget::sprite};
constexpr std::array allProperties{DirectorMotionProperty::x, DirectorMotionProperty::y,
                                   DirectorMotionProperty::scale, DirectorMotionProperty::rotation,
                                   DirectorMotionProperty::opacity};

}  // namespace

std::string_view toString(DirectorMotionTarget target) {
    switch (target) {
        case DirectorMotionTarget::window: return "window";
        case DirectorMotionTarget::sprite: return "sprite";
    }
    return "window";
}

std::string_view toString(DirectorMotionProperty property) {
    switch (property) {
        case DirectorMotionProperty::x: return "x";
        case DirectorMotionProperty::y: return "y";
        case DirectorMotionProperty::scale: return "scale";
        case DirectorMotionProperty::rotation: return "rotation";
        case DirectorMotionProperty::opacity: return "opacity";
    }
    return "x";
}

std::optional<DirectorMotionTarget> directorMotionTargetFromString(std::string_view raw) {
    for (const auto target : allTargets) {
        if (toString(target) == raw) return target;
    }
    return std::nullopt;
}

std::optional<DirectorMotionProperty> directorMotionPropertyFromString(std::string_view raw) {
    for (const auto property : allProperties) {
        if (toString(property) == raw) return property;
    }
    return std::nullopt;
}

DirectorMotionKeyframe DirectorMotionKeyframe::read(const JSONValue&) {
    throw DesktopBridgeFailure("cache_manifest_schema_invalid", "Director motion keyframe is invalid");
}
DirectorMotionTrack DirectorMotionTrack::read(const JSONValue&) {
    throw DesktopBridgeFailure("cache_manifest_schema_invalid", "Director motion track is invalid");
}
DirectorMotionTimeline DirectorMotionTimeline::read(const JSONValue&) {
    throw DesktopBridgeFailure("cache_manifest_schema_invalid", "Director motion timeline is invalid");
}
DirectorMotionTimelines DirectorMotionTimelines::read(const JSONValue&) {
    throw DesktopBridgeFailure("cache_manifest_schema_invalid", "Director motion timelines document is invalid");
}

const DirectorMotionTimeline* DirectorMotionTimelines::timeline(std::string_view id) const {
    for (const auto& candidate : timelines) {
        if (candidate.timelineId == id) return &candidate;
    }
    return nullptr;
}

double DirectorMotionSampler::sample(const DirectorMotionTrack& track, std::int64_t elapsedMs) {
    const auto& keyframes = track.keyframes;
    if (keyframes.empty()) return 0;
    if (elapsedMs <= keyframes.front().atMs) return keyframes.front().value;
    if (elapsedMs >= keyframes.back().atMs) return keyframes.back().value;
    for (const auto& keyframe : keyframes) {
        if (keyframe.atMs == elapsedMs) return keyframe.value;
    }
    for (std::size_t i = 0; i + 1 < keyframes.size(); ++i) {
        const auto& from = keyframes[i];
        const auto& to = keyframes[i + 1];
        if (!(from.atMs < elapsedMs && elapsedMs < to.atMs)) continue;
        // In doubles: a timeline built in code may hold times whose differences overflow 64 bits. The gap
        // is at least 2 here; the floor of 1 keeps a zero gap from ever dividing.
        const double gap = std::max(static_cast<double>(to.atMs) - static_cast<double>(from.atMs), 1.0);
        const double progress = (static_cast<double>(elapsedMs) - static_cast<double>(from.atMs)) / gap;
        return from.value + (to.value - from.value) * value(from.easing.value_or(DirectorMotionEasing::linear), progress);
    }
    // Not reached: with the first keyframe before t and the last after it, some neighbours straddle t.
    return keyframes.back().value;
}

std::vector<DirectorMotionTrackSample> DirectorMotionSampler::sample(const DirectorMotionTimeline& timeline,
                                                                     std::int64_t elapsedMs) {
    std::vector<DirectorMotionTrackSample> samples;
    samples.reserve(timeline.tracks.size());
    for (std::size_t index = 0; index < timeline.tracks.size(); ++index) {
        const auto& track = timeline.tracks[index];
        samples.push_back({.trackIndex = index, .target = track.target, .property = track.property,
                           .value = sample(track, elapsedMs)});
    }
    return samples;
}

}  // namespace plovtern

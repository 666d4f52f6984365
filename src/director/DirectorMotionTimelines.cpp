/*
 * Reads a motion timelines document into typed values and samples them at a point in time. Reading
 * descends from document to timeline to track to keyframe, and the first problem met throws, so a
 * caller gets a complete document or none. Rules that span several parts, such as keyframe order
 * and unique ids, are checked by the level that holds all of those parts. Sampling keeps no state,
 * so times may be asked for in any order.
 */
#include "director/DirectorMotionTimelines.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <set>
#include <string>

#include "director/DirectorJSONReading.hpp"

namespace plovtern {

namespace {

// The look-ups by name walk these two lists, so a new target or property has to be added here as
// well as to its toString to be readable.
constexpr std::array allTargets{DirectorMotionTarget::window, DirectorMotionTarget::sprite};
constexpr std::array allProperties{DirectorMotionProperty::x, DirectorMotionProperty::y, DirectorMotionProperty::scale,
                                   DirectorMotionProperty::rotation, DirectorMotionProperty::opacity};

// Ten minutes. It bounds both a timeline's duration and a keyframe's time; the tighter limit, the
// timeline's own duration, is applied once the tracks are read.
constexpr std::int64_t maximumTimeMs = 600000;
constexpr double maximumValue = 100000;

// Keeps the noreturn promise, which lets the readers below dereference a pointer or optional
// straight after the check that calls this.
[[noreturn]] void fail(const char* message) { DirectorJSONReading::failSchema(message); }

// These documents refuse keys they do not know, unlike the other director documents.
bool onlyKeys(const JSONValue::Object& object, std::initializer_list<std::string_view> known) {
    // Looks only for surplus keys: an empty object passes, and missing members are caught by each
    // reader's own look-ups.
    return std::all_of(object.begin(), object.end(), [&](const auto& member) {
        return std::find(known.begin(), known.end(), member.first) != known.end();
    });
}

using DirectorJSONReading::arrayAt;
using DirectorJSONReading::integerIn;
using DirectorJSONReading::numberAt;
using DirectorJSONReading::stringAt;

// "^[a-zA-Z0-9._:-]{1,120}$"
bool isTimelineIdentifier(std::string_view text) { return DirectorJSONReading::isIdentifier(text, 120); }

// Descends through objects and arrays, so a number at any depth counts; text, booleans and null
// pass.
bool numbersAreFinite(const JSONValue& value) {
    if (const auto* number = value.number()) return std::isfinite(*number);
    if (const auto* object = value.object()) {
        return std::all_of(object->begin(), object->end(),
                           [](const auto& member) { return numbersAreFinite(member.second); });
    }
    if (const auto* array = value.array()) return std::all_of(array->begin(), array->end(), numbersAreFinite);
    return true;
}

}  // namespace

std::string_view toString(DirectorMotionTarget target) {
    switch (target) {
        case DirectorMotionTarget::window:
            return "window";
        case DirectorMotionTarget::sprite:
            return "sprite";
    }
    return "window";
}

std::string_view toString(DirectorMotionProperty property) {
    switch (property) {
        case DirectorMotionProperty::x:
            return "x";
        case DirectorMotionProperty::y:
            return "y";
        case DirectorMotionProperty::scale:
            return "scale";
        case DirectorMotionProperty::rotation:
            return "rotation";
        case DirectorMotionProperty::opacity:
            return "opacity";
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

DirectorMotionKeyframe DirectorMotionKeyframe::read(const JSONValue& json) {
    const auto* object = json.object();
    if (object == nullptr) fail("Director motion keyframe is invalid");
    if (!onlyKeys(*object, {"atMs", "value", "easing"})) fail("Director motion keyframe has unsupported fields");
    // 250.0 is read as 250, while 250.5, -1 and 600001 are refused.
    const auto atMs = integerIn(*object, "atMs", 0, maximumTimeMs);
    if (!atMs) fail("Director motion keyframe is invalid");
    const auto* value = numberAt(*object, "value");
    // Written so that NaN fails too.
    if (value == nullptr || !(*value >= -maximumValue && *value <= maximumValue)) {
        fail("Director motion keyframe is invalid");
    }
    std::optional<DirectorMotionEasing> easing;
    // Looked up by hand because a missing easing is allowed but a bad one is not: null, a number
    // or an unknown name fails. When the key is absent the field stays empty and sampling treats
    // it as linear.
    if (const auto found = object->find("easing"); found != object->end()) {
        const auto* name = found->second.string();
        if (name != nullptr) easing = directorMotionEasingFromString(*name);
        if (!easing) fail("Director motion easing is invalid");
    }
    return DirectorMotionKeyframe{.atMs = *atMs, .value = *value, .easing = easing};
}

// Checks a track on its own only. The order of its keyframes and their fit within the duration are
// left to the timeline reader, which knows the duration.
DirectorMotionTrack DirectorMotionTrack::read(const JSONValue& json) {
    const auto* object = json.object();
    if (object == nullptr) fail("Director motion track is invalid");
    if (!onlyKeys(*object, {"target", "property", "keyframes"})) fail("Director motion track has unsupported fields");
    const auto* targetName = stringAt(*object, "target");
    // A missing name, one that is not text and an unknown one all end as an empty optional, so the
    // single test below covers them.
    const auto target = targetName ? directorMotionTargetFromString(*targetName) : std::nullopt;
    const auto* propertyName = stringAt(*object, "property");
    const auto property = propertyName ? directorMotionPropertyFromString(*propertyName) : std::nullopt;
    const auto* keyframes = arrayAt(*object, "keyframes");
    // The null test has to stand before the size tests. From 2 to 500 keyframes are accepted.
    if (!target || !property || keyframes == nullptr || keyframes->size() < 2 || keyframes->size() > 500) {
        fail("Director motion track is invalid");
    }
    DirectorMotionTrack track{.target = *target, .property = *property, .keyframes = {}};
    track.keyframes.reserve(keyframes->size());
    for (const auto& keyframe : *keyframes) track.keyframes.push_back(DirectorMotionKeyframe::read(keyframe));
    return track;
}

DirectorMotionTimeline DirectorMotionTimeline::read(const JSONValue& json) {
    const auto* object = json.object();
    if (object == nullptr) fail("Director motion timeline is invalid");
    if (!onlyKeys(*object, {"timelineId", "durationMs", "tracks"})) {
        fail("Director motion timeline has unsupported fields");
    }
    const auto* timelineId = stringAt(*object, "timelineId");
    if (timelineId == nullptr || !isTimelineIdentifier(*timelineId)) fail("Director motion timeline is invalid");
    // Starts at 1, so a timeline of no length is refused.
    const auto durationMs = integerIn(*object, "durationMs", 1, maximumTimeMs);
    if (!durationMs) fail("Director motion timeline is invalid");
    const auto* tracks = arrayAt(*object, "tracks");
    if (tracks == nullptr || tracks->empty() || tracks->size() > 50) fail("Director motion timeline is invalid");
    DirectorMotionTimeline timeline{.timelineId = *timelineId, .durationMs = *durationMs, .tracks = {}};
    timeline.tracks.reserve(tracks->size());
    for (const auto& track : *tracks) timeline.tracks.push_back(DirectorMotionTrack::read(track));
    // Every track is read before any is checked against the others or the duration.
    for (const auto& track : timeline.tracks) {
        // Starts afresh for each track, so tracks may share times; -1 lets a first keyframe at 0
        // pass.
        std::int64_t previousMs = -1;
        for (const auto& keyframe : track.keyframes) {
            // Equal times fail too: 0, 400, 400 stops at the third keyframe. Sampling relies on
            // this order to find the one gap that holds a given time.
            if (keyframe.atMs <= previousMs) fail("Director motion keyframes must be strictly ordered");
            // A keyframe exactly at the duration is accepted. Nothing requires a first one at 0 or
            // a last one at the end, since sampling holds the outer values.
            if (keyframe.atMs > timeline.durationMs) fail("Director motion keyframe must not exceed timeline duration");
            previousMs = keyframe.atMs;
        }
    }
    return timeline;
}

DirectorMotionTimelines DirectorMotionTimelines::read(const JSONValue& json) {
    const auto* object = json.object();
    if (object == nullptr) fail("Director motion timelines document is invalid");
    if (!onlyKeys(*object, {"schemaVersion", "timelines", "metadata"})) {
        fail("Director motion timelines document has unsupported fields");
    }
    const auto* schemaVersion = stringAt(*object, "schemaVersion");
    if (schemaVersion == nullptr) fail("Director motion timelines document is invalid");
    const auto* timelines = arrayAt(*object, "timelines");
    if (timelines == nullptr) fail("Director motion timelines document is invalid");
    // A wrong version or a timeline count outside 1 to 200 gets a message of its own, apart from
    // the one for a member of the wrong type.
    if (*schemaVersion != "director-motion.v1" || timelines->empty() || timelines->size() > 200) {
        fail("Director motion timelines constants are unsupported");
    }
    DirectorMotionTimelines document{.schemaVersion = *schemaVersion, .timelines = {}, .metadata = std::nullopt};
    document.timelines.reserve(timelines->size());
    for (const auto& timeline : *timelines) document.timelines.push_back(DirectorMotionTimeline::read(timeline));
    // Holds views of the ids inside the document, so it is filled only after the last timeline has
    // been added and nothing there can move.
    std::set<std::string_view> ids;
    for (const auto& timeline : document.timelines) {
        if (!ids.insert(timeline.timelineId).second) fail("Director motion timeline ids must be unique");
    }
    // Optional, but when present it has to be an object; an explicit null fails.
    if (const auto found = object->find("metadata"); found != object->end()) {
        const auto* metadata = found->second.object();
        if (metadata == nullptr) fail("Director motion metadata is invalid");
        for (const auto& [key, value] : *metadata) {
            // The empty-key test applies to the top level only, while the number test reaches
            // nested values.
            if (key.empty() || !numbersAreFinite(value)) fail("Director motion metadata is invalid");
        }
        document.metadata = found->second;
    }
    return document;
}

// The pointer leads into this document's own list, so it is good only while the document lives and
// the list is unchanged. An unknown id gives nullptr.
const DirectorMotionTimeline* DirectorMotionTimelines::timeline(std::string_view id) const {
    for (const auto& candidate : timelines) {
        if (candidate.timelineId == id) return &candidate;
    }
    return nullptr;
}

// Keyframes of 10 at 0 ms with easeIn and 30 at 1000 ms, sampled at 500 ms, give a progress of
// 0.5, an eased share of 0.25 and a value of 10 + 20 * 0.25 = 15.
double DirectorMotionSampler::sample(const DirectorMotionTrack& track, std::int64_t elapsedMs) {
    const auto& keyframes = track.keyframes;
    if (keyframes.empty()) return 0;
    // Times up to the first keyframe, negative ones included, hold its value, and the next line
    // does the same past the last. What remains lies strictly between the two.
    if (elapsedMs <= keyframes.front().atMs) return keyframes.front().value;
    if (elapsedMs >= keyframes.back().atMs) return keyframes.back().value;
    // The search for a gap below is strict at both ends, so a time that falls on a middle keyframe
    // would match no gap. Returning here also gives the stored value without rounding.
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
        // The easing of the earlier keyframe shapes the way to the next one, so the last
        // keyframe's easing has no effect.
        return from.value +
               (to.value - from.value) * value(from.easing.value_or(DirectorMotionEasing::linear), progress);
    }
    // Not reached: with the first keyframe before t and the last after it, some neighbours straddle t.
    return keyframes.back().value;
}

// Gives one sample per track, in track order. Two tracks with the same target and property are not
// merged; trackIndex tells them apart. The elapsed time is not compared with the timeline's
// duration: past the end each track simply holds its last value.
std::vector<DirectorMotionTrackSample> DirectorMotionSampler::sample(const DirectorMotionTimeline& timeline,
                                                                     std::int64_t elapsedMs) {
    std::vector<DirectorMotionTrackSample> samples;
    samples.reserve(timeline.tracks.size());
    for (std::size_t index = 0; index < timeline.tracks.size(); ++index) {
        const auto& track = timeline.tracks[index];
        samples.push_back({.trackIndex = index,
                           .target = track.target,
                           .property = track.property,
                           .value = sample(track, elapsedMs)});
    }
    return samples;
}

}  // namespace plovtern

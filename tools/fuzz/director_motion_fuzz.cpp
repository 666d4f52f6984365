// Any bytes as a director pack's motion timelines document, parsed and read the way a pack load reads
// it: refused with "cache_manifest_schema_invalid" only, or read whole. A document that reads keeps its
// keyframes in order within the duration, samples to finite values between its keyframes' own at every
// time, finds each timeline by its id and keeps its metadata as written.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "FuzzJSON.hpp"
#include "FuzzSupport.hpp"
#include "director/DirectorMotionTimelines.hpp"
#include "platform/JSONParsing.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace {

using namespace plovtern;

void checkTrack(const DirectorMotionTrack& track, std::int64_t elapsedMs, double sampled) {
    const auto [lowest, highest] = std::minmax_element(track.keyframes.begin(), track.keyframes.end(),
                                                       [](const auto& a, const auto& b) { return a.value < b.value; });
    // One rounding of a segment's ends may land a hair outside them.
    if (!std::isfinite(sampled) || sampled < lowest->value - 1e-6 || sampled > highest->value + 1e-6) {
        fuzz::contractBroken();
    }
    for (const auto& keyframe : track.keyframes) {
        if (keyframe.atMs == elapsedMs && sampled != keyframe.value) fuzz::contractBroken();
    }
}

void checkTimeline(const DirectorMotionTimelines& document, const DirectorMotionTimeline& timeline) {
    if (document.timeline(timeline.timelineId) != &timeline) fuzz::contractBroken();
    for (const auto& track : timeline.tracks) {
        std::int64_t previousMs = -1;
        for (const auto& keyframe : track.keyframes) {
            if (keyframe.atMs <= previousMs || keyframe.atMs > timeline.durationMs) fuzz::contractBroken();
            previousMs = keyframe.atMs;
        }
    }
    const auto check = [&](std::int64_t elapsedMs) {
        const auto samples = DirectorMotionSampler::sample(timeline, elapsedMs);
        if (samples.size() != timeline.tracks.size()) fuzz::contractBroken();
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (samples[i].trackIndex != i) fuzz::contractBroken();
            checkTrack(timeline.tracks[i], elapsedMs, samples[i].value);
        }
    };
    check(-1);
    check(timeline.durationMs / 2);
    check(timeline.durationMs + 1);
    for (const auto& track : timeline.tracks) {
        for (const auto& keyframe : track.keyframes) {
            check(keyframe.atMs);
            check(keyframe.atMs + 1);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto json = fuzz::jsonOf(data, size);
    if (!json) return 0;
    try {
        const auto document = DirectorMotionTimelines::read(*json);
        for (const auto& timeline : document.timelines) checkTimeline(document, timeline);
        const auto& object = *json->object();
        const auto metadata = object.find("metadata");
        if (document.metadata != (metadata == object.end() ? std::nullopt : std::optional(metadata->second))) {
            fuzz::contractBroken();
        }
    } catch (const DesktopBridgeFailure& failure) {
        if (failure.code != "cache_manifest_schema_invalid" || failure.details) fuzz::contractBroken();
    }
    return 0;
}

#include "director/DirectorMotionTimelines.hpp"

#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

// Placeholder bodies: the reader and the sampler are being written.
std::string_view toString(DirectorMotionTarget) { return "window"; }
std::string_view toString(DirectorMotionProperty) { return "x"; }
std::optional<DirectorMotionTarget> directorMotionTargetFromString(std::string_view) { return std::nullopt; }
std::optional<DirectorMotionProperty> directorMotionPropertyFromString(std::string_view) { return std::nullopt; }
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
const DirectorMotionTimeline* DirectorMotionTimelines::timeline(std::string_view) const { return nullptr; }
double DirectorMotionSampler::sample(const DirectorMotionTrack&, std::int64_t) { return 0; }
std::vector<DirectorMotionTrackSample> DirectorMotionSampler::sample(const DirectorMotionTimeline&, std::int64_t) {
    return {};
}

}  // namespace plovtern

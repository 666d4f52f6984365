#include "petwindow/PetDirectorMotion.hpp"

namespace plovtern {

DirectorMotionTimelineTrackFlags DirectorMotionTimelineTrackFlags::of(const DirectorMotionTimeline& timeline) {
    DirectorMotionTimelineTrackFlags flags;
    for (const auto& track : timeline.tracks) {
        const bool window = track.target == DirectorMotionTarget::window;
        switch (track.property) {
            case DirectorMotionProperty::x:
            case DirectorMotionProperty::y: flags.hasWindowPositionTrack |= window; break;
            case DirectorMotionProperty::opacity: flags.hasOpacityTrack = true; break;
            // The window itself neither scales nor turns; only the sprite does.
            case DirectorMotionProperty::scale: flags.hasSpriteScaleTrack |= !window; break;
            case DirectorMotionProperty::rotation: flags.hasSpriteRotationTrack |= !window; break;
        }
    }
    return flags;
}

std::optional<double> timelineValue(const std::vector<DirectorMotionTrackSample>& samples,
                                    DirectorMotionTarget target, DirectorMotionProperty property) {
    // Samples come in track order: with two tracks on one property, the later one wins.
    for (auto sample = samples.rbegin(); sample != samples.rend(); ++sample) {
        if (sample->target == target && sample->property == property) return sample->value;
    }
    return std::nullopt;
}

}  // namespace plovtern

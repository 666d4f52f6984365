#include "petwindow/PetDirectorMotion.hpp"

namespace plovtern {

DirectorMotionTimelineTrackFlags DirectorMotionTimelineTrackFlags::of(const DirectorMotionTimeline&) { return {}; }

std::optional<double> timelineValue(const std::vector<DirectorMotionTrackSample>&, DirectorMotionTarget,
                                    DirectorMotionProperty) {
    return std::nullopt;
}

}  // namespace plovtern

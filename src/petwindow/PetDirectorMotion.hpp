#pragma once

#include <optional>
#include <string>
#include <vector>

#include "director/DirectorMotionTimelines.hpp"
#include "director/DirectorPackMoveTarget.hpp"

namespace plovtern {

// Which kinds of track a timeline has, as the pet window applies them.
struct DirectorMotionTimelineTrackFlags {
    bool hasWindowPositionTrack = false;  // window x or y
    bool hasOpacityTrack = false;         // opacity, either target
    bool hasSpriteScaleTrack = false;
    bool hasSpriteRotationTrack = false;
    bool operator==(const DirectorMotionTimelineTrackFlags&) const = default;

    static DirectorMotionTimelineTrackFlags of(const DirectorMotionTimeline& timeline);
};

// The value of the last sample with that target and property; nullopt when none has them.
std::optional<double> timelineValue(const std::vector<DirectorMotionTrackSample>& samples,
                                    DirectorMotionTarget target, DirectorMotionProperty property);

// What a walk to another display came to.
struct PetCrossScreenTraverseResult {
    DesktopWindowTargetScreen targetScreen = DesktopWindowTargetScreen::next;
    bool started = false;                      // the prepare action was accepted
    std::string status;                        // "completed", "blocked" or "skipped"
    std::optional<std::string> skippedReason;  // "windowBusy", "actionMissing", "singleScreenUnavailable",
                                               // "playbackRejected"; none when completed
    bool operator==(const PetCrossScreenTraverseResult&) const = default;
};

}  // namespace plovtern

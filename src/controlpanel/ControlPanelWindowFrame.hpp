#pragma once

// Where the control panel's window goes on the screens there are: its first-launch and saved frames are made to
// fit the visible frame of the screen it opens on.

#include <optional>
#include <vector>

#include "platform/desktop/Screens.hpp"

namespace plovtern {

// `frame` made no larger than `visibleFrame`, though never smaller than `minimumSize` on that account (a frame
// already smaller keeps its size), then moved the least so that it lies inside `visibleFrame`. One that still
// does not fit keeps its top-left corner (title and controls) on the visible frame. A frame that fits stays.
Rect fitFrameIntoVisibleFrame(const Rect& frame, const Rect& visibleFrame, Size minimumSize);

// The visible frame of the screen that holds most of `frame`; the primary's (the first) when none holds any of
// it; none without screens.
std::optional<Rect> visibleFrameForFrame(const Rect& frame, const std::vector<Screen>& screens);

}  // namespace plovtern

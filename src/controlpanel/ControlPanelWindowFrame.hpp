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

// The first launch's frame: `size`, made no larger than the room it goes in, beside the frames it keeps clear of
// (where the pets stand), `gap` away from them: to their left or right, in whichever side has more room, when a side
// holds `minimumSize`; else above or below them likewise; centred in that room. With nothing on the visible frame
// to keep clear of, or no room for the minimum anywhere around it, centred on the visible frame and fitted into it.
Rect firstFrameBeside(Size size, const Rect& visibleFrame, const std::vector<Rect>& keepClear, Size minimumSize,
                      double gap);

// The visible frame of the screen that holds most of `frame`; the primary's (the first) when none holds any of
// it; none without screens.
std::optional<Rect> visibleFrameForFrame(const Rect& frame, const std::vector<Screen>& screens);

}  // namespace plovtern

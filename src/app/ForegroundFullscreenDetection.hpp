#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/Geometry.hpp"
#include "platform/desktop/Accessibility.hpp"
#include "platform/desktop/WindowList.hpp"

namespace plovtern {

// Whether the application in the foreground shows a window in full screen. Pure with respect to the delegate:
// copies in, one answer out; blocks on the window list and the accessibility service, so it runs off the main
// executor. Screen frames are in screen points, as the window list's bounds are.
bool detectForegroundFullScreen(bool systemPresentationIsFullScreen, std::optional<std::int32_t> frontmostProcessID,
                                std::int32_t ownProcessID, bool accessibilityTrusted,
                                const std::vector<Rect>& screenFrames,
                                const std::shared_ptr<Accessibility>& accessibility,
                                const std::shared_ptr<WindowList>& windowList);

// Whether a visible normal-layer window covers a whole screen (2 points short on each axis still counts).
bool windowInfosContainScreenCoveringWindow(const std::vector<WindowInfo>& windowInfos,
                                            const std::vector<Rect>& screenFrames,
                                            std::optional<std::int32_t> ownerProcessID,
                                            std::optional<std::int32_t> excludingProcessID);

}  // namespace plovtern

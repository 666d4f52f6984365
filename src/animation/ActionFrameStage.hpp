#pragma once

#include <memory>
#include <optional>
#include <string>

#include "animation/PetFrameHitTestMask.hpp"
#include "platform/Geometry.hpp"
#include "platform/ImageDecoder.hpp"

namespace plovtern {

// What the frame player draws into: the pet window's stage view. The player holds it weakly and
// calls it on the main thread only; these are the only two things it ever asks of it.
class ActionFrameStage {
public:
    virtual ~ActionFrameStage() = default;

    // Shows an already decoded frame with the masks built for it ahead of time (either may be
    // absent), under the action's render transform, then re-evaluates click-through under the
    // pointer. Cursor rectangles are rebuilt when refreshCursorRects is set or the frame's
    // geometry (size, transform, mask presence) changed. debugDescription is only passed while
    // frame diagnostics are on. The masks and texts are borrowed for the call (a stage that keeps
    // them copies them), so the player hands over what its track holds without copying per frame.
    virtual void displayPrepared(std::shared_ptr<const BitmapImage> image, Size size,
                                 const PetFrameHitTestMask* hitTestMask, const PetFrameVisibleMask* visibleMask,
                                 const std::optional<std::string>& renderTransform, bool refreshCursorRects,
                                 const std::optional<std::string>& debugDescription) = 0;

    // Shows no frame at all (no transform, no masks) and rebuilds the cursor rectangles.
    virtual void clearFrame() = 0;
};

}  // namespace plovtern

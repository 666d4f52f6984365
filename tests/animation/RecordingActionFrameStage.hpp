/*
 * Test double that turns each display or clear call into one entry at the end of a shared list, so
 * a test can check afterwards what was shown and in what order. Both calls then run an optional
 * callback, which already finds its own entry last in the list.
 */
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "animation/ActionFrameStage.hpp"

namespace plovtern::testing {

// A stage that remembers everything it was asked to show, in order.
class RecordingActionFrameStage final : public ActionFrameStage {
public:
    struct Shown {
        bool cleared = false;  // clearFrame() rather than a frame
        std::shared_ptr<const BitmapImage> image;
        Size size;
        std::optional<PetFrameHitTestMask> hitTestMask;
        std::optional<PetFrameVisibleMask> visibleMask;
        std::optional<std::string> renderTransform;
        bool refreshCursorRects = false;
        std::optional<std::string> debugDescription;
    };

    void displayPrepared(std::shared_ptr<const BitmapImage> image, Size size, const PetFrameHitTestMask* hitTestMask,
                         const PetFrameVisibleMask* visibleMask, const std::optional<std::string>& renderTransform,
                         bool refreshCursorRects, const std::optional<std::string>& debugDescription) override {
        Shown entry{false, std::move(image), size, std::nullopt, std::nullopt, renderTransform, refreshCursorRects,
                    debugDescription};
        // The masks arrive as pointers that may be null. Copying what they point to keeps the
        // entry independent of the caller's masks; null stays nullopt.
        if (hitTestMask) entry.hitTestMask = *hitTestMask;
        if (visibleMask) entry.visibleMask = *visibleMask;
        shown.push_back(std::move(entry));
        if (onDisplay) onDisplay();
    }

    void clearFrame() override {
        Shown entry;
        entry.cleared = true;
        // A clear has no such argument, so it is recorded as refreshing the cursor rects.
        entry.refreshCursorRects = true;
        shown.push_back(std::move(entry));
        if (onDisplay) onDisplay();
    }

    // Appending may reallocate, so don't hold a reference to an entry across another call.
    std::vector<Shown> shown;
    // Runs inside every call, after it was recorded.
    std::function<void()> onDisplay;
};

}  // namespace plovtern::testing

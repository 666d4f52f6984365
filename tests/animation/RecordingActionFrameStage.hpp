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

    void displayPrepared(std::shared_ptr<const BitmapImage> image, Size size,
                         std::optional<PetFrameHitTestMask> hitTestMask, std::optional<PetFrameVisibleMask> visibleMask,
                         std::optional<std::string> renderTransform, bool refreshCursorRects,
                         std::optional<std::string> debugDescription) override {
        shown.push_back(Shown{false, std::move(image), size, std::move(hitTestMask), std::move(visibleMask),
                              std::move(renderTransform), refreshCursorRects, std::move(debugDescription)});
        if (onDisplay) onDisplay();
    }

    void clearFrame() override {
        Shown entry;
        entry.cleared = true;
        entry.refreshCursorRects = true;
        shown.push_back(std::move(entry));
        if (onDisplay) onDisplay();
    }

    std::vector<Shown> shown;
    // Runs inside every call, after it was recorded.
    std::function<void()> onDisplay;
};

}  // namespace plovtern::testing

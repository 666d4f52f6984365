#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Geometry.hpp"
#include "platform/UserDefaults.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

// Where pet windows appear when nothing else moves them: restored, default and side-by-side reset frames.
struct PetWindowPlacement {
    static constexpr double maximumRestorableFrameExtent = 100000;  // points
    static std::int64_t defaultFrameIndex(std::string_view petId);  // vomel 0, quarne 1, else 0
    static Size defaultSize(const DesktopPolicyProvider& policyProvider);  // two numbers, else 164 x 164
    static Rect defaultFrame(std::int64_t slot, const Rect& visibleFrame, const DesktopPolicyProvider& policyProvider);
    // The frame saved under the key, when it reads as a usable rectangle: every component finite,
    // width and height > 0, no component's magnitude above maximumRestorableFrameExtent.
    static std::optional<Rect> storedFrame(const UserDefaults& defaults, const std::string& key);
    // Stored frame if the restore rule accepts it for any of visibleFrames, else the default slot
    // (petId's, 0 without one) inside defaultVisibleFrame, moved clear of occupiedFrames (the other
    // pets' windows) by firstFreeFrame. Key: petWindowFrameStorageKey(petId).
    static Rect restoredFrame(const UserDefaults& defaults, const std::optional<std::string>& petId,
                              const std::vector<Rect>& visibleFrames, const Rect& defaultVisibleFrame,
                              const DesktopPolicyProvider& policyProvider,
                              const std::vector<Rect>& occupiedFrames = {});
    static std::vector<Rect> adjacentResetFrames(const std::vector<Rect>& frames, const Rect& visibleFrame,
                                                 const std::vector<EdgeInsets>& visibleContentInsets, double gap);
    // The gap between pets lined up by a position reset.
    static constexpr double resetLayoutGap = 12;
    // `preferred` when it overlaps none of `occupied`; else the first place of the rows a position reset
    // would line up to the left of and above `preferred` (gap resetLayoutGap) that overlaps none of them;
    // `preferred` again when the visible frame has no such place.
    static Rect firstFreeFrame(const Rect& preferred, const std::vector<Rect>& occupied, const Rect& visibleFrame);
    static EdgeInsets sanitizedVisibleContentInsets(const EdgeInsets& insets, const Rect& frame);
};

}  // namespace plovtern

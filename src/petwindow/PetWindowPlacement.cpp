#include "petwindow/PetWindowPlacement.hpp"

#include <algorithm>
#include <cmath>

#include "petwindow/PetWindowMotionMath.hpp"

namespace plovtern {

namespace {

constexpr double fallbackDefaultSide = 164;

// NaN counts as 0.
double nonNegative(double value) { return value > 0 ? value : 0; }

}  // namespace

std::int64_t PetWindowPlacement::defaultFrameIndex(std::string_view petId) {
    // The two built-in pets start side by side.
    if (petId == "pet_official_vomel") return 0;
    if (petId == "pet_official_quarne") return 1;
    return 0;
}

Size PetWindowPlacement::defaultSize(const DesktopPolicyProvider& policyProvider) {
    const auto& size = policyProvider.policy.motion.placement.defaultSizePx;
    if (size.size() != 2) return Size{fallbackDefaultSide, fallbackDefaultSide};
    return Size{size[0], size[1]};
}

Rect PetWindowPlacement::defaultFrame(std::int64_t slot, const Rect& visibleFrame,
                                      const DesktopPolicyProvider& policyProvider) {
    const Size size = defaultSize(policyProvider);
    const auto& placement = policyProvider.policy.motion.placement;
    const double margin = placement.defaultFrameMarginPx;
    const double index = static_cast<double>(std::max<std::int64_t>(0, slot));
    // Slots run leftwards from the bottom-right corner; on a narrow screen they pile up at the left margin.
    const double x = std::max(visibleFrame.minX() + margin,
                              visibleFrame.maxX() - size.width - margin - index * (margin + size.width));
    // On the ground, where a fall lands a pet: the margin keeps pets apart and off the right edge only. The
    // transparent margin under the feet is not known before the first frame shows (see the controller).
    return Rect{{x, petwindow_motion::floorStandingY(visibleFrame, size.height, 0, placement)}, size};
}

std::optional<Rect> PetWindowPlacement::storedFrame(const UserDefaults& defaults, const std::string& key) {
    const auto text = defaults.string(key);
    if (!text) return std::nullopt;
    const Rect frame = rectFromString(*text);
    // A damaged entry ("1e999", a huge size) would otherwise put the window nowhere; it stays stored until
    // the next save replaces it.
    for (double component : {frame.origin.x, frame.origin.y, frame.size.width, frame.size.height}) {
        if (!std::isfinite(component) || std::abs(component) > maximumRestorableFrameExtent) return std::nullopt;
    }
    if (frame.isEmpty()) return std::nullopt;
    return frame;
}

Rect PetWindowPlacement::restoredFrame(const UserDefaults& defaults, const std::optional<std::string>& petId,
                                       const std::vector<Rect>& visibleFrames, const Rect& defaultVisibleFrame,
                                       const DesktopPolicyProvider& policyProvider,
                                       const std::vector<Rect>& occupiedFrames) {
    // Any attached screen counts: a window left on a second display comes back there.
    const auto stored = storedFrame(defaults, policyProvider.petWindowFrameStorageKey(petId));
    if (stored && policyProvider.shouldRestorePetWindowFrame(*stored, visibleFrames)) return *stored;
    // Every pet but the two built-in ones has slot 0: a second pet would open right on the first.
    return firstFreeFrame(defaultFrame(petId ? defaultFrameIndex(*petId) : 0, defaultVisibleFrame, policyProvider),
                          occupiedFrames, defaultVisibleFrame);
}

Rect PetWindowPlacement::firstFreeFrame(const Rect& preferred, const std::vector<Rect>& occupied,
                                        const Rect& visibleFrame) {
    const auto isFree = [&](const Rect& frame) {
        return std::none_of(occupied.begin(), occupied.end(), [&](const Rect& other) { return frame.intersects(other); });
    };
    if (isFree(preferred)) return preferred;
    const double width = preferred.size.width;
    const double height = preferred.size.height;
    if (!(width > 0) || !(height > 0)) return preferred;
    // Enough places to fill the visible frame to the left of and above the preferred one; the rows hold
    // at the top edge beyond that. Bounded for tiny windows on huge screens.
    constexpr double maximumPlaces = 4096;
    const double g = resetLayoutGap;
    const double columns = std::max(1.0, std::floor((preferred.maxX() - visibleFrame.minX() + g) / (width + g)));
    const double rows =
        std::max(1.0, std::floor((visibleFrame.maxY() - std::max(preferred.minY(), visibleFrame.minY()) + g) /
                                 (height + g)));
    const double places = std::min(maximumPlaces, columns * rows);
    if (!std::isfinite(places)) return preferred;
    const auto candidates = adjacentResetFrames(std::vector<Rect>(static_cast<std::size_t>(places), preferred),
                                                visibleFrame, {}, g);
    for (const auto& candidate : candidates) {
        if (isFree(candidate)) return candidate;
    }
    return preferred;
}

std::vector<Rect> PetWindowPlacement::adjacentResetFrames(const std::vector<Rect>& frames, const Rect& visibleFrame,
                                                          const std::vector<EdgeInsets>& visibleContentInsets,
                                                          double gap) {
    std::vector<Rect> result;
    if (frames.empty()) return result;
    result.reserve(frames.size());
    const double g = nonNegative(gap);
    const auto sanitized = [&](std::size_t index) {
        const EdgeInsets insets = index < visibleContentInsets.size() ? visibleContentInsets[index] : EdgeInsets{};
        return sanitizedVisibleContentInsets(insets, frames[index]);
    };
    const auto bodyWidth = [&](std::size_t index, const EdgeInsets& insets) {
        return std::max(1.0, frames[index].size.width - insets.left - insets.right);
    };
    const EdgeInsets anchorInsets = sanitized(0);
    // Every row is right-aligned on the anchor's body.
    const double rowRight = frames[0].minX() + anchorInsets.left + bodyWidth(0, anchorInsets);
    double cursor = rowRight;
    double rowY = frames[0].minY();
    double rowHeight = 0;
    for (std::size_t index = 0; index < frames.size(); ++index) {
        const Rect& frame = frames[index];
        const EdgeInsets insets = sanitized(index);
        const double body = bodyWidth(index, insets);
        if (rowHeight != 0 && cursor - body < visibleFrame.minX()) {
            rowY += rowHeight + g;
            cursor = rowRight;
            rowHeight = 0;
        }
        const double x = std::max(visibleFrame.minX(), cursor - body - insets.left);
        const double y = std::min(std::max(visibleFrame.minY(), visibleFrame.maxY() - frame.size.height),
                                  std::max(rowY, visibleFrame.minY()));
        rowHeight = std::max(rowHeight, frame.size.height);
        result.push_back(Rect{{x, y}, frame.size});
        cursor = x + insets.left - g;
    }
    return result;
}

EdgeInsets PetWindowPlacement::sanitizedVisibleContentInsets(const EdgeInsets& insets, const Rect& frame) {
    // At least a 1-point body stays; left and bottom are trimmed first, so they win over right and top.
    const double maxHorizontal = nonNegative(frame.size.width - 1);
    const double maxVertical = nonNegative(frame.size.height - 1);
    EdgeInsets result;
    result.left = std::min(nonNegative(insets.left), maxHorizontal);
    result.right = std::min(nonNegative(insets.right), nonNegative(maxHorizontal - result.left));
    result.bottom = std::min(nonNegative(insets.bottom), maxVertical);
    result.top = std::min(nonNegative(insets.top), nonNegative(maxVertical - result.bottom));
    return result;
}

}  // namespace plovtern

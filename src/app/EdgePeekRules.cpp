/*
 * Works out edge peek decisions from the values handed in and keeps no state between calls. For a
 * manual peek, candidates are grouped by screen, each group is split into a left and a right side,
 * each side is sorted from the lowest pet up, and the sorted lists become stacked anchors. The
 * automatic check reads signs of sleep from runtime memory and from the visible action.
 */
#include "app/EdgePeekRules.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "runtimehost/PetRuntimeSlot.hpp"

namespace plovtern {

namespace {

double distanceToLeftEdge(const Rect& window, const Rect& screen) { return std::abs(window.midX() - screen.minX()); }
double distanceToRightEdge(const Rect& window, const Rect& screen) { return std::abs(screen.maxX() - window.midX()); }

const JSONValue* member(const JSONValue::Object& object, const std::string& key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &found->second;
}

bool isString(const JSONValue* value, const std::string& expected) {
    // A missing member or one of another type is simply not equal, so callers can pass the result
    // of `member` unchecked.
    return value && value->string() && *value->string() == expected;
}

}  // namespace

bool shouldSkipAutomaticEdgePeekForSleep(const JSONValue::Object& runtimeMemory,
                                         const std::optional<std::string>& currentVisibleActionId,
                                         const DesktopPolicyProvider& policyProvider) {
    // One sign of sleep is enough: the resting state, the current action, the action of the active
    // playback, or the action on show.
    const auto& sleepLoop = policyProvider.policy.nativeActionIds.sleepLoop;
    if (isString(member(runtimeMemory, "runtime.state"), "resting")) return true;
    if (isString(member(runtimeMemory, "runtime.currentActionId"), sleepLoop)) return true;
    if (const auto* playback = member(runtimeMemory, "runtime.activePlayback"); playback && playback->object()) {
        if (isString(member(*playback->object(), "actionId"), sleepLoop)) return true;
    }
    // An empty optional differs from the policy's id, so with no visible action the answer is
    // false here.
    return currentVisibleActionId == sleepLoop;
}

std::vector<ManualEdgePeekPlacement> manualEdgePeekPlacements(const std::vector<ManualEdgePeekCandidate>& candidates,
                                                              const DesktopPolicyProvider& policyProvider) {
    // The map is ordered, so placements come out by ascending screen index, whatever order the
    // candidates came in.
    std::map<std::int64_t, std::vector<ManualEdgePeekCandidate>> byScreen;
    for (const auto& candidate : candidates) byScreen[candidate.screenIndex].push_back(candidate);

    const auto& placementPolicy = policyProvider.policy.motion.placement;
    const double spacing = policyProvider.policy.edgePeek.manual.verticalSpacingRatio;
    std::vector<ManualEdgePeekPlacement> placements;
    for (const auto& entry : byScreen) {
        const auto& group = entry.second;
        // A group exists once a candidate was pushed into it, so `front` is valid; its screen
        // frame stands for the whole group.
        const Rect screen = group.front().screenFrame;
        auto [left, right] = manualEdgePeekSideAssignments(group, screen);
        // The lowest pet comes first and so gets the lowest place in the stack; at equal height
        // the one nearer the edge does.
        std::stable_sort(left.begin(), left.end(), [&](const auto& a, const auto& b) {
            if (a.frame.minY() != b.frame.minY()) return a.frame.minY() < b.frame.minY();
            return distanceToLeftEdge(a.frame, screen) < distanceToLeftEdge(b.frame, screen);
        });
        std::stable_sort(right.begin(), right.end(), [&](const auto& a, const auto& b) {
            if (a.frame.minY() != b.frame.minY()) return a.frame.minY() < b.frame.minY();
            return distanceToRightEdge(a.frame, screen) < distanceToRightEdge(b.frame, screen);
        });
        // Stacked from the floor up, each pet one spacing of its own height above the one below.
        const double base = screen.minY() + placementPolicy.surfaceLandingPaddingPx -
                            std::min(placementPolicy.maximumVisibleBottomInsetPx, 0.0);
        const auto stack = [&](const std::vector<ManualEdgePeekCandidate>& list, PetLocomotionDirection side) {
            for (std::size_t i = 0; i < list.size(); ++i) {
                const double height = list[i].frame.size.height;
                // The highest anchor that keeps the whole pet on the screen; for a pet taller than
                // the screen it is the screen's bottom.
                const double top = std::max(screen.minY(), screen.maxY() - height);
                // With a base of 10, a height of 100 and a spacing of 0.5, three pets get 10, 60
                // and 110. On a screen from 0 to 180 the top is 80, so the third is held at 80.
                const double low = std::max(base + static_cast<double>(i) * height * spacing, screen.minY());
                placements.push_back({list[i].slot, side, std::min(top, low)});
            }
        };
        stack(left, PetLocomotionDirection::left);
        stack(right, PetLocomotionDirection::right);
    }
    return placements;
}

ManualEdgePeekSides manualEdgePeekSideAssignments(const std::vector<ManualEdgePeekCandidate>& candidates,
                                                  const Rect& screenFrame) {
    ManualEdgePeekSides sides;
    const auto nearerLeft = [&](const ManualEdgePeekCandidate& candidate) {
        // A pet exactly in the middle goes left.
        return distanceToLeftEdge(candidate.frame, screenFrame) <= distanceToRightEdge(candidate.frame, screenFrame);
    };
    if (candidates.empty()) return sides;
    if (candidates.size() == 1) {
        (nearerLeft(candidates.front()) ? sides.left : sides.right).push_back(candidates.front());
        return sides;
    }
    auto sorted = candidates;
    // Ties in position are settled by pet id, so the split does not hang on the order of the
    // input.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        if (a.frame.midX() != b.frame.midX()) return a.frame.midX() < b.frame.midX();
        if (a.frame.minY() != b.frame.minY()) return a.frame.minY() < b.frame.minY();
        return a.slot->petId() < b.slot->petId();
    });
    // With two or more pets the outermost ones take a side whatever their distance, so neither
    // side stays empty.
    sides.left.push_back(sorted.front());
    sides.right.push_back(sorted.back());
    for (std::size_t i = 1; i + 1 < sorted.size(); ++i) {
        const auto& candidate = sorted[i];
        // Evens out the sides before distance counts, so they differ by one pet at most. Of five
        // pets, the second goes to its nearer edge, the third to the shorter side, and the fourth
        // to its nearer edge again.
        if (sides.left.size() != sides.right.size()) {
            (sides.left.size() < sides.right.size() ? sides.left : sides.right).push_back(candidate);
        } else {
            (nearerLeft(candidate) ? sides.left : sides.right).push_back(candidate);
        }
    }
    return sides;
}

}  // namespace plovtern

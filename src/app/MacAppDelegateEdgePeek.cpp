// Pets peek from screen edges: now and then on their own, and all at once when the user turns it on.
#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "app/EdgePeekRules.hpp"
#include "app/MacAppDelegate.hpp"

namespace plovtern {

namespace {

// Where a manual peek looks for a screen when the pet's window tells nothing.
const Rect fallbackScreenFrame{{0, 0}, {1280, 800}};

// Measured from the window's middle, so pets of different widths compare fairly. On a screen from
// 0 to 1280, a window centred at 300 is 300 from the left edge and 980 from the right.
double distanceToLeftEdge(const Rect& window, const Rect& screen) { return std::abs(window.midX() - screen.minX()); }
double distanceToRightEdge(const Rect& window, const Rect& screen) { return std::abs(screen.maxX() - window.midX()); }

double area(const Rect& rect) { return rect.isEmpty() ? 0 : rect.size.width * rect.size.height; }

// The pointer leads into the given object, so it must not outlive it. A missing key gives null.
const JSONValue* member(const JSONValue::Object& object, const std::string& key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &found->second;
}

// Null and values that are not strings give false, so a lookup can be passed in unchecked.
bool isString(const JSONValue* value, const std::string& expected) {
    return value && value->string() && *value->string() == expected;
}

}  // namespace

// Runs the cheap settings check first, then reads the pet's memory, then checks sleep, time gaps
// and chance before it asks for a plan. The result is true only when the controller really started
// the peek.
async::Task<bool> MacAppDelegate::performAutomaticEdgePeekIfReady(std::shared_ptr<PetRuntimeSlot> slot) {
    // Keeps the delegate alive across the waits below, after which its members are used again.
    const auto self = shared_from_this();
    const auto main = context.window.mainExecutor;
    co_await async::switchTo(*main);
    const auto& settings = nativeBehaviorSettings_->settings();
    if (!settings.desktopRoaming || !settings.edgePeekAutoTrigger || settings.clickThrough || settings.doNotDisturb ||
        !slot) {
        co_return false;
    }
    const auto store = slot->runtimeMemoryStore();
    auto reading = store->snapshot();
    const auto memory = co_await std::move(reading);
    // The wait for memory may resume elsewhere; the slots and the controller are used on the main
    // executor.
    co_await async::switchTo(*main);
    // A pet removed or rebuilt while its memory was read peeks no more.
    if (!petSlots.isCurrent(slot->petId(), slot)) co_return false;

    auto& controller = slot->controller();
    if (shouldSkipAutomaticEdgePeekForSleep(memory, controller.framePlayer().visibleActionId(), desktopPolicyProvider)) {
        co_return false;
    }
    const auto& automatic = desktopPolicyProvider.policy.edgePeek.automatic;
    const double gap = desktopPolicyProvider.policy.nativeBehavior.minimumAutomaticLocomotionGapSeconds;
    const double now = uptime();
    // Two gaps must have passed: the delegate's shared one and the pet's own. With a gap of 30 and
    // a last move at 100, the pet is refused at 120 and passes at 130. The negated comparison also
    // refuses when the difference is not a number.
    if (!automaticMovement.mayStartEdgePeek(now) || !automaticMovement.isPastMovementGap(now, gap) ||
        !(now - slot->lastNativeAutomaticLocomotionAt >= gap)) {
        co_return false;
    }
    double chance = randomSample();
    // A sample that is not finite counts as 0, which passes for any probability above 0.
    chance = std::isfinite(chance) ? std::clamp(chance, 0.0, 1.0) : 0.0;
    // Strictly greater, so probability 0 never starts a peek; 0.25 passes with a sample of 0.1 but
    // not with 0.25. A lost draw sets no cooldown.
    if (!(automatic.probability > chance)) co_return false;

    const auto plan = controller.makeAutomaticEdgePeekApproachPlan();
    if (!plan) {
        // The hold sits on the delegate's shared state, so one pet without a plan delays the
        // automatic peeks of the others too.
        automaticMovement.holdEdgePeeksUntil(now + delayInRange(automatic.failureCooldownRangeSeconds, randomSample()));
        co_return false;
    }
    // Held weakly, as the pet may arrive after the delegate has gone.
    auto arrived = [weak = weak_from_this()] {
        if (const auto delegate = weak.lock()) delegate->emitRuntimeChanged();
    };
    const bool started = controller.startAutomaticEdgePeek(*plan, std::move(arrived));
    // Read again after the start call, so the cooldown or the session lock counts from here and
    // not from the earlier checks.
    const double startedAt = uptime();
    if (!started) {
        automaticMovement.holdEdgePeeksUntil(startedAt +
                                             delayInRange(automatic.failureCooldownRangeSeconds, randomSample()));
        co_return false;
    }
    automaticMovement.recordEdgePeekStarted(startedAt, automatic.sessionLockSeconds);
    // The pet's own gap check above reads this stamp at the next attempt.
    slot->lastNativeAutomaticLocomotionAt = startedAt;
    co_return true;
}

// One sign of sleep is enough, from the stored state, the current action, the active playback or
// the action on screen. Missing or oddly typed entries count as no sign.
bool shouldSkipAutomaticEdgePeekForSleep(const JSONValue::Object& runtimeMemory,
                                         const std::optional<std::string>& currentVisibleActionId,
                                         const DesktopPolicyProvider& policyProvider) {
    const auto& sleepLoop = policyProvider.policy.nativeActionIds.sleepLoop;
    if (isString(member(runtimeMemory, "runtime.state"), "resting")) return true;
    if (isString(member(runtimeMemory, "runtime.currentActionId"), sleepLoop)) return true;
    if (const auto* playback = member(runtimeMemory, "runtime.activePlayback"); playback && playback->object()) {
        if (isString(member(*playback->object(), "actionId"), sleepLoop)) return true;
    }
    return currentVisibleActionId == sleepLoop;
}

// Works in two passes: first every eligible pet is matched to a screen, then all placements are
// worked out together, since side and height depend on the other pets. No chance or cooldown
// applies here. True means at least one session started.
bool MacAppDelegate::startManualEdgePeekForActivePets() {
    std::vector<Rect> screenFrames;
    // Used only when there are no screens to compare with: the fixed frame gives way to the
    // primary screen, or else to the first one listed.
    Rect fallbackFrame = fallbackScreenFrame;
    if (const auto& screens = context.window.desktop.screens) {
        for (const auto& screen : screens->screens()) screenFrames.push_back(screen.visibleFrame);
        if (const auto primary = screens->primaryScreen()) {
            fallbackFrame = primary->visibleFrame;
        } else if (!screenFrames.empty()) {
            fallbackFrame = screenFrames.front();
        }
    }

    std::vector<ManualEdgePeekCandidate> candidates;
    for (const auto& slot : petSlots.ordered()) {
        const auto& controller = slot->controller();
        // Left out before placement, so these pets take up no side and no step in a stack.
        if (slot->directorRuntimeMode == DirectorRuntimeMode::directorExclusive ||
            slot->isDirectorRuntimeSequenceActive || controller.isUserDraggingWindow()) {
            continue;
        }
        const Rect frame = controller.window().frame();
        ManualEdgePeekCandidate candidate{slot, frame, 0, fallbackFrame};
        std::optional<double> pickedArea;
        for (std::size_t i = 0; i < screenFrames.size(); ++i) {
            // Overlaps of 20000 on screen 0 and 30000 on screen 1 pick screen 1. A window that
            // touches no screen has 0 everywhere and stays with screen 0.
            const double overlap = area(frame.intersection(screenFrames[i]));
            // The first screen stands in until one overlaps more; a tie keeps the earlier screen.
            if (!pickedArea || overlap > *pickedArea) {
                pickedArea = overlap;
                candidate.screenIndex = static_cast<std::int64_t>(i);
                candidate.screenFrame = screenFrames[i];
            }
        }
        candidates.push_back(std::move(candidate));
    }

    bool anyStarted = false;
    for (const auto& placement : manualEdgePeekPlacements(candidates, desktopPolicyProvider)) {
        auto& controller = placement.slot->controller();
        // Checked after placement, so a pet passed over here leaves its place empty and the others
        // do not move up.
        if (controller.doNotDisturbEnabled() || controller.edgePeekSession() || controller.isUserDraggingWindow()) {
            continue;
        }
        if (controller.startManualEdgePeekSession(placement.side, placement.anchorY)) anyStarted = true;
    }
    return anyStarted;
}

// Gives each candidate one side and one height, screen by screen in index order, left stack before
// right. Candidates with the same index must carry the same screen frame, because the first one's
// frame serves the whole group.
std::vector<ManualEdgePeekPlacement> manualEdgePeekPlacements(const std::vector<ManualEdgePeekCandidate>& candidates,
                                                              const DesktopPolicyProvider& policyProvider) {
    std::map<std::int64_t, std::vector<ManualEdgePeekCandidate>> byScreen;
    for (const auto& candidate : candidates) byScreen[candidate.screenIndex].push_back(candidate);

    const auto& placementPolicy = policyProvider.policy.motion.placement;
    const double spacing = policyProvider.policy.edgePeek.manual.verticalSpacingRatio;
    std::vector<ManualEdgePeekPlacement> placements;
    for (const auto& entry : byScreen) {
        const auto& group = entry.second;
        const Rect screen = group.front().screenFrame;
        auto [left, right] = manualEdgePeekSideAssignments(group, screen);
        // The lowest window comes first and so gets the bottom place, which keeps the pets'
        // present vertical order. At equal height the one nearer the edge goes lower.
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
        // Only a negative inset raises the base: floor 0, padding 10 and inset -4 give 14, while
        // inset 4 gives 10. From base 14, pets 100 high with spacing 0.5 stand at 14, 64 and 114.
        const auto stack = [&](const std::vector<ManualEdgePeekCandidate>& list, PetLocomotionDirection side) {
            for (std::size_t i = 0; i < list.size(); ++i) {
                const double height = list[i].frame.size.height;
                // The highest anchor at which the whole window still fits: 700 for a pet 100 high
                // under a top of 800. Pets whose step would go beyond it share that anchor; a
                // window taller than the screen starts at the bottom.
                const double top = std::max(screen.minY(), screen.maxY() - height);
                const double low = std::max(base + static_cast<double>(i) * height * spacing, screen.minY());
                placements.push_back({list[i].slot, side, std::min(top, low)});
            }
        };
        stack(left, PetLocomotionDirection::left);
        stack(right, PetLocomotionDirection::right);
    }
    return placements;
}

// Splits one screen's pets so that the two sides never differ by more than one. A lone pet goes to
// its nearer edge, and to the left when both are equally near.
ManualEdgePeekSides manualEdgePeekSideAssignments(const std::vector<ManualEdgePeekCandidate>& candidates,
                                                  const Rect& screenFrame) {
    ManualEdgePeekSides sides;
    const auto nearerLeft = [&](const ManualEdgePeekCandidate& candidate) {
        return distanceToLeftEdge(candidate.frame, screenFrame) <= distanceToRightEdge(candidate.frame, screenFrame);
    };
    if (candidates.empty()) return sides;
    if (candidates.size() == 1) {
        (nearerLeft(candidates.front()) ? sides.left : sides.right).push_back(candidates.front());
        return sides;
    }
    // Sorted from left to right, with height and then pet id breaking ties, so the split does not
    // hang on the order in which the candidates came.
    auto sorted = candidates;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        if (a.frame.midX() != b.frame.midX()) return a.frame.midX() < b.frame.midX();
        if (a.frame.minY() != b.frame.minY()) return a.frame.minY() < b.frame.minY();
        return a.slot->petId() < b.slot->petId();
    });
    sides.left.push_back(sorted.front());
    sides.right.push_back(sorted.back());
    // The outermost two are already placed. An uneven count sends the next pet to the shorter
    // side; an even one lets distance decide. With centres 100, 200, 300 and 1200 on a 1280 wide
    // screen, 200 goes left and 300 then goes right, though it is nearer the left edge.
    for (std::size_t i = 1; i + 1 < sorted.size(); ++i) {
        const auto& candidate = sorted[i];
        if (sides.left.size() != sides.right.size()) {
            (sides.left.size() < sides.right.size() ? sides.left : sides.right).push_back(candidate);
        } else {
            (nearerLeft(candidate) ? sides.left : sides.right).push_back(candidate);
        }
    }
    return sides;
}

}  // namespace plovtern

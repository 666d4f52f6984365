#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "petwindow/PetLocomotion.hpp"
#include "platform/Geometry.hpp"
#include "policy/DesktopActivityLevel.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

enum class PetToyWandPointerZone { far, near, close };

// Where the pointer is relative to one pet.
struct PetToyWandPointerContext {
    PetToyWandPointerZone zone = PetToyWandPointerZone::far;
    // The pet's side the pointer is on.
    PetLocomotionDirection direction = PetLocomotionDirection::left;
    // Points to the pet's visible body, 0 inside it.
    double distance = 0;
    // Points per second, as the caller measured it.
    double speed = 0;
    // Seconds in `zone`.
    double dwellDuration = 0;
    bool operator==(const PetToyWandPointerContext&) const = default;
};

// One pointer sample for the pet the pointer targets.
struct PetToyWandInput {
    Point mouseLocation;    // screen points
    double speed = 0;       // points per second
    Rect interactionFrame;  // the pet's visible body on screen
    bool isMouseReactionEnabled = false;
    bool isToyWandModeEnabled = false;
    bool isToyWandAutoTriggerEnabled = false;
    bool isUserDraggingWindow = false;
    bool isPetBusy = false;  // moving, dragged, waiting for drop recovery or peeking at an edge
    bool canStartToyPounce = false;
    // The same pet was the target of the previous sample, and recently.
    bool isContinuousSample = false;
    double now = 0;  // seconds on a clock whose values are above 0
};

enum class PetToyWandModeChange { enter, exit };
enum class PetToyWandPlayKind { swat, pounce };

struct PetToyWandDecision {
    PetToyWandPointerContext pointer;
    std::optional<PetToyWandModeChange> modeChange;
    std::optional<PetToyWandPlayKind> playKind;
    bool isPointerReactionAllowed = false;
    bool operator==(const PetToyWandDecision&) const = default;
};

// Kept by the application per toy-wand activation, to switch the mode off after a while without play.
struct PetToyWandActiveSession {
    bool isActive = false;
    std::optional<double> inactiveSince;
    bool operator==(const PetToyWandActiveSession&) const = default;
};

// One pet's toy-wand play: classifies each pointer sample, notices a pointer that plays around the pet
// (zone changes back and forth, sustained movement nearby, circling) so the mode can switch itself on,
// and paces swats and pounces while the mode is on. No timers, no I/O: time comes in with each sample.
// Main thread only.
class PetToyWandInteractionController {
public:
    explicit PetToyWandInteractionController(double now);

    PetToyWandDecision evaluate(const PetToyWandInput& input);
    // Back to the initial state; the activity level and the policy stay.
    void reset(double now);
    // The application saw a swat or pounce start.
    void recordSwat(double at);
    void recordPounce(double at);

    DesktopActivityLevel activityLevel() const { return activityLevel_; }
    void setActivityLevel(DesktopActivityLevel level) { activityLevel_ = level; }
    const DesktopPolicyProvider& policyProvider() const { return policyProvider_; }
    void setPolicyProvider(DesktopPolicyProvider policyProvider) { policyProvider_ = std::move(policyProvider); }

    // Points from `point` to `rect`: 0 inside it, else to its nearest edge or corner.
    static double distance(Point point, const Rect& rect);
    static PetToyWandPointerZone zone(double distance, const DesktopPolicyProvider& policyProvider);

private:
    friend struct PetToyWandInteractionControllerTestAccess;

    struct IntentTracker {
        std::vector<double> interactionTimes;  // zone changes, oldest first
        std::optional<double> lastAngle;       // radians around the pet's centre
        double accumulatedAngle = 0;
        bool wasNearToyZone = false;
        std::optional<double> nearMovementStartedAt;
        double nearMovementDistance = 0;
        std::optional<Point> lastNearMouse;
    };
    // 0 stands for never.
    struct PlayTracker {
        double lastEvaluationAt = 0;
        double lastSwatAt = 0;
        double lastPounceAt = 0;
    };

    std::optional<PetToyWandPlayKind> updateToyWandPlay(const PetToyWandPointerContext& pointer,
                                                        bool isWindowMotionActive, bool canStartToyPounce, double now);
    bool hasIntent(double now) const;
    void trackMotion(const PetToyWandInput& input, bool tracking, bool near);

    PetToyWandPointerZone pointerZone_ = PetToyWandPointerZone::far;
    double pointerZoneEnteredAt_ = 0;
    IntentTracker intent_;
    PlayTracker play_;
    DesktopActivityLevel activityLevel_ = DesktopActivityLevel::balanced;
    DesktopPolicyProvider policyProvider_ = DesktopPolicyProvider::fallback();
};

}  // namespace plovtern

#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace plovtern {

// The application's view of a behavior decision's records, as far as an installed action version
// carries them to the player. They live beside the install result, which copies them; the runtime
// host reads them from the behavior core's answer.

// A window movement that a decision asks for.
struct RuntimeMovementEffect {
    double directionX = 0;
    double distance = 0;
    double duration = 0;
    std::optional<std::string> surface;
    std::optional<std::string> easing;

    bool operator==(const RuntimeMovementEffect&) const = default;
};

// One side effect of a decision, carried unchanged to whoever plays the decision's action.
struct RuntimeEffect {
    std::string type;
    std::optional<std::string> key;
    std::optional<std::string> value;
    std::optional<double> seconds;
    std::optional<RuntimeMovementEffect> movement;

    bool operator==(const RuntimeEffect&) const = default;
};

// What a decision asks to play and how.
struct RuntimePlayRequest {
    std::string type;
    std::string channel;
    std::string actionId;
    std::optional<std::string> fallbackAction;
    std::string playbackMode;
    std::int64_t priority = 0;
    bool interruptible = true;
    std::string state;
    std::string reason;
    std::optional<std::string> returnPolicy;
    std::optional<std::string> resumeCheckpoint;
    std::optional<double> resumeDeadlineSeconds;
    std::optional<double> minimumDurationSeconds;
    std::optional<double> durationSeconds;

    bool operator==(const RuntimePlayRequest&) const = default;
};

}  // namespace plovtern

/*
 * Describes the pointer in plain values: several interaction kinds can hold at once, and a default
 * object has none, zone far and distance 0, as nothing here derives zone from distance.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace plovtern {

enum class DirectorPointerInteractionKind { catTease, proximity, dwell, motion };
enum class DirectorPointerZone { near, mid, far };

// The pointer as a director rule sees it.
struct DirectorPointerRuntimeInput {
    std::set<DirectorPointerInteractionKind> interactions;
    DirectorPointerZone zone = DirectorPointerZone::far;
    double distancePx = 0;
    double speedPxPerSec = 0;
    std::int64_t dwellMs = 0;
    bool operator==(const DirectorPointerRuntimeInput&) const = default;
};

}  // namespace plovtern

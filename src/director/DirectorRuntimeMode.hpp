#pragma once

#include <optional>
#include <string_view>

namespace plovtern {

// How an installed director pack shares the pet with the behavior core: alone, or over it.
enum class DirectorRuntimeMode { directorExclusive, directorOverlay };

inline std::string_view toString(DirectorRuntimeMode mode) {
    return mode == DirectorRuntimeMode::directorExclusive ? "directorExclusive" : "directorOverlay";
}
inline std::optional<DirectorRuntimeMode> directorRuntimeModeFromString(std::string_view raw) {
    if (raw == "directorExclusive") return DirectorRuntimeMode::directorExclusive;
    if (raw == "directorOverlay") return DirectorRuntimeMode::directorOverlay;
    return std::nullopt;
}

}  // namespace plovtern

#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace plovtern {

// The curves a director move or motion timeline may name.
enum class DirectorMotionEasing { linear, easeIn, easeOut, easeInOut, spring };

inline constexpr std::array allDirectorMotionEasings{DirectorMotionEasing::linear, DirectorMotionEasing::easeIn,
                                                     DirectorMotionEasing::easeOut, DirectorMotionEasing::easeInOut,
                                                     DirectorMotionEasing::spring};

std::string_view toString(DirectorMotionEasing easing);
// Names match exactly: "EaseIn" or " linear" name no curve.
std::optional<DirectorMotionEasing> directorMotionEasingFromString(std::string_view raw);
// The eased share of a move at the given progress: 0 at or before the start (and for NaN), 1 at or after
// the end; the spring overshoots mathematically but is held inside 0...1 so a window never passes its target.
double value(DirectorMotionEasing easing, double progress);

}  // namespace plovtern

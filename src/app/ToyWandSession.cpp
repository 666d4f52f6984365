/*
 * Keeps the idle clock of toy-wand mode, in which one unset or set start time decides when an
 * enabled session switches itself off.
 */
#include "app/ToyWandSession.hpp"

#include <optional>

namespace plovtern {

void ToyWandSession::modeChanged(bool enabled) { state_ = PetToyWandActiveSession{enabled, std::nullopt}; }

bool ToyWandSession::sampleEndsSession(bool playingOrBusy, double now, double autoExitSeconds) {
    if (!state_.isActive) return false;
    if (playingOrBusy) {
        state_.inactiveSince.reset();
    } else if (!state_.inactiveSince) {
        // With a 5 second limit, idling from 100 ends at the first sample from 105 on.
        state_.inactiveSince = now;
    } else if (now - *state_.inactiveSince >= autoExitSeconds) {
        state_ = PetToyWandActiveSession{false, std::nullopt};
        return true;
    }
    return false;
}

}  // namespace plovtern

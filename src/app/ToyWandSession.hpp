#pragma once

// Toy-wand mode as pointer play lives it: whether it is on, and since when the pointer has left the pets alone.

#include "petwindow/PetToyWandInteractionController.hpp"

namespace plovtern {

// Main executor only; times are uptime seconds.
class ToyWandSession {
public:
    // The mode was switched on or off: a session without idle time.
    void modeChanged(bool enabled);
    // One pointer sample while the mode is on (nothing while it is off): play or a busy pet stops the idle clock,
    // anything else starts it or lets it run. True once it has run `autoExitSeconds`: the session is over and off.
    bool sampleEndsSession(bool playingOrBusy, double now, double autoExitSeconds);
    const PetToyWandActiveSession& state() const { return state_; }

private:
    PetToyWandActiveSession state_;
};

}  // namespace plovtern

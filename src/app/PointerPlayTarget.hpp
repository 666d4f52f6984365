#pragma once

// Which pet the pointer plays with: one pet at a time, a pet only once the grace after its appearance is over,
// and whether a sample carries on the tracking of the one before.

#include <map>
#include <optional>
#include <string>

namespace plovtern {

// Main executor only; times are uptime seconds.
class PointerPlayTarget {
public:
    // The pet the last sample went to; none before the first, or once forgotten.
    const std::optional<std::string>& petId() const { return petId_; }
    const std::optional<double>& lastSampleAt() const { return lastSampleAt_; }
    // Whether a sample at `now` that goes to the pet carries on its tracking: the last sample went to the same pet
    // at most `continuityGapSeconds` earlier.
    bool continuesTracking(const std::string& petId, double now, double continuityGapSeconds) const;
    // The sample at `now` went to the pet.
    void track(const std::string& petId, double now);
    // The next sample starts afresh, whichever pet it goes to.
    void forget();
    // As forget(), when the pointer plays with that pet.
    void forgetIfTracking(const std::string& petId);

    // A pet that just appeared is left out of pointer play until `readyAt`.
    void holdPetUntil(const std::string& petId, double readyAt);
    bool isReady(const std::string& petId, double now) const;
    // The pet left the desktop: neither its grace nor the pointer's play with it stays.
    void removePet(const std::string& petId);
    const std::map<std::string, double>& readyAtByPetId() const { return readyAtByPetId_; }

private:
    std::optional<std::string> petId_;
    std::optional<double> lastSampleAt_;
    std::map<std::string, double> readyAtByPetId_;
};

}  // namespace plovtern

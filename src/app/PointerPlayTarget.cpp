/*
 * Keeps the last sample's pet and time apart from the ready times by pet; track() does not consult
 * isReady().
 */
#include "app/PointerPlayTarget.hpp"

namespace plovtern {

bool PointerPlayTarget::continuesTracking(const std::string& petId, double now, double continuityGapSeconds) const {
    // An empty petId_ equals no string, so nothing continues before the first sample; a gap equal
    // to the limit still does.
    return petId_ == petId && lastSampleAt_ && now - *lastSampleAt_ <= continuityGapSeconds;
}

void PointerPlayTarget::track(const std::string& petId, double now) {
    petId_ = petId;
    lastSampleAt_ = now;
}

void PointerPlayTarget::forget() {
    petId_.reset();
    lastSampleAt_.reset();
}

void PointerPlayTarget::forgetIfTracking(const std::string& petId) {
    if (petId_ == petId) forget();
}

void PointerPlayTarget::holdPetUntil(const std::string& petId, double readyAt) { readyAtByPetId_[petId] = readyAt; }

bool PointerPlayTarget::isReady(const std::string& petId, double now) const {
    const auto found = readyAtByPetId_.find(petId);
    // A pet without an entry is ready, and one held until 12.0 is ready at 12.0 itself.
    return found == readyAtByPetId_.end() || !(found->second > now);
}

void PointerPlayTarget::removePet(const std::string& petId) {
    readyAtByPetId_.erase(petId);
    forgetIfTracking(petId);
}

}  // namespace plovtern

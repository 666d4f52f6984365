/*
 * Looks up, replaces and lists slots by pet id, and reads the active pet ids out of the desktop
 * state. The slot map and activeOrder_ are kept apart: add and remove leave the order alone, and
 * replaceActiveOrder leaves the slots alone, so an id may stand in one and not the other. ordered
 * joins the two, and clear empties both.
 */
#include "app/ActivePetSlots.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace plovtern {

std::shared_ptr<PetRuntimeSlot> ActivePetSlots::find(const std::string& petId) const {
    const auto found = slots_.find(petId);
    return found == slots_.end() ? nullptr : found->second;
}

bool ActivePetSlots::hasLostWindow(const std::string& petId) const {
    const auto found = slots_.find(petId);
    return found != slots_.end() && found->second->controller().window().isWindowGone();
}

bool ActivePetSlots::isCurrent(const std::string& petId, const std::shared_ptr<PetRuntimeSlot>& slot) const {
    const auto found = slots_.find(petId);
    // Compares the pointers as well as the id: a slot rebuilt under the same id no longer matches
    // the one held from before.
    return found != slots_.end() && found->second == slot;
}

std::vector<std::shared_ptr<PetRuntimeSlot>> ActivePetSlots::all() const {
    std::vector<std::shared_ptr<PetRuntimeSlot>> result;
    result.reserve(slots_.size());
    for (const auto& [petId, slot] : slots_) result.push_back(slot);
    return result;
}

void ActivePetSlots::add(const std::string& petId, std::shared_ptr<PetRuntimeSlot> slot) {
    slots_[petId] = std::move(slot);
}

std::shared_ptr<PetRuntimeSlot> ActivePetSlots::remove(const std::string& petId) {
    const auto found = slots_.find(petId);
    if (found == slots_.end()) return nullptr;
    // Moved out before the erase, which destroys the map's own pointer.
    auto slot = std::move(found->second);
    slots_.erase(found);
    return slot;
}

std::vector<std::shared_ptr<PetRuntimeSlot>> ActivePetSlots::ordered() const {
    std::vector<std::shared_ptr<PetRuntimeSlot>> result;
    for (const auto& petId : activeOrder_) {
        if (const auto found = slots_.find(petId); found != slots_.end()) result.push_back(found->second);
    }
    return result;
}

std::int64_t ActivePetSlots::activeIndex(const std::string& petId) const {
    const auto found = std::find(activeOrder_.begin(), activeOrder_.end(), petId);
    // 0 is also the place of the first pet, so the answer alone does not tell whether the pet is
    // active.
    return found == activeOrder_.end() ? 0 : std::distance(activeOrder_.begin(), found);
}

void ActivePetSlots::clear() {
    slots_.clear();
    activeOrder_.clear();
}

std::vector<std::string> activePetIds(const JSONValue& state, const DesktopPolicyProvider& policyProvider) {
    std::vector<std::string> list;
    if (const auto* object = state.object()) {
        const auto found = object->find(policyProvider.policy.multiPetArbitration.activeOrder.sourceFieldName);
        if (found != object->end() && found->second.array()) {
            for (const auto& element : *found->second.array()) {
                // Elements that are not strings are passed over, and the rest keep their listed
                // order.
                if (const auto* id = element.string()) list.push_back(*id);
            }
        }
    }
    if (policyProvider.policy.multiPetArbitration.activeOrder.order == "activation-order") {
        return policyProvider.normalizeActivePetIds(list);
    }
    return list;
}

}  // namespace plovtern

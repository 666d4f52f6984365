#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/JSONValue.hpp"
#include "platform/UUID.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopPolicyProvider.hpp"
#include "runtimehost/PetRuntimeSlot.hpp"

namespace plovtern {

// The pets on the desktop: each one's runtime slot, the order they were activated in, and the work in flight
// for them that a newer start makes stale (the desktop state refresh). Main executor only.
class ActivePetSlots {
public:
    using SlotsByPetId = std::map<std::string, std::shared_ptr<PetRuntimeSlot>>;

    // ---- Slots ----
    // The pet's slot; none when the pet is not on the desktop.
    std::shared_ptr<PetRuntimeSlot> find(const std::string& petId) const;
    bool contains(const std::string& petId) const { return slots_.contains(petId); }
    // The pet has a slot whose window another client destroyed: the pet shows nowhere until its slot is made anew.
    bool hasLostWindow(const std::string& petId) const;
    // The slot still stands for the pet: a pet removed or rebuilt meanwhile takes no part in what follows.
    bool isCurrent(const std::string& petId, const std::shared_ptr<PetRuntimeSlot>& slot) const;
    const SlotsByPetId& byPetId() const { return slots_; }
    // Every slot in pet id order, copied: the caller may add or remove slots while it goes through them.
    std::vector<std::shared_ptr<PetRuntimeSlot>> all() const;
    // Replaces whatever slot the pet had.
    void add(const std::string& petId, std::shared_ptr<PetRuntimeSlot> slot);
    // Takes the pet's slot out and hands it back; none when it had none.
    std::shared_ptr<PetRuntimeSlot> remove(const std::string& petId);

    // ---- Active order ----
    const std::vector<std::string>& activeOrder() const { return activeOrder_; }
    void replaceActiveOrder(std::vector<std::string> petIds) { activeOrder_ = std::move(petIds); }
    // The slots of the active pets, in activation order; an active pet without a slot is left out.
    std::vector<std::shared_ptr<PetRuntimeSlot>> ordered() const;
    // The pet's place in the activation order; 0 for a pet that has none.
    std::int64_t activeIndex(const std::string& petId) const;

    // Forgets every slot and the active order. A desktop state refresh in flight keeps its generation.
    void clear();

    // ---- Desktop state refreshes: only the newest applies ----
    std::int64_t beginDesktopStateRefresh() { return ++desktopStateGeneration_; }
    bool isLatestDesktopStateRefresh(std::int64_t generation) const { return generation == desktopStateGeneration_; }
    std::int64_t desktopStateGeneration() const { return desktopStateGeneration_; }

private:
    SlotsByPetId slots_;
    std::vector<std::string> activeOrder_;
    std::int64_t desktopStateGeneration_ = 0;
};

// The pets the desktop state names as active, from the policy's source field; in activation order when the
// policy asks for it (normalized), else as listed. None when the state has no such list.
std::vector<std::string> activePetIds(const JSONValue& state, const DesktopPolicyProvider& policyProvider);

}  // namespace plovtern

// A walk the behavior core declined, played from the pet's installed actions and recorded in its memory.
#include "app/MacAppDelegate.hpp"

namespace plovtern {

async::Task<bool> MacAppDelegate::playLocomotionFallback(std::string, PetLocomotionPlan, RuntimeLocomotionSource) {
    co_return false;
}
JSONValue::Object MacAppDelegate::locomotionFallbackMemoryWrites(const std::string&, PetLocomotionSurface,
                                                                 RuntimeLocomotionSource, const JSONValue::Object&,
                                                                 const DesktopPolicyProvider&) {
    return {};
}

}  // namespace plovtern

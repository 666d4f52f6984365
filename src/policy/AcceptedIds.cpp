/*
 * Joins the byte limit, tested first, to the pet folder rule of the compiled-in policy, so a
 * loaded policy cannot change which ids enter.
 */
#include "policy/AcceptedIds.hpp"

#include <string>

#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

bool isAcceptedPetId(std::string_view id) {
    return id.size() <= maximumAcceptedIdLength &&
           DesktopPolicyProvider::fallback().isSafePetCacheComponent(std::string(id));
}

}  // namespace plovtern

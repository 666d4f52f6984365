/*
 * Parses the embedded policy text afresh on each call, so changing one tree leaves later ones
 * untouched.
 */
#include "support/PolicyTesting.hpp"

#include "policy/DesktopPolicy.hpp"

namespace plovtern::testing {

nlohmann::ordered_json fallbackPolicyDocument() {
    return nlohmann::ordered_json::parse(embeddedDesktopPolicyDocument);
}

nlohmann::json fallbackPolicyJSON() { return nlohmann::json::parse(embeddedDesktopPolicyDocument); }

}  // namespace plovtern::testing

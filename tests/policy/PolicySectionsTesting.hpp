#pragma once

#include <nlohmann/json.hpp>

#include "policy/DesktopPolicy.hpp"
#include "policy/PolicyDecoding.hpp"
#include "support/PolicyTesting.hpp"

namespace plovtern::testing {

// The policy's sections decoded from a document the way the loader reads it.
inline DesktopPolicy decodeSections(const nlohmann::json& document) {
    return DesktopPolicy::decodeDocument(document.dump());
}

// The compiled-in policy document, for a test to decode as it is or changed.
inline nlohmann::json fallbackDocument() { return fallbackPolicyJSON(); }

}  // namespace plovtern::testing

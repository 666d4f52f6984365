#pragma once

#include <nlohmann/json.hpp>

namespace plovtern::testing {

// The compiled-in policy document as JSON, keys in document order; tests
// mutate a copy of it.
nlohmann::ordered_json fallbackPolicyDocument();
// The same, as a plain (key-sorted) tree.
nlohmann::json fallbackPolicyJSON();

}  // namespace plovtern::testing

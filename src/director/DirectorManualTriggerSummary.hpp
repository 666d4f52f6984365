#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plovtern {

// One manual trigger of a director pack as the control panel lists it.
struct DirectorManualTriggerSummary {
    std::string triggerId;
    std::string label;
    std::string entrypointId;
    std::string sequenceId;
    std::optional<std::int64_t> cooldownMs;
    bool operator==(const DirectorManualTriggerSummary&) const = default;

    // A readable label made from a trigger id: "blink_to_left_screen" gives "瞬移到左屏", "wave-hello_left" gives
    // "Wave Hello左". The id itself when nothing is left.
    static std::string fallbackLabel(const std::string& triggerId);

    // The listing order: labels in the file-browser order, then labels as plain text, then trigger ids. Labels
    // that the file-browser order holds equal but that differ (in case only, say) are ordered by their text, so
    // the order is total over labels and a sort never sees an inconsistent comparison. Stable: summaries equal
    // in all three keep their order.
    static void sortForListing(std::vector<DirectorManualTriggerSummary>& summaries);
};

}  // namespace plovtern

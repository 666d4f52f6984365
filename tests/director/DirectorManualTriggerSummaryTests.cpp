#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "director/DirectorManualTriggerSummary.hpp"
#include "director/DirectorRuleGraph.hpp"
#include "platform/JSONParsing.hpp"

namespace plovtern {
namespace {

TEST(DirectorManualTriggerSummary, FallbackLabelsTranslateKnownWordsAndCapitalizeTheRest) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"manual_trigger", "手动触发"},
        {"blink_to_left_screen", "瞬移到左屏"},
        {"Teleport_RIGHT", "闪现右"},
        {"wave-hello_left", "Wave Hello左"},
        {"LEFT", "左"},
        {"__", "__"},  // no pieces: the id itself
        {"single__screen_", "单屏"},
        {"spin--fast", "Spin Fast"},
        {"ßpin", "SSpin"},
        {"-", "-"},  // a piece of empty parts maps to nothing
    };
    for (const auto& [triggerId, label] : cases) {
        EXPECT_EQ(DirectorManualTriggerSummary::fallbackLabel(triggerId), label) << triggerId;
    }
}

std::vector<std::string> triggerIds(const std::vector<DirectorManualTriggerSummary>& summaries) {
    std::vector<std::string> ids;
    for (const auto& summary : summaries) ids.push_back(summary.triggerId);
    return ids;
}

DirectorManualTriggerSummary summary(std::string triggerId, std::string label) {
    return {std::move(triggerId), std::move(label), "entry", "sequence", std::nullopt};
}

TEST(DirectorManualTriggerSummary, TheListingSortsLabelsLikeAFileBrowserThenByTriggerId) {
    std::vector<DirectorManualTriggerSummary> summaries{summary("t10", "Jump 10"), summary("t9", "jump 9"),
                                                        summary("b", "Same"), summary("a", "Same"),
                                                        summary("z", "Apple")};
    DirectorManualTriggerSummary::sortForListing(summaries);
    EXPECT_EQ(triggerIds(summaries), (std::vector<std::string>{"z", "t9", "t10", "a", "b"}));
}

// Labels that differ only in case are neither before nor after each other in the file-browser order; the plain
// text order settles them, so every pair has one place and the result does not depend on the input order.
TEST(DirectorManualTriggerSummary, LabelsDifferingOnlyInCaseStillGetOneOrder) {
    std::vector<DirectorManualTriggerSummary> forward{summary("x", "wave"), summary("y", "Wave"), summary("z", "WAVE"),
                                                      summary("w", "wave")};
    std::vector<DirectorManualTriggerSummary> backward(forward.rbegin(), forward.rend());
    DirectorManualTriggerSummary::sortForListing(forward);
    DirectorManualTriggerSummary::sortForListing(backward);
    EXPECT_EQ(triggerIds(forward), triggerIds(backward));
    EXPECT_EQ(triggerIds(forward), (std::vector<std::string>{"z", "y", "w", "x"}));  // "WAVE" < "Wave" < "wave"
}

// One summary per enabled manual entrypoint, in the listing order; other triggers and disabled entrypoints
// list nothing, and two entrypoints of one trigger list twice.
TEST(DirectorManualTriggerSummary, ARuleGraphListsItsEnabledManualEntrypoints) {
    const auto graph = DirectorRuleGraph::read(*JSONValue::fromAny(parseJSON(R"({
      "schemaVersion": "director-rules.v1",
      "entrypoints": [
        {"entrypointId": "e1", "trigger": {"type": "manual", "triggerId": "t1", "label": "Jump 10"}, "sequenceId": "s",
         "priority": 1, "cooldownMs": 3000},
        {"entrypointId": "e2", "trigger": {"type": "manual", "triggerId": "blink_to_left_screen"}, "sequenceId": "s",
         "priority": 1},
        {"entrypointId": "e3", "trigger": {"type": "manual", "triggerId": "t3", "label": "jump 9"}, "sequenceId": "s",
         "priority": 1},
        {"entrypointId": "e4", "trigger": {"type": "manual", "triggerId": "t4", "label": "Off"}, "sequenceId": "s",
         "priority": 1, "enabled": false},
        {"entrypointId": "e5", "trigger": {"type": "timer", "intervalMs": 5000}, "sequenceId": "s", "priority": 1},
        {"entrypointId": "e6", "trigger": {"type": "manual", "triggerId": "t1", "label": "Jump 10"}, "sequenceId": "s",
         "priority": 2}
      ],
      "sequences": [{"sequenceId": "s", "steps": [{"type": "wait", "durationMs": 10}]}]
    })")));
    const auto summaries = graph.manualTriggerSummaries();
    ASSERT_EQ(summaries.size(), 4u);
    EXPECT_EQ(summaries[0], (DirectorManualTriggerSummary{"t3", "jump 9", "e3", "s", std::nullopt}));
    EXPECT_EQ(summaries[1], (DirectorManualTriggerSummary{"t1", "Jump 10", "e1", "s", 3000}));
    EXPECT_EQ(summaries[2].entrypointId, "e6");  // same label and trigger: entrypoint order
    EXPECT_EQ(summaries[3],
              (DirectorManualTriggerSummary{"blink_to_left_screen", "瞬移到左屏", "e2", "s", std::nullopt}));
}

}  // namespace
}  // namespace plovtern

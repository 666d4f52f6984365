#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "director/DirectorManualTriggerSummary.hpp"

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

}  // namespace
}  // namespace plovtern

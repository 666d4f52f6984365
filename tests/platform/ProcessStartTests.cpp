#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/ProcessStart.hpp"

namespace plovtern {
namespace {

TEST(ProcessStart, ReadsTheStartTimeAfterTheCommandNameWhateverItHolds) {
    // The fields from the state on: ppid ... starttime (the 22nd) is 1500 ticks, at 100 a second 15 s after boot.
    const std::string after = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 1500 19 20";
    const struct {
        const char* name;
        std::string stat;
        std::optional<double> seconds;
    } cases[] = {
        {"a plain name", "4242 (PlovternMac)" + after, 25.0},
        {"spaces and parentheses in the name", "4242 (a (b) c)" + after, 25.0},
        {"a ')' as the name", "4242 ())" + after, 25.0},
        {"cut short before the start time", "4242 (PlovternMac) S 1 2 3 4 5 6 7 8 9 10", std::nullopt},
        {"no name at all", "4242 S 1 2 3", std::nullopt},
        {"a start time that is no number", "4242 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 soon 19",
         std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(secondsSinceStart(c.stat, 40.0, 100), c.seconds);
    }
}

TEST(ProcessStart, ThisProcessStartedBeforeNowAndNotLongAgo) {
    const auto seconds = secondsSinceProcessStart();
    ASSERT_TRUE(seconds);
    EXPECT_GE(*seconds, 0.0);
    // A test program lives minutes at most, however slow the machine.
    EXPECT_LT(*seconds, 24 * 3600.0);
}

}  // namespace
}  // namespace plovtern

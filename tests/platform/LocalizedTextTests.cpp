/*
 * Runs two text functions over tables of inputs and expected results. Only the sign of a
 * comparison is checked, so the size of the returned number is free to change. The sorting test
 * then uses that same comparison as the "less than" of a sort, which ties the pairwise results to
 * a whole order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/LocalizedText.hpp"

namespace plovtern {
namespace {

// Reduces a comparison result to -1, 0 or 1: for -7 it is 0 - 1 = -1.
int sign(int value) { return (value > 0) - (value < 0); }

TEST(LocalizedText, TheStandardCompareIgnoresCaseAndComparesDigitRunsByValue) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {"jump 9", "Jump 10", -1},  // 9 < 10 by value, case ignored
        {"Jump 10", "jump 9", 1},
        {"item2", "item10", -1},
        {"Wave", "wave", 0},  // only case differs
        {"apple", "Banana", -1},
        {"", "a", -1},
        {"same", "same", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sign(localizedStandardCompare(c.a, c.b)), c.expected) << c.a << " vs " << c.b;
    }
}

TEST(LocalizedText, SortingWithTheStandardCompareGivesTheFileBrowserOrder) {
    std::vector<std::string> names{"Track 10", "track 2", "Track 1", "Album"};
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return localizedStandardCompare(a, b) < 0; });
    EXPECT_EQ(names, (std::vector<std::string>{"Album", "Track 1", "track 2", "Track 10"}));
}

TEST(LocalizedText, CapitalizingTouchesOnlyTheFirstCharacter) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // The malformed case is written as two adjacent literals because a, b and c are hex digits: in
    // one literal they would become part of the \xff escape.
    const Case cases[] = {
        {"wave", "Wave"},        {"hELLO", "HELLO"}, {"ßig", "SSig"},  // full mapping: one letter becomes two
        {"éclair", "Éclair"},    {"9lives", "9lives"}, {"", ""},
        {"左边", "左边"},        {"\xff" "abc", "\xff" "abc"},  // malformed UTF-8 is kept
    };
    for (const auto& c : cases) EXPECT_EQ(capitalizingFirstCharacter(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace plovtern

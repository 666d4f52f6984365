/*
 * Tests creating, printing, parsing and hashing UUIDs. Random values are checked twice, once in
 * their raw bytes and once in their text through hasVersion4Shape, and are then parsed back to the
 * same value. Fixed examples cover mixed case and malformed input, which parse answers with
 * nullopt.
 */
#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include <unordered_set>

#include "platform/UUID.hpp"

namespace plovtern {
namespace {

// "xxxxxxxx-xxxx-4xxx-Vxxx-xxxxxxxxxxxx" written with the given digit alphabet, V in 8..B.
bool hasVersion4Shape(std::string_view text, std::string_view digits) {
    // Has to come first, because the later lines index up to position 19 without checking.
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t index = 0; index < text.size(); ++index) {
        const bool hyphen = index == 8 || index == 13 || index == 18 || index == 23;
        // A hyphen must stand at the four fixed positions and nowhere else; any other character
        // has to come from the given alphabet, so a digit in the wrong case fails.
        if (hyphen != (text[index] == '-') || (!hyphen && digits.find(text[index]) == std::string_view::npos)) {
            return false;
        }
    }
    // Characters 8 to 11 of the alphabet are the allowed variant digits, "89AB" or "89ab"
    // depending on the case passed in.
    return text[14] == '4' && digits.substr(8, 4).find(text[19]) != std::string_view::npos;
}

// The high half of byte 6 is text character 14, the version digit. Byte 8 starts at character 19,
// and top bits of 10 limit that digit to 8 through B. With 122 random bits left, a repeat among
// 100 values would point to a broken generator.
TEST(UUIDTest, RandomIsVersion4WithRFC4122Variant) {
    std::set<UUID> seen;
    for (int index = 0; index < 100; ++index) {
        const UUID uuid = UUID::random();
        EXPECT_EQ(uuid.bytes[6] >> 4, 4);
        EXPECT_EQ(uuid.bytes[8] >> 6, 0b10);
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(UUIDTest, TextFormsAndParsingRoundTrip) {
    for (int index = 0; index < 20; ++index) {
        const UUID uuid = UUID::random();
        EXPECT_TRUE(hasVersion4Shape(uuid.uuidString(), "0123456789ABCDEF")) << uuid.uuidString();
        EXPECT_TRUE(hasVersion4Shape(uuid.lowercasedString(), "0123456789abcdef")) << uuid.lowercasedString();
        EXPECT_EQ(UUID::parse(uuid.uuidString()), uuid);
        EXPECT_EQ(UUID::parse(uuid.lowercasedString()), uuid);
    }
}

TEST(UUIDTest, ParsesKnownValueInAnyCase) {
    const UUID expected{
        {0xE6, 0x21, 0xE1, 0xF8, 0xC3, 0x6C, 0x49, 0x5A, 0x93, 0xFC, 0x0C, 0x24, 0x7A, 0x3E, 0x6E, 0x5F}};
    for (const char* text : {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f",
                             "e621E1F8-c36C-495a-93Fc-0C247a3e6E5f"}) {
        const auto parsed = UUID::parse(text);
        // ASSERT ends the test here, since the next line dereferences the result.
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(*parsed, expected);
    }
    EXPECT_EQ(expected.uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(expected.lowercasedString(), "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    // Other versions are still UUIDs.
    EXPECT_TRUE(UUID::parse("00000000-0000-0000-0000-000000000000").has_value());
}

// Counting characters and hyphens is not enough: the last entry has 36 characters and four
// hyphens, but one of them stands where a hex digit belongs.
TEST(UUIDTest, RejectsMalformedText) {
    for (const char* text : {
             "",
             "E621E1F8C36C495A93FC0C247A3E6E5F",       // no hyphens
             "E621E1F8-C36C-495A-93FC-0C247A3E6E5",    // short
             "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0",  // long
             "E621E1F-8C36C-495A-93FC-0C247A3E6E5F",   // hyphen moved
             "E621E1F8-C36C-495A-93FC-0C247A3E6E5G",   // not hex
             "{E621E1F8-C36C-495A-93FC-0C247A3E6E5}",  // braces
             "E621E1F8-C36C-495A-93FC -C247A3E6E5F",   // space
             "-E621E1F8C36C-495A-93FC-0C247A3E6E5F",   // hyphen in a hex run
         }) {
        EXPECT_EQ(UUID::parse(text), std::nullopt) << text;
    }
}

// The second insert is a copy made by way of text, so the set stays at one element only if equal
// values also hash equally.
TEST(UUIDTest, HashesForUnorderedContainers) {
    std::unordered_set<UUID> set;
    const UUID uuid = UUID::random();
    set.insert(uuid);
    set.insert(*UUID::parse(uuid.lowercasedString()));
    EXPECT_EQ(set.size(), 1u);
}

}  // namespace
}  // namespace plovtern

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "platform/JSONParsing.hpp"

namespace plovtern {
namespace {

std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string objects(std::size_t depth) {
    std::string text;
    for (std::size_t level = 0; level < depth; ++level) text += "{\"k\":";
    text += "null";
    return text + std::string(depth, '}');
}

TEST(JSONParsing, NestingUpTo128LevelsIsReadAndDeeperIsMalformed) {
    EXPECT_EQ(maximumJSONNestingDepth, 128u);
    for (const auto& nest : {arrays, objects}) {
        EXPECT_NO_THROW(parseJSON(nest(128)));
        EXPECT_THROW(parseJSON(nest(129)), nlohmann::json::parse_error);
        EXPECT_NO_THROW(parseJSON(nest(3), 3));
        EXPECT_THROW(parseJSON(nest(4), 3), nlohmann::json::parse_error);
    }
    // Refused on the 129th opening bracket, whatever follows it.
    EXPECT_THROW(parseJSON(std::string(100'000, '[')), nlohmann::json::parse_error);
}

TEST(JSONParsing, BracketsInsideStringsAreText) {
    const std::string brackets(300, '[');
    EXPECT_EQ(parseJSON("[\"" + brackets + "\"]"), nlohmann::json::array({brackets}));
    // An escaped quote does not end the string; an escaped backslash before the quote does.
    EXPECT_EQ(parseJSON("{\"a\\\"" + brackets + "\": 1}").size(), 1u);
    EXPECT_THROW(parseJSON("[\"\\\\\"," + arrays(128) + "]"), nlohmann::json::parse_error);
    EXPECT_NO_THROW(parseJSON("[\"\\\\\"," + arrays(127) + "]"));
    // Whatever the nesting, text that is not JSON is still refused by the parser.
    EXPECT_THROW(parseJSON("[[]"), nlohmann::json::parse_error);
    EXPECT_THROW(parseJSON("]]]"), nlohmann::json::parse_error);
}

}  // namespace
}  // namespace plovtern

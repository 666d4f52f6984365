/*
 * Checks two value types the policy code shares: the conversion of parsed JSON trees into
 * JSONValue, and the texts DesktopBridgeFailure builds from its message and details. The
 * conversion tests hand nlohmann trees to fromAny and expect either the whole tree or nothing. The
 * failure test runs one table of details through three text accessors, where details may show up
 * in description() alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/JSONParsing.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "policy/PolicyDecoding.hpp"

using plovtern::DesktopBridgeFailure;
using plovtern::JSONValue;

TEST(JSONValue, ParsedLiteralsKeepBooleansApartFromNumbers) {
    const auto parsed = nlohmann::json::parse(R"([true, false, 1, 0, 1.5, "x", null, {}])");
    const auto value = JSONValue::fromAny(parsed);
    ASSERT_TRUE(value);
    const auto& array = *value->array();
    ASSERT_EQ(array.size(), 8u);
    EXPECT_EQ(array[0], JSONValue(true));
    EXPECT_EQ(array[1], JSONValue(false));
    EXPECT_EQ(array[2].kind(), JSONValue::Kind::number);
    EXPECT_EQ(*array[2].number(), 1.0);
    EXPECT_EQ(*array[3].number(), 0.0);
    EXPECT_EQ(*array[4].number(), 1.5);
    EXPECT_EQ(array[5], JSONValue("x"));
    EXPECT_TRUE(array[6].isNull());
    EXPECT_EQ(array[7], JSONValue(JSONValue::Object{}));
}

TEST(JSONValue, AnUnrepresentableNodeAnywhereGivesNothing) {
    // JSON text has no binary type, so a binary node gives an in-memory tree holding something
    // that text could not have produced.
    nlohmann::json tree = {{"name", "pet"}, {"frames", {1, 2, nlohmann::json::binary({0x01, 0x02})}}};
    EXPECT_FALSE(JSONValue::fromAny(tree).has_value());
    tree["frames"] = {1, 2};
    tree["nested"] = {{"blob", nlohmann::json::binary({0x03})}};
    EXPECT_FALSE(JSONValue::fromAny(tree).has_value()) << "no partial object without the key";
}

// A tree built in memory is not limited by any parser: one nested 200,000 deep converts to nothing instead of
// exhausting the stack, and the deepest tree a document may hold still converts.
TEST(JSONValue, ATreeDeeperThanDocumentsMayBeGivesNothing) {
    const auto nested = [](std::size_t depth) {
        nlohmann::json tree = "bottom";
        // Each pass wraps the tree in one more array: nested(2) gives [["bottom"]].
        for (std::size_t i = 0; i < depth; ++i) tree = nlohmann::json::array({std::move(tree)});
        return tree;
    };
    EXPECT_TRUE(JSONValue::fromAny(nested(plovtern::maximumJSONNestingDepth)).has_value());
    EXPECT_FALSE(JSONValue::fromAny(nested(plovtern::maximumJSONNestingDepth + 1)).has_value());
    nlohmann::json deep = nested(200000);
    EXPECT_FALSE(JSONValue::fromAny(deep).has_value());
    // The two objects around the arrays bring the depth to the maximum plus two.
    nlohmann::json object = {{"a", {{"b", nested(plovtern::maximumJSONNestingDepth)}}}};
    EXPECT_FALSE(JSONValue::fromAny(object).has_value()) << "objects count as containers too";
}

TEST(DesktopBridgeFailure, DescriptionsWithAndWithoutDetails) {
    struct Case {
        std::optional<JSONValue> details;
        std::string description;
    };
    const std::string plain = "desktop_policy_invalid: Desktop policy resource is invalid";
    // Details are appended only when they are an object or array that can be written as JSON,
    // which NaN and invalid UTF-8 prevent. In the first case index comes out before path, although
    // path is listed first.
    const std::vector<Case> cases{
        {std::nullopt, plain},
        {JSONValue(JSONValue::Object{{"path", "/tmp/x"}, {"index", 2}}),
         plain + R"( details={"index":2,"path":"/tmp/x"})"},
        {JSONValue(JSONValue::Array{1.5, "a"}), plain + R"( details=[1.5,"a"])"},
        {JSONValue("just text"), plain},
        {JSONValue(42), plain},
        {JSONValue(true), plain},
        {JSONValue(nullptr), plain},
        {JSONValue(JSONValue::Array{std::numeric_limits<double>::quiet_NaN()}), plain},
        {JSONValue(JSONValue::Object{{"bad", std::string("\xff\xfe")}}), plain},
    };
    for (const auto& c : cases) {
        const DesktopBridgeFailure failure("desktop_policy_invalid", "Desktop policy resource is invalid", c.details);
        EXPECT_EQ(failure.errorDescription(), plain);
        EXPECT_EQ(failure.description(), c.description);
        EXPECT_STREQ(failure.what(), plain.c_str());
    }
}

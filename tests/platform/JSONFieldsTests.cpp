/*
 * Reads members of one shared JSON document through JSONFields and compares what comes back, value
 * or problem, with expected text. A case pairs a small read function with that text; outcome runs
 * the function on fields whose failure handler, describe, throws the problem as a string. Success
 * and failure thus end up as the same kind of string and one comparison serves both. The last test
 * swaps in a handler that returns, to check that a failed read still does not go on.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/JSONFields.hpp"
#include "platform/JSONTextReader.hpp"

using namespace plovtern;

namespace {

// The names are part of the expected texts below, so changing one breaks the cases that name it.
// The switch has no default; the "?" after it is reached just for a value outside the enumerators.
std::string typeName(JSONFieldType type) {
    switch (type) {
        case JSONFieldType::any:
            return "any";
        case JSONFieldType::string:
            return "string";
        case JSONFieldType::number:
            return "number";
        case JSONFieldType::integer:
            return "integer";
        case JSONFieldType::boolean:
            return "boolean";
        case JSONFieldType::object:
            return "object";
        case JSONFieldType::array:
            return "array";
        case JSONFieldType::stringArray:
            return "stringArray";
    }
    return "?";
}

// Says what the readers reported, so each case below can name the problem it expects.
[[noreturn]] void describe(const JSONFieldProblem& problem) {
    // A kind that is neither missing nor wrongType is written as outOfRange, so a new kind would
    // need its own branch here to be told apart.
    const char* kind = problem.kind == JSONFieldProblem::Kind::missing     ? "missing"
                       : problem.kind == JSONFieldProblem::Kind::wrongType ? "wrongType"
                                                                           : "outOfRange";
    // Builds kind, key and expected type with single spaces, such as "wrongType count string".
    // Throwing keeps the [[noreturn]] promise and carries the text through the reader to the catch
    // in outcome.
    throw std::runtime_error(std::string(kind) + " " + std::string(problem.key) + " " + typeName(problem.expected));
}

// Parsed once, before the tests run, and not changed afterwards. "huge" is 2^63, one more than
// "highest", the largest signed 64-bit value; "odd" is 2^53 + 1, which a double cannot hold. The
// key "absent" used below must stay out of this object, or the cases for missing members lose
// their meaning.
const JSONValue document = readJSONText(R"({
    "text": "plain", "empty": "", "count": 3, "fraction": 2.5, "whole": 3.0, "negative": -9007199254740992,
    "huge": 9223372036854775808, "lowest": -9223372036854775808, "highest": 9223372036854775807,
    "odd": 9007199254740993, "hugeFloat": 9223372036854775808.0, "flag": false, "nothing": null,
    "child": {"a": 1}, "list": [1, 2], "names": ["a", "b"], "mixed": ["a", 1], "zero": 0
})");

// Returns either the text read or the text thrown by describe. It catches std::runtime_error
// alone, so a std::logic_error, such as the std::out_of_range of a failed at(), passes through and
// fails the test instead of being compared.
std::string outcome(const std::function<std::string(const JSONFields&)>& read) {
    const JSONFields fields(*document.object(), describe);
    try {
        return read(fields);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
}

// The quotes keep a present string apart from an absent one: the text nothing would be shown as
// "\"nothing\"". Strings need this overload of their own because std::to_string does not take
// them.
std::string shown(const std::optional<std::string>& value) { return value ? "\"" + *value + "\"" : "nothing"; }
template <class T>
std::string shown(const std::optional<T>& value) {
    // A double comes out with six decimals, and a bool is promoted to int, so false becomes "0".
    return value ? std::to_string(*value) : "nothing";
}

TEST(JSONFields, ReadsEachTypeAndReportsEveryProblemByKindKeyAndExpectedType) {
    using Read = std::function<std::string(const JSONFields&)>;
    // The table fixes how null is treated: an optional read takes it as absent, a typed required
    // read reports wrongType, and the untyped required hands it back. Integers go by value, not by
    // notation: 3.0 reads as 3, 2.5 is a wrongType, and 2^63 is outOfRange with or without ".0".
    // For string lists the expected type tells the problems apart: "text" is no array and reports
    // array, while "mixed" is an array with a wrong element and reports stringArray.
    const std::vector<std::pair<Read, std::string>> cases{
        {[](const JSONFields& f) { return f.requiredString("text"); }, "plain"},
        {[](const JSONFields& f) { return f.requiredString("empty"); }, ""},
        {[](const JSONFields& f) { return f.requiredString("absent"); }, "missing absent string"},
        {[](const JSONFields& f) { return f.requiredString("count"); }, "wrongType count string"},
        {[](const JSONFields& f) { return f.requiredString("nothing"); }, "wrongType nothing string"},
        {[](const JSONFields& f) { return shown(f.optionalString("text")); }, "\"plain\""},
        {[](const JSONFields& f) { return shown(f.optionalString("absent")); }, "nothing"},
        {[](const JSONFields& f) { return shown(f.optionalString("nothing")); }, "nothing"},
        {[](const JSONFields& f) { return shown(f.optionalString("flag")); }, "wrongType flag string"},
        {[](const JSONFields& f) { return std::to_string(f.requiredNumber("fraction")); }, "2.500000"},
        {[](const JSONFields& f) { return std::to_string(f.requiredNumber("flag")); }, "wrongType flag number"},
        {[](const JSONFields& f) { return shown(f.optionalNumber("nothing")); }, "nothing"},
        {[](const JSONFields& f) { return shown(f.optionalNumber("text")); }, "wrongType text number"},
        {[](const JSONFields& f) { return std::to_string(f.requiredInteger("count")); }, "3"},
        {[](const JSONFields& f) { return std::to_string(f.requiredInteger("whole")); }, "3"},
        {[](const JSONFields& f) { return std::to_string(f.requiredInteger("negative")); }, "-9007199254740992"},
        {[](const JSONFields& f) { return std::to_string(f.requiredInteger("lowest")); }, "-9223372036854775808"},
        {[](const JSONFields& f) { return std::to_string(f.requiredInteger("fraction")); },
         "wrongType fraction integer"},
        {[](const JSONFields& f) { return std::to_string(f.requiredInteger("huge")); }, "outOfRange huge integer"},
        {[](const JSONFields& f) { return std::to_string(f.requiredInteger("highest")); }, "9223372036854775807"},
        {[](const JSONFields& f) { return std::to_string(f.requiredInteger("odd")); }, "9007199254740993"},
        {[](const JSONFields& f) { return std::to_string(f.requiredInteger("hugeFloat")); },
         "outOfRange hugeFloat integer"},
        {[](const JSONFields& f) { return std::to_string(f.requiredInteger("text")); }, "wrongType text integer"},
        {[](const JSONFields& f) { return std::to_string(f.requiredInteger("absent")); }, "missing absent integer"},
        {[](const JSONFields& f) { return shown(f.optionalInteger("zero")); }, "0"},
        {[](const JSONFields& f) { return shown(f.optionalInteger("absent")); }, "nothing"},
        {[](const JSONFields& f) { return std::to_string(f.requiredBool("flag")); }, "0"},
        {[](const JSONFields& f) { return std::to_string(f.requiredBool("zero")); }, "wrongType zero boolean"},
        {[](const JSONFields& f) { return shown(f.optionalBool("nothing")); }, "nothing"},
        {[](const JSONFields& f) { return std::to_string(f.requiredObject("child").size()); }, "1"},
        {[](const JSONFields& f) { return std::to_string(f.requiredObject("list").size()); }, "wrongType list object"},
        {[](const JSONFields& f) { return std::to_string(f.optionalObject("nothing") == nullptr); }, "1"},
        {[](const JSONFields& f) { return std::to_string(f.requiredArray("list").size()); }, "2"},
        {[](const JSONFields& f) { return std::to_string(f.requiredArray("child").size()); }, "wrongType child array"},
        {[](const JSONFields& f) { return std::to_string(f.optionalArray("absent") == nullptr); }, "1"},
        {[](const JSONFields& f) { return f.requiredStrings("names").at(1); }, "b"},
        {[](const JSONFields& f) { return f.requiredStrings("mixed").at(0); }, "wrongType mixed stringArray"},
        {[](const JSONFields& f) { return f.requiredStrings("text").at(0); }, "wrongType text array"},
        {[](const JSONFields& f) { return f.requiredStrings("absent").at(0); }, "missing absent stringArray"},
        {[](const JSONFields& f) { return std::to_string(f.optionalStrings("nothing").has_value()); }, "0"},
        {[](const JSONFields& f) { return f.required("nothing").isNull() ? "null" : "?"; }, "null"},
        {[](const JSONFields& f) { return f.required("absent").isNull() ? "null" : "?"; }, "missing absent any"},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        // The cases share one EXPECT_EQ, so the index, counted from 0, is what identifies a
        // failing row.
        SCOPED_TRACE(index);
        EXPECT_EQ(outcome(cases[index].first), cases[index].second);
    }
}

TEST(JSONFields, AFailureThatReturnsStillStopsTheRead) {
    // This handler returns normally, which leaves requiredString without a value to give. The
    // std::logic_error must therefore come from the read itself, and it differs in type from the
    // std::runtime_error that describe throws.
    const JSONFields fields(*document.object(), [](const JSONFieldProblem&) {});
    EXPECT_THROW((void)fields.requiredString("absent"), std::logic_error);
}

}  // namespace

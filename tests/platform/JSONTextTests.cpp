/*
 * Checks the JSON text writers and the reader against nlohmann::json as the reference. For
 * writing, a JSONValue goes once through jsontext or JSONTextStreamWriter and once through
 * foundationValue().dump, and the two texts must agree byte for byte. For reading, readJSONText
 * must give the same value as parseJSON followed by JSONValue::fromAny, and the same error message
 * on bad input. representativeValues feeds the writing tests and, once written out, the reading
 * test too. The whole-number test also compares with fixed texts, so a mistake shared by both
 * paths would still show.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/JSONParsing.hpp"
#include "platform/JSONTextReader.hpp"
#include "platform/JSONTextWriter.hpp"
#include "platform/JSONValue.hpp"

using namespace plovtern;

namespace {

using Array = JSONValue::Array;
using Object = JSONValue::Object;

std::string treeWritten(const JSONValue& value) {
    return value.foundationValue().dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

// Every whole-number boundary, the digits of awkward fractions, each escape and each UTF-8 length.
std::vector<JSONValue> representativeValues() {
    // 2^53 = 9007199254740992 is where doubles stop holding every whole number, so 2^53 + 1 is
    // passed as an integer; as a double it would round to 2^53. The string of control characters
    // is given its length, 5, because it starts with a zero byte that would otherwise end it at
    // once.
    std::vector<JSONValue> values{
        JSONValue(),
        JSONValue(true),
        JSONValue(false),
        JSONValue(0),
        JSONValue(-0.0),
        JSONValue(7),
        JSONValue(-7),
        JSONValue(0.1),
        JSONValue(0.30000000000000004),
        JSONValue(1.0 / 3.0),
        JSONValue(-2.5),
        JSONValue(1e-4),
        JSONValue(1e-5),
        JSONValue(123456789.125),
        JSONValue(1e15),
        JSONValue(1e15 + 0.5),
        JSONValue(9007199254740991.0),
        JSONValue(9007199254740992.0),
        JSONValue(-9007199254740992.0),
        JSONValue(9007199254740994.0),
        JSONValue(9007199254740993LL),
        JSONValue(std::numeric_limits<long long>::min()),
        JSONValue(std::numeric_limits<unsigned long long>::max()),
        JSONValue(1e16),
        JSONValue(1e21),
        JSONValue(1e300),
        JSONValue(std::numeric_limits<double>::max()),
        JSONValue(std::numeric_limits<double>::min()),
        JSONValue(std::numeric_limits<double>::denorm_min()),
        JSONValue(""),
        JSONValue("plain"),
        JSONValue(std::string("\x00\x01\x07\x1e\x1f", 5)),
        JSONValue("\" \\ / \b \f \n \r \t \x7f"),
        JSONValue("\xC3\xA9 \xE2\x82\xAC \xEF\xBF\xBF \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"),
        JSONValue(Object{}),
        JSONValue(Array{}),
    };
    // The keys are out of order, one is empty and one needs escaping, so both paths must agree on
    // member order and on escaping in keys as well as in values.
    values.emplace_back(Object{{"b", 1},
                               {"a", Array{1, "x", JSONValue(), Object{{"z", false}, {"\xC3\xA1", 2}, {"Z", 3}}}},
                               {"", Object{}},
                               {"key \"quoted\"\n", Array{JSONValue(Array{})}}});
    return values;
}

TEST(JSONText, WritesWhatTheParserTreesWriterWritesByteForByte) {
    for (const auto& value : representativeValues()) {
        const std::string expected = treeWritten(value);
        SCOPED_TRACE(expected);
        EXPECT_EQ(jsontext::text(value), expected);
        // Objects have an overload of their own that takes the members directly; it must write the
        // same text as the whole value.
        if (value.object()) {
            EXPECT_EQ(jsontext::text(*value.object()), expected);
        }
    }
}

TEST(JSONText, IndentedTextIsWhatTheParserTreesIndentedWriterWrites) {
    for (const auto& value : representativeValues()) {
        const std::string expected = value.foundationValue().dump(2);
        SCOPED_TRACE(expected);
        EXPECT_EQ(jsontext::indentedText(value), expected);
        // A stream writer made without a layout writes the compact form, and handing it a whole
        // value must equal jsontext::text.
        JSONTextStreamWriter compact;
        compact.value(value);
        EXPECT_EQ(compact.take(), jsontext::text(value));
    }
}

TEST(JSONText, StreamWriterWritesRecordsAsTheirValuesWouldBe) {
    // Integers beyond 2^53 are written exactly, which a number in a JSONValue cannot be.
    const auto writeRecord = [](JSONTextStreamWriter& writer) {
        // The keys are written in alphabetical order because nlohmann::json sorts its members by
        // key, and the two texts are compared as they stand.
        writer.beginObject();
        writer.key("empty");
        writer.beginArray();
        writer.endArray();
        writer.key("names");
        writer.strings({"a", "b\n"});
        writer.key("nested");
        writer.beginObject();
        writer.key("flag");
        writer.boolean(false);
        writer.key("none");
        writer.null();
        writer.endObject();
        writer.key("sequence");
        writer.integer(9223372036854775807);
        writer.key("share");
        writer.number(0.25);
        writer.key("speed");
        // floatingNumber keeps the mark of a floating-point number: 12 becomes 12.0, like the 12.0
        // in the tree, whereas number(12) below gives 12.
        writer.floatingNumber(12);
        writer.key("whole");
        writer.number(12);
        writer.endObject();
    };
    // nlohmann::json turns a braced list into an object when its elements are all pairs that begin
    // with a string, and into an array otherwise. So "names" is an array of two strings and
    // "nested" an object.
    const nlohmann::json tree = {{"empty", nlohmann::json::array()},
                                 {"names", {"a", "b\n"}},
                                 {"nested", {{"flag", false}, {"none", nullptr}}},
                                 {"sequence", 9223372036854775807},
                                 {"share", 0.25},
                                 {"speed", 12.0},
                                 {"whole", 12}};
    JSONTextStreamWriter indented(JSONTextStreamWriter::Layout::indented);
    writeRecord(indented);
    EXPECT_EQ(indented.take(), tree.dump(2));
    JSONTextStreamWriter compact;
    writeRecord(compact);
    EXPECT_EQ(compact.take(), tree.dump());
}

TEST(JSONText, RefusesWhatTheParserTreesWriterCannotWriteAsIs) {
    // Covers sequences cut short, continuation bytes without a lead byte, overlong forms,
    // surrogates and code points past the end of Unicode: "\xC0\x80" is an overlong zero, and
    // "\xF4\x90\x80\x80" would be U+110000, one past the last code point.
    const std::vector<std::string> notUTF8{
        "\xFF",          "\xC3",         "a\xC3z",          "\x80",         "\xC0\x80",         "\xC1\xBF",
        "\xE0\x80\xAF",  "\xED\xA0\x80", "\xED\xBF\xBF",    "\xE2\x82",     "\xF0\x80\x80\x80", "\xF4\x90\x80\x80",
        "\xF5\x80\x80\x80", "\xF0\x9F\x98",
    };
    for (const auto& text : notUTF8) {
        SCOPED_TRACE(::testing::PrintToString(text));
        // The tree's strict writer refuses each of them too, in the same words.
        EXPECT_THROW(treeWritten(JSONValue(text)), nlohmann::json::type_error);
        // The bad bytes stand between good ones, alone and in a key. The "ab" in front shifts the
        // byte index that the message names, so equal messages also prove that the position is
        // counted alike.
        for (const auto& refused : {JSONValue("ab" + text + "cd"), JSONValue(text), JSONValue(Object{{text, 1}})}) {
            std::string expected;
            try {
                (void)treeWritten(refused);
            } catch (const nlohmann::json::type_error& error) {
                expected = error.what();
            }
            try {
                (void)jsontext::text(refused);
                // Reached only when nothing was thrown; without it a writer that accepts the text
                // would pass unnoticed.
                ADD_FAILURE() << "written";
            } catch (const JSONTextUnwritable& error) {
                EXPECT_EQ(error.reason(), JSONTextUnwritable::Reason::notUTF8);
                EXPECT_EQ(std::string(error.what()), expected);
            }
        }
        EXPECT_THROW(jsontext::text(JSONValue(text)), JSONTextUnwritable);
        EXPECT_THROW(jsontext::text(JSONValue(Object{{text, 1}})), JSONTextUnwritable);
        EXPECT_THROW(jsontext::indentedText(JSONValue(Array{text})), JSONTextUnwritable);
        // Or each ill-formed sequence becomes U+FFFD, as with the tree writer's replacing handler.
        const JSONValue mixed(Object{{"a" + text + "z", Array{text, "ok", "x" + text + text + "\n"}}});
        // How many replacements are written matters too. With "\xFF" as the text, the last element
        // becomes x, two U+FFFD and an escaped newline, since the doubled byte is two separate
        // errors.
        EXPECT_EQ(jsontext::indentedText(mixed, JSONInvalidUTF8::replace),
                  mixed.foundationValue().dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    for (const double number : {std::nan(""), std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity()}) {
        // JSON has no notation for NaN or the infinities, so by default the writer refuses them,
        // here after a good element has already been passed.
        EXPECT_THROW(jsontext::text(JSONValue(Array{1, number})), JSONTextUnwritable);
        // Or it becomes null, as the tree's writer writes it.
        const JSONValue withNumber(Object{{"n", number}, {"list", Array{number, 2}}});
        // The two policies are independent: this writer turns non-finite numbers into null while
        // it would still refuse ill-formed UTF-8.
        JSONTextStreamWriter writer(JSONTextStreamWriter::Layout::indented, 0, JSONInvalidUTF8::refuse,
                                    JSONNonFinite::writeNull);
        writer.value(withNumber);
        EXPECT_EQ(writer.take(), withNumber.foundationValue().dump(2));
    }
}

TEST(JSONText, ReadsTheValueTheParserTreeGives) {
    // The numbers include 18446744073709551615, the largest unsigned 64-bit value, and the one
    // after it, which no longer fits an integer. The 128 nested arrays are the deepest accepted;
    // 129 are among the malformed texts further down.
    std::vector<std::string> documents{
        R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
        R"({"x":1,"x":2,"y":{"x":[1],"x":{"z":3}}})",  // the last of repeated members counts
        R"([0,-0,1.5,-2e-3,1E+2,18446744073709551615,18446744073709551616,-9223372036854775808])",
        R"("\u00e9\ud83d\ude00\n\t\"\\\/")",
        " \n\t{ \"spaced\" : [ ] } \r\n",
        std::string(128, '[') + std::string(128, ']'),
    };
    for (const auto& value : representativeValues()) documents.push_back(treeWritten(value));
    for (const auto& text : documents) {
        SCOPED_TRACE(text.substr(0, 80));
        const auto expected = JSONValue::fromAny(parseJSON(text));
        // Has to stop the test, not just record a failure, because the next line dereferences the
        // result.
        ASSERT_TRUE(expected);
        EXPECT_EQ(readJSONText(text), *expected);
    }
}

// A whole number written without fraction or exponent comes back with the same digits, also where a double
// cannot hold it; every other number is a double, written in its shortest form.
TEST(JSONText, WholeNumbersKeepTheirExactValueThroughAReadAndAWrite) {
    // exact is empty when the number is a double or does not fit signed 64 bits, exactUnsigned
    // when it is a double, negative or does not fit unsigned 64 bits. A double counts as inexact
    // even if it is whole, such as 2.0.
    struct Case {
        const char* text;
        const char* written;
        std::optional<std::int64_t> exact;
        std::optional<std::uint64_t> exactUnsigned;
    };
    // Notation decides the outcome: 9007199254740993 keeps its digits, but with ".0" it is read as
    // a double, falls halfway between two of them and rounds to 9007199254740992. One below the
    // signed minimum, -9223372036854775809 becomes a double as well and is written with an
    // exponent.
    const std::vector<Case> cases{
        {"9007199254740993", "9007199254740993", 9007199254740993LL, 9007199254740993ULL},
        {"-9007199254740993", "-9007199254740993", -9007199254740993LL, std::nullopt},
        {"9223372036854775807", "9223372036854775807", std::numeric_limits<std::int64_t>::max(),
         9223372036854775807ULL},
        {"-9223372036854775808", "-9223372036854775808", std::numeric_limits<std::int64_t>::min(), std::nullopt},
        {"-9223372036854775807", "-9223372036854775807", std::numeric_limits<std::int64_t>::min() + 1, std::nullopt},
        {"-9223372036854775809", "-9.223372036854776e+18", std::nullopt, std::nullopt},  // below 64 bits
        {"-18446744073709551615", "-1.8446744073709552e+19", std::nullopt, std::nullopt},
        {"9223372036854775808", "9223372036854775808", std::nullopt, 9223372036854775808ULL},
        {"18446744073709551615", "18446744073709551615", std::nullopt, std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", "1.8446744073709552e+19", std::nullopt, std::nullopt},  // beyond 64 bits
        {"-0", "0", 0, 0},
        {"-0.0", "0", std::nullopt, std::nullopt},  // a double, written as the whole number it is
        {"2.0", "2", std::nullopt, std::nullopt},
        {"1e2", "100", std::nullopt, std::nullopt},
        {"9007199254740993.0", "9007199254740992", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Runs the checks on the value from either route, the direct reader and the parser tree,
        // so neither may lose the exact integer.
        for (const auto& value : {readJSONText(c.text), *JSONValue::fromAny(parseJSON(c.text))}) {
            EXPECT_EQ(jsontext::text(value), c.written);
            EXPECT_EQ(treeWritten(value), c.written);
            EXPECT_EQ(value.exactInteger(), c.exact);
            EXPECT_EQ(value.exactUnsignedInteger(), c.exactUnsigned);
            JSONTextStreamWriter stream;
            stream.value(value);
            EXPECT_EQ(stream.take(), c.written);
        }
    }
}

TEST(JSONText, NumbersAreEqualWhenTheyAreTheSameNumber) {
    EXPECT_NE(readJSONText("9007199254740993"), readJSONText("9007199254740992"));
    EXPECT_EQ(readJSONText("9007199254740993"), JSONValue(9007199254740993LL));
    EXPECT_EQ(readJSONText("[1,2.5]"), JSONValue(Array{1.0, 2.5}));
    EXPECT_EQ(readJSONText("7"), JSONValue(7ULL));
    // Converted to unsigned, -1 would become 2^64 - 1, exactly the value on the right, so a
    // comparison that ignores the sign would call them equal.
    EXPECT_NE(readJSONText("-1"), JSONValue(std::numeric_limits<unsigned long long>::max()));
    // The double nearest to 2^53 + 1 is 2^53: a different number.
    EXPECT_NE(readJSONText("9007199254740993"), JSONValue(9007199254740992.0));
    EXPECT_EQ(readJSONText("9007199254740992"), JSONValue(9007199254740992.0));
    // The text -0 is read as the integer 0, which equals the double -0.0 although that one carries
    // a sign.
    EXPECT_EQ(readJSONText("-0"), JSONValue(-0.0));
    // The right side is 2^64. Converting 2^64 - 1 to double rounds it up to the same number, so
    // the comparison must not go through double.
    EXPECT_NE(readJSONText("18446744073709551615"), JSONValue(18446744073709551616.0));
}

TEST(JSONText, MalformedTextFailsWithTheReadersOwnError) {
    // Includes a lone surrogate escape, a second value after the first and nesting one level too
    // deep. 1e400 is well-formed but too large for a double, which nlohmann reports as
    // out_of_range and not as parse_error; hence the catches take the common base class.
    const std::vector<std::string> documents{
        "", "{", "[1,]", "{\"a\" 1}", "nul", "01", "\"\xC3\"", "\"\\ud800\"", "1 2", "\xEF\xBB\xBF{}",
        std::string(129, '[') + std::string(129, ']'), "1e400",
    };
    for (const auto& text : documents) {
        SCOPED_TRACE(::testing::PrintToString(text.substr(0, 40)));
        std::string expected = "no error";
        try {
            (void)JSONValue::fromAny(parseJSON(text));
        } catch (const nlohmann::json::exception& error) {
            expected = error.what();
        }
        // Both strings start as "no error", so a text that one reader accepts and the other
        // refuses shows up as a difference.
        std::string actual = "no error";
        try {
            (void)readJSONText(text);
        } catch (const nlohmann::json::exception& error) {
            actual = error.what();
        }
        EXPECT_EQ(actual, expected);
    }
}

}  // namespace

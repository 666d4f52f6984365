/*
 * Pins how the JSON reader and writer behave: exact error texts with line and column, number
 * forms, written output, UTF-8 checks and typed reads of nodes. The usual path is Document::parse
 * to a node, toValue or Value::asRead to a Value, then write back to text, with the text or the
 * Value compared at the end. The typed readers take the document along with the node. Errors are
 * thrown, so small helpers turn them into strings or empty optionals and let success and failure
 * share one table. Random inputs come from fixed seeds, so each run draws the same numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "runtime_core/json.hpp"

using namespace plovtern_runtime::json;

namespace {

// Gives the error text, or the literal "parsed" on success, so callers compare one string either
// way. An exception of a type not derived from Error passes through and fails the test.
std::string parseError(std::string_view text) {
    try {
        // The result is dropped, so an error counts here only if parse itself throws it, not a
        // later read of the nodes.
        Document::parse(text);
    } catch (const Error& error) {
        return error.what();
    }
    return "parsed";
}

// nested(3) is "[[[]]]": depth counts the opening brackets, with an empty array innermost. A
// negative depth would wrap to a huge size in the cast.
std::string nested(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

}  // namespace

TEST(CoreJson, SyntaxErrorsSayWhatAndWhere) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{}x", "trailing characters at line 1 column 3"},
        {"{} \n x", "trailing characters at line 2 column 2"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"@", "expected value at line 1 column 1"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800x\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\xff\"", "invalid unicode code point at line 1 column 3"},
        {nested(128), "recursion limit exceeded at line 1 column 128"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parseError(text), expected) << text;
    // Together with the 128 row above this fixes both sides of the limit: the 128th opening
    // bracket is the one refused.
    EXPECT_EQ(parseError(nested(127)), "parsed") << "127 levels are allowed";
}

// A fraction or an exponent makes a double, even for a whole result: 1.5e2 is written as 150.0.
// Integers that do not fit 64 bits become doubles too. Too small a number is accepted as zero and
// keeps its sign (-1e-400 gives -0.0), while -0 is an integer and loses it.
TEST(CoreJson, NumbersKeepTheirForm) {
    struct Case {
        const char* text;
        const char* written;
    };
    const Case cases[] = {
        {"0", "0"},
        {"-0", "0"},
        {"42", "42"},
        {"-42", "-42"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552e19"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-9223372036854775809", "-9.223372036854776e18"},
        {"1.0", "1.0"},
        {"1.5e2", "150.0"},
        {"1e-400", "0.0"},
        {"-1e-400", "-0.0"},
        {"2.5E-3", "0.0025"},
    };
    for (const auto& c : cases) {
        // The temporary Document lives until the end of the full expression, so it is still there
        // while toValue reads its root.
        EXPECT_EQ(write(toValue(Document::parse(c.text).root())), c.written) << c.text;
    }
}

// Whole numbers at the edges of 64 bits, alone and inside a document: exact where an integer holds them (a negative
// one down to the smallest signed, a positive one up to the largest unsigned), a double beyond, read as i64 and u64
// only where they fit.
TEST(CoreJson, WholeNumbersAtTheEdgesOf64BitsAreExactOrDoubles) {
    constexpr auto i64Min = std::numeric_limits<std::int64_t>::min();
    constexpr auto i64Max = std::numeric_limits<std::int64_t>::max();
    constexpr auto u64Max = std::numeric_limits<std::uint64_t>::max();
    // The i64 and u64 columns serve twice: as the result of asI64 and asU64 on the Value, and as
    // that of readI64 and readU64 on the node, where nullopt stands for a thrown Error.
    struct Case {
        const char* text;
        Value value;
        std::optional<std::int64_t> i64;
        std::optional<std::uint64_t> u64;
        const char* written;
    };
    // The text -9223372036854775809 rounds to the double -9223372036854775808.0, which would fit
    // i64, yet both integer reads must refuse it because its kind is floating. Casting i64Max to
    // unsigned before adding one avoids signed overflow.
    const Case cases[] = {
        {"-9223372036854775808", Value::integer(i64Min), i64Min, std::nullopt, "-9223372036854775808"},
        {"-9223372036854775807", Value::integer(i64Min + 1), i64Min + 1, std::nullopt, "-9223372036854775807"},
        {"-9223372036854775809", Value::floating(-9223372036854775808.0), std::nullopt, std::nullopt,
         "-9.223372036854776e18"},
        {"-18446744073709551615", Value::floating(-18446744073709551616.0), std::nullopt, std::nullopt,
         "-1.8446744073709552e19"},
        {"-18446744073709551616", Value::floating(-18446744073709551616.0), std::nullopt, std::nullopt,
         "-1.8446744073709552e19"},
        {"9223372036854775807", Value::integer(i64Max), i64Max, std::uint64_t(i64Max), "9223372036854775807"},
        {"9223372036854775808", Value::unsignedInteger(std::uint64_t(i64Max) + 1), std::nullopt,
         std::uint64_t(i64Max) + 1, "9223372036854775808"},
        {"18446744073709551615", Value::unsignedInteger(u64Max), std::nullopt, u64Max, "18446744073709551615"},
        {"18446744073709551616", Value::floating(18446744073709551616.0), std::nullopt, std::nullopt,
         "1.8446744073709552e19"},
        {"-0", Value::integer(0), 0, 0, "0"},
        {"-0.0", Value::floating(-0.0), std::nullopt, std::nullopt, "-0.0"},
    };
    // Turns a throwing read into an optional. The return type has to be spelled out: the two
    // return statements have different types, so plain deduction would not compile.
    const auto optionally = [](auto read) -> decltype(std::optional(read())) {
        try {
            return read();
        } catch (const Error&) {
            return std::nullopt;
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Inside brackets the number ends at "]" instead of at the end of the input, so both ways
        // of ending a number are covered.
        for (const std::string& text : {std::string(c.text), "[" + std::string(c.text) + "]"}) {
            const auto document = Document::parse(text);
            // No number starts with '[', so the first character tells which of the two texts this
            // is. The document stays in a named local because node is taken from it and the
            // readers below need both.
            const Node& node = text.front() == '[' ? document.root().elements[0] : document.root();
            const Value value = toValue(node);
            EXPECT_TRUE(value == c.value) << write(value);
            EXPECT_EQ(write(value), c.written);
            EXPECT_EQ(value.asI64(), c.i64);
            EXPECT_EQ(value.asU64(), c.u64);
            EXPECT_EQ(optionally([&] { return readI64(document, node); }), c.i64);
            EXPECT_EQ(optionally([&] { return readU64(document, node); }), c.u64);
            // -0.0 == 0.0 is true, so the comparison on the next line would miss a lost sign. The
            // row "-0" must read as plain zero and "-0.0" as negative zero.
            EXPECT_EQ(std::signbit(readF64(document, node)), std::signbit(*c.value.number()));
            EXPECT_EQ(readF64(document, node), *c.value.number());
        }
    }
}

// The reader reuses one child node for all values of a container: whatever
// kind comes before, each value reads as it does on its own.
TEST(CoreJson, SiblingsOfEveryKindReadAsTheyDoAlone) {
    const std::vector<std::string> values{R"("text")", R"("esc\n")", "12", "-3", "1.5", "true", "false", "null",
                                          R"([1,"a"])", R"({"k":2})", "[]", "{}", "9999999999999999999",
                                          "-9999999999999999999", "10000000000000000000", "-0"};
    // Rotation puts each value at each position. With shift 1 the array starts with "esc\n" and
    // ends with -0 followed by "text". Apart from the first place, a value always follows the one
    // listed before it, so the order of the list decides which neighbours are tested.
    for (std::size_t shift = 0; shift < values.size(); ++shift) {
        std::string array = "[";
        std::string object = "{";
        Value::Array expected;
        Value::Object expectedObject;
        for (std::size_t i = 0; i < values.size(); ++i) {
            const std::string& value = values[(i + shift) % values.size()];
            // Keys must differ, or a later member would replace an earlier one. The 16 values use
            // 'a' to 'p'; more than 26 would run out of letters.
            const std::string key = std::string(1, static_cast<char>('a' + i));
            array += (i ? "," : "") + value;
            object += (i ? ",\"" : "\"") + key + "\":" + value;
            // The expectation comes from parsing the value alone, with no sibling before it.
            expected.push_back(toValue(Document::parse(value).root()));
            expectedObject[key] = toValue(Document::parse(value).root());
        }
        EXPECT_TRUE(toValue(Document::parse(array + "]").root()) == Value(expected)) << array;
        EXPECT_TRUE(toValue(Document::parse(object + "}").root()) == Value(expectedObject)) << object;
    }
    // The first two numbers lie above the largest signed 64-bit value and the last is the smallest
    // signed one, so a sign or kind left over from the sibling before would change the text.
    EXPECT_EQ(write(toValue(Document::parse("[9999999999999999999,10000000000000000000,-9223372036854775808]").root())),
              "[9999999999999999999,10000000000000000000,-9223372036854775808]");
}

TEST(CoreJson, DoublesAreWrittenShortestWithAFraction) {
    // The table holds both sides of each switch to exponent form: 1e15 is written out and 1e16 is
    // not, 0.00001 is written out and 1e-6 is not. NaN and infinity become null, since JSON has no
    // number for them.
    const std::vector<std::pair<double, std::string>> cases{
        {5.0, "5.0"},       {0.1, "0.1"},         {-2.5, "-2.5"},
        {1e15, "1000000000000000.0"},            {1e16, "1e16"},
        {1.5e16, "1.5e16"}, {1e21, "1e21"},       {123.456, "123.456"},
        {0.0001, "0.0001"}, {0.00001, "0.00001"}, {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"}, {-0.0, "-0.0"},       {0.0, "0.0"},
        {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e308"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(formatF64(value), text) << value;

    std::mt19937_64 random(7);
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t bits = random();
        double value;
        // Random bits reach the whole range of exponents, subnormals included, which random
        // decimal values would hardly do. Copying the bytes is the defined way to view the bits as
        // a double.
        std::memcpy(&value, &bits, sizeof value);
        // These are written as null and could not be read back as a number.
        if (!std::isfinite(value)) continue;
        const std::string text = formatF64(value);
        // Declared with auto, back is a copy of the node; the Document it came from is gone after
        // this statement.
        const auto back = Document::parse(text).root();
        ASSERT_EQ(back.asDouble(), value) << text;
        // A whole double must keep its ".0" or exponent in the text. Written as "5", the value 5.0
        // would come back equal but as an integer.
        ASSERT_EQ(back.kind, Node::Kind::floating) << text;
    }
}

TEST(CoreJson, WriterSortsMembersAndEscapes) {
    const auto document = Document::parse(R"({"b":1,"a":{"z":[true,null,"x\/y"],"y":"\u00e9\n\"\u0001"},"b":2})");
    EXPECT_EQ(write(toValue(document.root())), "{\"a\":{\"y\":\"\xC3\xA9\\n\\\"\\u0001\",\"z\":[true,null,\"x/y\"]},\"b\":2}")
        << "a repeated key in a generic map: the last one wins";
}

TEST(CoreJson, AValueKeptAsReadIsWrittenAndComparedAsItsBuiltValue) {
    // The objects have keys in order, out of order and repeated. {"b":1,"a":2,"b":3} must come out
    // as {"a":2,"b":3}, so the source text cannot simply be copied there.
    for (const char* text : {
             R"([1,-2,0,-0,18446744073709551615,-9223372036854775808,1.50,1e3,-0.0,2.5e-7])",
             R"(["a\"\u00e9\n\u0001\/",true,false,null,{},[]])",
             R"({"a":1,"b":{"c":[2,{"d":3}]}})",
             R"({"startedAt":1,"stateName":"x","actionName":"y"})",
             R"({"b":1,"a":2,"b":3})",
             R"({"a":{"z":1,"y":2},"b":[{"b":1,"a":1}]})",
             R"("text")",
             R"(12.0)",
         }) {
        const auto document = Document::parse(text);
        const Value built = toValue(document.root());
        const Value read = Value::asRead(document.root(), document.text());
        EXPECT_EQ(write(read), write(built)) << text;
        EXPECT_EQ(read.kind(), built.kind()) << text;
        // The two sides hold their content differently, so equality is checked in both directions.
        EXPECT_TRUE(read == built && built == read) << text;
        // Checked after write, kind and the comparison, so it also shows that none of them built
        // the value.
        EXPECT_EQ(read.object(), nullptr) << "a value kept as read is not built: " << text;
    }
    const auto one = Document::parse(R"({"a":1})");
    const auto two = Document::parse(R"({"a":1.0})");
    // 1 and 1.0 differ in kind, and so must not compare equal even when both sides are kept as
    // read.
    EXPECT_FALSE(Value::asRead(one.root(), one.text()) == Value::asRead(two.root(), two.text()));
}

// Records as a host may send them back: spaced or not, escaped or not, keys
// in any order or repeated, numbers in every form. A value kept as read must
// be written exactly as the value built from it, whether it is copied as
// spelled or rewritten.
TEST(CoreJson, EveryRecordKeptAsReadIsWrittenAsItsBuiltValue) {
    std::mt19937 random(20261214);
    // Gives 0 to n - 1, so n must be positive. The slight bias of the modulo does not matter here.
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    // About one call in six yields a single whitespace character, one of the four that JSON
    // allows; the others yield nothing.
    auto space = [&]() -> std::string { return pick(6) == 0 ? std::string(" \n\t\r").substr(static_cast<std::size_t>(pick(4)), 1) : ""; };
    // Keys and scalars as JSON text (escapes included).
    const char* keys[] = {"actionName", "family", "source", "startedAt", "stateName", "a", "b", R"(\u0061)", R"(a\"b)"};
    // Several scalars are spelled unlike their written form, so copying them would be wrong: 1.50
    // must become 1.5, 1e3 must become 1000.0, and 99999999999999999999 does not fit 64 bits and
    // turns into a double.
    const char* scalars[] = {"1797155000", "0", "-0", "-12", "1.50", "2.5e-7", "1e3", "18446744073709551615",
                             "-9223372036854775808", "99999999999999999999", "true", "false", "null", R"("x")",
                             R"("idle_look_left")", R"("caf\u00e9")", R"("tab\there")", R"("")", R"("\u00e9")",
                             "\"caf\xC3\xA9\""};
    // A std::function, because the lambda calls itself by name for nested values.
    std::function<std::string(int)> value = [&](int depth) -> std::string {
        // Kinds 0 to 2 give a scalar, 3 an array, 4 an object. Below depth 2 only scalars are
        // made, so containers nest at most three deep and the text stays far from the recursion
        // limit.
        const int kind = depth > 2 ? 0 : pick(5);
        if (kind <= 2) return scalars[pick(static_cast<int>(std::size(scalars)))];
        std::string text = kind == 3 ? "[" : "{";
        const int count = pick(6);
        for (int i = 0; i < count; ++i) {
            if (i) text += "," + space();
            if (kind == 4) text += std::string("\"") + keys[pick(static_cast<int>(std::size(keys)))] + "\"" + space() + ":" + space();
            text += value(depth + 1);
        }
        return text + space() + (kind == 3 ? "]" : "}");
    };
    for (int round = 0; round < 2000; ++round) {
        // Whitespace around the root means its text need not begin at the first byte of the
        // document nor end at the last.
        const std::string text = space() + value(0) + space();
        const auto document = Document::parse(text);
        ASSERT_EQ(write(Value::asRead(document.root(), document.text())), write(toValue(document.root()))) << text;
    }
}

TEST(CoreJson, Utf8CheckNamesTheBadSequence) {
    // nullopt means valid. A sequence is incomplete only when the text ends inside it; otherwise
    // the error counts the bytes that were good so far: in "x\xF0\x9F\x98y" three bytes from index
    // 1 fit before the y breaks them. Indexes start at 0, unlike the parser's columns.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"plain", std::nullopt},
        {"\xF0\x9F\x98\x80 ok", std::nullopt},
        {"\xC3\x28", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"x\xF0\x9F\x98y", "invalid utf-8 sequence of 3 bytes from index 1"},
        {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const auto& [bytes, expected] : cases) EXPECT_EQ(utf8Error(bytes), expected) << bytes;
}

// Plain text is skipped in long strides: a bad or a good multi-byte sequence
// is found wherever it falls in a long text.
TEST(CoreJson, Utf8CheckFindsASequenceAtEveryPlaceOfALongText) {
    for (std::size_t at = 0; at < 100; ++at) {
        std::string bad(100, 'a');
        bad[at] = '\xFF';
        EXPECT_EQ(utf8Error(bad), "invalid utf-8 sequence of 1 bytes from index " + std::to_string(at));
        // The text ends right after two bytes of a three-byte sequence, so its length moves along
        // with the place of the cut.
        std::string cut = std::string(at, 'a') + "\xE2\x82";
        EXPECT_EQ(utf8Error(cut), "incomplete utf-8 byte sequence from index " + std::to_string(at));
        // The plain bytes that follow make the check carry on after a good sequence at each
        // offset.
        std::string good = std::string(at, 'a') + "\xC3\xA9" + std::string(40, 'b');
        EXPECT_EQ(utf8Error(good), std::nullopt) << at;
    }
}

TEST(CoreJson, StructReaderFollowsDocumentOrderAndNamesKeys) {
    // Reads an object with a string a and a number b and returns them as "a/b", or the error text.
    auto readPair = [](std::string_view text) -> std::string {
        try {
            const auto document = Document::parse(text);
            StructReader reader(document, document.root(), "struct Pair");
            std::string a;
            double b = 0;
            // The handlers must be registered before read(), which calls them with the member's
            // value. They write through references, so a and b have to outlive that call.
            reader.on("a", [&](const Node& v) { a = readString(document, v); });
            reader.on("b", [&](const Node& v) { b = readF64(document, v); });
            reader.read();
            // Has to come after read(), since only then is it known which keys were present.
            reader.require("a");
            reader.require("b");
            return a + "/" + formatF64(b);
        } catch (const Error& error) {
            return error.what();
        }
    };
    // The order of the members does not matter, and the unknown member x is skipped along with
    // what it contains.
    EXPECT_EQ(readPair(R"({"b":2,"x":{"deep":[1]},"a":"k"})"), "k/2.0");
    EXPECT_EQ(readPair(R"({"a":"k"})"), "missing field `b` at line 1 column 9");
    // The column is that of the closing quote of the second "a" key. Wrong types are likewise
    // reported at the value's last byte, as with "2" ending at column 16 below, and a missing
    // field at the object's closing brace.
    EXPECT_EQ(readPair(R"({"a":"k","a":"j","b":1})"), "duplicate field `a` at line 1 column 12");
    EXPECT_EQ(readPair(R"({"a":1,"b":1})"), "invalid type: integer `1`, expected a string at line 1 column 6");
    EXPECT_EQ(readPair(R"({"a":"k","b":"2"})"), "invalid type: string \"2\", expected f64 at line 1 column 16");
    EXPECT_EQ(readPair("[1]"), "invalid type: sequence, expected struct Pair at line 1 column 3");
    EXPECT_EQ(readPair("{\"a\":\"k\",\n\"b\":null}"), "invalid type: null, expected f64 at line 2 column 8");
}

TEST(CoreJson, VariantsAndIntegers) {
    const Vocabulary modes{{"loop", "oneshot"}};
    const Vocabulary single{{"frame2d"}};
    auto variant = [&](std::string_view text, const Vocabulary& vocabulary) -> std::string {
        try {
            const auto document = Document::parse(text);
            // readVariant returns an index into the vocabulary's texts; looking it up gives the
            // spelling back for the comparison.
            return std::string(vocabulary.texts[readVariant(document, document.root(), vocabulary)]);
        } catch (const Error& error) {
            return error.what();
        }
    };
    EXPECT_EQ(variant(R"("oneshot")", modes), "oneshot");
    // An object with the variant's name as its key and null as its value is accepted like the bare
    // string.
    EXPECT_EQ(variant(R"({"loop":null})", modes), "loop");
    EXPECT_EQ(variant(R"("Loop")", modes), "unknown variant `Loop`, expected one of `loop`, `oneshot` at line 1 column 6");
    // With a single known variant the message drops the words "one of".
    EXPECT_EQ(variant(R"("3d")", single), "unknown variant `3d`, expected `frame2d` at line 1 column 4");
    EXPECT_EQ(variant("7", modes), "invalid type: integer `7`, expected variant identifier at line 1 column 1");

    auto u32 = [](std::string_view text) -> std::string {
        try {
            const auto document = Document::parse(text);
            return std::to_string(readU32(document, document.root()));
        } catch (const Error& error) {
            return error.what();
        }
    };
    EXPECT_EQ(u32("4294967295"), "4294967295");
    // An integer outside 0 to 4294967295 is an invalid value, while a number with a fraction is an
    // invalid type.
    EXPECT_EQ(u32("4294967296"), "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
    EXPECT_EQ(u32("-1"), "invalid value: integer `-1`, expected u32 at line 1 column 2");
    EXPECT_EQ(u32("1.5"), "invalid type: floating point `1.5`, expected u32 at line 1 column 3");
}

// Strings are scanned eight bytes at a time: whatever ends a plain run (the
// closing quote, an escape, a control character, a bad UTF-8 byte) must be
// found at every place within and across those eight-byte steps, both when
// reading and when writing.
TEST(CoreJson, EveryStringBoundaryIsFoundWhereverItFalls) {
    // Past 16, 24 and 32 bytes: boundaries in a second wide step and in the narrower steps after it.
    for (std::size_t plain = 0; plain <= 40; ++plain) {
        const std::string run(plain, 'a');
        // The opening quote is column 1 and the run fills columns 2 to plain + 1, so the boundary
        // byte follows at plain + 2: with 8 plain bytes it is column 10.
        const std::string column = std::to_string(plain + 2);
        SCOPED_TRACE("plain bytes before the boundary: " + std::to_string(plain));

        const auto quoted = Document::parse("\"" + run + "\"");
        EXPECT_EQ(quoted.root().text, run);
        // The second run makes the scan start again right after the escape, at an offset that
        // shifts with plain.
        const auto escaped = Document::parse("\"" + run + "\\n" + run + "\"");
        EXPECT_EQ(escaped.root().text, run + "\n" + run);
        const auto accented = Document::parse("\"" + run + "\xC3\xA9" + run + "\"");
        EXPECT_EQ(accented.root().text, run + "\xC3\xA9" + run);

        EXPECT_EQ(parseError("\"" + run + "\x01" + run + "\""),
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + column);
        EXPECT_EQ(parseError("\"" + run + "\xff" + run + "\""), "invalid unicode code point at line 1 column " + column);
        // A bad byte well before a string's end, which is found in a later step.
        EXPECT_EQ(parseError("\"\xff" + run + run + "\""), "invalid unicode code point at line 1 column 2");
        // Here the input ends, so the column is that of the last byte read, one less than for a
        // boundary byte.
        EXPECT_EQ(parseError("\"" + run), "EOF while parsing a string at line 1 column " + std::to_string(plain + 1));

        // The writer must escape the quote, the backslash and control characters, the last with
        // four lowercase hex digits, but pass 0x7f and multi-byte characters through unchanged.
        for (const auto& [text, written] : std::vector<std::pair<std::string, std::string>>{
                 {run + "\"" + run, "\"" + run + "\\\"" + run + "\""},
                 {run + "\\" + run, "\"" + run + "\\\\" + run + "\""},
                 {run + "\x1f" + run, "\"" + run + "\\u001f" + run + "\""},
                 {run + "\x7f\xC3\xA9", "\"" + run + "\x7f\xC3\xA9\""},
             }) {
            EXPECT_EQ(write(Value(text)), written);
        }
    }
}

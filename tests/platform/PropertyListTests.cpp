/*
 * Checks reading property lists into JSON and writing JSON back as XML. Well-formed binary input
 * comes from libplist, by converting XML, while input that libplist would not produce is put
 * together byte by byte: arrayOf, asciiString and reference make objects, and binaryPlist adds the
 * header, offset table and trailer. Each failure is compared by its message, because a list
 * refused for another reason than the intended one would prove nothing about that check. The
 * nesting tests apply one limit to both forms.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/PropertyList.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

using nlohmann::json;
using testing::TempDirectory;

std::string repeated(const std::string& text, std::size_t times) {
    std::string result;
    for (std::size_t index = 0; index < times; ++index) result += text;
    return result;
}

// Holds one value of each kind, with the integers at both ends of the range: the smallest signed
// and the largest unsigned 64-bit value. A change here needs the same change in everyTypeJSON.
constexpr const char* everyTypeXML = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>name</key>
	<string>Pl&#246;vtern &amp; friends</string>
	<key>enabled</key>
	<true/>
	<key>hidden</key>
	<false/>
	<key>count</key>
	<integer>42</integer>
	<key>negative</key>
	<integer>-7</integer>
	<key>minimum</key>
	<integer>-9223372036854775808</integer>
	<key>huge</key>
	<integer>18446744073709551615</integer>
	<key>scale</key>
	<real>1.5</real>
	<key>created</key>
	<date>2020-06-01T12:30:00Z</date>
	<key>icon</key>
	<data>aGVsbG8=</data>
	<key>list</key>
	<array>
		<string>a</string>
		<integer>1</integer>
		<dict/>
		<array/>
	</array>
</dict>
</plist>
)";

// What everyTypeXML has to read as. JSON has no date or data type, so those two arrive as strings:
// the date in ISO form, the data as its base64 text.
json everyTypeJSON() {
    return json{
        {"name", "Pl\u00f6vtern & friends"},
        {"enabled", true},
        {"hidden", false},
        {"count", 42},
        {"negative", -7},
        {"minimum", std::numeric_limits<std::int64_t>::min()},
        {"huge", std::numeric_limits<std::uint64_t>::max()},
        {"scale", 1.5},
        {"created", "2020-06-01T12:30:00Z"},
        {"icon", "aGVsbG8="},
        {"list", json::array({"a", 1, json::object(), json::array()})},
    };
}

// Converts XML to the binary form through libplist. The result is copied with its length, since
// binary lists contain zero bytes, and libplist's own buffer and node are then released with its
// own functions.
std::string toBinary(const std::string& xml) {
    plist_t root = nullptr;
    plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
    EXPECT_NE(root, nullptr);
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    std::string binary(bytes, length);
    plist_to_bin_free(bytes);
    plist_free(root);
    return binary;
}

TEST(PropertyListTest, ReadsEveryTypeFromXMLAndBinary) {
    const json expected = everyTypeJSON();
    const json fromXML = PropertyList::read(everyTypeXML);
    EXPECT_EQ(fromXML, expected);
    // JSON equality compares numbers across signed, unsigned and floating types, so a huge value
    // stored as a double could still compare equal. The stored types are therefore checked
    // separately.
    EXPECT_TRUE(fromXML["minimum"].is_number_integer());
    EXPECT_TRUE(fromXML["huge"].is_number_unsigned());

    const std::string binary = toBinary(everyTypeXML);
    // Makes sure the input really is binary; otherwise the next read would only repeat the XML
    // check.
    ASSERT_EQ(binary.rfind("bplist00", 0), 0u);
    EXPECT_EQ(PropertyList::read(binary), expected);
}

TEST(PropertyListTest, ReadsDatesWithFractionsAndBeforeTheReferenceDate) {
    // Binary dates count seconds from 2001-01-01T00:00:00Z, so the second date is stored as 0 and
    // the first as -1.
    const json value = PropertyList::read(toBinary(R"(<plist><array>
        <date>1999-12-31T23:59:59Z</date>
        <date>2001-01-01T00:00:00Z</date>
    </array></plist>)"));
    EXPECT_EQ(value, json::array({"1999-12-31T23:59:59Z", "2001-01-01T00:00:00Z"}));

    // Only the binary form keeps sub-second dates; build one directly.
    plist_t date = plist_new_date(612707400, 250000);
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(date, &bytes, &length);
    const std::string binary(bytes, length);
    plist_to_bin_free(bytes);
    plist_free(date);
    // 612707400 seconds are 7091 days and 45000 seconds, which from 2001-01-01 leads to 2020-06-01
    // at 12:30:00. The 250000 microseconds become .250. The root here is the date itself, so the
    // result is a bare string and not an object or array.
    EXPECT_EQ(PropertyList::read(binary), "2020-06-01T12:30:00.250Z");
}

TEST(PropertyListTest, RejectsMalformedInput) {
    const std::string binary = toBinary(everyTypeXML);
    // Covers both forms. Half of the binary list still has a valid header but has lost its
    // trailer, which stands at the end and says where everything else is.
    for (const std::string& bytes : {
             std::string(),
             std::string("not a property list"),
             std::string("<plist><string>unterminated</plist>"),
             std::string("<plist></plist>"),
             binary.substr(0, binary.size() / 2),
             std::string("bplist00"),
         }) {
        try {
            PropertyList::read(bytes);
            ADD_FAILURE() << "accepted: " << bytes;
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find("malformed property list"), std::string::npos) << error.what();
        }
    }
}

// A binary property list of the given objects (markers and content, with references of
// referenceSize bytes), and its offset table.
std::string binaryPlist(const std::vector<std::string>& objects, unsigned referenceSize = 2, unsigned offsetSize = 4) {
    // Objects are numbered by their place in the vector, and object 0 is the root. Each offset is
    // noted just before its object is appended, so it counts from the start of the file, header
    // included.
    std::string bytes = "bplist00";
    std::vector<std::uint32_t> offsets;
    for (const std::string& object : objects) {
        offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
        bytes += object;
    }
    const std::uint64_t offsetTable = bytes.size();
    const auto append = [&](std::uint64_t value, unsigned width) {
        // Writes the highest byte first, as the format requires: 0x0102 in two bytes gives 01,
        // then 02. The index is tested before it is lowered, so the unsigned counter ends the loop
        // at 0 without being used wrapped around.
        for (unsigned index = width; index-- > 0;) bytes += static_cast<char>((value >> (8 * index)) & 0xFF);
    };
    for (const std::uint32_t offset : offsets) append(offset, offsetSize);
    // The trailer is 32 bytes: 6 zeros, the two sizes of one byte each, then the object count, the
    // root and the table's offset in 8 bytes each.
    bytes += std::string(6, '\0');
    append(offsetSize, 1);
    append(referenceSize, 1);
    append(objects.size(), 8);
    append(0, 8);  // the root
    append(offsetTable, 8);
    return bytes;
}

// Two bytes, high one first, to match binaryPlist's default reference size: object 300 is 01 2C.
// Lists built with one-byte references must write them by hand.
std::string reference(std::uint16_t object) {
    return {static_cast<char>(object >> 8), static_cast<char>(object & 0xFF)};
}

// An array holding the given objects (fewer than 15).
std::string arrayOf(const std::vector<std::uint16_t>& items) {
    // The low four bits of the marker hold the count, and 15 there means that the count follows as
    // a separate integer, hence the limit. Three items give A3 and six bytes of references.
    std::string object(1, static_cast<char>(0xA0 | items.size()));
    for (const std::uint16_t item : items) object += reference(item);
    return object;
}

// The length shares the marker byte as in arrayOf, so the text must be shorter than 15 bytes:
// "leaf" starts with 0x54.
std::string asciiString(const std::string& text) { return static_cast<char>(0x50 | text.size()) + text; }

// A chain of `depth` nested arrays around an empty one at the bottom.
std::string nestedBinaryArrays(std::size_t depth) {
    // Each array refers to the object after it. For a depth of 3, object 0 holds 1, object 1 holds
    // 2, and object 2 is empty.
    std::vector<std::string> objects;
    for (std::size_t level = 0; level + 1 < depth; ++level) {
        objects.push_back(arrayOf({static_cast<std::uint16_t>(level + 1)}));
    }
    objects.push_back(arrayOf({}));
    return binaryPlist(objects);
}

std::string nestedXMLArrays(std::size_t depth) {
    return "<plist>" + repeated("<array>", depth) + repeated("</array>", depth) + "</plist>";
}

// Returns the error text, or "accepted" when reading succeeds, so that a list wrongly let through
// shows up as a plain mismatch in the comparison.
std::string malformedReason(const std::string& bytes) {
    try {
        PropertyList::read(bytes);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "accepted";
}

// 53 bytes: a dictionary whose one key is UTF-16 "a", U+0000. libplist aborts the whole process
// on it (an assertion that the key's length equals its strlen) when the key is read.
TEST(PropertyListTest, ADictionaryKeyHoldingNulIsAnErrorNotAnAbort) {
    const std::string dictionary("\xD1\x01\x02", 3);  // one entry: key object 1, value object 2
    // 0x62 marks a UTF-16 string of two units, here 00 61 and 00 00. The explicit length keeps the
    // zero bytes, at which a plain literal would end. The sizes add up to 53: header 8, objects 3
    // + 5 + 2, offsets 3, trailer 32.
    const std::string bytes = binaryPlist({dictionary, std::string("\x62\0a\0\0", 5), asciiString("x")}, 1, 1);
    ASSERT_EQ(bytes.size(), 53u);
    EXPECT_EQ(malformedReason(bytes), "malformed property list: dictionary key holds U+0000");
    EXPECT_EQ(malformedReason(binaryPlist({dictionary, asciiString(std::string("a\0", 2)), asciiString("x")}, 1, 1)),
              "malformed property list: dictionary key holds U+0000");
    // The same dictionary with a proper key reads.
    EXPECT_EQ(PropertyList::read(binaryPlist({dictionary, std::string("\x61\0a", 3), asciiString("x")}, 1, 1)),
              json({{"a", "x"}}));
}

TEST(PropertyListTest, BinaryStructureIsCheckedBeforeLibplistSeesIt) {
    // One entry with key object 1 and value object 2, in two-byte references.
    const std::string dictionaryHead("\xD1\0\x01\0\x02", 5);
    // Each case breaks one rule, so its reason is unambiguous. In the array longer than the file,
    // 0xAF says that the count follows, 0x11 introduces a two-byte integer, and 7FFF claims 32767
    // elements where none are present.
    const struct {
        const char* name;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"key that is a number", binaryPlist({dictionaryHead, "\x10\x07", asciiString("x")}),
         "dictionary key is not a string"},
        {"array that holds itself", binaryPlist({arrayOf({0})}), "a container contains itself"},
        {"two arrays that hold each other", binaryPlist({arrayOf({1}), arrayOf({0})}), "a container contains itself"},
        {"reference past the objects", binaryPlist({arrayOf({5})}), "object reference out of range"},
        {"array longer than the file", binaryPlist({std::string("\xAF\x11\x7f\xff", 4)}),
         "container runs past the object table"},
        {"130 nested arrays", nestedBinaryArrays(130), "nested too deep"},
        // A UTF-16 value holding U+0000 would read whole and write back cut short; an ASCII one
        // would read cut short.
        {"UTF-16 string value holding U+0000", binaryPlist({arrayOf({1}), std::string("\x63\0a\0\0\0b", 7)}),
         "string holds U+0000"},
        {"ASCII string value holding U+0000", binaryPlist({arrayOf({1}), asciiString(std::string("a\0b", 3))}),
         "string holds U+0000"},
        {"8-bit string value that is not UTF-8", binaryPlist({arrayOf({1}), asciiString("Caf\xE9")}),
         "a string is not valid UTF-8"},
        {"8-bit dictionary key that is not UTF-8",
         binaryPlist({dictionaryHead, asciiString("k\xCB"), asciiString("x")}), "a string is not valid UTF-8"},
        // Forty arrays, each holding the next twice: 2^40 objects once references are followed.
        {"references that expand exponentially",
         [] {
             // These arrays contain no cycle and are only 40 deep, well within the nesting limit,
             // so counting the objects as references are followed is what has to stop them.
             std::vector<std::string> objects;
             for (std::uint16_t level = 0; level < 40; ++level) {
                 objects.push_back(arrayOf({std::uint16_t(level + 1), std::uint16_t(level + 1)}));
             }
             objects.push_back(asciiString("leaf"));
             return binaryPlist(objects);
         }(),
         "too many objects"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(malformedReason(testCase.bytes), std::string("malformed property list: ") + testCase.reason)
            << testCase.name;
    }
    // Arrays that share an element are fine, however often.
    EXPECT_EQ(PropertyList::read(binaryPlist({arrayOf({1, 1, 1}), asciiString("s")})), json::array({"s", "s", "s"}));
}

// The same limit as for JSON: 128 levels of arrays and dictionaries are read, 129 are not.
TEST(PropertyListTest, NestingIsLimitedTo128LevelsInBothForms) {
    EXPECT_NO_THROW(PropertyList::read(nestedBinaryArrays(128)));
    EXPECT_EQ(malformedReason(nestedBinaryArrays(129)), "malformed property list: nested too deep");
    EXPECT_NO_THROW(PropertyList::read(nestedXMLArrays(128)));
    EXPECT_EQ(malformedReason(nestedXMLArrays(129)), "malformed property list: nested too deep");
    // Far beyond the limit the answer must be the same error, not a process that runs out of
    // stack.
    EXPECT_EQ(malformedReason(nestedXMLArrays(100'000)), "malformed property list: nested too deep");
    // Dictionaries count as arrays do; empty elements, comments and CDATA do not nest.
    const std::string dictionaries = repeated("<dict><key>k</key>", 128) + "<dict></dict>" + repeated("</dict>", 128);
    // 128 dictionaries around one more make 129 levels. The innermost counts although it is empty,
    // because it has separate opening and closing tags.
    EXPECT_EQ(malformedReason("<plist>" + dictionaries + "</plist>"), "malformed property list: nested too deep");
    // With 127 arrays open there is room for one more level. Counting the two tags inside the
    // comment would reach 129 and refuse the list.
    const std::string quiet = "<plist>" + repeated("<array>", 127) + "<!-- <array><array> --><array/>" +
                              "<string><![CDATA[<array>]]></string>" + repeated("</array>", 127) + "</plist>";
    EXPECT_NO_THROW(PropertyList::read(quiet));
}

TEST(PropertyListTest, ReadFileNamesTheFileInErrors) {
    TempDirectory directory;
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before it is read.
    std::ofstream(directory / "Info.plist") << everyTypeXML;
    std::ofstream(directory / "Broken.plist") << "<plist><dict><key>x</key>";

    EXPECT_EQ(PropertyList::readFile(directory / "Info.plist"), everyTypeJSON());
    try {
        PropertyList::readFile(directory / "Broken.plist");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find((directory / "Broken.plist").string()), std::string::npos);
    }
    // A file that cannot be opened is told apart from one with bad contents by the exception's
    // type.
    EXPECT_THROW(PropertyList::readFile(directory / "Missing.plist"), std::filesystem::filesystem_error);
}

TEST(PropertyListTest, WritesXMLWithSortedKeysThatReadsBack) {
    const json value = {
        {"Label", "app.plovtern.PlovternMac"},
        {"ProgramArguments", json::array({"/opt/Plovtern/PlovternMac", "--login"})},
        {"RunAtLoad", true},
        {"KeepAlive", false},
        {"Nice", -5},
        {"Interval", 2.5},
        {"Big", std::numeric_limits<std::uint64_t>::max()},
        {"Nested", {{"b", 1}, {"a", json::array()}}},
        {"Escaped", "<tag> & \"quotes\""},
    };
    const std::string xml = PropertyList::toXML(value);

    EXPECT_EQ(xml.rfind("<?xml", 0), 0u);
    EXPECT_NE(xml.find("<key>RunAtLoad</key>\n\t<true/>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<integer>-5</integer>"), std::string::npos) << xml;
    // The nested object is given as b, then a, and must also come out sorted.
    EXPECT_LT(xml.find("<key>Big</key>"), xml.find("<key>Escaped</key>"));
    EXPECT_LT(xml.find("<key>Escaped</key>"), xml.find("<key>Interval</key>"));
    EXPECT_LT(xml.find("<key>a</key>"), xml.find("<key>b</key>"));
    // Every value here has an exact counterpart in both formats, so the round trip gives an equal
    // object.
    EXPECT_EQ(PropertyList::read(xml), value);
}

TEST(PropertyListTest, WritesBinaryValuesAsDataAndRefusesNull) {
    // Binary values do not survive a round trip as binary: the four bytes come back as a string of
    // eight base64 characters. The 0 and the 255 show that bytes which are not text get through.
    const json value = {{"bytes", json::binary({'h', 'i', 0, 255})}};
    const std::string xml = PropertyList::toXML(value);
    EXPECT_NE(xml.find("<data>"), std::string::npos) << xml;
    EXPECT_EQ(PropertyList::read(xml), json({{"bytes", "aGkA/w=="}}));

    // A property list has no null, so writing one is refused, whether it sits in a dictionary or
    // in an array.
    EXPECT_THROW(PropertyList::toXML(json{{"key", nullptr}}), std::invalid_argument);
    EXPECT_THROW(PropertyList::toXML(json::array({1, nullptr})), std::invalid_argument);
}

}  // namespace
}  // namespace plovtern

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/PropertyList.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

using nlohmann::json;
using testing::TempDirectory;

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
    EXPECT_TRUE(fromXML["minimum"].is_number_integer());
    EXPECT_TRUE(fromXML["huge"].is_number_unsigned());

    const std::string binary = toBinary(everyTypeXML);
    ASSERT_EQ(binary.rfind("bplist00", 0), 0u);
    EXPECT_EQ(PropertyList::read(binary), expected);
}

TEST(PropertyListTest, ReadsDatesWithFractionsAndBeforeTheReferenceDate) {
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
    EXPECT_EQ(PropertyList::read(binary), "2020-06-01T12:30:00.250Z");
}

TEST(PropertyListTest, RejectsMalformedInput) {
    const std::string binary = toBinary(everyTypeXML);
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

TEST(PropertyListTest, ReadFileNamesTheFileInErrors) {
    TempDirectory directory;
    std::ofstream(directory / "Info.plist") << everyTypeXML;
    std::ofstream(directory / "Broken.plist") << "<plist><dict><key>x</key>";

    EXPECT_EQ(PropertyList::readFile(directory / "Info.plist"), everyTypeJSON());
    try {
        PropertyList::readFile(directory / "Broken.plist");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find((directory / "Broken.plist").string()), std::string::npos);
    }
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
    EXPECT_LT(xml.find("<key>Big</key>"), xml.find("<key>Escaped</key>"));
    EXPECT_LT(xml.find("<key>Escaped</key>"), xml.find("<key>Interval</key>"));
    EXPECT_LT(xml.find("<key>a</key>"), xml.find("<key>b</key>"));
    EXPECT_EQ(PropertyList::read(xml), value);
}

TEST(PropertyListTest, WritesBinaryValuesAsDataAndRefusesNull) {
    const json value = {{"bytes", json::binary({'h', 'i', 0, 255})}};
    const std::string xml = PropertyList::toXML(value);
    EXPECT_NE(xml.find("<data>"), std::string::npos) << xml;
    EXPECT_EQ(PropertyList::read(xml), json({{"bytes", "aGkA/w=="}}));

    EXPECT_THROW(PropertyList::toXML(json{{"key", nullptr}}), std::invalid_argument);
    EXPECT_THROW(PropertyList::toXML(json::array({1, nullptr})), std::invalid_argument);
}

}  // namespace
}  // namespace plovtern

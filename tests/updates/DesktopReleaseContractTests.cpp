/*
 * Checks the values exchanged about desktop updates: the input built from an app bundle, the
 * release and check result decoded from JSON, and the status rows with their JSON form. A
 * well-formed release comes from one helper, and the tests change or drop single members of it to
 * reach each rule. Decoded releases then feed the status rows, so a change to the sample's version
 * or size shows up in several tests. Only the bundle tests touch the disk, each row in its own
 * temporary folder.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/Bundle.hpp"
#include "platform/PropertyList.hpp"
#include "policy/DesktopPersistenceScope.hpp"
#include "support/FailureTesting.hpp"
#include "support/TempDirectory.hpp"
#include "updates/DesktopReleaseContract.hpp"
#include "updates/DesktopReleaseStatus.hpp"

using namespace plovtern;
using plovtern::testing::failureOf;
using plovtern::testing::TempDirectory;

namespace {

// Writes info as the property list of a minimal bundle under root and opens it. The bundle's files
// live in root, so the caller must keep that directory alive while the bundle is read.
Bundle makeBundle(const TempDirectory& root, const nlohmann::json& info) {
    const auto bundle = root / "Sample.app";
    std::filesystem::create_directories(bundle / "Contents" / "MacOS");
    // The temporary stream is flushed and closed at the end of this statement, so the list is
    // complete on disk before the Bundle is constructed.
    std::ofstream(bundle / "Contents" / "Info.plist") << PropertyList::toXML(info);
    return Bundle(bundle);
}

// Returns a valid release with changes applied. An override replaces a member or adds an unknown
// one, and without removes members afterwards, so a key named in both ends up absent. The size is
// a double on purpose, which makes every use of the sample pass through the whole-number
// conversion.
JSONValue releaseJSON(JSONValue::Object overrides = {}, const std::vector<std::string>& without = {}) {
    JSONValue::Object object{
        {"version", "1.4.2"},
        {"build", "142"},
        {"channel", "stable"},
        {"minimumSupportedVersion", "1.0.0"},
        {"releasedAt", "2026-03-01T00:00:00Z"},
        {"downloadUrl", "https://downloads.example.com/packages/app-1.4.2.dmg?sig=1"},
        {"sizeBytes", 1048576.0},
        {"sha256", std::string(64, 'a')},
        {"notes", JSONValue(JSONValue::Array{"Faster start", "Fixes"})},
    };
    for (auto& [key, value] : overrides) object[key] = value;
    for (const auto& key : without) object.erase(key);
    return JSONValue(std::move(object));
}

}  // namespace

// The channel is beta only when the configured value is exactly that string. Any other value falls
// back to the identifier: the production one gives stable, and another or a missing one gives dev.
// Version and build are trimmed, and a blank, missing or non-string value becomes 0.1.0 and 1.
TEST(DesktopUpdateCheckInputTest, ChannelVersionAndBuildComeFromTheBundle) {
    const std::string production(productionBundleIdentifier);
    struct Case {
        const char* name;
        nlohmann::json info;
        std::string channel;
        std::string version;
        std::string build;
    };
    // The two ignored spellings use different identifiers to show that the fallback really looks
    // at the identifier: "Beta" with the production one gives stable, while " beta" with another
    // one gives dev.
    const std::vector<Case> cases{
        {"configured beta",
         {{"PlovternReleaseChannel", "beta"}, {"CFBundleIdentifier", production}},
         "beta",
         "0.1.0",
         "1"},
        {"capital Beta is ignored",
         {{"PlovternReleaseChannel", "Beta"}, {"CFBundleIdentifier", production}},
         "stable",
         "0.1.0",
         "1"},
        {"untrimmed beta is ignored",
         {{"PlovternReleaseChannel", " beta"}, {"CFBundleIdentifier", "app.example.Dev"}},
         "dev",
         "0.1.0",
         "1"},
        {"non-string channel",
         {{"PlovternReleaseChannel", 3}, {"CFBundleIdentifier", production}},
         "stable",
         "0.1.0",
         "1"},
        {"development identifier", {{"CFBundleIdentifier", "app.plovtern.PlovternMac.dev"}}, "dev", "0.1.0", "1"},
        {"no identifier", nlohmann::json::object(), "dev", "0.1.0", "1"},
        {"version of spaces",
         {{"CFBundleShortVersionString", "   "}, {"CFBundleVersion", "\t\n"}},
         "dev",
         "0.1.0",
         "1"},
        {"version trimmed",
         {{"CFBundleShortVersionString", " 1.4.2\n"}, {"CFBundleVersion", " 142 "}},
         "dev",
         "1.4.2",
         "142"},
        {"version not a string", {{"CFBundleShortVersionString", 2}}, "dev", "0.1.0", "1"},
    };
    for (const auto& c : cases) {
        // A new directory for each row keeps one row's property list from being read by the next.
        TempDirectory root;
        const auto input = DesktopUpdateCheckInput::currentMac(makeBundle(root, c.info));
        EXPECT_EQ(input.channel, c.channel) << c.name;
        EXPECT_EQ(input.currentVersion, c.version) << c.name;
        EXPECT_EQ(input.currentBuild, c.build) << c.name;
        EXPECT_EQ(input.platform, "macos") << c.name;
    }
}

TEST(DesktopUpdateCheckInputTest, WithoutABundleTheDefaultsApplyAndTheJSONHasTheFiveStrings) {
    // A null bundle gives the same defaults as a bundle whose property list has no identifier or
    // version.
    const auto input = DesktopUpdateCheckInput::currentMac(nullptr);
    EXPECT_EQ(input.channel, "dev");
#if defined(__x86_64__)
    // The architecture name is pinned only where the compiler targets x86-64. On other targets the
    // JSON check below compares with whatever name the input reported.
    EXPECT_EQ(input.architecture, "x64");
#endif
    EXPECT_EQ(input.jsonValue(), JSONValue(JSONValue::Object{{"platform", "macos"},
                                                             {"architecture", input.architecture},
                                                             {"channel", "dev"},
                                                             {"currentVersion", "0.1.0"},
                                                             {"currentBuild", "1"}}));
    // The comparison is between sets, so it fixes which channels exist and not their order.
    EXPECT_EQ(DesktopReleaseContract::Channel::all(), (std::set<std::string>{"dev", "stable", "beta"}));
}

TEST(DesktopUpdateReleaseTest, AWellFormedReleaseIsReadWholeAndWholeFloatSizesAreAccepted) {
    const auto release = DesktopUpdateRelease::fromJSON(releaseJSON());
    // Aggregate initialisation follows the declaration order of the members, so reordering the
    // struct would shift these values. The size given as 1048576.0 is expected as the integer
    // 1048576.
    EXPECT_EQ(release, (DesktopUpdateRelease{"1.4.2",
                                             "142",
                                             "stable",
                                             "1.0.0",
                                             "2026-03-01T00:00:00Z",
                                             "https://downloads.example.com/packages/app-1.4.2.dmg?sig=1",
                                             1048576,
                                             std::string(64, 'a'),
                                             {"Faster start", "Fixes"}}));
    // An empty list of notes is valid, whereas a missing list is refused in the next test.
    EXPECT_TRUE(DesktopUpdateRelease::fromJSON(releaseJSON({{"notes", JSONValue(JSONValue::Array{})}})).notes.empty());
    // Decoding checks that the size is whole and in range, not that it makes sense: -5 and 0 both
    // pass, so code that uses the size cannot count on a positive number.
    EXPECT_EQ(DesktopUpdateRelease::fromJSON(releaseJSON({{"sizeBytes", -5.0}})).sizeBytes, -5);
    EXPECT_EQ(DesktopUpdateRelease::fromJSON(releaseJSON({{"sizeBytes", 0.0}})).sizeBytes, 0);
    // The last double inside the signed 64-bit range.
    EXPECT_EQ(DesktopUpdateRelease::fromJSON(releaseJSON({{"sizeBytes", -9223372036854775808.0}})).sizeBytes,
              std::numeric_limits<std::int64_t>::min());
    // An empty version is accepted as a string, and members the decoder does not know are ignored.
    EXPECT_EQ(DesktopUpdateRelease::fromJSON(releaseJSON({{"version", ""}, {"unknown", 1}})).version, "");
}

TEST(DesktopUpdateReleaseTest, MalformedReleasesAreRefusedWithTheirMessage) {
    // Both messages come with the same code. The second is kept for a list of notes that holds
    // something other than a string; a list that is missing or not an array counts as a bad
    // payload.
    const std::string payload = "Release update payload is invalid";
    const std::string note = "Release update note is invalid";
    struct Case {
        const char* name;
        JSONValue json;
        std::string message;
    };
    // The size rows sit around the limits of a signed 64-bit integer. 2^63 is one past the largest
    // value yet exactly representable as a double, so a comparison against the maximum converted
    // to double would round up and let it through. -1e19 lies below -2^63, which is about
    // -9.22e18.
    const std::vector<Case> cases{
        {"not an object", JSONValue(JSONValue::Array{}), payload},
        {"version missing", releaseJSON({}, {"version"}), payload},
        {"downloadUrl not a string", releaseJSON({{"downloadUrl", 3}}), payload},
        {"sizeBytes a string", releaseJSON({{"sizeBytes", "10"}}), payload},
        {"sizeBytes with a fraction", releaseJSON({{"sizeBytes", 1048576.5}}), payload},
        {"sizeBytes 2^63", releaseJSON({{"sizeBytes", 9223372036854775808.0}}), payload},
        {"sizeBytes 1e300", releaseJSON({{"sizeBytes", 1e300}}), payload},
        {"sizeBytes below the range", releaseJSON({{"sizeBytes", -1e19}}), payload},
        {"sha256 missing", releaseJSON({}, {"sha256"}), payload},
        {"notes missing", releaseJSON({}, {"notes"}), payload},
        {"notes a string", releaseJSON({{"notes", "Fixes"}}), payload},
        {"a note that is a number", releaseJSON({{"notes", JSONValue(JSONValue::Array{"Fixes", 2})}}), note},
    };
    for (const auto& c : cases) {
        const auto failure = failureOf([&] { DesktopUpdateRelease::fromJSON(c.json); });
        EXPECT_EQ(failure.code, "release_update_invalid") << c.name;
        EXPECT_EQ(failure.message, c.message) << c.name;
        // Refusals carry no details, so the name of the offending member is not available from the
        // failure.
        EXPECT_FALSE(failure.details) << c.name;
    }
}

// The two flags and the release are taken as they come, with no check that they agree.
TEST(DesktopUpdateCheckResultTest, RepliesAreReadWithoutConsistencyChecks) {
    const auto withRelease = DesktopUpdateCheckResult::fromJSON(
        JSONValue(JSONValue::Object{{"updateAvailable", true}, {"required", true}, {"release", releaseJSON()}}));
    EXPECT_TRUE(withRelease.updateAvailable);
    EXPECT_TRUE(withRelease.required);
    ASSERT_TRUE(withRelease.release);
    EXPECT_EQ(withRelease.release->version, "1.4.2");

    // A release of null is a valid reply without a release. Leaving the member out is refused in
    // the next test.
    const auto none = DesktopUpdateCheckResult::fromJSON(
        JSONValue(JSONValue::Object{{"updateAvailable", false}, {"required", false}, {"release", nullptr}}));
    EXPECT_EQ(none, (DesktopUpdateCheckResult{false, false, std::nullopt}));
    // An update can be announced without a release, so a reader must test release itself and not
    // rely on updateAvailable.
    const auto availableWithout = DesktopUpdateCheckResult::fromJSON(
        JSONValue(JSONValue::Object{{"updateAvailable", true}, {"required", false}, {"release", nullptr}}));
    EXPECT_FALSE(availableWithout.release);
}

// Faults in the reply's own members share the response message, while a fault inside the release
// keeps the message of the release decoder.
TEST(DesktopUpdateCheckResultTest, MalformedRepliesAreRefusedAndReleaseFailuresPassThrough) {
    struct Case {
        const char* name;
        JSONValue json;
        std::string message;
    };
    // The number 1 is not taken as true. In the last row the reply is well formed but its release
    // is a string, which is why the payload message is expected.
    const std::vector<Case> cases{
        {"not an object", JSONValue("yes"), "Release update response is invalid"},
        {"release member missing", JSONValue(JSONValue::Object{{"updateAvailable", false}, {"required", false}}),
         "Release update response is invalid"},
        {"updateAvailable a number",
         JSONValue(JSONValue::Object{{"updateAvailable", 1}, {"required", false}, {"release", nullptr}}),
         "Release update response is invalid"},
        {"required missing", JSONValue(JSONValue::Object{{"updateAvailable", true}, {"release", nullptr}}),
         "Release update response is invalid"},
        {"release malformed",
         JSONValue(JSONValue::Object{{"updateAvailable", true}, {"required", false}, {"release", "1.4.2"}}),
         "Release update payload is invalid"},
    };
    for (const auto& c : cases) {
        const auto failure = failureOf([&] { DesktopUpdateCheckResult::fromJSON(c.json); });
        EXPECT_EQ(failure.code, "release_update_invalid") << c.name;
        EXPECT_EQ(failure.message, c.message) << c.name;
    }
}

// Compares whole status values, so an extra version, flag or time in a row fails as surely as a
// wrong text.
TEST(DesktopReleaseStatusTest, TheCatalogueRowsCarryTheirFixedTextsAndVersions) {
    const auto release = DesktopUpdateRelease::fromJSON(releaseJSON());
    // Times are passed in as strings, which lets the rows be compared exactly without a clock.
    const std::string at = "2026-03-05T08:09:10.123Z";
    using S = DesktopReleaseStatusState;
    struct Case {
        const char* name;
        DesktopReleaseStatus status;
        DesktopReleaseStatus expected;
    };
    // Some rows share a state and differ elsewhere: a required update is still in the available
    // state and is told apart by its flag, and a failed check and a failed download are both
    // failed. Only the ready row carries a package time, and a failed download names a version
    // only if one was given.
    const std::vector<Case> cases{
        {"checking",
         DesktopReleaseStatus::checking(at),
         {S::checking, "正在检查更新", "正在确认是否有新版本", std::nullopt, false, at, std::nullopt}},
        {"check failed",
         DesktopReleaseStatus::checkFailed(at),
         {S::failed, "暂时无法检查更新", "稍后会自动重试", std::nullopt, false, at, std::nullopt}},
        {"up to date",
         DesktopReleaseStatus::upToDate(at),
         {S::idle, "已是最新版本", "当前版本可以正常使用", std::nullopt, false, at, std::nullopt}},
        {"available",
         DesktopReleaseStatus::available(release, at),
         {S::available, "发现新版本", "新版本 1.4.2 可以更新", "1.4.2", false, at, std::nullopt}},
        {"required",
         DesktopReleaseStatus::requiredUpdate(release, at),
         {S::available, "需要更新后继续使用", "请更新到 1.4.2 后继续使用", "1.4.2", true, at, std::nullopt}},
        {"ready",
         DesktopReleaseStatus::ready(release, true, at, "2026-03-05T09:00:00.000Z"),
         {S::ready, "新版本已准备好", "稍后可以更新到 1.4.2", "1.4.2", true, at, "2026-03-05T09:00:00.000Z"}},
        {"download failed",
         DesktopReleaseStatus::downloadFailed("1.4.2", true, at),
         {S::failed, "暂时无法下载更新", "请稍后重试", "1.4.2", true, at, std::nullopt}},
        {"download failed without a release",
         DesktopReleaseStatus::downloadFailed(std::nullopt, false, at),
         {S::failed, "暂时无法下载更新", "请稍后重试", std::nullopt, false, at, std::nullopt}},
        {"completed",
         DesktopReleaseStatus::completed("1.4.2", at),
         {S::completed, "更新已完成", "当前已是 1.4.2", "1.4.2", false, at, std::nullopt}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.status, c.expected) << c.name;
}

TEST(DesktopReleaseStatusTest, AbsentMembersAreLeftOutOfTheJSON) {
    DesktopReleaseStatus bare;
    bare.title = "t";
    bare.message = "m";
    // State and required are written even at their defaults, idle and false. The version and the
    // two times are left out when they have no value.
    EXPECT_EQ(bare.jsonValue(),
              JSONValue(JSONValue::Object{{"state", "idle"}, {"title", "t"}, {"message", "m"}, {"required", false}}));
    // The times "a" and "b" are not dates, which shows that the status passes them on as plain
    // text without parsing them.
    const auto ready = DesktopReleaseStatus::ready(DesktopUpdateRelease::fromJSON(releaseJSON()), false, "a", "b");
    const JSONValue json = ready.jsonValue();
    const auto* object = json.object();
    ASSERT_TRUE(object);
    // Seven is the full set: the four members of the bare status plus the version and the two
    // times.
    EXPECT_EQ(object->size(), 7u);
    EXPECT_EQ(object->at("packageReadyAt"), JSONValue("b"));
    EXPECT_EQ(object->at("state"), JSONValue("ready"));
}

TEST(DesktopReleaseStatusTest, TimestampsAreUTCWithMilliseconds) {
    using namespace std::chrono;
    // Adding milliseconds to a day gives a time point in milliseconds, which is then cast to the
    // clock's own duration because that duration differs between standard libraries.
    const auto time = sys_days{year{2026} / 3 / 5} + hours{8} + minutes{9} + seconds{10} + milliseconds{123};
    EXPECT_EQ(releaseTimestamp(time_point_cast<system_clock::duration>(time)), "2026-03-05T08:09:10.123Z");
}

/*
 * Lays out .app directories under a temporary directory, opens them as Bundle objects and compares
 * the paths, Info.plist values and resource lookups they give. The tests write their files first
 * and construct the Bundle afterwards. The last test reads instead the bundle found through an
 * environment variable and is skipped when that is not set.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/Bundle.hpp"
#include "platform/PropertyList.hpp"
#include "support/CapturedLog.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

using Path = std::filesystem::path;
using testing::CapturedLog;
using testing::TempDirectory;

// Lays out <root>/<name>.app with an Info.plist made from info (none when info is null).
Path makeBundle(const Path& root, const std::string& name, const nlohmann::json& info) {
    const Path bundle = root / (name + ".app");
    std::filesystem::create_directories(bundle / "Contents" / "MacOS");
    std::filesystem::create_directories(bundle / "Contents" / "Resources" / "pets");
    // Null leaves the file out altogether, while an empty object still writes a plist, one without
    // entries. The tests use both, so the two must stay distinct.
    if (!info.is_null()) {
        // The temporary stream closes at the end of this statement, so the plist is complete on
        // disk before a caller opens the bundle.
        std::ofstream(bundle / "Contents" / "Info.plist") << PropertyList::toXML(info);
    }
    return bundle;
}

TEST(BundleTest, ReportsLayoutAndInfoValues) {
    TempDirectory directory;
    const Path path = makeBundle(directory.path(), "Sample",
                                 {{"CFBundleIdentifier", "app.example.Sample"},
                                  {"CFBundleShortVersionString", "2.3.4"},
                                  {"CFBundleVersion", "77"},
                                  {"CFBundleExecutable", "SampleBinary"},
                                  {"LSUIElement", true}});
    const Bundle bundle(path);

    EXPECT_EQ(bundle.bundlePath(), path);
    EXPECT_EQ(bundle.contentsPath(), path / "Contents");
    // The file name comes from CFBundleExecutable, here SampleBinary, and not from the bundle's
    // own name, Sample.
    EXPECT_EQ(bundle.executablePath(), path / "Contents" / "MacOS" / "SampleBinary");
    // makeBundle creates no Frameworks directory, so this path has to be given whether or not it
    // exists.
    EXPECT_EQ(bundle.privateFrameworksPath(), path / "Contents" / "Frameworks");
    EXPECT_EQ(bundle.resourcePath(), path / "Contents" / "Resources");
    EXPECT_EQ(bundle.infoPlistPath(), path / "Contents" / "Info.plist");

    EXPECT_EQ(bundle.bundleIdentifier(), "app.example.Sample");
    EXPECT_EQ(bundle.shortVersionString(), "2.3.4");
    EXPECT_EQ(bundle.bundleVersion(), "77");
    EXPECT_EQ(bundle.infoString("LSUIElement"), std::nullopt);  // not a string
    EXPECT_EQ(bundle.infoString("Missing"), std::nullopt);
    EXPECT_EQ(bundle.infoDictionary().object()->at("LSUIElement"), JSONValue(true));

    // Copies share what was read.
    const Bundle copy = bundle;
    // Addresses are compared, not contents: a copy that read or cloned the dictionary again would
    // hold equal values and still fail here.
    EXPECT_EQ(&copy.infoDictionary(), &bundle.infoDictionary());
}

TEST(BundleTest, MissingOrBrokenInfoPlistGivesAnEmptyDictionary) {
    TempDirectory directory;
    const Path bare = makeBundle(directory.path(), "Bare", nullptr);
    const Path broken = makeBundle(directory.path(), "Broken", nullptr);
    // The text stops inside a key element, so the file exists but cannot be parsed.
    std::ofstream(broken / "Contents" / "Info.plist") << "<plist><dict><key>CFBundle";

    CapturedLog captured;
    const Bundle bareBundle(bare);
    // This check has to come before the broken bundle is touched, since that one does log. An
    // absent Info.plist counts as ordinary and leaves no line.
    EXPECT_TRUE(captured.lines().empty());
    EXPECT_EQ(bareBundle.infoDictionary(), JSONValue(JSONValue::Object()));
    EXPECT_EQ(bareBundle.bundleIdentifier(), std::nullopt);
    // Without CFBundleExecutable the executable is named after the bundle.
    EXPECT_EQ(bareBundle.executablePath(), bare / "Contents" / "MacOS" / "Bare");

    const Bundle brokenBundle(broken);
    EXPECT_EQ(brokenBundle.infoDictionary(), JSONValue(JSONValue::Object()));
    EXPECT_TRUE(
        captured.contains("Plovtern bundle Info.plist unreadable at " + (broken / "Contents" / "Info.plist").string()));
}

TEST(BundleTest, FindsResourcesThatExist) {
    TempDirectory directory;
    const Path path = makeBundle(directory.path(), "Sample", nlohmann::json::object());
    const Path resources = path / "Contents" / "Resources";
    std::ofstream(resources / "policy.json") << "{}";
    std::ofstream(resources / "LICENSE") << "text";
    std::ofstream(resources / "pets" / "fox.zip") << "zip";

    const Bundle bundle(path);
    struct Case {
        const char* name;
        const char* extension;
        const char* subdirectory;
        std::optional<Path> expected;
    };
    // The extension may come with or without its dot, and an empty one means the name is taken as
    // it stands, which also finds the directory pets. The lookup does not search subdirectories by
    // itself: fox.zip is found with pets given and missed without. An empty name finds nothing,
    // even with an extension.
    const std::vector<Case> cases = {
        {"policy", "json", "", resources / "policy.json"},
        {"policy", ".json", "", resources / "policy.json"},
        {"LICENSE", "", "", resources / "LICENSE"},
        {"fox", "zip", "pets", resources / "pets" / "fox.zip"},
        {"fox", "zip", "", std::nullopt},
        {"policy", "plist", "", std::nullopt},
        {"pets", "", "", resources / "pets"},
        {"", "json", "", std::nullopt},
    };
    for (const Case& testCase : cases) {
        EXPECT_EQ(bundle.urlForResource(testCase.name, testCase.extension, testCase.subdirectory), testCase.expected)
            << testCase.name << "." << testCase.extension << " in '" << testCase.subdirectory << "'";
    }
}

TEST(BundleTest, RecognisesExecutablesInsideABundle) {
    TempDirectory directory;
    const Path app = makeBundle(directory.path(), "Host", nlohmann::json::object());
    struct Case {
        Path executable;
        std::optional<Path> bundle;
    };
    // The shape of the path decides: a directory ending in .app, then Contents, then MacOS, then
    // the file. The /Applications row is expected to match though the test creates nothing there.
    // The last three rows each break one part: no .app ending, Resources in place of MacOS, and no
    // Contents.
    const std::vector<Case> cases = {
        {app / "Contents" / "MacOS" / "Host", app},
        {"/Applications/Plovtern.app/Contents/MacOS/PlovternMac", Path("/Applications/Plovtern.app")},
        {"/usr/bin/plovtern", std::nullopt},
        {"/opt/Plovtern/Contents/MacOS/PlovternMac", std::nullopt},
        {"/opt/Plovtern.app/Contents/Resources/PlovternMac", std::nullopt},
        {"/opt/Plovtern.app/MacOS/PlovternMac", std::nullopt},
    };
    for (const Case& testCase : cases) {
        const auto bundle = Bundle::containingExecutable(testCase.executable);
        // Presence is compared first, so a wrong answer is reported here and the paths below are
        // read only when both sides have one.
        EXPECT_EQ(bundle.has_value(), testCase.bundle.has_value()) << testCase.executable;
        if (bundle && testCase.bundle) {
            EXPECT_EQ(bundle->bundlePath(), *testCase.bundle);
        }
    }
    // The test program itself is not inside a bundle.
    EXPECT_FALSE(Bundle::main().has_value());
}

TEST(BundleTest, ReadsTheApplicationBundleTheBuildLaysOut) {
    const char* buildDirectory = std::getenv("PLOVTERN_BUILD_DIR");
    if (buildDirectory == nullptr) {
        GTEST_SKIP() << "PLOVTERN_BUILD_DIR is not set; run through CTest";
    }
    const Bundle bundle(Path(buildDirectory) / "PlovternMac.app");

    EXPECT_EQ(bundle.bundleIdentifier(), "app.plovtern.PlovternMac");
    EXPECT_EQ(bundle.shortVersionString(), "0.1.0");
    EXPECT_EQ(bundle.bundleVersion(), "1");
    EXPECT_EQ(bundle.infoString("CFBundleExecutable"), "PlovternMac");
    EXPECT_EQ(bundle.executablePath(), Path(buildDirectory) / "PlovternMac.app/Contents/MacOS/PlovternMac");
#ifdef PLOVTERN_TEST_BUNDLE_HAS_EXECUTABLE
    // Compiled in only when the build defines the macro, because the bundle may otherwise be laid
    // out without its program.
    EXPECT_TRUE(std::filesystem::is_regular_file(bundle.executablePath())) << bundle.executablePath();
#endif
    EXPECT_TRUE(std::filesystem::is_directory(bundle.resourcePath()));
    EXPECT_TRUE(std::filesystem::is_directory(bundle.privateFrameworksPath()));

    // Goes the other way round: the executable path derived from the bundle must lead back to the
    // same bundle.
    const auto located = Bundle::containingExecutable(bundle.executablePath());
    ASSERT_TRUE(located.has_value());
    EXPECT_EQ(located->bundlePath(), bundle.bundlePath());
}

}  // namespace
}  // namespace plovtern

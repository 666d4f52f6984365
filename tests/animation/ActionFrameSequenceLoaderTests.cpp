/*
 * Writes small version folders into temporary directories, loads them through one shared loader
 * and checks the frame sequence or failure that comes back. The helpers at the top build the
 * manifest, the frame files and the install result, and each test then changes the one part it is
 * about. Frame files hold plain text, since loading lists frames and checks that they exist but
 * does not decode them. Further tests cover the manifest remembered between loads, equality of
 * sequences and loads from several threads. The last test walks the action versions inside a built
 * app bundle, so it needs that build on disk.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "animation/ActionFrameSequenceLoader.hpp"
#include "platform/FileSystem.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/FailureTesting.hpp"
#include "support/TempDirectory.hpp"

using namespace plovtern;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The action and version ids repeat those in installResultFor, so that a folder and its install
// result describe the same version. Tests vary the frame count and the path pattern, and the
// remaining values stay fixed.
json manifestDocument(int frameCount, const std::string& pattern) {
    // Each inner pair starts with a string, so the JSON library turns the outer list into an
    // object. The value {256, 128} holds two numbers and therefore becomes an array.
    return {{"artifactSchemaVersion", "action-version.frame2d.v1"},
            {"rendererKind", "frame2d"},
            {"rendererVersion", "2.3-beta"},
            {"petSchemaVersion", "pet.frame2d.v1"},
            {"runtimeProtocolVersion", "runtime-protocol.v1"},
            {"actionId", "idle_breathe"},
            {"actionVersionId", "rev-7"},
            {"frameFormat", "webp-alpha"},
            {"frameSize", {256, 128}},
            {"frameCount", frameCount},
            {"fps", 12},
            {"loopType", "loop"},
            {"framePathPattern", pattern}};
}

void writeText(const fs::path& path, const std::string& text) {
    // An output stream does not create folders, so nested names such as "frames/frame_0001.webp"
    // need their parent made first.
    fs::create_directories(path.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so a load that
    // follows sees the whole text.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A version folder with a manifest and the given frame files (relative paths).
fs::path makeVersion(const fs::path& directory, const json& manifest, const std::vector<std::string>& frames) {
    fs::create_directories(directory);
    writeText(directory / "manifest.json", manifest.dump());
    // The content is deliberately not WebP. A load that succeeds on such a folder shows that
    // listing frames does not depend on decoding them.
    for (const auto& frame : frames) writeText(directory / frame, "not an image");
    return directory;
}

// The source ids, the render transform and the loop type are left unset here. Tests that need them
// fill them in on the returned copy.
ActionVersionInstallResult installResultFor(const fs::path& directory) {
    ActionVersionInstallResult result;
    result.petId = "pet_test";
    result.actionId = "idle_breathe";
    result.actionVersionId = "rev-7";
    result.actionVersionDirectory = directory;
    result.manifestURL = directory / "manifest.json";
    result.playbackChannel = "reaction";
    return result;
}

const ActionFrameSequenceLoader& loader() {
    // Built on first use, and the language makes that first use thread-safe, which the concurrent
    // test relies on. The instance lives until the process ends, so whatever it keeps between
    // loads is shared by the tests of one run.
    static const ActionFrameSequenceLoader instance{DesktopPolicyProvider::fallback()};
    return instance;
}

using plovtern::testing::failureOf;

// Strips the version folder by comparing path text, without touching the disk. The result can be
// compared directly with the list of names that was given to makeVersion.
std::vector<std::string> relative(const ActionFrameSequence& sequence) {
    std::vector<std::string> paths;
    for (const auto& url : sequence.frameURLs) {
        paths.push_back(url.lexically_relative(sequence.actionVersionDirectory).string());
    }
    return paths;
}

}  // namespace

TEST(ActionFrameSequenceLoader, ListsEveryFrameInOrderUnderTheVersionFolder) {
    plovtern::testing::TempDirectory temp;
    const std::vector<std::string> frames{"frames/frame_0001.webp", "frames/frame_0002.webp", "frames/frame_0003.webp",
                                          "frames/frame_0004.webp", "frames/frame_0005.webp"};
    const auto directory = makeVersion(temp / "v", manifestDocument(5, "frames/frame_%04d.webp"), frames);
    // The source fields and the transform differ from the install result's defaults, so the checks
    // below would notice a value that was dropped or taken from the wrong field.
    auto install = installResultFor(directory);
    install.sourceActionId = "idle";
    install.sourceActionVersionId = "rev-1";
    install.renderTransform = "mirror_horizontal";

    const auto sequence = loader().load(install);

    EXPECT_EQ(relative(sequence), frames);
    for (const auto& url : sequence.frameURLs) EXPECT_TRUE(fs::is_regular_file(url));
    EXPECT_EQ(sequence.actionId, "idle_breathe");
    EXPECT_EQ(sequence.actionVersionId, "rev-7");
    EXPECT_EQ(sequence.sourceActionId, "idle");
    EXPECT_EQ(sequence.sourceActionVersionId, "rev-1");
    EXPECT_EQ(sequence.renderTransform, "mirror_horizontal");
    EXPECT_EQ(sequence.manifest.frameCount, 5);
    EXPECT_EQ(sequence.manifest.fps, 12.0);
    EXPECT_EQ(sequence.actionVersionDirectory, directory);
    EXPECT_EQ(sequence.actionVersionDirectoryPath, directory.string());
}

// The placeholder's width decides where counting starts: with three frames, %04d gives 0001 to
// 0003 while %03d gives 000 to 002. A pattern with two placeholders gets the same number in both.
// The case with eleven frames crosses from one digit to two, 009 to 010, which shows that the
// padding shrinks as the number grows.
TEST(ActionFrameSequenceLoader, NumbersFramesAsThePlaceholderSays) {
    struct Case {
        std::string pattern;
        int frameCount;
        std::vector<std::string> files;
    };
    const std::vector<Case> cases{
        {"frames/frame_%04d.webp", 3, {"frames/frame_0001.webp", "frames/frame_0002.webp", "frames/frame_0003.webp"}},
        {"frames/frame_%03d.webp", 3, {"frames/frame_000.webp", "frames/frame_001.webp", "frames/frame_002.webp"}},
        {"f_%04d/img_%04d.webp", 2, {"f_0001/img_0001.webp", "f_0002/img_0002.webp"}},
        {"frame_%04d.webp", 1, {"frame_0001.webp"}},
        {"frames/frame_%03d.webp", 11, {"frames/frame_000.webp", "frames/frame_001.webp", "frames/frame_002.webp",
                                        "frames/frame_003.webp", "frames/frame_004.webp", "frames/frame_005.webp",
                                        "frames/frame_006.webp", "frames/frame_007.webp", "frames/frame_008.webp",
                                        "frames/frame_009.webp", "frames/frame_010.webp"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.pattern);
        plovtern::testing::TempDirectory temp;
        const auto directory =
            makeVersion(temp / "v", manifestDocument(testCase.frameCount, testCase.pattern), testCase.files);
        EXPECT_EQ(relative(loader().load(installResultFor(directory))), testCase.files);
    }
}

// The failure names the first gap by frame number, counted from 1. With frames 1, 2, 4 and 5 of
// five present the answer is 3, and with none present it is 1. The index is a double because that
// is how it is compared as a JSON number.
TEST(ActionFrameSequenceLoader, StopsAtTheFirstMissingFrame) {
    struct Case {
        std::vector<int> present;
        double missingIndex;
    };
    const std::vector<Case> cases{
        {{1, 2, 4, 5}, 3},  // frames after the gap are never looked at
        {{1, 2}, 3},
        {{2, 3, 4, 5}, 1},
        {{1, 2, 3, 4}, 5},
        {{}, 1},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(::testing::PrintToString(testCase.present));
        plovtern::testing::TempDirectory temp;
        std::vector<std::string> files;
        // The three zeros are fixed text, so this builds a proper four-digit name just for
        // single-digit frame numbers, which is all the cases use.
        for (const int number : testCase.present) files.push_back("frames/frame_000" + std::to_string(number) + ".webp");
        const auto directory = makeVersion(temp / "v", manifestDocument(5, "frames/frame_%04d.webp"), files);

        const auto failure = failureOf([&] { loader().load(installResultFor(directory)); });
        EXPECT_EQ(failure.code, "frame_asset_missing");
        EXPECT_EQ(failure.message, "Action frame asset is missing");
        ASSERT_TRUE(failure.details.has_value());
        EXPECT_EQ(*failure.details, JSONValue(JSONValue::Object{{"frameIndex", JSONValue(testCase.missingIndex)}}));
    }
}

// An empty expected message means that the text is not checked, only the code. The case without
// frames uses this.
TEST(ActionFrameSequenceLoader, ReportsUnusableManifests) {
    struct Case {
        std::string name;
        std::optional<std::string> manifestText;  // nullopt: no manifest file
        std::string code;
        std::string message;
    };
    const std::vector<Case> cases{
        {"missing", std::nullopt, "cache_manifest_missing", "Local cache manifest is missing"},
        {"array", "[1, 2, 3]", "cache_manifest_invalid", "Local cache manifest is not a JSON object"},
        {"string", "\"manifest\"", "cache_manifest_invalid", "Local cache manifest is not a JSON object"},
        {"no frames", manifestDocument(0, "frames/frame_%04d.webp").dump(), "cache_manifest_schema_invalid", ""},
        {"no placeholder", manifestDocument(1, "frames/frame.webp").dump(), "cache_manifest_schema_invalid",
         "Frame path pattern is invalid"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        plovtern::testing::TempDirectory temp;
        const auto directory = temp / "v";
        fs::create_directories(directory);
        // One frame file exists in each case, so the folder is not simply empty when the manifest
        // is judged.
        writeText(directory / "frames/frame_0001.webp", "x");
        if (testCase.manifestText) writeText(directory / "manifest.json", *testCase.manifestText);

        // In the case without a placeholder the named file, frames/frame.webp, does not exist
        // either. The schema failure is still the one reported, so the pattern is judged before
        // frames are looked up.
        const auto failure = failureOf([&] { loader().load(installResultFor(directory)); });
        EXPECT_EQ(failure.code, testCase.code);
        if (!testCase.message.empty()) {
            EXPECT_EQ(failure.message, testCase.message);
        }
    }
}

TEST(ActionFrameSequenceLoader, PassesJSONSyntaxErrorsThrough) {
    plovtern::testing::TempDirectory temp;
    const auto directory = temp / "v";
    // The text stops after the colon, so parsing itself fails. The library's own exception has to
    // reach the caller instead of being turned into one of the bridge failure codes.
    writeText(directory / "manifest.json", "{\"frameCount\": ");
    EXPECT_THROW(loader().load(installResultFor(directory)), nlohmann::json::parse_error);
}

TEST(ActionFrameSequenceLoader, ReadsTheManifestNamedByThePolicyNotTheInstallResult) {
    plovtern::testing::TempDirectory temp;
    const auto directory = makeVersion(temp / "v", manifestDocument(1, "frame_%04d.webp"), {"frame_0001.webp"});
    auto install = installResultFor(directory);
    // This path points at a file that was not created. The load still succeeds, because the
    // manifest is looked up inside the version folder.
    install.manifestURL = temp / "elsewhere.json";
    EXPECT_EQ(loader().load(install).frameURLs.size(), 1u);
}

TEST(ActionFrameSequenceLoader, ParsesAnUnchangedManifestOnce) {
    plovtern::testing::TempDirectory temp;
    const auto directory = makeVersion(temp / "v", manifestDocument(1, "frame_%04d.webp"), {"frame_0001.webp"});
    const auto manifestPath = directory / "manifest.json";
    EXPECT_EQ(loader().load(installResultFor(directory)).manifest.fps, 12.0);

    // Same size, same times, different bytes: only a second parse could see the change.
    const auto modified = fs::last_write_time(manifestPath);
    // Replacing 12 with 24 keeps the number of digits, so the document has exactly the same length
    // as the first one.
    auto changed = manifestDocument(1, "frame_%04d.webp");
    changed["fps"] = 24;
    {
        // Opened for reading and writing without truncation, so the bytes are replaced in place.
        // The inner scope closes the file before its time is set back, since a later flush would
        // change the time again.
        std::fstream file(manifestPath, std::ios::in | std::ios::out | std::ios::binary);
        file << changed.dump();
    }
    fs::last_write_time(manifestPath, modified);
    EXPECT_EQ(loader().load(installResultFor(directory)).manifest.fps, 12.0);

    // Moving only the modification time is enough to force a new parse. Five seconds is well above
    // the time resolution of common file systems.
    fs::last_write_time(manifestPath, modified + std::chrono::seconds(5));
    EXPECT_EQ(loader().load(installResultFor(directory)).manifest.fps, 24.0);
}

// The loop type asked for by the install result travels beside the manifest's own. Leaving it out
// gives an empty value and does not fall back to "loop", and asking for "oneshot" leaves the
// manifest's value untouched.
TEST(ActionFrameSequenceLoader, KeepsTheRequestedLoopTypeApartFromTheManifests) {
    plovtern::testing::TempDirectory temp;
    const auto directory = makeVersion(temp / "v", manifestDocument(1, "frame_%04d.webp"), {"frame_0001.webp"});
    auto install = installResultFor(directory);

    const auto unrequested = loader().load(install);
    EXPECT_EQ(unrequested.playbackLoopType, std::nullopt);
    EXPECT_EQ(unrequested.manifest.loopType, "loop");

    install.playbackLoopType = "oneshot";
    const auto requested = loader().load(install);
    EXPECT_EQ(requested.playbackLoopType, "oneshot");
    EXPECT_EQ(requested.manifest.loopType, "loop");
}

TEST(ActionFrameSequenceLoader, StandardisesTheFolderIdentityOnly) {
    plovtern::testing::TempDirectory temp;
    const auto directory = makeVersion(temp / "v", manifestDocument(2, "frame_%04d.webp"),
                                       {"frame_0001.webp", "frame_0002.webp"});
    const auto roundabout = temp.path() / "." / "other" / ".." / "v" / "";
    // The roundabout path goes through "other" and back out with "..", which the system resolves
    // by walking the folders, so "other" has to exist before the load.
    fs::create_directories(temp / "other");

    const auto sequence = loader().load(installResultFor(roundabout));
    // Path equality compares the parts as written. This passes only if the sequence keeps the
    // given spelling, while the string form below has the dots and the trailing separator removed.
    EXPECT_EQ(sequence.actionVersionDirectory, roundabout);
    EXPECT_EQ(sequence.actionVersionDirectoryPath, directory.string());
    EXPECT_EQ(sequence.frameURLs.size(), 2u);
}

TEST(ActionFrameSequenceLoader, EqualityCoversEveryField) {
    plovtern::testing::TempDirectory temp;
    // Two frames are needed because the frameURLs change further down swaps the first two entries.
    const auto directory = makeVersion(temp / "v", manifestDocument(2, "frame_%04d.webp"),
                                       {"frame_0001.webp", "frame_0002.webp"});
    const auto install = installResultFor(directory);
    const auto base = loader().load(install);
    // Two loads of the same folder must be equal to begin with. Otherwise the inequalities below
    // would pass for any change at all.
    ASSERT_EQ(base, loader().load(install));

    // Each entry alters one field and nothing else, so a field left out of the comparison shows up
    // under its own name. A new field in the sequence needs an entry here. The frameURLs change
    // keeps the same paths and alters their order.
    const std::vector<std::pair<std::string, std::function<void(ActionFrameSequence&)>>> changes{
        {"actionId", [](auto& s) { s.actionId = "wave"; }},
        {"actionVersionId", [](auto& s) { s.actionVersionId = "rev-8"; }},
        {"sourceActionId", [](auto& s) { s.sourceActionId = "idle"; }},
        {"sourceActionVersionId", [](auto& s) { s.sourceActionVersionId = "rev-1"; }},
        {"renderTransform", [](auto& s) { s.renderTransform = "mirror_horizontal"; }},
        {"playbackLoopType", [](auto& s) { s.playbackLoopType = "hold"; }},
        {"manifest", [](auto& s) { s.manifest.fps = 30; }},
        {"actionVersionDirectory", [](auto& s) { s.actionVersionDirectory /= "x"; }},
        {"actionVersionDirectoryPath", [](auto& s) { s.actionVersionDirectoryPath += "/x"; }},
        {"frameURLs", [](auto& s) { std::swap(s.frameURLs[0], s.frameURLs[1]); }},
    };
    for (const auto& [field, change] : changes) {
        SCOPED_TRACE(field);
        // A fresh copy for each entry, so that changes do not add up and hide a field that is not
        // compared.
        auto other = base;
        change(other);
        EXPECT_NE(base, other);
    }
}

TEST(ActionFrameSequenceLoader, ConcurrentLoadsAgree) {
    plovtern::testing::TempDirectory temp;
    const auto directory = makeVersion(temp / "v", manifestDocument(3, "frame_%04d.webp"),
                                       {"frame_0001.webp", "frame_0002.webp", "frame_0003.webp"});
    const auto install = installResultFor(directory);
    // Declared after the install result the threads refer to, so it is destroyed first. Futures
    // from std::async wait for their thread when destroyed, which keeps that reference valid even
    // if the test leaves early.
    std::vector<std::future<ActionFrameSequence>> loads;
    for (int i = 0; i < 8; ++i) loads.push_back(std::async(std::launch::async, [&] { return loader().load(install); }));
    const auto expected = loader().load(install);
    // Calling get rethrows anything a load threw, so a failure on another thread ends up in this
    // test.
    for (auto& load : loads) EXPECT_EQ(load.get(), expected);
}

TEST(ActionFrameSequenceLoader, LoadsEveryVersionOfTheBuiltInVomel) {
    // The environment variable wins over the build folder compiled into the test, which lets one
    // test binary check another build.
    const char* fromEnvironment = std::getenv("PLOVTERN_BUILD_DIR");
    const fs::path build = fromEnvironment ? fromEnvironment : PLOVTERN_TEST_BUILD_DIR;
    const auto actions = build / "PlovternMac.app/Contents/Resources/PlovternMac_PlovternMacCore.bundle/Contents/Resources/OfficialPets/pet_official_vomel/actions";
    // Stops here when the bundle has not been built, because iterating over a folder that does not
    // exist would throw instead.
    ASSERT_TRUE(fs::is_directory(actions)) << actions;
    std::size_t versions = 0;
    for (const auto& action : fs::directory_iterator(actions)) {
        for (const auto& version : fs::directory_iterator(action.path())) {
            SCOPED_TRACE(version.path().string());
            auto install = installResultFor(version.path());
            // The ids come from the folder names, action first and version below it. The check on
            // the manifest's action id then ties the folder name to the content.
            install.petId = "pet_official_vomel";
            install.actionId = action.path().filename().string();
            install.actionVersionId = version.path().filename().string();
            const auto sequence = loader().load(install);
            EXPECT_EQ(sequence.manifest.actionId, install.actionId);
            ASSERT_EQ(sequence.frameURLs.size(), static_cast<std::size_t>(sequence.manifest.frameCount));
            for (const auto& url : sequence.frameURLs) {
                EXPECT_TRUE(fs::is_regular_file(url)) << url;
                // A relative path that begins with ".." would mean that the pattern leads out of
                // its own version folder.
                EXPECT_FALSE(url.lexically_relative(version.path()).string().starts_with("..")) << url;
            }
            ++versions;
        }
    }
    // With an empty actions folder both loops would pass without checking anything, so at least
    // one version has to have been seen.
    EXPECT_GT(versions, 0u);
}

/*
 * Checks the step that moves the frames of an extracted archive from the file names of its own
 * manifest to those of the expected one, and then replaces the manifest. extractArchive builds the
 * folder, normalize runs the step and returns the refusal as text, and snapshot records the files
 * so that a test can compare before and after. Tests with a table of cases empty the folder for
 * each case. A success must leave unrelated files alone, and a refusal must leave everything as it
 * was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "localcache/ActionVersionArtifactLayoutNormalizer.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/LocalCacheTesting.hpp"
#include "support/TempDirectory.hpp"
#include "support/ZipFixtures.hpp"

using namespace plovtern;
using namespace plovtern::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// One test damages frames 7 and 12 by number, so a smaller count would break it.
constexpr int frameCount = 12;

json manifestWithPattern(const std::string& pattern) {
    auto manifest = versionManifest("idle_breathe", "rev-7", frameCount);
    manifest["framePathPattern"] = pattern;
    return manifest;
}

ActionVersionManifestPayload parse(const json& manifest) {
    return ActionVersionManifestPayload::fromJSON(*JSONValue::fromAny(manifest), DesktopPolicyProvider::fallback());
}

// The content names the frame, so a frame that was swapped or overwritten during the renames is
// noticed.
std::string frameContent(std::int64_t index) { return "frame-" + std::to_string(index); }

// Every regular file below root with its content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Only regular files are recorded, so a new or vanished empty folder does not show here.
    std::map<std::string, std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (item.is_regular_file()) files[item.path().lexically_relative(root).string()] = readBytes(item.path());
    }
    return files;
}

class ActionVersionArtifactLayoutNormalizerTest : public ::testing::Test {
protected:
    TempDirectory temp;
    // Members are initialised in this order: the path needs temp, and the normalizer keeps company
    // with the address of jsonCache. Reordering them would use a member before it exists.
    fs::path extracted = temp / "extracted";
    LocalJSONFileCache jsonCache;
    ActionVersionArtifactLayoutNormalizer normalizer{DesktopPolicyProvider::fallback(), &jsonCache};

    // An extracted archive: its own manifest, its frames, a geometry file and two strangers.
    ActionVersionManifestPayload extractArchive(const json& sourceManifest) {
        // Parsed first because the payload's frameURL decides where each frame is written. Frame
        // indexes run from 1 to frameCount, whatever number the file name carries.
        auto source = parse(sourceManifest);
        writeFile(extracted / "manifest.json", sourceManifest.dump());
        for (std::int64_t index = 1; index <= source.frameCount; ++index) {
            writeFile(source.frameURL(extracted, index), frameContent(index));
        }
        writeFile(extracted / "frame-geometry.v1.bin", "stale geometry");
        writeFile(extracted / "notes.txt", "notes");
        // Placed among the frames, so that clearing or replacing their whole folder would be
        // noticed.
        writeFile(extracted / "frames/unrelated.webp", "unrelated");
        return source;
    }

    // "code: message" of the refusal, or "" when normalized.
    std::string normalize(const ActionVersionManifestPayload& source, const json& expected) {
        try {
            // The expected manifest goes in twice, as the parsed payload and as the raw JSON. The
            // tests compare the file on disk with the raw form.
            normalizer.normalize(extracted, source, parse(expected), *JSONValue::fromAny(expected));
        } catch (const DesktopBridgeFailure& failure) {
            EXPECT_FALSE(failure.details.has_value());
            return failure.errorDescription();
        }
        return "";
    }

    void expectNoTemporaryDirectory() const {
        // Looks only at the direct children of the extracted folder.
        for (const auto& item : fs::directory_iterator(extracted)) {
            EXPECT_EQ(item.path().filename().string().find(".frame-normalization-"), std::string::npos);
        }
    }
};

TEST_F(ActionVersionArtifactLayoutNormalizerTest, RenamesEveryFrameIntoTheExpectedLayout) {
    struct Case {
        std::string sourcePattern;
        std::string expectedPattern;
    };
    // In the second case frame 5 moves from 0005.webp to 0004.webp, in the third from 0004.webp to
    // 0005.webp. Direct renames in rising order would get through the second but overwrite frame 2
    // with frame 1 in the third; falling order fails the other way round. The pair therefore rules
    // out either fixed order.
    const std::vector<Case> cases{
        // Three digits from 0 become four digits from 1.
        {"frames/frame_%03d.webp", "frames/frame_%04d.webp"},
        // Frame i carries the name of expected frame i + 1, and the other way round: every
        // rename lands on a name that another frame still occupies.
        {"frames/%04d.webp", "frames/0%03d.webp"},
        {"frames/0%03d.webp", "frames/%04d.webp"},
        // Into folders that do not exist yet.
        {"f_%03d.webp", "a/b/f_%04d.webp"},
    };
    for (const auto& [sourcePattern, expectedPattern] : cases) {
        SCOPED_TRACE(sourcePattern + " -> " + expectedPattern);
        fs::remove_all(extracted);
        const auto source = extractArchive(manifestWithPattern(sourcePattern));
        auto expectedManifest = manifestWithPattern(expectedPattern);
        // A difference beyond the pattern shows that the whole expected manifest was written, not
        // just a patched pattern.
        expectedManifest["rendererVersion"] = "3.0";

        ASSERT_EQ(normalize(source, expectedManifest), "");

        const auto expected = parse(expectedManifest);
        std::set<std::string> targets;
        for (std::int64_t index = 1; index <= frameCount; ++index) {
            EXPECT_EQ(readBytes(expected.frameURL(extracted, index)), frameContent(index)) << index;
            targets.insert(expected.frameURL(extracted, index).lexically_normal().string());
        }
        for (std::int64_t index = 1; index <= frameCount; ++index) {
            const auto sourceURL = source.frameURL(extracted, index).lexically_normal();
            // An old name may now belong to another frame, so only names outside the targets must
            // be gone. In the second case that is 0012.webp alone, as the targets run from 0000 to
            // 0011.
            if (!targets.count(sourceURL.string())) {
                EXPECT_FALSE(fs::exists(sourceURL)) << sourceURL;
            }
        }
        // 12 + 3 = 15 files; the geometry file is not among them, as it described the old archive.
        EXPECT_EQ(snapshot(extracted).size(), frameCount + 3u);  // frames, manifest and the two strangers
        EXPECT_EQ(readBytes(extracted / "notes.txt"), "notes");
        EXPECT_EQ(readBytes(extracted / "frames/unrelated.webp"), "unrelated");
        EXPECT_EQ(readBytes(extracted / "manifest.json"), expectedManifest.dump(2));
        EXPECT_FALSE(fs::exists(extracted / "frame-geometry.v1.bin"));
        expectNoTemporaryDirectory();
    }
}

TEST_F(ActionVersionArtifactLayoutNormalizerTest, LeavesFramesInPlaceWhenTheLayoutAlreadyMatches) {
    // Doubled slashes and "." segments name the same files. The two manifests have the same
    // length, and the cached parse of the archive's own must not outlive it.
    auto sourceManifest = manifestWithPattern("frames//./frame_%04d.webp");
    auto expectedManifest = manifestWithPattern("./frames//frame_%04d.webp");
    sourceManifest["rendererVersion"] = "1.0";
    expectedManifest["rendererVersion"] = "2.0";
    const auto source = extractArchive(sourceManifest);
    // Written again with the indentation the normalizer uses, so that the old and the new file
    // have the same size and the size cannot give the change away.
    writeFile(extracted / "manifest.json", sourceManifest.dump(2));
    // This read is more than a check: it fills the cache with the old manifest before the file is
    // replaced.
    ASSERT_EQ(jsonCache.readJSONObject(extracted / "manifest.json"), *JSONValue::fromAny(sourceManifest));
    // A copy made beside the original has another inode number even when its bytes are the same,
    // which comparing contents would miss.
    std::map<std::int64_t, ino_t> inodes;
    for (std::int64_t index = 1; index <= frameCount; ++index) {
        struct stat status {};
        ASSERT_EQ(::stat(source.frameURL(extracted, index).c_str(), &status), 0);
        inodes[index] = status.st_ino;
    }

    ASSERT_EQ(normalize(source, expectedManifest), "");

    for (std::int64_t index = 1; index <= frameCount; ++index) {
        struct stat status {};
        ASSERT_EQ(::stat(source.frameURL(extracted, index).c_str(), &status), 0);
        EXPECT_EQ(status.st_ino, inodes[index]) << "frame " << index << " was copied or moved";
    }
    EXPECT_EQ(readBytes(extracted / "manifest.json"), expectedManifest.dump(2));
    // Read through the same cache as before, so a stale entry would return the archive's own
    // manifest here.
    EXPECT_EQ(jsonCache.readJSONObject(extracted / "manifest.json"), *JSONValue::fromAny(expectedManifest));
    EXPECT_FALSE(fs::exists(extracted / "frame-geometry.v1.bin"));
    expectNoTemporaryDirectory();
}

TEST_F(ActionVersionArtifactLayoutNormalizerTest, RequiresTheSameAnimation) {
    const std::string mismatch = "artifact_manifest_mismatch: Action manifest does not match descriptor";
    struct Case {
        std::string name;
        json sourceChanges;
        json expectedChanges;
        std::string outcome;
    };
    // Each case changes a few keys on either side of two otherwise equal manifests. For fps, 24
    // and 24.00005 differ by 0.00005 and pass, while 24.001 is 0.001 away and is refused.
    const std::vector<Case> cases{
        {"fps within a ten-thousandth", {{"fps", 24}}, {{"fps", 24.00005}}, ""},
        {"legacy loop type alias", {{"loopType", "one_shot"}}, {{"loopType", "oneshot"}}, ""},
        {"renderer version and pattern", {{"rendererVersion", "1"}}, {{"framePathPattern", "f/%03d.webp"}}, ""},
        {"fps apart", {{"fps", 24}}, {{"fps", 24.001}}, mismatch},
        {"action", json::object(), {{"actionId", "walk_left"}}, mismatch},
        {"version", json::object(), {{"actionVersionId", "rev-8"}}, mismatch},
        {"format",
         {{"frameFormat", "png-alpha"}, {"framePathPattern", "frames/frame_%04d.png"}},
         json::object(),
         mismatch},
        {"width", json::object(), {{"frameSize", {65, 64}}}, mismatch},
        {"height", json::object(), {{"frameSize", {64, 65}}}, mismatch},
        {"frame count", json::object(), {{"frameCount", frameCount - 1}}, mismatch},
        {"loop type", json::object(), {{"loopType", "hold"}}, mismatch},
    };
    for (const auto& [name, sourceChanges, expectedChanges, outcome] : cases) {
        SCOPED_TRACE(name);
        fs::remove_all(extracted);
        auto sourceManifest = manifestWithPattern("frames/frame_%04d.webp");
        sourceManifest.update(sourceChanges);
        auto expectedManifest = manifestWithPattern("frames/frame_%04d.webp");
        expectedManifest.update(expectedChanges);
        const auto source = extractArchive(sourceManifest);
        const auto before = snapshot(extracted);

        EXPECT_EQ(normalize(source, expectedManifest), outcome);
        // Accepted cases are left out of the comparison because they rewrite the manifest and drop
        // the geometry file.
        if (!outcome.empty()) {
            EXPECT_EQ(snapshot(extracted), before);
        }
    }
}

TEST_F(ActionVersionArtifactLayoutNormalizerTest, RefusesBeforeTouchingAnything) {
    struct Case {
        std::string name;
        // Runs on the extracted folder before the snapshot is taken, so the damage itself is part
        // of the state that must survive.
        std::function<void(const ActionVersionManifestPayload&)> damage;
        std::string expectedPattern;
        std::string refusal;
    };
    // The length of 19 is needed because the text holds a NUL: 2 dots, the NUL and 16 more
    // characters. Without it the string would end after the dots.
    const std::vector<Case> cases{
        {"a missing frame", [&](const auto& source) { fs::remove(source.frameURL(extracted, 7)); },
         "frames/frame_%04d.webp", "frame_asset_missing: Action frame asset is missing"},
        {"a folder in a frame's place",
         [&](const auto& source) {
             // The last frame is chosen so that the eleven before it are in order. Unchanged files
             // then show that all frames are checked before the first one is renamed.
             fs::remove(source.frameURL(extracted, 12));
             fs::create_directory(source.frameURL(extracted, 12));
         },
         "frames/frame_%04d.webp", "frame_asset_missing: Action frame asset is missing"},
        // The manifest reader lets a NUL through; it would cut the path short at the system call.
        {"a frame path that a NUL would cut short", [](const auto&) {}, std::string("..\0/frame_%04d.webp", 19),
         "cache_manifest_schema_invalid: Frame path pattern is invalid"},
    };
    for (const auto& [name, damage, expectedPattern, refusal] : cases) {
        SCOPED_TRACE(name);
        fs::remove_all(extracted);
        // Three digits here against four in the expected pattern, so the first two cases would
        // have frames to rename if they were not refused.
        const auto source = extractArchive(manifestWithPattern("frames/frame_%03d.webp"));
        damage(source);
        const auto before = snapshot(extracted);
        // Taken from the parent folder, so that anything left beside the extracted folder is
        // noticed as well.
        const auto listing = treeListing(temp.path());

        EXPECT_EQ(normalize(source, manifestWithPattern(expectedPattern)), refusal);
        EXPECT_EQ(snapshot(extracted), before);
        EXPECT_EQ(treeListing(temp.path()), listing);
    }
}

}  // namespace

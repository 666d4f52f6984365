/*
 * Checks the finished output of the pet art generator: the index of bundled pets, each pet's
 * install manifest, and the per-action manifests and WebP frames they lead to. Path helpers locate
 * the built bundle, while JSON walkers gather the action ids that the behavior documents and
 * desktop policy mention, and the tests compare the two. Most tests only read the bundle, so it
 * must be built before they run. The last two start the generator itself, once into a temporary
 * directory to compare its bytes with the bundle and once with no argument.
 */
#include "support/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <webp/decode.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The index must list exactly these ids, so adding or removing a bundled pet means changing this
// array too. The binding and frame tests loop over it.
const char* const kPetIds[] = {"pet_official_vomel", "pet_official_quarne"};

// The environment variable wins over the compiled-in directory. Set but empty counts as unset,
// which avoids an empty path that would make later paths relative to the working directory.
fs::path buildDir() {
    const char* fromEnvironment = std::getenv("PLOVTERN_BUILD_DIR");
    return fromEnvironment != nullptr && *fromEnvironment != '\0' ? fs::path(fromEnvironment)
                                                                   : fs::path(PLOVTERN_TEST_BUILD_DIR);
}

fs::path officialPetsDir() { return buildDir() / "PlovternMac.app" / "Contents" / "Resources" / "PlovternMac_PlovternMacCore.bundle" / "Contents" /
                                  "Resources" / "OfficialPets"; }

// A file that can't be opened gives an empty string, not an exception, so callers test for
// emptiness to notice a missing file.
std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

json readJSON(const fs::path& path) {
    const std::string text = readBytes(path);
    // This expectation doesn't stop the function. Empty text goes on to json::parse, which throws,
    // and the message here is what names the file at fault.
    EXPECT_FALSE(text.empty()) << path;
    return json::parse(text);
}

// Frame file for 1-based index i of a "%04d" pattern (frames numbered from 1).
fs::path framePath(const fs::path& versionDir, const std::string& pattern, int index) {
    const std::string placeholder = "%04d";
    std::string number = std::to_string(index);
    // The size test comes first because 4 - number.size() is unsigned and would wrap for five
    // digits or more. Index 7 becomes 0007, while 12345 stays as it is.
    number.insert(0, number.size() < 4 ? 4 - number.size() : 0, '0');
    std::string name = pattern;
    for (size_t at = name.find(placeholder); at != std::string::npos; at = name.find(placeholder, at)) {
        name.replace(at, placeholder.size(), number);
        // Resuming after the inserted digits lets a pattern hold the placeholder more than once.
        // With index 7, "%04d/%04d.webp" becomes "0007/0007.webp".
        at += number.size();
    }
    return versionDir / name;
}

// Takes a single id or a list of ids, nested lists included. Objects, numbers and nulls add
// nothing.
void collectStrings(const json& value, std::set<std::string>& into) {
    if (value.is_string()) {
        into.insert(value.get<std::string>());
    } else if (value.is_array()) {
        for (const json& element : value) collectStrings(element, into);
    }
}

// Action ids named anywhere in the behavior documents under the keys that hold them.
void collectActionIds(const json& value, std::set<std::string>& into) {
    static const std::set<std::string> actionKeys = {
        "actionCandidates", "friendlyActions", "fallbackAction", "restingActions", "afterActions", "action",
        "sourceAction", "restingActionId", "sleepFinishedActionIds", "requiredActions", "requiredActionsAny"};
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            // Both calls are needed: the first takes ids held directly under an action key, the
            // second descends into the member whatever its key, since objects inside it may have
            // action keys of their own.
            if (actionKeys.count(key) != 0) collectStrings(member, into);
            collectActionIds(member, into);
        }
    } else if (value.is_array()) {
        for (const json& element : value) collectActionIds(element, into);
    }
}

// Builds the set of ids that every pet must bind. Ids are found by key name first, then from
// places where that search can't see them; the set merges repeats.
std::set<std::string> behaviorActionIds() {
    const fs::path source = PLOVTERN_TEST_SOURCE_DIR;
    std::set<std::string> ids;
    for (const auto& entry : fs::directory_iterator(source / "src" / "runtime_core" / "documents")) {
        if (entry.path().extension() != ".json") continue;
        const json document = readJSON(entry.path());
        collectActionIds(document, ids);
        // Here ids sit two levels down, under keys that name a kind and a side, so the key list
        // above doesn't match them. The contains test must come first, because operator[] on a
        // const json requires the key to exist.
        if (document.contains("toyWandActions")) {
            for (const auto& [kind, sides] : document["toyWandActions"].items()) {
                if (!sides.is_object()) continue;
                for (const auto& [side, id] : sides.items()) collectStrings(id, ids);
            }
        }
        if (document.contains("derivedActions")) {
            // In this section the ids are the keys themselves, so the values are ignored.
            for (const auto& [id, derived] : document["derivedActions"].items()) ids.insert(id);
        }
    }
    const json policy = readJSON(source / "resources" / "PlovternMac_PlovternMacCore.bundle" / "Contents" /
                                 "Resources" / "desktop-policy" / "desktop-policy.v1.json");
    for (const auto& [key, value] : policy.at("nativeActionIds").items()) collectStrings(value, ids);
    return ids;
}

// Maps each regular file's path, relative to root and with forward slashes, to its content.
// Relative keys let trees under different roots be compared, and the map's ordering hides the
// order in which the directory was read.
std::map<std::string, std::string> treeBytes(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) files[fs::relative(entry.path(), root).generic_string()] = readBytes(entry.path());
    }
    return files;
}

TEST(PetArtTests, IndexListsBothPetsWithTheirDirectories) {
    const json index = readJSON(officialPetsDir() / "bundled-official-pets.v1.json");
    EXPECT_EQ(index.at("schemaVersion"), 1);
    std::set<std::string> listed;
    for (const json& pet : index.at("pets")) {
        const std::string petId = pet.at("petId").get<std::string>();
        listed.insert(petId);
        EXPECT_FALSE(pet.at("displayName").get<std::string>().empty());
        EXPECT_TRUE(pet.at("bundleVersion").is_number_integer());
        EXPECT_TRUE(pet.at("sortOrder").is_number_integer());
        EXPECT_TRUE(fs::is_regular_file(officialPetsDir() / pet.at("resourcePath").get<std::string>() /
                                        "install-manifest.json"))
            << petId;
    }
    // Comparing sets reports both missing and unexpected pets, whatever order the index uses.
    EXPECT_EQ(listed, (std::set<std::string>{std::begin(kPetIds), std::end(kPetIds)}));
}

TEST(PetArtTests, EveryBehaviorAndNativeActionIsBoundForBothPets) {
    const std::set<std::string> needed = behaviorActionIds();
    // A few known ids prove that the collection found something. With an empty set the loops below
    // would check nothing and still pass.
    ASSERT_TRUE(needed.count("idle_breathe") && needed.count("walk_left") && needed.count("toy_pounce_right"));
    for (const char* petId : kPetIds) {
        const json manifest = readJSON(officialPetsDir() / petId / "install-manifest.json");
        for (const std::string& actionId : needed) {
            EXPECT_TRUE(manifest.at("currentBindings").contains(actionId)) << petId << " " << actionId;
            EXPECT_TRUE(manifest.at("requiredActions").contains(actionId)) << petId << " " << actionId;
        }
    }
}

// Follows each binding from action id to version id, then to the directory
// actions/<action>/<version>, whose manifest must repeat both ids and describe the frames beside
// it.
TEST(PetArtTests, EveryBoundVersionHasAValidManifestAndDecodableFrames) {
    for (const char* petId : kPetIds) {
        const fs::path petDir = officialPetsDir() / petId;
        const json install = readJSON(petDir / "install-manifest.json");
        ASSERT_FALSE(install.at("currentBindings").empty());
        for (const auto& [actionId, versionValue] : install.at("currentBindings").items()) {
            const std::string versionId = versionValue.get<std::string>();
            const json& required = install.at("requiredActions").at(actionId);
            EXPECT_EQ(required.at("assetKind"), "action_version_zip");
            EXPECT_EQ(required.at("actionVersionId"), versionId);

            const fs::path versionDir = petDir / "actions" / actionId / versionId;
            const json manifest = readJSON(versionDir / "manifest.json");
            SCOPED_TRACE(std::string(petId) + " " + actionId);
            EXPECT_EQ(manifest.at("artifactSchemaVersion"), "action-version.frame2d.v1");
            EXPECT_EQ(manifest.at("rendererKind"), "frame2d");
            EXPECT_EQ(manifest.at("petSchemaVersion"), "pet.frame2d.v1");
            EXPECT_EQ(manifest.at("runtimeProtocolVersion"), "runtime-protocol.v1");
            EXPECT_FALSE(manifest.at("rendererVersion").get<std::string>().empty());
            EXPECT_EQ(manifest.at("actionId"), actionId);
            EXPECT_EQ(manifest.at("actionVersionId"), versionId);
            EXPECT_EQ(manifest.at("frameFormat"), "webp-alpha");
            const std::string loopType = manifest.at("loopType").get<std::string>();
            EXPECT_TRUE(loopType == "loop" || loopType == "oneshot" || loopType == "hold" ||
                        loopType == "oneshot_to_hold")
                << loopType;
            const double fps = manifest.at("fps").get<double>();
            EXPECT_GE(fps, 12);
            EXPECT_LE(fps, 24);
            // With both ranges inclusive, one pass through the frames lasts from 8 / 24, a third
            // of a second, to 24 / 12, two seconds.
            const int frameCount = manifest.at("frameCount").get<int>();
            EXPECT_GE(frameCount, 8);
            EXPECT_LE(frameCount, 24);
            const int width = manifest.at("frameSize").at(0).get<int>();
            const int height = manifest.at("frameSize").at(1).get<int>();
            const std::string pattern = manifest.at("framePathPattern").get<std::string>();
            ASSERT_NE(pattern.find("%04d"), std::string::npos);
            ASSERT_TRUE(pattern.ends_with(".webp"));

            // Numbering starts at 1: a frameCount of 8 reads 0001 to 0008, and the check after the
            // loop probes 0009.
            for (int index = 1; index <= frameCount; ++index) {
                const std::string bytes = readBytes(framePath(versionDir, pattern, index));
                ASSERT_FALSE(bytes.empty()) << "frame " << index;
                WebPBitstreamFeatures features;
                // WebPGetFeatures fills the struct from the bitstream headers without decoding
                // pixels. The assertion has to hold before the fields are read, since features
                // starts uninitialized.
                ASSERT_EQ(WebPGetFeatures(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &features),
                          VP8_STATUS_OK)
                    << "frame " << index;
                EXPECT_TRUE(features.has_alpha) << "frame " << index;
                EXPECT_EQ(features.width, width);
                EXPECT_EQ(features.height, height);
            }
            // No frame beyond the count, so the manifest tells the whole story.
            EXPECT_FALSE(fs::exists(framePath(versionDir, pattern, frameCount + 1)));
        }
    }
}

TEST(PetArtTests, FramesHaveTransparentCornersAndAnOpaquePet) {
    const fs::path frame = officialPetsDir() / "pet_official_vomel" / "actions" / "idle_breathe" /
                           "av_vomel_idle_breathe_v1" / "frames" / "0001.webp";
    const std::string bytes = readBytes(frame);
    int width = 0, height = 0;
    uint8_t* pixels = WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &width, &height);
    ASSERT_NE(pixels, nullptr);
    // Pixels are four bytes each, row by row, with alpha last. At width 100, point (2, 1) reads
    // byte (100 + 2) * 4 + 3 = 411. Coordinates aren't range-checked.
    const auto alphaAt = [&](int x, int y) { return pixels[(size_t(y) * width + x) * 4 + 3]; };
    EXPECT_EQ(alphaAt(0, 0), 0);
    EXPECT_EQ(alphaAt(width - 1, 0), 0);
    // Multiplying before dividing matters in integer arithmetic: a height of 200 gives row 120,
    // whereas 6 / 10 on its own would be 0.
    EXPECT_EQ(alphaAt(width / 2, height * 6 / 10), 255);
    // The buffer belongs to libwebp's allocator. The checks above are expectations, not
    // assertions, so a failed one still reaches this release.
    WebPFree(pixels);
}

// The build drew the bundle's pets once; a second run draws the very same bytes.
TEST(PetArtTests, TwoRunsWriteIdenticalBytes) {
    plovtern::testing::TempDirectory again;
    const std::string generator = PLOVTERN_PETART_PATH;
    // The inner quotes keep paths with spaces as single shell arguments. A failed run stops here,
    // before treeBytes would throw on an output directory that doesn't exist.
    ASSERT_EQ(std::system(("\"" + generator + "\" \"" + (again / "out").string() + "\"").c_str()), 0);
    const auto a = treeBytes(officialPetsDir());
    const auto b = treeBytes(again / "out");
    ASSERT_FALSE(a.empty());
    // Equal counts, together with finding every bundle path in the second tree, rule out extra
    // files on either side.
    EXPECT_EQ(a.size(), b.size());
    for (const auto& [path, bytes] : a) {
        const auto other = b.find(path);
        ASSERT_NE(other, b.end()) << path;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole binary files; the path
        // is enough to identify it.
        EXPECT_TRUE(other->second == bytes) << path;
    }
}

TEST(PetArtTests, GeneratorRefusesAMissingOutputArgument) {
    const std::string generator = PLOVTERN_PETART_PATH;
    // std::system returns a platform-encoded status, so only zero versus non-zero is tested. The
    // redirect keeps the program's error output out of the test log.
    EXPECT_NE(std::system(("\"" + generator + "\" 2>/dev/null").c_str()), 0);
}

}  // namespace

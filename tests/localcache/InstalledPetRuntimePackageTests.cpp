/*
 * Exercises the store that keeps a pet's installed actions in pet.json. The fixture lays out
 * manifests and frame files under a temporary root, builds an index from them and hands it to
 * store.write; the tests then read the file back or edit its JSON on disk before reading. Reading
 * has two levels: readPayload decodes the file, while readIndex goes on to compare it with the pet
 * asked for, the schema version and the files on disk. Failures are told apart by their code or
 * message, or by the JSON library's own exception when decoding fails. Most tests need the
 * installed files in place first, because a package that points at missing files cannot be turned
 * back into an index.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "localcache/InstalledPetRuntimeIndexBuilder.hpp"
#include "localcache/InstalledPetRuntimePackage.hpp"
#include "platform/FileSystem.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/FailureTesting.hpp"
#include "support/LocalCacheTesting.hpp"
#include "support/TempDirectory.hpp"

using namespace plovtern;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

using plovtern::testing::derivedFrom;
using plovtern::testing::failureOf;
using plovtern::testing::ownVersion;
using plovtern::testing::versionManifest;
using plovtern::testing::writeFile;

// 2026-12-13T10:00:00.250Z
const auto fixedDate = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797156000250));

// Members are initialised in the order they are declared and destroyed in reverse. The store is
// given paths, policy and the address of jsonCache, so it has to stay below them: moved above
// jsonCache, it would outlive the cache it points to.
class InstalledPetRuntimePackageTest : public ::testing::Test {
protected:
    plovtern::testing::TempDirectory root;
    DesktopPolicyProvider policy = DesktopPolicyProvider::fallback();
    ActionVersionCachePaths paths{root.path(), policy};
    LocalJSONFileCache jsonCache;
    // The clock is fixed so that generatedAt comes out the same on each write. The comparison of
    // whole file contents further down depends on that.
    InstalledPetRuntimePackageStore store{paths, [] { return fixedDate; }, &jsonCache, policy};

    fs::path petDirectory() const { return root / "pet-1"; }
    fs::path packageFile() const { return petDirectory() / "pet.json"; }

    // Lays down one installed version: a manifest that states frameCount and exactly that many
    // frame files, numbered from 1. For walk_right with 3 frames that gives frame_0001.webp to
    // frame_0003.webp. The frames hold plain text, so nothing here may depend on decoding an
    // image.
    void install(const std::string& action, const std::string& version, int frameCount) {
        const auto directory = paths.versionDirectory("pet-1", action, version);
        writeFile(directory / "manifest.json", versionManifest(action, version, frameCount).dump());
        for (int frame = 1; frame <= frameCount; ++frame) {
            // The longest name for a four-digit frame takes 22 characters and the terminating
            // zero, and even a ten-digit number brings it to 29 bytes, so 32 leaves room.
            char name[32];
            std::snprintf(name, sizeof name, "frames/frame_%04d.webp", frame);
            writeFile(directory / name, "frame");
        }
    }

    // idle_breathe (2 frames), walk_right (3 frames) and walk_left drawn as walk_right's mirror.
    InstalledPetRuntimeIndex installedIndex() {
        install("idle_breathe", "v1", 2);
        install("walk_right", "v7", 3);
        DesktopPetInstallManifest manifest;
        // walk_left gets no binding of its own. It has no files either, and reaches its frames
        // through the version bound to walk_right, here v7.
        manifest.currentBindings = {{"idle_breathe", "v1"}, {"walk_right", "v7"}};
        for (auto action : {ownVersion("idle_breathe"), ownVersion("walk_right"), derivedFrom("walk_left", "walk_right")}) {
            manifest.requiredActions.emplace(action.actionId, action);
        }
        return InstalledPetRuntimeIndexBuilder{paths, policy}.build("pet-1", manifest);
    }

    // Parses the file directly, past the store and its cache, so that the assertions see what is
    // really on disk.
    json readPackage() const { return json::parse(readFile(packageFile())); }
    // Changes the file behind the store's back. The tests that read through the store afterwards
    // therefore also need jsonCache to notice a change it was not told about; a stale entry would
    // make them see the previous document.
    void writePackage(const json& document) const { writeFile(packageFile(), document.dump(2)); }
};

TEST_F(InstalledPetRuntimePackageTest, WrittenPackageReadsBackAsTheSameIndex) {
    const auto index = installedIndex();
    // The manifest lists walk_right before walk_left, yet the order comes out sorted by action id.
    // This is an ASSERT because the later checks build on these three actions.
    ASSERT_EQ(index.actionOrder, (std::vector<std::string>{"idle_breathe", "walk_left", "walk_right"}));

    EXPECT_EQ(store.write(index), packageFile());
    EXPECT_EQ(store.readIndex("pet-1"), index);

    const auto document = readPackage();
    EXPECT_EQ(document.at("schemaVersion"), 1);
    EXPECT_EQ(document.at("petId"), "pet-1");
    EXPECT_EQ(document.at("generatedAt"), "2026-12-13T10:00:00.250Z");
    EXPECT_EQ(document.at("initialActionId"), "idle_breathe");
    EXPECT_EQ(document.at("actionOrder"), json({"idle_breathe", "walk_left", "walk_right"}));
    const auto& walkRight = document.at("animations").at("walk_right");
    // Locations are stored relative to the pet's directory, with forward slashes, so the temporary
    // root never appears in the file.
    EXPECT_EQ(walkRight.at("actionVersionDirectory"), "actions/walk_right/v7");
    EXPECT_EQ(walkRight.at("framePaths"), json({"actions/walk_right/v7/frames/frame_0001.webp",
                                                "actions/walk_right/v7/frames/frame_0002.webp",
                                                "actions/walk_right/v7/frames/frame_0003.webp"}));
    EXPECT_EQ(walkRight.at("frameCount"), 3);
    // The JSON library compares numbers by value, so a stored 12 would pass here as well as 12.0.
    // The test on the file's bytes is what pins the decimal form.
    EXPECT_EQ(walkRight.at("fps"), 12.0);
    EXPECT_EQ(walkRight.at("loopType"), "loop");
    // Absent optionals are left out, never written as null.
    EXPECT_FALSE(walkRight.contains("sourceActionId"));
    EXPECT_FALSE(walkRight.contains("renderTransform"));
    const auto& walkLeft = document.at("animations").at("walk_left");
    // A mirrored action repeats the version, directory and frames of its source and adds the
    // transform, so no frame files exist under actions/walk_left.
    EXPECT_EQ(walkLeft.at("sourceActionId"), "walk_right");
    EXPECT_EQ(walkLeft.at("sourceActionVersionId"), "v7");
    EXPECT_EQ(walkLeft.at("renderTransform"), "mirror_horizontal");
    EXPECT_EQ(walkLeft.at("actionVersionDirectory"), "actions/walk_right/v7");
}

// The file as every earlier version of the store wrote it: two-space indent, keys in order, fps as a double.
const char* const packageFixture = R"({
  "actionOrder": [
    "idle_breathe",
    "walk_left",
    "walk_right"
  ],
  "animations": {
    "idle_breathe": {
      "actionId": "idle_breathe",
      "actionVersionDirectory": "actions/idle_breathe/v1",
      "actionVersionId": "v1",
      "fps": 12.0,
      "frameCount": 2,
      "framePaths": [
        "actions/idle_breathe/v1/frames/frame_0001.webp",
        "actions/idle_breathe/v1/frames/frame_0002.webp"
      ],
      "loopType": "loop"
    },
    "walk_left": {
      "actionId": "walk_left",
      "actionVersionDirectory": "actions/walk_right/v7",
      "actionVersionId": "v7",
      "fps": 12.0,
      "frameCount": 3,
      "framePaths": [
        "actions/walk_right/v7/frames/frame_0001.webp",
        "actions/walk_right/v7/frames/frame_0002.webp",
        "actions/walk_right/v7/frames/frame_0003.webp"
      ],
      "loopType": "loop",
      "renderTransform": "mirror_horizontal",
      "sourceActionId": "walk_right",
      "sourceActionVersionId": "v7"
    },
    "walk_right": {
      "actionId": "walk_right",
      "actionVersionDirectory": "actions/walk_right/v7",
      "actionVersionId": "v7",
      "fps": 12.0,
      "frameCount": 3,
      "framePaths": [
        "actions/walk_right/v7/frames/frame_0001.webp",
        "actions/walk_right/v7/frames/frame_0002.webp",
        "actions/walk_right/v7/frames/frame_0003.webp"
      ],
      "loopType": "loop"
    }
  },
  "generatedAt": "2026-12-13T10:00:00.250Z",
  "initialActionId": "idle_breathe",
  "petId": "pet-1",
  "schemaVersion": 1
})";

// The JSON library's default object type sorts its keys, which is why the written text can be
// compared as a whole. Any change of indent, key order, number form or of the optional fields left
// out shows up here, even where the parsed values would still be equal.
TEST_F(InstalledPetRuntimePackageTest, TheFileKeepsItsBytesThroughAWriteAndARoundTrip) {
    // The fixture is the parser library's own indented form of that document.
    ASSERT_EQ(json::parse(packageFixture).dump(2), packageFixture);
    store.write(installedIndex());
    EXPECT_EQ(readFile(packageFile()), packageFixture);

    // Puts the fixture there without the store, then asks the decoded payload for its text.
    // Decoding and encoding must lose nothing: turning 12.0 into 12, or adding a null for an
    // absent optional, would break the equality.
    writeFile(packageFile(), packageFixture);
    EXPECT_EQ(store.readPayload("pet-1").jsonText(), packageFixture);
}

TEST_F(InstalledPetRuntimePackageTest, OrderKeepsOnlyActionsThatExistAndAnEmptyIndexHasNoInitialAction) {
    auto index = installedIndex();
    // The unknown id goes in second place, between idle_breathe and walk_left. The write drops it
    // and keeps the others in their relative order.
    index.actionOrder.insert(index.actionOrder.begin() + 1, "not_installed");
    store.write(index);
    EXPECT_EQ(readPackage().at("actionOrder"), json({"idle_breathe", "walk_left", "walk_right"}));

    // An index without actions is a valid package: it is written, has an empty order, and reads
    // back without a failure. There is no first action to name, so the key is left out altogether.
    store.write(InstalledPetRuntimeIndex{"pet-1", {}, {}});
    const auto empty = readPackage();
    EXPECT_FALSE(empty.contains("initialActionId"));
    EXPECT_EQ(empty.at("actionOrder"), json::array());
    EXPECT_TRUE(store.readIndex("pet-1").actions.empty());
}

TEST_F(InstalledPetRuntimePackageTest, LocationsOutsideThePetDirectoryCannotBeWritten) {
    const auto index = installedIndex();
    // In turn: another pet's directory, the pet directory itself, the same with a trailing
    // separator, a path whose dots climb from pet-1/actions up to the root, and a frame in pet-10.
    // The last one shares the text prefix pet-1, so comparing paths as plain strings would accept
    // it; the comparison has to go by whole components.
    const std::vector<std::function<void(InstalledPetRuntimeAction&)>> breakers = {
        [&](auto& action) { action.actionVersionDirectory = root / "other-pet" / "actions" / "a" / "v"; },
        [&](auto& action) { action.actionVersionDirectory = petDirectory(); },
        [&](auto& action) { action.actionVersionDirectory = petDirectory() / ""; },
        [&](auto& action) { action.actionVersionDirectory = petDirectory() / "actions" / ".." / ".."; },
        [&](auto& action) { action.frameURLs.back() = root / "pet-10" / "frame.webp"; },
    };
    // Stands for a package from an earlier write. It must survive each refused write, so the
    // locations have to be checked before the file is replaced.
    writeFile(packageFile(), "earlier");
    for (std::size_t i = 0; i < breakers.size(); ++i) {
        SCOPED_TRACE(i);
        auto broken = index;
        breakers[i](broken.actions.at("idle_breathe"));
        EXPECT_EQ(failureOf([&] { store.write(broken); }).code, "runtime_package_path_invalid");
        EXPECT_EQ(readFile(packageFile()), "earlier");
    }
}

TEST_F(InstalledPetRuntimePackageTest, ReadingChecksThePetAndTheSchemaVersion) {
    store.write(installedIndex());
    auto document = readPackage();

    document["petId"] = "pet-2";
    writePackage(document);
    EXPECT_EQ(failureOf([&] { store.readIndex("pet-1"); }).message, "Runtime package is invalid");

    document["petId"] = "pet-1";
    document["schemaVersion"] = 2;
    writePackage(document);
    // Decoding accepts an unknown schema version and reports it; the refusal comes from readIndex.
    // A caller of readPayload has to look at schemaVersion itself.
    EXPECT_EQ(store.readPayload("pet-1").schemaVersion, 2);
    const auto failure = failureOf([&] { store.readIndex("pet-1"); });
    EXPECT_EQ(failure.code, "runtime_package_invalid");
    EXPECT_EQ(failure.message, "Runtime package is invalid");

    EXPECT_EQ(failureOf([&] { store.readPayload("pet-3"); }).code, "cache_manifest_missing");
    // An id with a separator is refused as a path component. It does not reach the lookup that
    // gave pet-3 the code for a missing file.
    EXPECT_EQ(failureOf([&] { store.readPayload("../pet-1"); }).code, "invalid_cache_component");
}

TEST_F(InstalledPetRuntimePackageTest, UnsafeRelativePathsAreRefusedBeforeTheirExistenceTest) {
    store.write(installedIndex());
    const auto original = readPackage();
    struct Case {
        const char* framePath;
        const char* code;
    };
    // The doubled slash and the single dot would both lead to a frame that exists, and the
    // trailing slash to a folder that exists. They fail all the same, which shows that the
    // spelling is judged first and the disk is asked only for a well-formed path.
    const Case cases[] = {
        {"/etc/passwd", "runtime_package_path_invalid"},
        {"actions\\idle_breathe\\v1\\frames\\frame_0001.webp", "runtime_package_path_invalid"},
        {"actions//idle_breathe/v1/frames/frame_0001.webp", "runtime_package_path_invalid"},
        {"actions/./idle_breathe/v1/frames/frame_0001.webp", "runtime_package_path_invalid"},
        {"actions/../../outside.webp", "runtime_package_path_invalid"},
        {"actions/idle_breathe/v1/frames/", "runtime_package_path_invalid"},
        {"", "runtime_package_path_invalid"},
        {"actions/idle_breathe/v1/frames/missing.webp", "runtime_package_frame_missing"},
        // An existing directory counts as existing.
        {"actions/idle_breathe/v1/frames", ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.framePath);
        auto document = original;
        // Replaces the second of the two frames. The first stays valid, so the check gets as far
        // as the path under test.
        document["animations"]["idle_breathe"]["framePaths"][1] = testCase.framePath;
        writePackage(document);
        if (*testCase.code == '\0') {
            EXPECT_NO_THROW(store.readIndex("pet-1"));
        } else {
            EXPECT_EQ(failureOf([&] { store.readIndex("pet-1"); }).code, testCase.code);
        }
    }

    // One path after the other: a missing first frame fails before an unsafe second one is looked at,
    // and the version directory is checked before any frame.
    auto document = original;
    // Two strings in braces become a JSON array, since the library makes an object only from a
    // list of pairs. If all spellings were checked before any existence test, the second path
    // would give runtime_package_path_invalid here.
    document["animations"]["idle_breathe"]["framePaths"] = {"actions/idle_breathe/v1/frames/gone.webp", "../x"};
    writePackage(document);
    EXPECT_EQ(failureOf([&] { store.readIndex("pet-1"); }).code, "runtime_package_frame_missing");
    document["animations"]["idle_breathe"]["actionVersionDirectory"] = "../elsewhere";
    writePackage(document);
    EXPECT_EQ(failureOf([&] { store.readIndex("pet-1"); }).code, "runtime_package_path_invalid");
}

TEST_F(InstalledPetRuntimePackageTest, InconsistentRecordsAreRefused) {
    store.write(installedIndex());
    const auto original = readPackage();
    // In turn: the order names an action without a record, a record's actionId differs from its
    // key, and frameCount says 2 where 3 paths are listed. In the last case count and list agree
    // at zero, so it is refused for having no frames, not for a mismatch.
    const std::vector<std::function<void(json&)>> breakers = {
        [](json& d) { d["animations"].erase("walk_right"); },
        [](json& d) { d["animations"]["walk_right"]["actionId"] = "walk_left"; },
        [](json& d) { d["animations"]["walk_right"]["frameCount"] = 2; },
        [](json& d) {
            d["animations"]["walk_right"]["frameCount"] = 0;
            d["animations"]["walk_right"]["framePaths"] = json::array();
        },
    };
    for (std::size_t i = 0; i < breakers.size(); ++i) {
        SCOPED_TRACE(i);
        auto document = original;
        breakers[i](document);
        writePackage(document);
        const auto failure = failureOf([&] { store.readIndex("pet-1"); });
        EXPECT_EQ(failure.code, "runtime_package_invalid");
        EXPECT_EQ(failure.message, "Runtime package action is invalid");
    }

    // A record that the order does not name plays no part, however broken.
    auto document = original;
    // This record would fail on its key, its absolute directory and its empty frame list. It still
    // has the usual fields with the usual types, so decoding gets through and the test is about
    // the index check alone.
    document["animations"]["stray"] = {{"actionId", "other"}, {"actionVersionId", "x"},
                                       {"actionVersionDirectory", "/abs"}, {"framePaths", json::array()},
                                       {"frameCount", 0}, {"fps", 1}, {"loopType", "loop"}};
    writePackage(document);
    EXPECT_EQ(store.readIndex("pet-1").actionOrder.size(), 3u);
}

TEST_F(InstalledPetRuntimePackageTest, MissingFilesOnDiskFailTheRebuild) {
    store.write(installedIndex());
    // pet.json itself is unchanged, so readIndex has to look at the disk each time. walk_left uses
    // the same frame and comes earlier in the order; either action gives the same code.
    fs::remove(paths.versionDirectory("pet-1", "walk_right", "v7") / "frames/frame_0002.webp");
    const auto frameFailure = failureOf([&] { store.readIndex("pet-1"); });
    EXPECT_EQ(frameFailure.code, "runtime_package_frame_missing");
    EXPECT_EQ(frameFailure.message, "Runtime package frame is missing");

    // Restores the frame first, so that the missing manifest is the one fault left for the next
    // read.
    writeFile(paths.versionDirectory("pet-1", "walk_right", "v7") / "frames/frame_0002.webp", "frame");
    fs::remove(paths.versionDirectory("pet-1", "idle_breathe", "v1") / "manifest.json");
    EXPECT_EQ(failureOf([&] { store.readIndex("pet-1"); }).code, "cache_manifest_missing");
}

TEST_F(InstalledPetRuntimePackageTest, DecodingFollowsTheFileFormat) {
    store.write(installedIndex());
    const auto original = readPackage();

    auto tolerant = original;
    // Unknown keys are ignored, and null in an optional field reads as absent, although the store
    // itself never writes one.
    tolerant["futureKey"] = {1, 2};
    tolerant["initialActionId"] = nullptr;
    tolerant["animations"]["walk_right"]["renderTransform"] = nullptr;
    writePackage(tolerant);
    const auto payload = store.readPayload("pet-1");
    EXPECT_FALSE(payload.initialActionId.has_value());
    EXPECT_FALSE(payload.animations.at("walk_right").renderTransform.has_value());

    // Paired by position with expectedErrors below; a new case needs an entry in both lists at the
    // same place. 1.5 is refused rather than cut to 1, and a document that is an array is reported
    // under schemaVersion.
    const std::vector<std::function<void(json&)>> breakers = {
        [](json& d) { d.erase("generatedAt"); },
        [](json& d) { d["schemaVersion"] = "1"; },
        [](json& d) { d["schemaVersion"] = 1.5; },
        [](json& d) { d["actionOrder"] = {"idle_breathe", 3}; },
        [](json& d) { d["initialActionId"] = 7; },
        [](json& d) { d["animations"]["walk_right"].erase("loopType"); },
        [](json& d) { d["animations"]["walk_right"]["fps"] = "12"; },
        [](json& d) { d["animations"]["walk_right"]["sourceActionId"] = false; },
        [](json& d) { d = json::array(); },
    };
    // The words a generated decoder would use.
    const std::vector<std::string> expectedErrors = {
        "[json.exception.out_of_range.403] key 'generatedAt' not found",
        "[json.exception.type_error.302] type of \"schemaVersion\" must be a 64-bit integer",
        "[json.exception.type_error.302] type of \"schemaVersion\" must be a 64-bit integer",
        "[json.exception.type_error.302] type of \"actionOrder\" must be array of strings",
        "[json.exception.type_error.302] type of \"initialActionId\" must be string",
        "[json.exception.out_of_range.403] key 'loopType' not found",
        "[json.exception.type_error.302] type of \"fps\" must be number",
        "[json.exception.type_error.302] type of \"sourceActionId\" must be string",
        "[json.exception.type_error.302] type of \"schemaVersion\" must be inside an object",
    };
    ASSERT_EQ(expectedErrors.size(), breakers.size());
    for (std::size_t i = 0; i < breakers.size(); ++i) {
        SCOPED_TRACE(i);
        auto document = original;
        breakers[i](document);
        writePackage(document);
        // The catch block below would pass silently if nothing were thrown, so this line first
        // proves that the read fails. The second read then fetches the message.
        EXPECT_THROW(store.readPayload("pet-1"), json::exception);
        try {
            store.readPayload("pet-1");
        } catch (const json::exception& error) {
            EXPECT_EQ(error.what(), expectedErrors[i]);
        }
    }
    writeFile(packageFile(), "{ not json");
    EXPECT_THROW(store.readPayload("pet-1"), json::exception);
}

TEST_F(InstalledPetRuntimePackageTest, ASecondWriteIsWhatTheNextReadSees) {
    const auto index = installedIndex();
    store.write(index);
    // Reads once between the writes so that the first package can be cached. Without this read, a
    // write that left a stale entry behind would go unnoticed.
    EXPECT_EQ(store.readPayload("pet-1").actionOrder.size(), 3u);

    auto smaller = index;
    // Shortens the order but leaves all three actions in the index. One action comes back, so the
    // order decides what a package contains.
    smaller.actionOrder = {"idle_breathe"};
    store.write(smaller);
    EXPECT_EQ(store.readPayload("pet-1").actionOrder, std::vector<std::string>{"idle_breathe"});
    EXPECT_EQ(store.readIndex("pet-1").actions.size(), 1u);
}

}  // namespace

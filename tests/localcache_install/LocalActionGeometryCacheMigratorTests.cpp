/*
 * Checks when the migrator writes a version's frame geometry file, when it keeps the one it finds
 * and when it fails. A test installs a version under a temporary root, may damage it, and runs the
 * preparation; the fixture's prepare() drives the manual executor the migrator works on until the
 * task is done. The two queries, for an installed version and for prepared geometry, answer
 * directly without an executor. The last two tests use real thread pools, one of them to compare
 * parallel work with a file written in frame order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "animation/FrameFixtures.hpp"
#include "animation/ActionFrameGeometryCache.hpp"
#include "animation/ActionFrameSequenceLoader.hpp"
#include "localcache_install/LocalActionGeometryCacheMigrator.hpp"
#include "platform/FileSystem.hpp"
#include "platform/async/Async.hpp"
#include "platform/async/ThreadPool.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/AsyncTesting.hpp"
#include "support/FailureTesting.hpp"
#include "support/TempDirectory.hpp"

using namespace plovtern;
using plovtern::testing::RGBAImage;
namespace fs = std::filesystem;

namespace {

using Result = LocalActionGeometryCacheMigrationResult;

using plovtern::testing::failureOf;

// Two frames with one filled block each and a third with nothing visible, so that both kinds of
// mask occur. fill takes x, y, width and height, with y counted from the top.
std::vector<RGBAImage> wavingFrames() {
    return {RGBAImage(24, 16).fill(2, 2, 6, 6), RGBAImage(24, 16).fill(10, 4, 8, 8), RGBAImage(24, 16)};
}

class LocalActionGeometryCacheMigratorTest : public ::testing::Test {
protected:
    plovtern::testing::TempDirectory root;
    std::shared_ptr<async::ManualExecutor> executor = std::make_shared<async::ManualExecutor>();
    // Declared after root and executor because its initializer uses both.
    LocalActionGeometryCacheMigrator migrator{
        LocalActionVersionCache{ActionVersionCachePaths{root.path(), DesktopPolicyProvider::fallback()},
                                &LocalJSONFileCache::shared(), DesktopPolicyProvider::fallback()},
        DesktopPolicyProvider::fallback(), executor};

    fs::path versionDirectory(const std::string& petId = "pet-a", const std::string& versionId = "v1") const {
        return root / petId / "actions" / "wave" / versionId;
    }
    fs::path geometryFile(const std::string& petId = "pet-a") const {
        return versionDirectory(petId) / "frame-geometry.v1.bin";
    }
    fs::path install(const std::string& petId = "pet-a", const std::vector<RGBAImage>& frames = wavingFrames()) const {
        return plovtern::testing::writeInstalledVersion(versionDirectory(petId), "wave", "v1", frames);
    }

    bool prepared(const std::string& petId = "pet-a") const { return migrator.isGeometryPrepared(petId, "wave", "v1"); }
    // Answers nullopt when no such version is installed. Otherwise the last field of the result
    // tells whether the file was written by this call.
    std::optional<Result> prepare(const std::string& petId = "pet-a", const std::string& versionId = "v1") {
        return plovtern::testing::runToCompletion(*executor,
                                                  migrator.prepareInstalledActionIfAvailable(petId, "wave", versionId));
    }
};

TEST_F(LocalActionGeometryCacheMigratorTest, WritesAMissingFileOnceAndThenKeepsIt) {
    install();
    EXPECT_FALSE(prepared());
    EXPECT_TRUE(migrator.hasInstalledActionVersion("pet-a", "wave", "v1"));

    EXPECT_EQ(prepare(), (Result{"pet-a", "wave", "v1", true}));
    ASSERT_TRUE(fs::exists(geometryFile()));
    const auto written = readFile(geometryFile());
    const auto writtenAt = fs::last_write_time(geometryFile());

    // The same bytes alone would not show that the file was left alone, since a rewrite would give
    // them again; the unchanged modification time does.
    EXPECT_EQ(prepare(), (Result{"pet-a", "wave", "v1", false}));
    EXPECT_EQ(readFile(geometryFile()), written);
    EXPECT_EQ(fs::last_write_time(geometryFile()), writtenAt);
    EXPECT_TRUE(prepared());

    // What was written holds the masks of the frames, for this pet.
    ActionFrameSequence sequence;
    sequence.actionId = "wave";
    sequence.actionVersionId = "v1";
    sequence.actionVersionDirectory = versionDirectory();
    // Three empty entries tell the reader how many frames to expect. No image paths are needed to
    // read the geometry back.
    sequence.frameURLs.resize(3);
    const auto geometry =
        ActionFrameGeometryCache::read(sequence, geometryFile(), "pet-a", DesktopPolicyProvider::fallback());
    // Frames are counted from 1. The block starts 2 rows from the top and is 6 high in an image of
    // 16, so measured from the bottom it starts at 16 - 2 - 6 = 8. The blank third frame has a
    // mask without a rectangle.
    EXPECT_EQ(geometry.frameMasksByFrameIndex.at(1).occupiedRect, (Rect{{2, 8}, {6, 6}}));
    EXPECT_FALSE(geometry.frameMasksByFrameIndex.at(3).occupiedRect);
}

// Each case starts from a valid file and spoils one thing. The file must then count as not
// prepared, and the next preparation must write it anew.
TEST_F(LocalActionGeometryCacheMigratorTest, ReplacesStaleDamagedOrForeignFiles) {
    struct Case {
        std::string name;
        std::function<void()> spoil;
    };
    const auto manifest = versionDirectory() / "manifest.json";
    for (const auto& c : std::vector<Case>{
             {"another pet's file of an identical version",
              [&] {
                  install("pet-b");
                  ASSERT_EQ(prepare("pet-b"), (Result{"pet-b", "wave", "v1", true}));
                  // The two versions have the same frames and manifest, so what sets the copied
                  // file apart is the pet it was made for. Overwriting has to be allowed because
                  // pet-a already has its own file.
                  fs::copy_file(geometryFile("pet-b"), geometryFile(), fs::copy_options::overwrite_existing);
              }},
             {"an edited manifest", [&] { plovtern::testing::writeFile(manifest, readFile(manifest) + "\n"); }},
             {"a truncated file",
              [&] {
                  const auto bytes = readFile(geometryFile());
                  plovtern::testing::writeFile(geometryFile(), bytes.substr(0, bytes.size() - 1));
              }},
             {"a file of something else", [&] { plovtern::testing::writeFile(geometryFile(), "QZTGEOM1 or not"); }}}) {
        SCOPED_TRACE(c.name);
        install();
        // The file has to be good before it is spoiled; otherwise the check after it could fail
        // for another reason.
        ASSERT_TRUE(prepare());
        c.spoil();
        EXPECT_FALSE(prepared());
        EXPECT_EQ(prepare(), (Result{"pet-a", "wave", "v1", true}));
        EXPECT_TRUE(prepared());
        // Clears both pets so that the next case does not find files of this one. Removing a
        // folder that is not there is no error.
        fs::remove_all(root / "pet-a");
        fs::remove_all(root / "pet-b");
    }
}

TEST_F(LocalActionGeometryCacheMigratorTest, AVersionWithoutManifestIsNotInstalledAndLeftAlone) {
    EXPECT_FALSE(migrator.hasInstalledActionVersion("pet-a", "wave", "v1"));
    EXPECT_FALSE(prepared());
    // A missing version is an ordinary answer and not a failure, and asking about it creates no
    // folders.
    EXPECT_EQ(prepare(), std::nullopt);
    EXPECT_FALSE(fs::exists(root / "pet-a"));

    // Frames alone make no installed version either.
    plovtern::testing::writeWebPFrame(versionDirectory() / "frames/frame_0001.webp", RGBAImage(4, 4, 255));
    EXPECT_EQ(prepare(), std::nullopt);
    EXPECT_FALSE(fs::exists(geometryFile()));
}

TEST_F(LocalActionGeometryCacheMigratorTest, UnsafeIdsAreRejected) {
    install();
    // "v1/../v1" would lead back to the version that is installed, so ids are judged by their text
    // and not by where the path ends up. The two queries answer false, while a preparation throws.
    for (const auto& ids : std::vector<std::pair<std::string, std::string>>{
             {"pet-a", "v1/../v1"}, {"pet-a", ".."}, {"..", "v1"}, {"pet-a", ""}}) {
        // Named, not bound: clang 14 cannot capture a structured binding in a lambda.
        const std::string& petId = ids.first;
        const std::string& versionId = ids.second;
        SCOPED_TRACE(petId + " " + versionId);
        EXPECT_FALSE(migrator.isGeometryPrepared(petId, "wave", versionId));
        EXPECT_FALSE(migrator.hasInstalledActionVersion(petId, "wave", versionId));
        const auto failure = failureOf([&] { prepare(petId, versionId); });
        EXPECT_EQ(failure.code, "invalid_cache_component");
        EXPECT_EQ(failure.message, "Invalid local cache path component");
    }
    EXPECT_FALSE(fs::exists(geometryFile()));
}

// The manifest alone makes a version count as installed, so a missing frame shows up only when the
// frames are loaded. The failure names frame 2, counted from 1 as in the file names.
TEST_F(LocalActionGeometryCacheMigratorTest, AMissingFrameFailsTheLoad) {
    install();
    fs::remove(versionDirectory() / "frames/frame_0002.webp");
    EXPECT_FALSE(prepared());
    EXPECT_TRUE(migrator.hasInstalledActionVersion("pet-a", "wave", "v1"));
    const auto failure = failureOf([&] { prepare(); });
    EXPECT_EQ(failure.code, "frame_asset_missing");
    EXPECT_EQ(failure.details, JSONValue(JSONValue::Object{{"frameIndex", JSONValue(2.0)}}));
    EXPECT_FALSE(fs::exists(geometryFile()));
}

TEST_F(LocalActionGeometryCacheMigratorTest, FramesWithoutUsableMasksWriteNothing) {
    // Two opaque frames of unequal height, 16 and 12 rows. They can be loaded, but no geometry is
    // made from them and no file appears.
    install("pet-a", {RGBAImage(24, 16, 255), RGBAImage(24, 12, 255)});
    const auto failure = failureOf([&] { prepare(); });
    EXPECT_EQ(failure.code, "frame_geometry_invalid");
    EXPECT_EQ(failure.message, "Action frame geometry cannot be prepared");
    EXPECT_FALSE(fs::exists(geometryFile()));

    // A failed preparation keeps whatever file was there.
    install();
    plovtern::testing::writeFile(geometryFile(), "an older file");
    // The first two frames are still good, so the failure comes at the last one. The older file
    // must survive it byte for byte.
    plovtern::testing::writeFile(versionDirectory() / "frames/frame_0003.webp", "not a frame");
    EXPECT_EQ(failureOf([&] { prepare(); }).code, "frame_decode_failed");
    EXPECT_EQ(readFile(geometryFile()), "an older file");
}

TEST_F(LocalActionGeometryCacheMigratorTest, PreparesTheGivenFolderWithoutComposingPaths) {
    // The installer hands over a folder it has just put in place, wherever that is.
    const auto staged = root / "staging" / "wave-v1";
    plovtern::testing::writeInstalledVersion(staged, "wave", "v1", wavingFrames());
    // Folder and manifest path are used as given, and the geometry file lands in that folder. The
    // ids go into the result but do not decide the place.
    const auto result = plovtern::testing::runToCompletion(
        *executor, migrator.prepareActionGeometry("pet-a", "wave", "v1", staged, staged / "manifest.json"));
    EXPECT_EQ(result, (Result{"pet-a", "wave", "v1", true}));
    EXPECT_TRUE(fs::exists(staged / "frame-geometry.v1.bin"));

    // Here a missing manifest is a failure, unlike with prepareInstalledActionIfAvailable, which
    // answers nullopt: this caller claims that the folder is there.
    const auto failure = failureOf([&] {
        plovtern::testing::runToCompletion(
            *executor,
            migrator.prepareActionGeometry("pet-a", "wave", "v1", root / "nowhere", root / "nowhere/manifest.json"));
    });
    EXPECT_EQ(failure.code, "cache_manifest_missing");
}

TEST_F(LocalActionGeometryCacheMigratorTest, ACancelledCallerStillGetsTheFinishedWork) {
    install();
    // The caller gets an executor apart from the migrator's, so the test can cancel it while the
    // work is still queued on the other side.
    async::ManualExecutor caller;
    auto handle = async::spawn(caller, migrator.prepareInstalledActionIfAvailable("pet-a", "wave", "v1"));
    caller.runUntilIdle();
    ASSERT_EQ(executor->readyCount(), 1u);  // the preparation waits on the utility executor

    handle.cancel();
    // The cancellation does not withdraw the queued work. It runs to its end, and after the caller
    // resumes, the task yields the result instead of throwing TaskCancelled.
    executor->runUntilIdle();
    EXPECT_TRUE(fs::exists(geometryFile()));
    caller.runUntilIdle();
    ASSERT_TRUE(handle.isDone());
    EXPECT_EQ(handle.result(), (Result{"pet-a", "wave", "v1", true}));
}

TEST_F(LocalActionGeometryCacheMigratorTest, FourProcessorsOnAPoolWriteTheFileOfDecodingInOrder) {
    std::vector<RGBAImage> frames;
    // Gives each frame a block of its own, so a mask stored under the wrong frame would change the
    // file. The blocks stay inside the image: x reaches at most 19 + 4 = 23 of 24, y at most 11 +
    // 4 = 15 of 16.
    for (std::uint32_t i = 0; i < 36; ++i) frames.push_back(RGBAImage(24, 16).fill(i % 20, i % 12, 4, 1 + i % 4));
    frames[20] = RGBAImage(24, 16);  // nothing visible
    install("pet-a", frames);
    const auto& policy = DesktopPolicyProvider::fallback();
    // Lies outside the pet's folder, so the migrator does not find it and has to produce its own
    // file.
    const auto serialFile = root / "serial" / "frame-geometry.v1.bin";
    ActionVersionInstallResult version;
    version.petId = "pet-a";
    version.actionId = "wave";
    version.actionVersionId = "v1";
    version.actionVersionDirectory = versionDirectory();
    version.manifestURL = versionDirectory() / "manifest.json";
    // The expected file is made here by loading the sequence and writing its payload directly,
    // without the migrator.
    const auto sequence = ActionFrameSequenceLoader{policy}.load(version);
    ActionFrameGeometryCache::write(ActionFrameGeometryCache::makePayload("pet-a", sequence, std::nullopt, policy),
                                    serialFile, policy);

    async::ThreadPool pool("LocalActionGeometryCacheMigratorTests", 4);
    // The shared pointer owns nothing and just points at the pool on the stack, so the pool must
    // outlive the migrator; being declared first, it does. The profile is for a machine with 64
    // GiB of memory and 4 processors.
    const LocalActionGeometryCacheMigrator onPool(migrator.cache(), policy,
                                                  std::shared_ptr<async::Executor>(std::shared_ptr<void>(), &pool),
                                                  DesktopRenderPerformanceProfile::forMachine(64ull << 30, 4));
    EXPECT_EQ(async::spawn(pool, onPool.prepareInstalledActionIfAvailable("pet-a", "wave", "v1")).wait(),
              (Result{"pet-a", "wave", "v1", true}));
    // Byte equality means that the order in which parallel frames finish leaves no trace in the
    // file.
    EXPECT_EQ(readFile(geometryFile()), readFile(serialFile));
}

TEST(LocalActionGeometryCacheMigrator, PreparesOnTheSharedBackgroundPoolByDefault) {
    plovtern::testing::TempDirectory root;
    // No executor is passed, so the preparation runs on the default one. The callers' pool below
    // merely awaits it.
    const LocalActionGeometryCacheMigrator migrator(
        LocalActionVersionCache{ActionVersionCachePaths{root.path(), DesktopPolicyProvider::fallback()},
                                &LocalJSONFileCache::shared(), DesktopPolicyProvider::fallback()},
        DesktopPolicyProvider::fallback());
    const std::vector<std::string> pets{"pet-a", "pet-b", "pet-c", "pet-d"};
    for (const auto& pet : pets) {
        plovtern::testing::writeInstalledVersion(root / pet / "actions" / "wave" / "v1", "wave", "v1", wavingFrames());
    }

    async::ThreadPool callers("LocalActionGeometryCacheMigratorTests", 2);
    // The four preparations are all started before the first wait, so they may overlap. Each pet
    // has its own folder, so they write different files.
    std::vector<async::TaskHandle<std::optional<Result>>> handles;
    for (const auto& pet : pets) {
        handles.push_back(async::spawn(callers, migrator.prepareInstalledActionIfAvailable(pet, "wave", "v1")));
    }
    for (std::size_t i = 0; i < pets.size(); ++i) {
        EXPECT_EQ(handles[i].wait(), (Result{pets[i], "wave", "v1", true}));
        EXPECT_TRUE(migrator.isGeometryPrepared(pets[i], "wave", "v1"));
    }
}

}  // namespace

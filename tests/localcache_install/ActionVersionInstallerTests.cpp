/*
 * Runs a real installer and archive extractor against temporary cache directories and checks both
 * what an install returns and what it leaves on disk. An install gets a descriptor from a fake
 * provider, downloads into the staging area, checks size and digest, extracts, prepares the frame
 * geometry and then puts the version directory in place. The tests disturb this path at different
 * points and compare directory listings, error codes and request counts. The work is driven by a
 * manual executor, except where a test needs a real thread pool. The tests near the end add a
 * cache of kept answers, whose clock is set ahead so that new files count as settled.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "animation/ActionFrameGeometryCache.hpp"
#include "localcache/ZipArchiveExtractor.hpp"
#include "localcache_install/ActionVersionInstaller.hpp"
#include "localcache_install/InstalledActionVersionAnswerCache.hpp"
#include "localcache_install/LocalActionGeometryCacheMigrator.hpp"
#include "localcache_install/InstallFixtures.hpp"
#include "localcache_install/InstallTargetIds.hpp"
#include "platform/FileSystem.hpp"
#include "platform/async/Async.hpp"
#include "platform/async/ThreadPool.hpp"
#include "support/AsyncTesting.hpp"
#include "support/FailureTesting.hpp"
#include "support/TempDirectory.hpp"

using namespace plovtern;
using namespace plovtern::testing;
namespace fs = std::filesystem;

namespace {

const std::string version = "rev-7";

std::string uppercased(std::string text) {
    // The lambda takes an unsigned char because std::toupper is undefined for negative values,
    // which a plain char may hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// The names directly in the directory, sorted, hidden ones included.
std::vector<std::string> entriesOf(const fs::path& directory) {
    // directory_iterator gives names in no specified order, so lists can be compared only after
    // the sort. A directory that does not exist makes it throw.
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(directory)) names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The relative paths of the files below the directory, sorted.
std::vector<std::string> fileNamesBelow(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& item : fs::recursive_directory_iterator(directory)) {
        // Folders are skipped, so an empty folder left behind does not show here; the tests use
        // treeListing where that matters.
        if (item.is_regular_file()) names.push_back(item.path().lexically_relative(directory).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Every file below the directory with its content, by relative path.
std::map<std::string, std::string> filesBelow(const fs::path& directory) {
    // The map is ordered by path, so two snapshots are equal exactly when the same relative paths
    // hold the same bytes.
    std::map<std::string, std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(directory)) {
        if (item.is_regular_file()) files[item.path().lexically_relative(directory).string()] = readBytes(item.path());
    }
    return files;
}

// The members are initialised in the order they are declared and build on one another: root needs
// temp, the two paths below it need root, and installer takes provider, cache and executor. Moving
// one above what it uses would read an object not yet constructed.
class ActionVersionInstallerTest : public ::testing::Test {
protected:
    TempDirectory temp;
    fs::path root = temp / "DesktopCache";
    fs::path stagingRoot = root / ".staging";
    fs::path versionDirectory = root / pet / "actions" / action / version;
    std::shared_ptr<async::ManualExecutor> executor = std::make_shared<async::ManualExecutor>();
    std::shared_ptr<FakeArtifactProvider> provider = std::make_shared<FakeArtifactProvider>();
    LocalJSONFileCache jsonCache;
    // The pooled and restarted installers and the geometry check get this same cache, so they look
    // at the same directories as installer.
    LocalActionVersionCache cache{ActionVersionCachePaths{root, DesktopPolicyProvider::fallback()}, &jsonCache,
                                  DesktopPolicyProvider::fallback()};
    ActionVersionInstaller installer{provider, cache, std::make_shared<ZipArchiveExtractor>(), executor};
    // Reports pile up over all installs of a test, so a test that compares the states of one
    // install clears this first.
    std::vector<ActionVersionInstallProgress> progress;

    // Rewrites the same zip file and registers it again, so a later call changes what the provider
    // serves for the version from then on.
    ActionArchive serveArchive(const std::vector<RGBAImage>& frames = sampleFrames(),
                               const std::vector<ZipFixtureEntry>& extraEntries = {}) {
        auto archive = writeActionArchive(temp / "served" / (version + ".zip"), action, version, frames, extraEntries);
        provider->serveArchive(pet, action, version, archive);
        return archive;
    }

    ActionVersionInstallResult install(const std::string& petId = pet, const std::string& actionId = action,
                                       const std::string& versionId = version) {
        // Runs the manual executor until the install has ended. A failure comes out of here as an
        // exception, which the tests turn into a code with failureCodeOf.
        return runToCompletion(*executor, installer.install(petId, actionId, versionId,
                                                            [this](const ActionVersionInstallProgress& report) {
                                                                progress.push_back(report);
                                                            }));
    }

    std::vector<std::string> progressStates() const {
        std::vector<std::string> states;
        for (const auto& report : progress) states.push_back(report.state);
        return states;
    }

    // Installs with an installer whose background work runs on a real pool of four threads.
    ActionVersionInstallResult installOnPool() {
        async::ThreadPool pool("ActionVersionInstallerTests", 4);
        ActionVersionInstaller pooled{provider, cache, std::make_shared<ZipArchiveExtractor>(), borrowed(pool)};
        // Waiting here keeps the local pool and installer alive until the result has been handed
        // over.
        return async::spawn(pool, pooled.install(pet, action, version)).wait();
    }

    // Distinct frames, each with something visible.
    static std::vector<RGBAImage> manyFrames(std::uint32_t count) {
        std::vector<RGBAImage> frames;
        for (std::uint32_t i = 0; i < count; ++i) {
            // The first two arguments repeat as a pair only after 140 frames, the least common
            // multiple of 28 and 20, so the 48 frames asked for at most are all different. They
            // reach at most 27 and 19, and with 4 added still lie inside the 32 by 24 image.
            frames.push_back(RGBAImage(32, 24).fill(i % 28, i % 20, 4, 1 + i % 4));
        }
        return frames;
    }

    // Asks the migrator instead of relying on the installer's result, so the geometry file is
    // judged by a second reader.
    bool geometryPrepared() const {
        return LocalActionGeometryCacheMigrator(cache, DesktopPolicyProvider::fallback(), executor)
            .isGeometryPrepared(pet, action, version);
    }
};

TEST_F(ActionVersionInstallerTest, InstallsAFreshVersionFromDescriptorToLoadedFrames) {
    auto archive = serveArchive();
    // The digest is compared ignoring case.
    auto descriptor = descriptorFor(pet, action, version, archive, "https://cdn.example/idle.zip");
    descriptor["sha256"] = uppercased(archive.sha256);
    // Replaces what serveArchive registered, so the installer sees the upper-case digest and the
    // reference checked further down.
    provider->serve(pet, action, version, descriptor, archive.file);

    const auto result = install();

    EXPECT_EQ(result.petId, pet);
    EXPECT_EQ(result.actionId, action);
    EXPECT_EQ(result.actionVersionId, version);
    EXPECT_EQ(result.actionVersionDirectory, versionDirectory);
    EXPECT_EQ(result.manifestURL, versionDirectory / "manifest.json");
    EXPECT_FALSE(result.playbackLoopType);
    EXPECT_TRUE(result.runtimeEffects.empty());
    ASSERT_TRUE(result.preparedFrameSequence);
    EXPECT_EQ(
        result.preparedFrameSequence->frameURLs,
        (std::vector<fs::path>{versionDirectory / "frames/frame_0001.webp", versionDirectory / "frames/frame_0002.webp",
                               versionDirectory / "frames/frame_0003.webp"}));
    // The two reports must come in this order, and nothing is reported after them when the install
    // ends.
    EXPECT_EQ(progress, (std::vector<ActionVersionInstallProgress>{{pet, action, version, "downloading"},
                                                                   {pet, action, version, "preparing"}}));

    // One descriptor request, one download with the installer's terms, to its own download folder.
    EXPECT_EQ(provider->descriptorRequests(), 1);
    const auto downloads = provider->downloads();
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].reference, "https://cdn.example/idle.zip");
    // The three ids are part of the path, so downloads of different versions never share a file
    // although each is named action-version.zip.
    EXPECT_EQ(downloads[0].destination, stagingRoot / "downloads" / pet / action / version / "action-version.zip");
    EXPECT_EQ(downloads[0].expectedSizeBytes, archive.sizeBytes);
    EXPECT_EQ(downloads[0].failureCode, "artifact_download_failed");
    EXPECT_EQ(downloads[0].failureSubject, "Artifact");
    EXPECT_TRUE(downloads[0].allowRangeRetry);
    EXPECT_EQ(downloads[0].transientRetryCount, 0);

    // In place: the descriptor's manifest, frames renamed to its pattern, a valid geometry file.
    EXPECT_EQ(fileNamesBelow(versionDirectory),
              (std::vector<std::string>{"frame-geometry.v1.bin", "frames/frame_0001.webp", "frames/frame_0002.webp",
                                        "frames/frame_0003.webp", "manifest.json"}));
    EXPECT_EQ(nlohmann::json::parse(readFile(versionDirectory / "manifest.json")), archive.manifest);
    // Frame numbers start at 1, so frame_0002 is sampleFrames()[1]. The comparison by content
    // shows that renaming kept the frames in order and left their bytes as they were.
    EXPECT_EQ(readFile(versionDirectory / "frames/frame_0002.webp"), encodeLosslessWebP(sampleFrames()[1]));
    EXPECT_TRUE(geometryPrepared());

    // Nothing of the install is left in the staging area, not even an empty downloads folder.
    EXPECT_EQ(treeListing(stagingRoot), (std::vector<std::string>{}));
    // Hidden names are listed too, so a leftover directory beside the version would be noticed.
    EXPECT_EQ(entriesOf(root / pet / "actions" / action), (std::vector<std::string>{version}));
}

TEST_F(ActionVersionInstallerTest, OnAPoolTheFramesGiveTheGeometryFileOfDecodingThemInOrder) {
    serveArchive(manyFrames(48));
    const auto result = installOnPool();

    ASSERT_TRUE(result.preparedFrameSequence);
    ASSERT_EQ(result.preparedFrameSequence->frameURLs.size(), 48u);
    const auto& policy = DesktopPolicyProvider::fallback();
    const auto serialFile = temp / "serial" / "frame-geometry.v1.bin";
    // Builds the reference file in the test's own thread from the installed frames. The files are
    // then compared byte for byte, so the order in which pool threads finish a frame must not
    // influence what is written.
    ActionFrameGeometryCache::write(
        ActionFrameGeometryCache::makePayload(pet, *result.preparedFrameSequence, std::nullopt, policy), serialFile,
        policy);
    EXPECT_EQ(readBytes(versionDirectory / "frame-geometry.v1.bin"), readBytes(serialFile));
    EXPECT_TRUE(geometryPrepared());
}

TEST_F(ActionVersionInstallerTest, ABadFrameInTheMiddleFailsOnAPoolAsItDoesInOrder) {
    // Frames 17 and 31 are larger than the manifest's frame size: neither decodes.
    auto frames = manyFrames(40);
    // Index 16 is frame 17, the number expected in the error's details. With a second bad frame at
    // index 30, a pool may meet frame 31 first and still has to report frame 17.
    frames[16] = RGBAImage(40, 24).fill(1, 1, 4, 4);
    frames[30] = RGBAImage(32, 30).fill(1, 1, 4, 4);
    serveArchive(frames);

    const auto inOrder = plovtern::testing::failureOf([&] { install(); });
    EXPECT_EQ(inOrder.code, "frame_decode_failed");
    EXPECT_EQ(inOrder.details, JSONValue(JSONValue::Object{{"frameIndex", JSONValue(17.0)}}));

    const auto onPool = plovtern::testing::failureOf([&] { installOnPool(); });
    // The failure on the pool must match the serial one in code, message and details, so that a
    // caller cannot tell which way the frames were decoded.
    EXPECT_EQ(onPool.code, inOrder.code);
    EXPECT_EQ(onPool.message, inOrder.message);
    EXPECT_EQ(onPool.details, inOrder.details);
    EXPECT_FALSE(fs::exists(versionDirectory));
    // The second argument leaves out what lies below the downloads folder, because the checked
    // archive stays there after a failure this late. Any extraction directory would still appear.
    EXPECT_EQ(treeListing(stagingRoot, stagingRoot / "downloads"), (std::vector<std::string>{"downloads"}));
}

TEST_F(ActionVersionInstallerTest, AnswersAValidInstalledCopyWithoutAskingTheCloud) {
    struct Case {
        std::string name;
        // Runs on a copy that has just been installed completely, so each case has only the damage
        // made here.
        std::function<void()> spoil;
        std::vector<std::string> expectedStates;
        int expectedDescriptorRequests;
    };
    // The geometry file can be made again from the installed frames, so its loss costs a
    // "preparing" step and no request. Without a matching manifest or with a frame missing, the
    // copy is no longer usable and the whole version is fetched again.
    const std::vector<Case> cases{
        {"intact", [] {}, {}, 0},
        {"geometry file missing", [&] { fs::remove(versionDirectory / "frame-geometry.v1.bin"); }, {"preparing"}, 0},
        {"manifest missing", [&] { fs::remove(versionDirectory / "manifest.json"); }, {"downloading", "preparing"}, 1},
        {"a frame missing",
         [&] { fs::remove(versionDirectory / "frames/frame_0003.webp"); },
         {"downloading", "preparing"},
         1},
        {"manifest of another version",
         [&] {
             auto manifest = nlohmann::json::parse(readFile(versionDirectory / "manifest.json"));
             manifest["actionVersionId"] = "rev-6";
             writeFile(versionDirectory / "manifest.json", manifest.dump());
         },
         {"downloading", "preparing"},
         1},
    };
    serveArchive();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        install();
        const auto requestsBefore = provider->descriptorRequests();
        c.spoil();
        // Drops the reports of the install that set up the case; an intact copy must then give
        // none.
        progress.clear();

        const auto result = install();
        EXPECT_EQ(progressStates(), c.expectedStates);
        EXPECT_EQ(provider->descriptorRequests() - requestsBefore, c.expectedDescriptorRequests);
        // Each descriptor request in this test leads to one download, so the totals stay equal. In
        // "manifest missing" both stand at 3 before the second install and at 4 after it.
        EXPECT_EQ(static_cast<int>(provider->downloads().size()), requestsBefore + c.expectedDescriptorRequests);
        ASSERT_TRUE(result.preparedFrameSequence);
        EXPECT_EQ(result.preparedFrameSequence->frameURLs.size(), 3u);
        EXPECT_EQ(result.actionVersionDirectory, versionDirectory);
        EXPECT_TRUE(geometryPrepared());
        EXPECT_EQ(entriesOf(root / pet / "actions" / action), (std::vector<std::string>{version}));
    }
}

TEST_F(ActionVersionInstallerTest, RefusedDownloadsLeaveNothingInstalledAndOnlyWhatTheNextAttemptNeeds) {
    // The list is empty because a download refused for its size or digest leaves no entry at all
    // in the staging area, not even its folders.
    const auto downloadFolders = std::vector<std::string>{};
    // What stays once an archive has passed both checks and fails later: the file itself and the
    // chain of folders that leads to it.
    auto withDownload = downloadFolders;
    withDownload.push_back("downloads");
    withDownload.push_back("downloads/pet-one");
    withDownload.push_back("downloads/pet-one/idle_breathe");
    withDownload.push_back("downloads/pet-one/idle_breathe/rev-7");
    withDownload.push_back("downloads/pet-one/idle_breathe/rev-7/action-version.zip");

    struct Case {
        std::string name;
        // Both arguments are references, so a case can alter the descriptor, rewrite the archive
        // or do both before they are handed to the provider.
        std::function<void(nlohmann::json& descriptor, ActionArchive& archive)> change;
        std::string expectedCode;
        std::vector<std::string> expectedStaging;  // what stays in the staging area
        std::size_t expectedDownloads;
    };
    const std::vector<Case> cases{
        {"descriptor of another version",
         [](auto& d, auto&) { d["actionVersionId"] = "rev-8"; },
         "artifact_descriptor_mismatch",
         {},
         0},
        {"descriptor manifest of another version",
         [](auto& d, auto&) { d["manifest"]["actionVersionId"] = "rev-8"; },
         "artifact_descriptor_mismatch",
         {},
         0},
        {"descriptor of another pet",
         [](auto& d, auto&) { d["petId"] = "pet-two"; },
         "artifact_descriptor_mismatch",
         {},
         0},
        {"archive one byte longer than stated",
         [](auto& d, auto& a) {
             writeBytes(a.file, readBytes(a.file) + "x");
             // The digest is stated anew for the longer file, so the size is the only thing wrong
             // and must be what is reported.
             d["sha256"] = sha256Hex(a.file);
         },
         "artifact_size_mismatch", downloadFolders, 1},
        {"archive one byte shorter than stated", [](auto& d, auto& a) { d["sizeBytes"] = a.sizeBytes + 1; },
         "artifact_size_mismatch", downloadFolders, 1},
        {"another digest", [](auto& d, auto&) { d["sha256"] = std::string(64, 'a'); }, "artifact_checksum_mismatch",
         downloadFolders, 1},
        {"archive manifest of another version",
         [](auto& d, auto& a) {
             // The descriptor still names rev-7, while its size and digest are brought into line
             // with the rev-8 archive. The download checks therefore pass, and the disagreement
             // appears only in the manifest inside the archive.
             a = writeActionArchive(a.file, "idle_breathe", "rev-8");
             d["sizeBytes"] = a.sizeBytes;
             d["sha256"] = a.sha256;
         },
         "artifact_manifest_mismatch", withDownload, 1},
        {"archive without manifest",
         [](auto& d, auto& a) {
             writeZip(a.file, {zipFile("frames/frame_0001.webp", "x")});
             // Size and digest match this archive too, so the install gets as far as looking for
             // the manifest.
             d["sizeBytes"] = fs::file_size(a.file);
             d["sha256"] = sha256Hex(a.file);
         },
         "cache_manifest_missing", withDownload, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        // Written anew for each case, since a case may have changed the file of the one before.
        auto archive = writeActionArchive(temp / "served" / "archive.zip", action, version);
        auto descriptor = descriptorFor(pet, action, version, archive, "https://cdn.example/" + c.name);
        c.change(descriptor, archive);
        provider->serve(pet, action, version, descriptor, archive.file);
        const auto downloadsBefore = provider->downloads().size();

        EXPECT_EQ(failureCodeOf([&] { install(); }), c.expectedCode);
        EXPECT_EQ(provider->downloads().size() - downloadsBefore, c.expectedDownloads);
        // Not even the pet's directory may appear, so a refused install does not leave empty
        // parents in the cache.
        EXPECT_FALSE(fs::exists(root / pet));
        // A refused descriptor may end the install before the staging root is created, so a
        // missing root counts as an empty one.
        EXPECT_EQ(fs::exists(stagingRoot) ? treeListing(stagingRoot) : std::vector<std::string>{}, c.expectedStaging);
    }
}

TEST_F(ActionVersionInstallerTest, AFinishedInstallRemovesOnlyTheDownloadFoldersItLeftEmpty) {
    struct Case {
        std::string name;
        std::string petId, actionId, versionId;  // of an install still downloading meanwhile
    };
    const std::vector<Case> cases{
        {"another version of the action", pet, action, "rev-8"},
        {"another action of the pet", pet, "walk", "rev-1"},
        {"another pet", "pet-two", action, version},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        serveArchive();
        const auto other = writeActionArchive(temp / "served" / "other.zip", c.actionId, c.versionId);
        provider->serveArchive(c.petId, c.actionId, c.versionId, other);
        // The pending download is begun with five seconds to wait. Setting the value back to 0
        // below affects only downloads that begin later, so the second install finishes while this
        // one still waits.
        provider->downloadSeconds = 5;
        auto pending = async::spawn(*executor, installer.install(c.petId, c.actionId, c.versionId));
        executor->runUntilIdle();
        ASSERT_FALSE(pending.isDone());
        const std::vector<std::string> inUse{"downloads", "downloads/" + c.petId,
                                             "downloads/" + c.petId + "/" + c.actionId,
                                             "downloads/" + c.petId + "/" + c.actionId + "/" + c.versionId};
        // Only folders are listed, since the waiting download has not produced its file yet. They
        // look empty, and yet they are in use.
        ASSERT_EQ(treeListing(stagingRoot), inUse);

        provider->downloadSeconds = 0;
        install();
        // The finished install may remove its own chain only up to the first folder it shares.
        // With rev-8 pending that is the action's folder, with "walk" the pet's folder, and with
        // pet-two the downloads folder.
        EXPECT_EQ(treeListing(stagingRoot), inUse);

        // Now the last user of the shared folders ends, and it has to take them along, the
        // downloads folder included.
        executor->advanceBy(5);
        ASSERT_TRUE(pending.isDone());
        EXPECT_TRUE(pending.result().preparedFrameSequence);
        EXPECT_EQ(treeListing(stagingRoot), (std::vector<std::string>{}));
    }
}

// What a kill leaves in the download area at each point of an install, and the next launch's install of the same
// version: afterwards nothing of that download is left, neither a file nor an empty folder, the downloads folder
// included, while what another install keeps stays.
TEST_F(ActionVersionInstallerTest, AfterAnInstallCutShortTheNextInstallLeavesNoFolderOfItsDownload) {
    const auto archive = serveArchive();
    // Lets the fake go on from bytes already at the destination, as it must for the half archive
    // planted below to play a part.
    provider->resumesExistingFiles = true;
    const auto downloads = stagingRoot / "downloads";
    // Writes the first half of the real archive, so that a resumed download can still reach the
    // stated size and digest.
    const auto partial = [&](const fs::path& folder) {
        fs::create_directories(folder);
        writeBytes(folder / "action-version.zip", readBytes(archive.file).substr(0, archive.sizeBytes / 2));
    };
    struct Case {
        std::string name;
        bool installedBefore;  // the kill came after the version was put in place
        std::function<void()> plant;
        std::vector<std::string> expectedDownloads;  // below the staging area afterwards
    };
    const std::vector<Case> cases{
        {"killed while downloading", false, [&] { partial(downloads / pet / action / version); }, {}},
        {"killed as the download folder went",
         true,
         [&] { fs::create_directories(downloads / pet / action / version); },
         {}},
        {"killed after the download went, before its folders",
         true,
         [&] { fs::create_directories(downloads / pet / action); },
         {}},
        {"killed before the pet's folder went", true, [&] { fs::create_directories(downloads / pet); }, {}},
        {"a kept download of another version of the action stays",
         true,
         [&] {
             // This version's own folder is empty and has to go, while the file under rev-8 keeps
             // that folder and every parent above it.
             fs::create_directories(downloads / pet / action / version);
             partial(downloads / pet / action / "rev-8");
         },
         {"downloads", "downloads/pet-one", "downloads/pet-one/idle_breathe", "downloads/pet-one/idle_breathe/rev-8",
          "downloads/pet-one/idle_breathe/rev-8/action-version.zip"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        // The install comes before the planting because a finished install clears its own download
        // folders and would remove what was planted.
        if (c.installedBefore) install();
        c.plant();
        const auto requestsBefore = provider->descriptorRequests();

        // A new launch: nothing of the earlier run is remembered.
        ActionVersionInstaller restarted{provider, cache, std::make_shared<ZipArchiveExtractor>(), executor};
        const auto result = runToCompletion(*executor, restarted.install(pet, action, version));

        EXPECT_TRUE(result.preparedFrameSequence);
        // With the version already in place the restarted installer answers from disk, so it has
        // to tidy the folders without making a download of its own.
        EXPECT_EQ(provider->descriptorRequests() - requestsBefore, c.installedBefore ? 0 : 1);
        EXPECT_EQ(treeListing(stagingRoot), c.expectedDownloads);
    }
}

TEST_F(ActionVersionInstallerTest, ARefusedDownloadIsFetchedAfreshNextTime) {
    // A client that resumes into an existing file would otherwise build on the bad one forever.
    provider->resumesExistingFiles = true;
    struct Case {
        std::string name;
        std::function<std::string(const std::string& good)> spoil;
        std::string expectedCode;
    };
    const std::vector<Case> cases{
        {"corrupted byte",
         [](std::string bytes) {
             // Flipping bits in the middle byte changes the content and keeps the length, so the
             // size check passes and the digest has to catch it.
             bytes[bytes.size() / 2] ^= 0x5a;
             return bytes;
         },
         "artifact_checksum_mismatch"},
        {"trailing garbage", [](const std::string& bytes) { return bytes + "garbage"; }, "artifact_size_mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        const auto good = writeActionArchive(temp / "served" / "good.zip", action, version);
        const auto bad = temp / "served" / "bad.zip";
        writeBytes(bad, c.spoil(readBytes(good.file)));
        const auto url = "https://cdn.example/" + c.name;
        // The descriptor describes the good archive while the file delivered is the spoiled one.
        provider->serve(pet, action, version, descriptorFor(pet, action, version, good, url), bad);

        EXPECT_EQ(failureCodeOf([&] { install(); }), c.expectedCode);
        // The folder has to be gone, or the next download would resume into the bad bytes.
        EXPECT_FALSE(fs::exists(stagingRoot / "downloads" / pet / action / version));

        // Same descriptor and reference as before, only the delivered bytes differ. With resuming
        // switched on, the install can succeed only if it starts from an empty destination.
        provider->serve(pet, action, version, descriptorFor(pet, action, version, good, url), good.file);
        const auto result = install();
        EXPECT_TRUE(result.preparedFrameSequence);
        EXPECT_TRUE(geometryPrepared());
    }
}

TEST_F(ActionVersionInstallerTest, AMaliciousArchiveWritesNothingOutsideItsStagingDirectory) {
    struct Case {
        std::string name;
        // Added to an otherwise valid archive whose size and digest are computed with the entry in
        // it, so the refusal comes from the extraction and not from the download checks.
        ZipFixtureEntry entry;
        std::string expectedCode;
    };
    // MANIFEST.json differs from the real manifest only in case, and on a file system that ignores
    // case the two would be one file. The absolute path and the link both point into the test's
    // temporary directory, where the listing taken before and after would show a stray write.
    const std::vector<Case> cases{
        {"parent segment", zipFile("../../../../escape.txt", "out"), "archive_entry_path_invalid"},
        {"absolute path", zipFile((temp / "absolute.txt").string(), "out"), "archive_entry_path_invalid"},
        {"backslash", zipFile("..\\escape.txt", "out"), "archive_entry_path_invalid"},
        {"case-insensitive twin of the manifest", zipFile("MANIFEST.json", "{}"), "archive_entry_path_invalid"},
        {"symbolic link out", zipSymbolicLink("frames/link", temp.path().string()), "archive_entry_unsupported"},
    };
    fs::create_directories(root);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the archive kept by the previous case, so the staging listing at the end belongs
        // to this case alone.
        fs::remove_all(stagingRoot);
        fs::create_directories(stagingRoot);
        serveArchive(sampleFrames(), {c.entry});
        // Taken after the archive has been written to the served folder, so that file is in both
        // listings. What lies below the staging root is left out and checked separately.
        const auto before = treeListing(temp.path(), stagingRoot);

        EXPECT_EQ(failureCodeOf([&] { install(); }), c.expectedCode);
        EXPECT_EQ(treeListing(temp.path(), stagingRoot), before);
        // The staging directory is gone; the checked archive waits in its download folder.
        EXPECT_EQ(treeListing(stagingRoot),
                  (std::vector<std::string>{"downloads", "downloads/pet-one", "downloads/pet-one/idle_breathe",
                                            "downloads/pet-one/idle_breathe/rev-7",
                                            "downloads/pet-one/idle_breathe/rev-7/action-version.zip"}));
    }
}

TEST_F(ActionVersionInstallerTest, UnsafeIdsAreRefusedBeforeAnythingIsAskedOrWritten) {
    serveArchive();
    struct Case {
        std::string petId, actionId, versionId;
    };
    // An empty id, a separator, a space, a trailing line break and a letter outside ASCII (the two
    // bytes C3 A9 are UTF-8 for one letter) are each refused, whichever of the three ids holds
    // them here.
    for (const auto& c : std::vector<Case>{{"..", action, version},
                                           {pet, "idle breathe", version},
                                           {pet, action, "rev-7/../../x"},
                                           {pet, action, ""},
                                           {pet, action, "rev-7\n"},
                                           {pet, action, "rev-7\r\n"},
                                           {pet + "\n", action, version},
                                           {"pet-\xC3\xA9", action, version}}) {
        SCOPED_TRACE(c.petId + " " + c.actionId + " " + c.versionId);
        EXPECT_EQ(failureCodeOf([&] { install(c.petId, c.actionId, c.versionId); }), "invalid_cache_component");
    }
    // Checked once after the loop: eight refusals together made no request, gave no report and did
    // not even create the cache root.
    EXPECT_EQ(provider->descriptorRequests(), 0);
    EXPECT_TRUE(progress.empty());
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(ActionVersionInstallerTest, CachePathsThatLinkOutOfTheCacheAreNeverWritten) {
    const auto elsewhere = temp / "elsewhere";
    struct Case {
        std::string name;
        fs::path link;  // made a symbolic link to `elsewhere`
    };
    for (const auto& c :
         std::vector<Case>{{"pet directory", root / pet}, {"download folder", stagingRoot / "downloads"}}) {
        SCOPED_TRACE(c.name);
        // remove_all removes a symbolic link itself and does not follow it, so the target
        // directory has to be cleared on its own.
        fs::remove_all(root);
        fs::remove_all(elsewhere);
        fs::create_directories(elsewhere);
        // Creating a link does not create the directories above it, so they are made first.
        fs::create_directories(c.link.parent_path());
        fs::create_directory_symlink(elsewhere, c.link);
        serveArchive();

        EXPECT_EQ(failureCodeOf([&] { install(); }), "invalid_cache_component");
        // The error code alone would not show whether something had been written through the link
        // before the refusal.
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
}

TEST_F(ActionVersionInstallerTest, AnInstalledCopyIsReplacedWholeOnlyByASuccessfulInstall) {
    // A broken copy: a frame is missing and a stray file lies beside the others.
    const auto writeBrokenCopy = [&] {
        fs::remove_all(root);
        // Four frames are written and the fourth is removed, so the copy cannot be used as an
        // answer and each install has to attempt a download.
        writeInstalledVersion(versionDirectory, action, version, sampleFrames(4, 16, 12));
        fs::remove(versionDirectory / "frames/frame_0004.webp");
        writeFile(versionDirectory / "stray.txt", "old");
        // The snapshot returned holds names and contents, so a failed install that touched even
        // one file of the old copy is noticed.
        return filesBelow(versionDirectory);
    };

    struct Case {
        std::string name;
        std::function<void()> serve;
        std::string expectedCode;
        std::vector<std::string> expectedStaging;  // the staging area, the downloads folder's content aside
    };
    const std::vector<Case> cases{
        {"checksum refused",
         [&] {
             auto archive = writeActionArchive(temp / "served" / "a.zip", action, version);
             auto descriptor = descriptorFor(pet, action, version, archive, "https://cdn.example/a");
             descriptor["sha256"] = std::string(64, '0');
             provider->serve(pet, action, version, descriptor, archive.file);
         },
         "artifact_checksum_mismatch",
         {}},
        // Fails late: extracted and normalized, but frames of two sizes give no geometry.
        {"geometry refused",
         [&] {
             serveArchive({RGBAImage(16, 12, 255), RGBAImage(16, 10, 255)});
         },
         "frame_geometry_invalid",
         {"downloads"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = writeBrokenCopy();
        c.serve();
        EXPECT_EQ(failureCodeOf([&] { install(); }), c.expectedCode);
        // However late the install failed, the old copy must be unchanged, including its stray
        // file. The directory is exchanged only after everything else has succeeded.
        EXPECT_EQ(filesBelow(versionDirectory), before);
        EXPECT_EQ(entriesOf(root / pet / "actions" / action), (std::vector<std::string>{version}));
        EXPECT_EQ(treeListing(stagingRoot, stagingRoot / "downloads"), c.expectedStaging);
    }

    // The loop left a broken copy too, but a new one makes the last step independent of it. The
    // served version has three frames, so stray.txt would survive only if new files were copied
    // over the old directory.
    writeBrokenCopy();
    serveArchive();
    install();
    EXPECT_EQ(fileNamesBelow(versionDirectory),
              (std::vector<std::string>{"frame-geometry.v1.bin", "frames/frame_0001.webp", "frames/frame_0002.webp",
                                        "frames/frame_0003.webp", "manifest.json"}));
    EXPECT_EQ(entriesOf(root / pet / "actions" / action), (std::vector<std::string>{version}));
}

TEST_F(ActionVersionInstallerTest, ACancelledInstallLeavesTheCacheAsItWas) {
    serveArchive();
    // Declared before the spawn because the progress callback cancels through it. The callback
    // reports "preparing" while the executor runs below, when the assignment has already been
    // made.
    async::TaskHandle<ActionVersionInstallResult> handle;
    // Cancelled as the geometry step begins: the step runs to its end, nothing is promoted.
    handle = async::spawn(*executor,
                          installer.install(pet, action, version, [&](const ActionVersionInstallProgress& report) {
                              if (report.state == "preparing") handle.cancel();
                          }));
    executor->runUntilIdle();
    ASSERT_TRUE(handle.isDone());
    EXPECT_THROW(handle.result(), async::TaskCancelled);
    EXPECT_FALSE(fs::exists(versionDirectory));
    // The extracted files are gone, while the downloads folder remains with its content left out
    // of the listing.
    EXPECT_EQ(treeListing(stagingRoot, stagingRoot / "downloads"), (std::vector<std::string>{"downloads"}));
}

// The files below `directory` (and its "frames" folder) that anyone opened while `call` ran, seen by the
// kernel's own file notifications.
std::vector<std::string> filesOpenedDuring(const fs::path& directory, const std::function<void()>& call) {
    // Non-blocking, so that the read loop below ends with an error once the queue is empty instead
    // of waiting for another event.
    const int notifications = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notifications < 0) throw std::runtime_error("no inotify");
    std::map<int, fs::path> folders;
    // An inotify watch on a directory does not reach into its subdirectories, so frames needs a
    // watch of its own.
    for (const auto& folder : {directory, directory / "frames"}) {
        const int watch = inotify_add_watch(notifications, folder.c_str(), IN_OPEN | IN_ACCESS);
        // A folder that does not exist gives a negative number and is simply not watched.
        if (watch >= 0) folders[watch] = folder;
    }
    call();
    std::vector<std::string> opened;
    // The events are read in place through an inotify_event pointer, so the buffer needs the
    // alignment of that type.
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        const auto length = read(notifications, buffer, sizeof buffer);
        if (length <= 0) break;
        for (char* at = buffer; at < buffer + length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            // An event about the watched folder itself carries no name, so len is 0 and the path
            // is the folder. Listing a folder therefore counts as opening it.
            const fs::path file = folders[event->wd] / (event->len > 0 ? event->name : "");
            opened.push_back(file.lexically_relative(directory).string());
            // Events vary in length: len covers the name with its padding, so header plus len
            // leads to the next event in the buffer.
            at += sizeof(inotify_event) + event->len;
        }
    }
    close(notifications);
    std::sort(opened.begin(), opened.end());
    // One file can give an open event and several access events. unique drops only neighbours that
    // are equal, which is why the list is sorted first.
    opened.erase(std::unique(opened.begin(), opened.end()), opened.end());
    return opened;
}

// An installer whose kept answers count every file as long settled: its clock runs an hour ahead, as if
// the version had been installed long before.
class RememberingInstallerTest : public ActionVersionInstallerTest {
protected:
    // The cache takes its time from this function. Files written during the test are then an hour
    // old to it, without the test having to wait or change file dates.
    std::shared_ptr<InstalledActionVersionAnswerCache> answers = std::make_shared<InstalledActionVersionAnswerCache>(
        InstalledActionVersionAnswerCache::defaultCapacity,
        [] { return std::chrono::system_clock::now() + std::chrono::hours(1); });
    // Shares provider, cache and executor with the fixture's plain installer, so both work on the
    // same directories and only this one has kept answers. It is declared after answers because it
    // is given that pointer.
    ActionVersionInstaller remembering{provider,      cache, std::make_shared<ZipArchiveExtractor>(), executor,
                                       std::nullopt, DesktopPolicyProvider::fallback(), answers};

    // The counterpart of install() for the remembering installer; it records into the same
    // progress list.
    ActionVersionInstallResult answer() {
        return runToCompletion(*executor, remembering.install(pet, action, version,
                                                              [this](const ActionVersionInstallProgress& report) {
                                                                  progress.push_back(report);
                                                              }));
    }
};

TEST_F(RememberingInstallerTest, AnInstalledCopyIsReadOnceAndThenAnsweredFromMemory) {
    serveArchive(manyFrames(12));
    // This call makes the install itself; the copy on disk is there to be checked only from the
    // next call on.
    answer();
    const auto checked = answer();  // reads the copy and keeps the answer
    ASSERT_EQ(answers->count(), 1u);

    ActionVersionInstallResult again;
    // The result is assigned inside the call, so that the files opened and the answer compared
    // below belong to the same request.
    const auto opened = filesOpenedDuring(versionDirectory, [&] { again = answer(); });
    EXPECT_EQ(opened, std::vector<std::string>{}) << "the kept answer read the version's files again";
    ASSERT_TRUE(again.preparedFrameSequence);
    ASSERT_TRUE(checked.preparedFrameSequence);
    EXPECT_EQ(again.preparedFrameSequence->frameURLs, checked.preparedFrameSequence->frameURLs);
    EXPECT_EQ(again.preparedFrameSequence->manifest.fps, checked.preparedFrameSequence->manifest.fps);
    EXPECT_EQ(again.actionVersionDirectory, versionDirectory);
    EXPECT_EQ(again.manifestURL, versionDirectory / "manifest.json");
    // Only the first of the three answers needed the cloud.
    EXPECT_EQ(provider->descriptorRequests(), 1);

    // The same installer without the clock's help: files written a moment ago are read at every ask.
    const auto fresh = filesOpenedDuring(versionDirectory, [&] { install(); });
    EXPECT_NE(std::find(fresh.begin(), fresh.end(), "frame-geometry.v1.bin"), fresh.end());
}

// A kept answer never outlives the copy it describes: whatever happens to the version on disk, the next
// answer is the one a fresh look at the disk gives.
TEST_F(RememberingInstallerTest, AKeptAnswerFollowsTheVersionOnDisk) {
    struct Case {
        std::string name;
        std::function<void()> change;
        std::vector<std::string> expectedStates;
        int expectedDescriptorRequests;
        std::size_t expectedFrames;
    };
    // The same version id with four frames, installed elsewhere by another writer.
    const auto otherCopy = [&] {
        // The other writer has its own root and provider, so its install neither adds to the
        // counts compared below nor touches the version under test before the exchange.
        const fs::path otherRoot = temp / "other";
        fs::remove_all(otherRoot);
        auto otherProvider = std::make_shared<FakeArtifactProvider>();
        otherProvider->serveArchive(
            pet, action, version,
            writeActionArchive(temp / "served" / "four.zip", action, version, sampleFrames(4)));
        LocalActionVersionCache otherCache{ActionVersionCachePaths{otherRoot, DesktopPolicyProvider::fallback()},
                                           &jsonCache, DesktopPolicyProvider::fallback()};
        ActionVersionInstaller other{otherProvider, otherCache, std::make_shared<ZipArchiveExtractor>(), executor};
        return runToCompletion(*executor, other.install(pet, action, version)).actionVersionDirectory;
    };
    // In the case replaced by another writer a valid copy lies on disk, so nothing is requested or
    // reported, yet the answer has to show four frames and not the three remembered. The cases
    // with damaged files repeat the expectations of an installer without kept answers.
    const std::vector<Case> cases{
        {"unchanged", [] {}, {}, 0, 3},
        {"removed, then installed again with four frames",
         [&] {
             // The removal goes through the directory cache, which was built without any reference
             // to answers, so the kept answer has to be found stale by itself.
             cache.removeActionVersionCache(pet, action, version);
             serveArchive(sampleFrames(4));
         },
         {"downloading", "preparing"},
         1,
         4},
        {"replaced whole by another writer", [&] { exchangeDirectories(otherCopy(), versionDirectory, temp / "aside"); },
         {}, 0, 4},
        {"geometry file removed", [&] { fs::remove(versionDirectory / "frame-geometry.v1.bin"); }, {"preparing"}, 0, 3},
        {"a frame removed",
         [&] { fs::remove(versionDirectory / "frames/frame_0003.webp"); },
         {"downloading", "preparing"},
         1,
         3},
        {"manifest of another version written over it",
         [&] {
             auto manifest = nlohmann::json::parse(readFile(versionDirectory / "manifest.json"));
             manifest["actionVersionId"] = "rev-6";
             writeFile(versionDirectory / "manifest.json", manifest.dump(2));
         },
         {"downloading", "preparing"},
         1,
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        serveArchive();
        answer();
        // The second call is what leaves a kept answer behind. The count checked next makes sure
        // there is one to go stale, and it stays at 1 in later cases because they ask for the same
        // version.
        answer();
        ASSERT_EQ(answers->count(), 1u);
        const auto requestsBefore = provider->descriptorRequests();
        c.change();
        progress.clear();

        const auto result = answer();
        EXPECT_EQ(progressStates(), c.expectedStates);
        EXPECT_EQ(provider->descriptorRequests() - requestsBefore, c.expectedDescriptorRequests);
        ASSERT_TRUE(result.preparedFrameSequence);
        EXPECT_EQ(result.preparedFrameSequence->frameURLs.size(), c.expectedFrames);
        // The list of frames and the manifest must both be new; an answer mixing remembered and
        // fresh parts would fail one of the two checks.
        EXPECT_EQ(result.preparedFrameSequence->manifest.frameCount, static_cast<std::int64_t>(c.expectedFrames));
        EXPECT_EQ(result.actionVersionDirectory, versionDirectory);
        EXPECT_TRUE(geometryPrepared());
        // And the answer after it, from memory or not, says the same.
        progress.clear();
        EXPECT_EQ(answer().preparedFrameSequence->frameURLs, result.preparedFrameSequence->frameURLs);
        // No state at all means the repaired copy was neither downloaded nor prepared a second
        // time.
        EXPECT_EQ(progressStates(), std::vector<std::string>{});
    }
}

TEST(InstalledActionVersionAnswerCache, KeepsOnlyTheMostRecentlyUsedAnswers) {
    TempDirectory temp;
    const auto ahead = [] { return std::chrono::system_clock::now() + std::chrono::hours(1); };
    // Room for two answers, so storing a third has to push one out.
    InstalledActionVersionAnswerCache answers(2, ahead);
    // Writes just a manifest and a geometry file with placeholder content. The cache can keep an
    // answer for them although they do not form an installable version.
    const auto versionIn = [&](const std::string& name) {
        ActionVersionInstallResult result;
        result.petId = pet;
        result.actionId = action;
        result.actionVersionId = name;
        result.actionVersionDirectory = temp / name;
        result.manifestURL = temp / name / "manifest.json";
        writeFile(result.manifestURL, "{}");
        writeFile(temp / name / "frame-geometry.v1.bin", "g");
        return result;
    };
    const auto a = versionIn("a"), b = versionIn("b"), c = versionIn("c");
    // Asking is not a neutral look: a successful answer also marks the version as recently used,
    // so the order of these calls is part of the test.
    const auto kept = [&](const ActionVersionInstallResult& version) {
        return answers.answer(version, version.actionVersionDirectory / "frame-geometry.v1.bin").has_value();
    };
    for (const auto* version : {&a, &b}) {
        // The last argument is the time the check began. An hour ahead, it lies well after the
        // files were written, which lets the answer be kept.
        answers.store(*version, version->actionVersionDirectory / "frame-geometry.v1.bin", ahead());
    }
    EXPECT_TRUE(kept(a));  // now the most recently used
    // After a was asked for, b is the one used longest ago, so storing c removes b and not a,
    // although a was stored first.
    answers.store(c, c.actionVersionDirectory / "frame-geometry.v1.bin", ahead());
    EXPECT_EQ(answers.count(), 2u);
    EXPECT_TRUE(kept(a));
    EXPECT_FALSE(kept(b));
    EXPECT_TRUE(kept(c));

    // Files changed just before a check began are not kept: a change after it could leave the same dates.
    InstalledActionVersionAnswerCache onTime(2);
    // checkStarted gives the time by this cache's own clock, here without the added hour. The
    // files of a were written only moments earlier, so store declines and the count stays 0.
    onTime.store(a, a.actionVersionDirectory / "frame-geometry.v1.bin", onTime.checkStarted());
    EXPECT_EQ(onTime.count(), 0u);
}

}  // namespace

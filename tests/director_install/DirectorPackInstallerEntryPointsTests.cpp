// The installer's entry points over a temp cache root and the fake director pack service on 127.0.0.1.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "director_install/DirectorPackInstallerHarness.hpp"
#include "platform/FileSystem.hpp"
#include "platform/ISO8601.hpp"

using namespace plovtern;
using namespace plovtern::testing;
using namespace plovtern::testing::directorinstall;

namespace fs = std::filesystem;

namespace {

// An address where nothing listens any more.
std::string deadBaseURL() {
    // The return value is built before the local server is destroyed, so the caller gets a
    // well-formed address whose server is already gone. An installer given this address cannot get
    // an answer by accident.
    FakeCloudServer gone;
    return gone.baseURL();
}

// Adds one tool to the harness: changing the install state behind the installer's back. The
// harness supplies the key, fake service, server, state and temp root that the tests share.
class DirectorPackInstallerEntryPoints : public InstallerHarness {
protected:
    // Rewrites the pet's install record in the state file.
    void editRecord(const std::string& petId, const std::function<void(DirectorPackInstallStateRecord&)>& edit) {
        // This edits the file on disk rather than going through the state store, so a test can
        // create records that no normal run would leave. The whole index is decoded, changed and
        // written back, which keeps the other pets' records.
        const auto file = cacheRoot() / "install-state.v1.json";
        auto index = DirectorPackInstallStateIndex::decode(readFile(file));
        for (auto& record : index.pets) {
            // An id without a record changes nothing and raises no error, so a mistyped id would
            // make a test run on unedited state.
            if (record.petId == petId) edit(record);
        }
        writeAtomically(file, index.encoded());
    }
};

TEST_F(DirectorPackInstallerEntryPoints, AnInstalledPackIsRestoredAfterARestartWithoutTheNetwork) {
    const auto pack = buildPack(key);
    service.publish(pack);
    const auto installed = run(installer().install("pet-7", pack.bindingPayload()));

    // A new installer over the same root, as after a restart, whose service cannot be reached.
    const auto restarted = installer(std::nullopt, nullptr, deadBaseURL());
    // The count is read on the server that is still alive. Together with the dead address this
    // covers both ways out: a call to the configured service would fail, and a call to the
    // original one would raise the count.
    const auto requestsBefore = server.requestCount();
    const auto restored = run(restarted.restoreActiveInstalledPackFromCache("pet-7"));

    // The optional is dereferenced from here on, so the test has to stop if nothing was restored.
    ASSERT_TRUE(restored);
    EXPECT_EQ(server.requestCount(), requestsBefore);
    EXPECT_EQ(restored->packDirectory, installed.packDirectory);
    EXPECT_EQ(restored->manifestURL, installed.manifestURL);
    EXPECT_EQ(restored->binding.versionId, "dv_1");
    EXPECT_EQ(restored->binding.packObject.sha256, pack.packSHA256());
    // The loop below indexes both lists with one counter, so a length mismatch must end the test
    // first.
    ASSERT_EQ(restored->installedActions.size(), installed.installedActions.size());
    for (std::size_t index = 0; index < restored->installedActions.size(); ++index) {
        EXPECT_EQ(restored->installedActions[index].actionId, installed.installedActions[index].actionId);
        ASSERT_TRUE(restored->installedActions[index].preparedFrameSequence);
        EXPECT_EQ(restored->installedActions[index].preparedFrameSequence->frameURLs.size(), 3u);
    }
}

TEST_F(DirectorPackInstallerEntryPoints, ARestoreAnswersNothingForAMissingOrDamagedCacheAndStillRestoresAfterAFailedUpdate) {
    const auto pack = buildPack(key);
    service.publish(pack);
    run(installer().install("pet-7", pack.bindingPayload()));
    // The snapshot sits beside the cache root, not inside it, because each case deletes the cache
    // root and rebuilds it from here.
    const auto pristine = root.path() / "pristine";
    fs::copy(cacheRoot(), pristine, fs::copy_options::recursive);
    // The damage steps capture this path by reference. It stays valid across cases because every
    // rebuild puts the same tree back in the same place.
    const auto packDirectory = cacheRoot() / "pet-7" / "dv_1";

    const struct {
        const char* name;
        std::string petId;
        std::function<void()> damage;
        bool restored;
    } cases[] = {
        {"intact", "pet-7", [] {}, true},
        {"last update failed", "pet-7",
         [&] {
             // The failed attempt was for dv_2 while the active version is still dv_1, so a
             // restore must go by the active version and not by the status of the latest attempt.
             editRecord("pet-7", [](auto& record) {
                 record.status = "failed";
                 record.stage = "download_started";
                 record.desiredVersionId = "dv_2";
             });
         },
         true},
        {"no record", "pet-8", [] {}, false},
        {"no active version", "pet-7", [&] { editRecord("pet-7", [](auto& record) { record.activeVersionId.reset(); }); },
         false},
        {"active version not installed", "pet-7",
         [&] { editRecord("pet-7", [](auto& record) { record.activeVersionId = "dv_9"; }); }, false},
        {"manifest missing", "pet-7", [&] { fs::remove(packDirectory / "extracted" / "director-pack.json"); }, false},
        {"pack object missing", "pet-7", [&] { fs::remove(packDirectory / "director-pack.zip"); }, false},
        {"pack object of another size", "pet-7",
         [&] {
             const auto archive = packDirectory / "director-pack.zip";
             auto bytes = readFile(archive);
             fs::remove(archive);  // a link into the object store: replace it, never write through it
             // One added space makes the file a single byte longer than the size recorded for it,
             // which is enough for the restore to be refused.
             writeAtomically(archive, bytes + " ");
         },
         false},
        {"manifest digest recorded but the manifest is unsigned", "pet-7",
         [&] {
             const auto manifestFile = packDirectory / "extracted" / "director-pack.json";
             auto manifest = nlohmann::json::parse(readFile(manifestFile));
             // The manifest remains valid JSON and keeps its other fields, so this case differs
             // from the missing manifest above: the file is there, but its content is not
             // accepted.
             manifest.erase("signature");
             fs::remove(manifestFile);
             writeAtomically(manifestFile, manifest.dump());
         },
         false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The order is wipe, copy, damage. Without the wipe, damage would carry over from the
        // previous case, and the copy would fail on files that already exist, since no overwrite
        // option is given.
        fs::remove_all(cacheRoot());
        fs::copy(pristine, cacheRoot(), fs::copy_options::recursive);
        testCase.damage();

        // Each case gets a fresh installer with no reachable service, so a damaged cache cannot be
        // repaired by a download. Nothing is caught here: a restore that threw instead of
        // returning an empty optional would fail the test.
        const auto restored = run(installer(std::nullopt, nullptr, deadBaseURL())
                                      .restoreActiveInstalledPackFromCache(testCase.petId));

        EXPECT_EQ(restored.has_value(), testCase.restored);
    }
}

TEST_F(DirectorPackInstallerEntryPoints, InstallingTheActivePackFollowsTheProjection) {
    const auto pack = buildPack(key);
    service.publish(pack);
    // The projection is stored under pet-7 but names pet-8 inside, so the mismatch shows up only
    // when the installer compares the answer with its request.
    auto otherPet = pack.projection();
    otherPet["petId"] = "pet-8";
    auto disabled = pack.projection();
    disabled["binding"] = pack.binding("disabled");
    auto unbound = pack.projection();
    unbound["binding"] = nullptr;

    // The installing row has to stay last. The cache is not reset between rows, and once dv_1 is
    // on disk the check that its folder is absent would fail for any row after it.
    const struct {
        const char* name;
        std::function<void()> prepare;
        std::string failureCode;
        bool installed;
    } cases[] = {
        {"projection of another pet", [&] { service.setProjection("pet-7", otherPet); }, "cache_manifest_schema_invalid",
         false},
        {"disabled binding", [&] { service.setProjection("pet-7", disabled); }, "", false},
        {"no binding", [&] { service.setProjection("pet-7", unbound); }, "", false},
        {"feature off for this user",
         [&] {
             // A 403 with this code is expected to end like a missing binding, with no result and
             // no exception, which is why the row's failure code is empty.
             service.failNext("GET", FakeDirectorPackService::projectionPath("pet-7"),
                              FakeCloudServer::failure(403, "director_feature_disabled", "Director packs are off"));
         },
         "", false},
        {"active binding", [&] { service.setProjection("pet-7", pack.projection()); }, "", true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The service's counter runs on across the rows, so each row compares against its own
        // starting value.
        const auto downloadsBefore = service.downloadURLRequests();
        testCase.prepare();

        std::optional<DirectorPackInstallResult> result;
        std::string failureCode;
        std::string failureMessage;
        // Just the bridge failure is turned into data for the checks. Any other exception leaves
        // the test body and fails it.
        try {
            result = run(installer().installActivePack("pet-7"));
        } catch (const DesktopBridgeFailure& failure) {
            failureCode = failure.code;
            failureMessage = failure.message;
        }

        EXPECT_EQ(failureCode, testCase.failureCode);
        // One row expects a failure, so its message is written out here. Another failing row would
        // need a message of its own in the table.
        if (!testCase.failureCode.empty()) {
            EXPECT_EQ(failureMessage, "Director pack projection pet id does not match request");
        }
        EXPECT_EQ(result.has_value(), testCase.installed);
        // Rows that do not install must stop before asking for a download address; the installing
        // row asks exactly once.
        EXPECT_EQ(service.downloadURLRequests() - downloadsBefore, testCase.installed ? 1u : 0u);
        EXPECT_EQ(fs::exists(cacheRoot() / "pet-7" / "dv_1"), testCase.installed);
    }
}

TEST_F(DirectorPackInstallerEntryPoints, InstallsOfOnePetAndVersionRequestedTogetherShareOneRun) {
    const auto pack = buildPack(key);
    service.publish(pack);
    // A slow download address keeps the first run in flight while the second request arrives.
    auto slow = FakeCloudServer::ok(service.downloadURLData(pack));
    slow.delaySeconds = patientSeconds(0.3);
    // Despite its name, failNext serves here to queue a successful but delayed answer for the next
    // request to this path.
    service.failNext("POST", FakeDirectorPackService::downloadURLPath("dv_1"), slow);
    // The this-> is needed because the new local variable already hides the member function of the
    // same name inside its own initializer.
    const auto installer = this->installer();

    // Two threads let the second request start while the first is still waiting; with one thread
    // the calls could simply run one after the other.
    async::ThreadPool callers{"director-install-test-callers", 2};
    const auto first = async::spawn(callers, installer.install("pet-7", pack.bindingPayload()));
    const auto second = async::spawn(callers, installer.install("pet-7", pack.bindingPayload()));
    const auto firstResult = first.wait();
    const auto secondResult = second.wait();

    EXPECT_EQ(requestsTo(FakeDirectorPackService::downloadURLPath("dv_1")), 1u);
    const auto journal = state->journal();
    // One "discovered" entry shows that the second caller joined the first run. A second run that
    // reused finished files could have passed the request count alone.
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "discovered"), 1);
    EXPECT_EQ(journal.back(), "installed");
    EXPECT_EQ(firstResult.packDirectory, secondResult.packDirectory);
    EXPECT_EQ(firstResult.installedActions.size(), secondResult.installedActions.size());
    // Both waits have returned by now, so an entry still counted here would be a finished run that
    // was never released.
    EXPECT_EQ(installer.installCoordinator()->inFlightCount(), 0u);
}

TEST_F(DirectorPackInstallerEntryPoints, AnUpdateCheckWithNothingInstalledAsksNobody) {
    const auto pack = buildPack(key);
    // A pet the installer has heard of but never installed does not count.
    state->store().markDiscoveredNow("pet-7", pack.bindingPayload());

    // The fake service is given no reply for this call, and the request count below must be zero,
    // so the answer has to be put together locally, including its timestamp.
    const auto answer = run(installer().checkUpdates()).foundationValue();

    EXPECT_EQ(answer["updates"], nlohmann::json::array());
    ASSERT_TRUE(answer["generatedAt"].is_string());
    EXPECT_TRUE(parseISO8601(answer["generatedAt"].get<std::string>()));
    // The trailing Z pins the time to UTC, which a successful parse alone would not show.
    EXPECT_TRUE(answer["generatedAt"].get<std::string>().ends_with("Z"));
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(DirectorPackInstallerEntryPoints, AnUpdateCheckPostsTheInstalledPacksAndReturnsTheServicesAnswer) {
    const auto pack = buildPack(key);
    service.publish(pack);
    PackRecipe otherRecipe;
    // Pet, version and binding ids all differ from the first pack, so the two installs share no
    // record and no version folder.
    otherRecipe.petId = "pet-8";
    otherRecipe.versionId = "dv_8";
    otherRecipe.bindingId = "bind-8";
    const auto other = buildPack(key, otherRecipe);
    service.publish(other);
    const auto installer = this->installer();
    run(installer.install("pet-7", pack.bindingPayload()));
    run(installer.install("pet-8", other.bindingPayload()));
    // A pet whose latest attempt failed is left out, whatever it has installed.
    editRecord("pet-8", [](auto& record) {
        // The active version of pet-8 is left alone, so it is the failed status that keeps this
        // pet out of the request.
        record.status = "failed";
        record.stage = "downloaded";
    });
    // The extra braces matter to the JSON library: the outermost pair after "updates" makes an
    // array, the next an object, and the innermost a key with its value.
    const nlohmann::json reply{{"updates", {{{"petId", "pet-7"}, {"latestVersionId", "dv_2"}}}},
                               {"generatedAt", "2026-12-15T04:00:00Z"}};
    service.setUpdateCheckReply(reply);

    const auto answer = run(installer.checkUpdates());

    EXPECT_EQ(answer.foundationValue(), reply);
    const auto bodies = service.updateCheckBodies();
    // The first body is read next, so an empty list must stop the test here.
    ASSERT_EQ(bodies.size(), 1u);
    // The parentheses keep the preprocessor from splitting the braced value at its commas into
    // several macro arguments.
    EXPECT_EQ(bodies[0], (nlohmann::json{{"pets",
                                          {{{"petId", "pet-7"},
                                            {"installedVersionId", "dv_1"},
                                            {"installedPackSha256", pack.packSHA256()}}}}}));
}

TEST_F(DirectorPackInstallerEntryPoints, RemovingAPetsPackDeletesItsFilesRecordDownloadsAndTheSharedFilesNobodyNeeds) {
    const auto pack = buildPack(key);
    service.publish(pack);
    PackRecipe otherRecipe;
    otherRecipe.petId = "pet-8";
    otherRecipe.versionId = "dv_8";
    otherRecipe.bindingId = "bind-8";
    // Leaving these two parts out makes the packs differ in content, so removing pet-7 should
    // leave some shared objects that no remaining pack uses.
    otherRecipe.screenEffects = false;
    otherRecipe.motionTimelines = false;
    const auto other = buildPack(key, otherRecipe);
    service.publish(other);
    const auto installer = this->installer();
    run(installer.install("pet-7", pack.bindingPayload()));
    run(installer.install("pet-8", other.bindingPayload()));
    // This imitates an interrupted download of dv_0, a version that was never installed, so the
    // removal cannot find it through the installed version.
    const auto leftover = installer.paths().downloadDirectory("pet-7", "dv_0") / "director-pack.json";
    fs::create_directories(leftover.parent_path());
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before the removal runs.
    std::ofstream(leftover) << "partial";
    // Taken after both installs, so any drop in the number of entries comes from the removal.
    const auto objectsBefore = entriesBelow(installer.paths().objectsDirectory());

    run(installer.removeInstalledPack("pet-7"));

    EXPECT_FALSE(fs::exists(cacheRoot() / "pet-7"));
    EXPECT_FALSE(fs::exists(installer.paths().petDownloadsDirectory("pet-7")));
    const auto snapshot = state->store().snapshotNow();
    ASSERT_EQ(snapshot.pets.size(), 1u);
    EXPECT_EQ(snapshot.pets[0].petId, "pet-8");
    EXPECT_EQ(state->journal().back(), "removePet");

    // Only what the remaining pack names is kept in the shared stores.
    const auto objectsAfter = entriesBelow(installer.paths().objectsDirectory());
    // A smaller count alone could also mean that too much was deleted. The next checks therefore
    // look for one object that must stay and one that must go.
    EXPECT_LT(objectsAfter.size(), objectsBefore.size());
    const auto packObject = other.bindingPayload().packObject;
    EXPECT_TRUE(fs::is_regular_file(
        installer.paths().objectURL(packObject.sha256, DirectorPackInstaller::objectFileExtension(packObject))));
    const auto removedObject = pack.bindingPayload().packObject;
    EXPECT_FALSE(fs::exists(
        installer.paths().objectURL(removedObject.sha256, DirectorPackInstaller::objectFileExtension(removedObject))));
    // Restoring pet-8 from the cache shows that the cleanup left its pack usable, beyond the one
    // object checked above.
    EXPECT_TRUE(run(installer.restoreActiveInstalledPackFromCache("pet-8")));

    // A pet with nothing on disk still loses its record.
    state->store().markDiscoveredNow("pet-9", pack.bindingPayload());
    // The record for pet-9 brings the count to two and the removal takes it back to one, although
    // there are no folders to delete.
    run(installer.removeInstalledPack("pet-9"));
    EXPECT_EQ(state->store().snapshotNow().pets.size(), 1u);
}

TEST_F(DirectorPackInstallerEntryPoints, RemovingAPetWhoseIdCannotNameAFolderFailsBeforeTouchingAnything) {
    const auto pack = buildPack(key);
    // Seeding through the store directly leaves no journal entry, which is what lets the empty
    // journal below prove that the removal never reached the state.
    state->store().markDiscoveredNow("pet-7", pack.bindingPayload());

    std::string code;
    try {
        // As a path component, ".." would lead out of the pet's own folder to its parent, so the
        // id must be refused before any path built from it is deleted.
        run(installer().removeInstalledPack(".."));
    } catch (const DesktopBridgeFailure& failure) {
        code = failure.code;
    }

    // If nothing is thrown, the code stays empty and this check fails, so no separate check for
    // the exception is needed.
    EXPECT_EQ(code, "invalid_cache_component");
    EXPECT_EQ(state->journal(), std::vector<std::string>{});
    EXPECT_EQ(state->store().snapshotNow().pets.size(), 1u);
}

}  // namespace

// The install run end to end: signed packs served by the fake director pack service on 127.0.0.1, fetched by
// the live cloud client, verified, staged and promoted into a temp cache root.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "director_install/DirectorPackInstallerHarness.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Text.hpp"
#include "support/ZipFixtures.hpp"

using namespace plovtern;
using namespace plovtern::testing;
using namespace plovtern::testing::directorinstall;

namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;

// Each entry is a status, followed by a slash and the stage where there is one. `discovered` and
// `installed` are journalled without a stage.
const Lines fullJournal{"discovered", "downloading/download_started", "downloaded/downloaded",
                        "installing/installing", "installed"};
// The same five steps as receipts, written as status, stage and whether the installed pack was a
// cache hit. Unlike the journal, a receipt names a stage at every step.
const Lines fullReceipts{"discovered/discovered/miss", "download_started/download_started/miss",
                         "downloaded/downloaded/miss", "installing/installing/miss", "installed/installed/miss"};

std::string downloadURLPath(const std::string& versionId) {
    return "/api/v1/desktop/director-packs/" + versionId + "/download-url";
}

// Adds to the installer harness a way to script the download address reply, and helpers to look
// into the object store, the staging root and the recorded receipts.
class DirectorPackInstallPipeline : public InstallerHarness {
protected:
    // The version's download address request answered by the test: the bytes served at a path of its own,
    // the reply's fields replaced by `overrides`.
    std::string answerDownloadURL(const BuiltPack& pack, const std::string& bytes, nlohmann::json overrides = {},
                                  FakeFileOptions file = {}, double delaySeconds = 0) {
        // The path depends only on the version id, so a second call for the same version replaces
        // the file and the reply, and `requestsTo` on this path counts downloads over both.
        const std::string filePath = "/test-files/" + pack.recipe.versionId + "/director-pack.json";
        server.serveFile(filePath, bytes, file);
        // The reply starts out matching the pack's own descriptor, whatever `bytes` holds. A test
        // can thus announce the right size and digest and still serve something else.
        nlohmann::json data{{"versionId", pack.recipe.versionId},
                            {"downloadUrl", server.url(filePath)},
                            {"expiresAt", "2099-01-01T00:00:00Z"},
                            {"sizeBytes", pack.packObject["sizeBytes"]},
                            {"sha256", pack.packObject["sha256"]}};
        // The default argument `{}` makes a null JSON value, and `update` throws on anything but
        // an object, so the check is what allows calls without overrides.
        if (overrides.is_object()) data.update(overrides);
        auto reply = FakeCloudServer::ok(data);
        reply.delaySeconds = delaySeconds;
        // The handler captures the reply by value because the server calls it after this function
        // has returned.
        server.route(
            "POST", downloadURLPath(pack.recipe.versionId), [reply](const FakeRequest&) { return reply; },
            FakeRouteOptions{std::string(token)});
        return filePath;
    }

    // The stored object's path is built from its digest and extension, with no pet or version in
    // it, so an object put there for one run can be found by another.
    fs::path packObjectFile(const DirectorPackInstaller& installer, const DesktopDirectorPackBindingPayload& binding) {
        return installer.paths().objectURL(binding.packObject.sha256,
                                           DirectorPackInstaller::objectFileExtension(binding.packObject));
    }

    // The run's private staging directories: "<version>-<uuid>" below the staging root.
    static Lines stagingPackDirectories(const DirectorPackInstaller& installer) {
        // With the `error_code` overload a staging root that does not exist gives an empty loop
        // and not an exception, so "never created" and "cleaned up" both read as no directories.
        Lines names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(installer.stagingRoot(), error)) {
            const auto name = entry.path().filename().string();
            // Counts only runs of `dv_1`; staging directories of other versions are passed over.
            if (name.starts_with("dv_1-")) names.push_back(name);
        }
        return names;
    }

    // Clears what was recorded, not what was installed: the cache root and the server's request
    // log stay, so tests that compare request counts must take their own starting value.
    void clearRecords() {
        receipts->clear();
        state->clearJournal();
    }

    // Gives a null JSON value when there is no receipt. Indexing that result by key yields null
    // again, so a missing receipt shows up as a failed comparison.
    nlohmann::json lastReceiptInput() const {
        const auto all = receipts->receipts();
        return all.empty() ? nlohmann::json() : all.back().input.foundationValue();
    }
};

// The reference run: the later tests compare against the same journal, receipts and directory
// layout that are spelled out here.
TEST_F(DirectorPackInstallPipeline, AFreshInstallWalksEveryStageAndLaysOutThePack) {
    const auto pack = buildPack(key);
    service.publish(pack);
    // `this->` is needed because the new variable hides the member function of the same name
    // already within its own initializer.
    const auto installer = this->installer();
    const auto binding = pack.bindingPayload();

    const auto result = run(installer.performInstall("pet-7", binding));

    EXPECT_EQ(state->journal(), fullJournal);
    EXPECT_EQ(receipts->summary(), fullReceipts);
    // One attempt id for the whole run: the idempotency keys differ only in their status.
    const auto all = receipts->receipts();
    ASSERT_EQ(all.size(), 5u);
    const auto firstKey = all.front().localId;
    // Cuts the key at its last colon, which drops the status and keeps the part shared by the
    // whole run.
    const auto attempt = firstKey.substr(0, firstKey.rfind(':'));
    // The prefix has 22 characters and a UUID in text form has 36, so the attempt part must be 58
    // long.
    EXPECT_EQ(attempt.size(), std::string("director-install:dv_1:").size() + 36);
    EXPECT_EQ(attempt, lowercased(attempt));
    // `rfind` with position 0 can only match at the very start, which makes this a prefix test.
    for (const auto& receipt : all) EXPECT_EQ(receipt.localId.rfind(attempt + ":", 0), 0u) << receipt.localId;

    const auto packDirectory = cacheRoot() / "pet-7" / "dv_1";
    EXPECT_EQ(result.petId, "pet-7");
    EXPECT_EQ(result.binding, binding);
    EXPECT_EQ(result.packDirectory, packDirectory);
    EXPECT_EQ(result.manifestURL, packDirectory / "extracted" / "director-pack.json");
    // The pack object is the manifest itself, so the file named `director-pack.zip` holds the
    // manifest's bytes and equals the extracted `director-pack.json`.
    EXPECT_EQ(readFile(packDirectory / "director-pack.zip"), pack.manifestBytes);
    EXPECT_EQ(readFile(result.manifestURL), pack.manifestBytes);

    // The loop indexes both lists with one counter, so their lengths must agree first; it then
    // also requires the installed actions to keep the manifest's order.
    ASSERT_EQ(result.installedActions.size(), binding.manifest.actions.size());
    for (std::size_t index = 0; index < result.installedActions.size(); ++index) {
        const auto& entry = result.installedActions[index];
        const auto& action = binding.manifest.actions[index];
        EXPECT_EQ(entry.actionId, action.actionId);
        EXPECT_EQ(entry.actionVersionDirectory, installer.paths().installedActionDirectory("pet-7", "dv_1", action.actionId));
        EXPECT_EQ(entry.sourceActionId, "director:dv_1:" + action.actionId);
        ASSERT_TRUE(entry.preparedFrameSequence);
        EXPECT_EQ(entry.preparedFrameSequence->frameURLs.size(), 3u);
        for (const auto& frame : entry.preparedFrameSequence->frameURLs) EXPECT_TRUE(fs::is_regular_file(frame)) << frame;
    }

    // The stored pack object outlives the install, while the download folder and the staging
    // directory are gone once the run ends.
    EXPECT_TRUE(fs::is_regular_file(packObjectFile(installer, binding)));
    EXPECT_FALSE(fs::exists(installer.paths().downloadDirectory("pet-7", "dv_1")));
    EXPECT_EQ(stagingPackDirectories(installer), Lines{});
    // The count of running installs must return to zero, or the shared store would still look busy
    // after the run.
    EXPECT_EQ(installer.sharedStoreActivity()->installsInFlight(), 0);

    const auto snapshot = state->store().snapshotNow();
    ASSERT_EQ(snapshot.pets.size(), 1u);
    EXPECT_EQ(snapshot.pets[0].status, "installed");
    EXPECT_EQ(snapshot.pets[0].activeVersionId, "dv_1");
}

// The second run finds the version in place, goes straight from `discovered` to `installed` and
// reports a hit. The unchanged request count proves that it asked the server nothing at all.
TEST_F(DirectorPackInstallPipeline, AnIntactInstalledVersionIsReusedWithoutTheNetwork) {
    const auto pack = buildPack(key);
    service.publish(pack);
    const auto installer = this->installer();
    run(installer.performInstall("pet-7", pack.bindingPayload()));
    clearRecords();
    const auto requestsBefore = server.requestCount();

    const auto result = run(installer.performInstall("pet-7", pack.bindingPayload()));

    EXPECT_EQ(state->journal(), (Lines{"discovered", "installed"}));
    EXPECT_EQ(receipts->summary(), (Lines{"discovered/discovered/miss", "installed/installed/hit"}));
    EXPECT_EQ(server.requestCount(), requestsBefore);
    EXPECT_EQ(result.installedActions.size(), 2u);
    EXPECT_EQ(stagingPackDirectories(installer), Lines{});
}

TEST_F(DirectorPackInstallPipeline, APackObjectAlreadyStoredIsNotDownloadedAgain) {
    const auto pack = buildPack(key);
    service.publish(pack);
    const auto installer = this->installer();
    run(installer.performInstall("pet-7", pack.bindingPayload()));
    // Removes the installed version but not the object store, so the next run has to install again
    // while the pack object is still at hand.
    fs::remove_all(cacheRoot() / "pet-7");
    clearRecords();

    const auto result = run(installer.performInstall("pet-7", pack.bindingPayload()));

    // The count covers both runs: the one request came from the first, and the second did not even
    // ask for an address. Journal and receipts still show every download stage and a miss, because
    // those describe the installed version and not the stored object.
    EXPECT_EQ(requestsTo(downloadURLPath("dv_1")), 1u);
    EXPECT_EQ(state->journal(), fullJournal);
    EXPECT_EQ(receipts->summary(), fullReceipts);
    EXPECT_EQ(readFile(result.manifestURL), pack.manifestBytes);
}

// Each case spoils one field of an otherwise matching reply, so each of the three comparisons must
// refuse on its own.
TEST_F(DirectorPackInstallPipeline, ADownloadAddressForAnotherObjectIsRefusedBeforeAnyDownload) {
    const auto pack = buildPack(key);
    service.publish(pack);
    const auto installer = this->installer();
    const auto sizeBytes = pack.packObject["sizeBytes"].get<std::int64_t>();
    const struct {
        const char* name;
        nlohmann::json overrides;
    } cases[] = {
        {"another version", {{"versionId", "dv_2"}}},
        {"another size", {{"sizeBytes", sizeBytes + 1}}},
        {"another digest", {{"sha256", std::string(64, 'a')}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The cases share one installer and one cache root, so the records must be emptied for the
        // journal of each case to stand alone.
        clearRecords();
        const auto filePath = answerDownloadURL(pack, pack.manifestBytes, testCase.overrides);

        const auto outcome = outcomeOf(installer.performInstall("pet-7", pack.bindingPayload()));

        ASSERT_TRUE(outcome.failure) << outcome.otherError;
        EXPECT_EQ(outcome.failure->code, "artifact_descriptor_mismatch");
        EXPECT_EQ(outcome.failure->message, "Director pack download descriptor does not match binding");
        EXPECT_EQ(state->journal(), (Lines{"discovered", "downloading/download_started", "failed/download_started"}));
        EXPECT_EQ(receipts->summary().back(), "failed/download_started/miss");
        EXPECT_EQ(lastReceiptInput()["errorCode"], "artifact_descriptor_mismatch");
        // All cases use the same path, so this zero also covers the cases before it.
        EXPECT_EQ(requestsTo(filePath), 0u);
        // Nothing was downloaded, so no download folder stays behind either, nor the downloads folder left empty.
        EXPECT_FALSE(fs::exists(installer.paths().downloadsDirectory()));
        const auto record = state->store().snapshotNow().pets.at(0);
        EXPECT_EQ(record.status, "failed");
        EXPECT_EQ(record.stage, "download_started");
        EXPECT_EQ(record.latestErrorCode, "artifact_descriptor_mismatch");
    }
}

TEST_F(DirectorPackInstallPipeline, DownloadedBytesWithAnotherDigestAreDeletedSoTheNextRunFetchesThemAgain) {
    const auto pack = buildPack(key);
    service.publish(pack);
    const auto installer = this->installer();
    const auto binding = pack.bindingPayload();
    auto tampered = pack.manifestBytes;
    // Changes the last byte and keeps the length, so the download passes the size check and fails
    // on the digest. A final `}` becomes a space; if the byte were already a space it would become
    // a newline, so the content differs either way.
    tampered.back() = tampered.back() == ' ' ? '\n' : ' ';
    const auto filePath = answerDownloadURL(pack, tampered);

    const auto outcome = outcomeOf(installer.performInstall("pet-7", binding));

    ASSERT_TRUE(outcome.failure) << outcome.otherError;
    EXPECT_EQ(outcome.failure->code, "artifact_checksum_mismatch");
    EXPECT_EQ(outcome.failure->message, "Director pack asset checksum does not match manifest");
    EXPECT_EQ(state->journal().back(), "failed/download_started");
    EXPECT_EQ(receipts->summary().back(), "failed/download_started/miss");
    // Neither the object store nor the download folder may keep the bad bytes, or a later run
    // could pick them up again in place of a new download.
    EXPECT_FALSE(fs::exists(packObjectFile(installer, binding)));
    EXPECT_FALSE(fs::exists(installer.paths().downloadDirectory("pet-7", "dv_1")));

    // The service corrected: the next run downloads afresh and installs.
    answerDownloadURL(pack, pack.manifestBytes);
    const auto result = run(installer.performInstall("pet-7", binding));
    // One request for each run, since the corrected reply serves its file at the same path.
    EXPECT_EQ(requestsTo(filePath), 2u);
    EXPECT_EQ(readFile(result.manifestURL), pack.manifestBytes);
}

// Here the bytes arrive intact and match their descriptor; the run fails only in the installing
// stage, and the object must then leave the store it had already entered.
TEST_F(DirectorPackInstallPipeline, ASignatureThatDoesNotVerifyDropsThePackObjectAndItsDownload) {
    const SigningKey otherKey;
    const struct {
        const char* name;
        const SigningKey& signer;
        std::string keyId;
        DirectorPackTrustedSigningKey::Status status;
    } cases[] = {
        {"signed by another key", otherKey, "release-2026", DirectorPackTrustedSigningKey::Status::active},
        {"revoked key", key, "release-2026", DirectorPackTrustedSigningKey::Status::revoked},
        {"key nobody trusts", key, "unknown-2026", DirectorPackTrustedSigningKey::Status::active},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Starts each case from an empty cache, so that no object or installed version of the
        // previous case is reused.
        fs::remove_all(cacheRoot());
        clearRecords();
        PackRecipe recipe;
        recipe.keyId = testCase.keyId;
        const auto pack = buildPack(testCase.signer, recipe);
        service.publish(pack);
        // The installer trusts `key` under `release-2026` in each case. The cases vary the signer,
        // the status of that trusted key, or the id the pack is signed under.
        const auto installer = this->installer(verifierTrusting(key, "release-2026", testCase.status));
        const auto binding = pack.bindingPayload();

        const auto outcome = outcomeOf(installer.performInstall("pet-7", binding));

        ASSERT_TRUE(outcome.failure) << outcome.otherError;
        EXPECT_EQ(outcome.failure->code, "director_pack_signature_invalid");
        EXPECT_EQ(state->journal().back(), "failed/installing");
        EXPECT_EQ(receipts->summary().back(), "failed/installing/miss");
        EXPECT_FALSE(fs::exists(packObjectFile(installer, binding)));
        EXPECT_FALSE(fs::exists(installer.paths().downloadDirectory("pet-7", "dv_1")));
        EXPECT_FALSE(fs::exists(cacheRoot() / "pet-7"));
        EXPECT_EQ(stagingPackDirectories(installer), Lines{});
    }
}

// Both scripts are part of what was signed and described, so signature and digests hold and it is
// the path check that refuses them.
TEST_F(DirectorPackInstallPipeline, ExecutablePayloadsAreRefused) {
    const struct {
        const char* name;
        // Changes the recipe before the pack is built, which puts the script under the signature.
        std::function<void(PackRecipe&)> prepare;
    } cases[] = {
        {"a manifest path naming a script",
         [](PackRecipe& recipe) { recipe.edit = [](nlohmann::json& manifest) { manifest["rules"] = "rules/director.sh"; }; }},
        {"an action archive holding a script",
         [](PackRecipe& recipe) {
             // The override replaces the archive for `wave`, and the manifest takes over its real
             // size and digest, so the run gets as far as the archive's entries.
             recipe.archiveOverrides["wave"] =
                 actionArchiveBytes("wave", "wave_v1", 3, 12, "loop", {zipFile("tools/run.sh", "#!/bin/sh\necho hi\n")});
         }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        fs::remove_all(cacheRoot());
        clearRecords();
        PackRecipe recipe;
        testCase.prepare(recipe);
        const auto pack = buildPack(key, recipe);
        service.publish(pack);
        const auto installer = this->installer();

        const auto outcome = outcomeOf(installer.performInstall("pet-7", pack.bindingPayload()));

        ASSERT_TRUE(outcome.failure) << outcome.otherError;
        // The same code is expected for a path in the manifest and for an entry in an archive.
        EXPECT_EQ(outcome.failure->code, "archive_entry_path_invalid");
        EXPECT_EQ(state->journal().back(), "failed/installing");
        EXPECT_FALSE(fs::exists(cacheRoot() / "pet-7"));
        EXPECT_EQ(stagingPackDirectories(installer), Lines{});
    }
}

TEST_F(DirectorPackInstallPipeline, AManifestScopedToAnotherProjectFailsWithTheScopeDetails) {
    PackRecipe recipe;
    // Edited before signing, so the manifest verifies and only its scope disagrees with the
    // binding.
    recipe.edit = [](nlohmann::json& manifest) { manifest["scope"]["projectId"] = "proj-other"; };
    const auto pack = buildPack(key, recipe);
    service.publish(pack);
    const auto installer = this->installer();
    const auto binding = pack.bindingPayload();

    const auto outcome = outcomeOf(installer.performInstall("pet-7", binding));

    ASSERT_TRUE(outcome.failure) << outcome.otherError;
    EXPECT_EQ(outcome.failure->code, "director_pack_scope_mismatch");
    EXPECT_EQ(outcome.failure->message, "Director pack scope does not match binding projection");
    // The details put the manifest's scope next to the binding's side: the projects differ,
    // `proj-other` against `proj-1`, while the pet is `pet-7` on both.
    EXPECT_EQ(outcome.failure->details, JSONValue(JSONValue::Object{{"projectId", "proj-other"},
                                                                    {"targetPetId", "pet-7"},
                                                                    {"bindingProjectId", "proj-1"},
                                                                    {"petId", "pet-7"}}));
    EXPECT_EQ(state->journal().back(), "failed/installing");
    EXPECT_EQ(lastReceiptInput()["errorCode"], "director_pack_scope_mismatch");
    EXPECT_EQ(stagingPackDirectories(installer), Lines{});
    // In contrast to a bad signature, a scope mismatch leaves the stored object in place.
    EXPECT_TRUE(fs::is_regular_file(packObjectFile(installer, binding)));
}

TEST_F(DirectorPackInstallPipeline, ABindingOfAnotherRuntimeModeDoesNotMatchItsManifest) {
    const auto pack = buildPack(key);
    service.publish(pack);
    auto binding = pack.bindingPayload();
    // Only the local copy of the binding changes. The service still delivers the manifest with its
    // original mode, so the two disagree.
    binding.runtimeMode = "directorOverlay";

    const auto outcome = outcomeOf(installer().performInstall("pet-7", binding));

    ASSERT_TRUE(outcome.failure) << outcome.otherError;
    EXPECT_EQ(outcome.failure->code, "artifact_manifest_mismatch");
    EXPECT_EQ(outcome.failure->message, "Director pack manifest does not match binding projection");
    EXPECT_EQ(state->journal().back(), "failed/installing");
}

TEST_F(DirectorPackInstallPipeline, AFileSystemErrorIsRecordedAsANativeError) {
    const auto pack = buildPack(key);
    service.publish(pack);
    const auto installer = this->installer();
    // A plain file where the pet's download folder belongs.
    fs::create_directories(installer.paths().downloadsDirectory());
    // The temporary stream is closed at the end of this statement, so the file is in place before
    // the run starts. The run cannot create a directory below a plain file and meets a file system
    // error.
    std::ofstream(installer.paths().petDownloadsDirectory("pet-7")) << "in the way";

    const auto outcome = outcomeOf(installer.performInstall("pet-7", pack.bindingPayload()));

    EXPECT_FALSE(outcome.succeeded);
    // The error reaches the caller without being turned into a coded failure; only the receipt and
    // the stored record give it the code `native_error`.
    EXPECT_FALSE(outcome.otherError.empty());
    EXPECT_EQ(state->journal().back(), "failed/download_started");
    EXPECT_EQ(receipts->summary().back(), "failed/download_started/miss");
    EXPECT_EQ(lastReceiptInput()["errorCode"], "native_error");
    EXPECT_EQ(state->store().snapshotNow().pets.at(0).latestErrorCode, "native_error");
}

// A cancellation is not a failure: staging is cleaned up and the install count drops, but journal
// and store keep the last stage reached.
TEST_F(DirectorPackInstallPipeline, ACancelledRunQueuesNoFailureAndLeavesNoStaging) {
    const auto pack = buildPack(key);
    service.publish(pack);
    const struct {
        const char* name;
        bool cancelTheTask;  // else a step throws the cancellation itself
    } cases[] = {{"a step throws a cancellation", false}, {"the run's task is cancelled", true}};
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        fs::remove_all(cacheRoot());
        clearRecords();
        auto api = std::make_shared<HookedDirectorPackAPI>(service.api());
        const auto installer = this->installer(std::nullopt, api);
        // The hook needs the handle of the very task it runs in, and it may run before `spawn` has
        // returned that handle here. The promise makes the hook wait for it, and the shared future
        // allows `get` to be called more than once.
        std::promise<async::TaskHandle<DirectorPackInstallResult>> started;
        auto handle = started.get_future().share();
        int installsWhileStaging = -1;
        Lines stagingWhileStaging;
        // Called when the run asks for its asset addresses, by which time it has its staging
        // directory. The values are stored here and checked on the test thread after the run has
        // ended.
        api->beforeAssetDownloadUrls = [&] {
            installsWhileStaging = installer.sharedStoreActivity()->installsInFlight();
            stagingWhileStaging = stagingPackDirectories(installer);
            if (!testCase.cancelTheTask) throw async::TaskCancelled{};
            // Only requests the cancellation and returns normally, so the run itself has to notice
            // it, in contrast to the throw above.
            handle.get().cancel();
        };

        started.set_value(async::spawn(caller, installer.performInstall("pet-7", pack.bindingPayload())));
        bool cancelled = false;
        try {
            handle.get().wait();
        } catch (const async::TaskCancelled&) {
            cancelled = true;
        }

        EXPECT_TRUE(cancelled);
        EXPECT_EQ(installsWhileStaging, 1);
        EXPECT_EQ(stagingWhileStaging.size(), 1u);  // the run had its staging directory when it was cancelled
        EXPECT_EQ(state->journal().back(), "installing/installing");
        for (const auto& line : receipts->summary()) EXPECT_EQ(line.find("failed"), std::string::npos) << line;
        // The record stays at `installing` and is not moved to `failed`.
        EXPECT_EQ(state->store().snapshotNow().pets.at(0).status, "installing");
        EXPECT_EQ(stagingPackDirectories(installer), Lines{});
        EXPECT_EQ(installer.sharedStoreActivity()->installsInFlight(), 0);
    }
}

// Two runs share the downloads folder. Cleaning up after one must remove its own empty folders and
// leave the equally empty ones of a run that is still going.
TEST_F(DirectorPackInstallPipeline, AFinishedRunLeavesNoEmptyDownloadFolderAndKeepsThoseOfRunsStillGoing) {
    const auto pack = buildPack(key);
    service.publish(pack);
    auto api = std::make_shared<HookedDirectorPackAPI>(service.api());
    const auto installer = this->installer(std::nullopt, api);
    const auto downloads = installer.paths().downloadsDirectory();

    // Another pet's run, held at its asset addresses. Its pack object is in the store already, so its
    // download folder is there and empty while it runs.
    PackRecipe otherRecipe;
    otherRecipe.petId = "pet-8";
    otherRecipe.versionId = "dv_8";
    const auto otherPack = buildPack(key, otherRecipe);
    service.publish(otherPack);
    const auto otherBinding = otherPack.bindingPayload();
    const auto packFile = root.path() / "pet-8-pack.json";
    std::ofstream(packFile, std::ios::binary) << otherPack.manifestBytes;
    // With the object stored beforehand the run for `pet-8` downloads no pack, which is why its
    // folder stays empty.
    installer.storeCachedObject(packFile, otherBinding.packObject);
    std::promise<void> held;
    std::promise<void> release;
    auto released = release.get_future().share();
    bool holding = true;  // only the first run is held
    api->beforeAssetDownloadUrls = [&] {
        // `exchange` returns the old value and sets the flag to false: the first call gets true
        // and waits, later calls get false and pass. Without it the later install of `pet-7` would
        // call `set_value` a second time, which throws.
        if (!std::exchange(holding, false)) return;
        held.set_value();
        released.wait();
    };
    // The hook blocks the thread it runs on, so the held run gets a pool of its own and the
    // harness's caller stays free for the runs of `pet-7`.
    async::ThreadPool otherCaller{"director-install-test-other", 1};
    auto other = async::spawn(otherCaller, installer.performInstall("pet-8", otherBinding));
    held.get_future().wait();
    ASSERT_EQ(entriesBelow(downloads), (Lines{"pet-8", "pet-8/dv_8"}));

    // This pet's runs, one failing, one installing.
    const auto filePath = answerDownloadURL(pack, pack.manifestBytes + " ");
    const auto failed = outcomeOf(installer.performInstall("pet-7", pack.bindingPayload()));
    ASSERT_EQ(failed.code(), "artifact_size_mismatch");
    EXPECT_EQ(entriesBelow(downloads), (Lines{"pet-8", "pet-8/dv_8"}));
    answerDownloadURL(pack, pack.manifestBytes);
    run(installer.performInstall("pet-7", pack.bindingPayload()));
    EXPECT_EQ(requestsTo(filePath), 2u);
    EXPECT_EQ(entriesBelow(downloads), (Lines{"pet-8", "pet-8/dv_8"}));

    // Lets the held run finish. It is now the last one using the downloads folder, so its cleanup
    // is expected to remove the folder as well.
    release.set_value();
    other.wait();
    EXPECT_FALSE(fs::exists(downloads)) << "the last run left the downloads folder empty";
}

TEST_F(DirectorPackInstallPipeline, AnInterruptedDownloadIsResumedByTheNextRunWithARangeRequest) {
    // Large enough that a cut transfer keeps whole chunks on disk and one run's retries cannot finish it.
    PackRecipe recipe;
    // Added before signing, so the large manifest still verifies once it has arrived whole.
    recipe.edit = [](nlohmann::json& manifest) { manifest["notes"] = std::string(500000, 'n'); };
    const auto pack = buildPack(key, recipe);
    service.publish(pack);
    const auto installer = this->installer();
    FakeFileOptions cut;
    // At 70000 bytes a transfer, seven transfers bring 490000, less than the notes alone, so the
    // manifest needs at least eight.
    cut.cutAfter = 70000;
    const auto filePath = answerDownloadURL(pack, pack.manifestBytes, {}, cut);

    const auto first = outcomeOf(installer.performInstall("pet-7", pack.bindingPayload()));

    ASSERT_TRUE(first.failure) << first.otherError;
    EXPECT_EQ(first.failure->code, "artifact_download_failed");
    EXPECT_EQ(state->journal().back(), "failed/download_started");
    const auto partial = installer.paths().downloadDirectory("pet-7", "dv_1") / "director-pack.json";
    // Unlike a wrong digest, a broken transfer leaves its partial file behind, because those bytes
    // are what the next run continues from.
    ASSERT_TRUE(fs::is_regular_file(partial));
    const auto kept = fs::file_size(partial);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, pack.manifestBytes.size());
    const auto requestsBefore = requestsTo(filePath);

    // The same path now serves the whole file without a cut, so the next run can continue from its
    // partial file.
    answerDownloadURL(pack, pack.manifestBytes);
    const auto result = run(installer.performInstall("pet-7", pack.bindingPayload()));

    EXPECT_EQ(readFile(result.manifestURL), pack.manifestBytes);
    const auto all = server.requests();
    std::vector<FakeRequest> secondRun;
    // Collects the requests for this file from both runs, in the order the server lists them; only
    // the last belongs to the second run, which the count below confirms.
    for (const auto& request : all) {
        if (request.path == filePath) secondRun.push_back(request);
    }
    ASSERT_EQ(secondRun.size(), requestsBefore + 1);
    // Byte offsets in a range start at 0, so the number of bytes kept is also the offset of the
    // first missing one. With 140000 bytes on disk the header would be `bytes=140000-`, open at
    // the end to ask for all the rest.
    EXPECT_EQ(secondRun.back().header("Range"), "bytes=" + std::to_string(kept) + "-");
}

}  // namespace

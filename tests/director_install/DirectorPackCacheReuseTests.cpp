/*
 * Exercises cachedInstallResult, which rebuilds an install result from files already on disk, in
 * its two forms: one takes a binding, the other a recorded version. The base fixture builds a pack
 * with its own key, lays it out under a temporary root and keeps the binding that matches; a test
 * then changes the files, the binding or the trusted key and looks again. A mismatch is expected
 * as an empty optional. A refused id throws in the binding form but is a plain miss in the record
 * form. The restore fixture adds a state store entry for the same pack, so its setup has to run
 * after the base one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "director_install/DirectorPackInstallStateStore.hpp"
#include "director_install/DirectorPackInstaller.hpp"
#include "director_install/DirectorPackInstallFixture.hpp"
#include "director_install/InstalledDirectorPackLayout.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Text.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/FailureTesting.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace testing::directorinstall;

// Keeps pack, files and binding describing the same pack, and install replaces all three together.
// Members are public because the damage lambdas reach them through a reference to this base type,
// which protected access from a derived test class would not allow.
class DirectorPackCacheReuseTest : public ::testing::Test {
public:
    void SetUp() override {
        // The table tests call SetUp again before each case, so whatever the last case damaged has
        // to go first. The key is kept, so the rebuilt pack is still signed by the signer the
        // installer trusts.
        fs::remove_all(paths.rootDirectory);
        install(buildPack(key));
    }

    // Lays the pack out as installed and makes an installer that trusts its signer.
    void install(BuiltPack built) {
        // Has to come first: the files and the binding are both made from the stored pack, and
        // built is empty-handed after the move.
        pack = std::move(built);
        files = writeInstalledPack(paths, pack.recipe.petId, pack.recipe.versionId, pack.manifestBytes, pack.objects);
        binding = pack.bindingPayload();
    }

    // Makes a new installer on each call, so a lookup after some damage cannot be answered from
    // anything an earlier installer held. Only the files and the state store carry over.
    DirectorPackInstaller installer(const SigningKey& signer) const {
        DirectorPackInstaller::Parts parts;
        parts.api = std::make_shared<OfflineDirectorPackAPI>();
        parts.paths = paths;
        parts.signatureVerifier = std::make_shared<DirectorPackSignatureVerifier>(verifierTrusting(signer));
        parts.receiptReporter = std::make_shared<DiscardingReceiptReporter>();
        parts.stateStore = store;
        return DirectorPackInstaller(std::move(parts));
    }
    DirectorPackInstaller installer() const { return installer(key); }

    std::optional<DirectorPackInstallResult> reuse() const { return installer().cachedInstallResult(petId(), binding); }
    const std::string& petId() const { return pack.recipe.petId; }

    // Order matters here: paths is built from temp and store from paths, and members are
    // initialised as declared. The temporary folder is also the last of them to be destroyed.
    testing::TempDirectory temp;
    SigningKey key;
    DirectorPackCachePaths paths{temp / "director-packs", DesktopPolicyProvider::fallback()};
    std::shared_ptr<DirectorPackInstallStateStore> store =
        std::make_shared<DirectorPackInstallStateStore>(paths.stateFileURL());
    BuiltPack pack;
    InstalledPackFiles files;
    DesktopDirectorPackBindingPayload binding;
};

TEST_F(DirectorPackCacheReuseTest, IntactInstallIsRebuiltFromDiskWithEveryActionsFrames) {
    const auto result = reuse();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->petId, petId());
    EXPECT_EQ(result->binding, binding);
    EXPECT_EQ(result->packDirectory, files.packDirectory);
    EXPECT_EQ(result->manifestURL, files.manifestFile);
    // Stops the test on a different count, because the loop indexes both lists with the same i.
    ASSERT_EQ(result->installedActions.size(), binding.manifest.actions.size());
    for (std::size_t i = 0; i < binding.manifest.actions.size(); ++i) {
        const auto& action = binding.manifest.actions[i];
        const auto& entry = result->installedActions[i];
        EXPECT_EQ(entry.actionId, action.actionId);
        EXPECT_EQ(entry.actionVersionDirectory, files.installedActions.at(action.actionId));
        EXPECT_EQ(entry.manifestURL, files.installedActions.at(action.actionId) / "manifest.json");
        // Joins the pack version and the action id: version "dv_1" with action "wave" would give
        // "director:dv_1:wave".
        EXPECT_EQ(entry.sourceActionId, "director:" + pack.recipe.versionId + ":" + action.actionId);
        EXPECT_EQ(entry.sourceActionVersionId, pack.recipe.versionId);
        EXPECT_EQ(entry.playbackLoopType, action.playbackMode);
        EXPECT_FALSE(entry.actionVersionId.empty());
        ASSERT_TRUE(entry.preparedFrameSequence);
        EXPECT_EQ(static_cast<int>(entry.preparedFrameSequence->frameURLs.size()), pack.recipe.framesPerAction);
    }
}

TEST_F(DirectorPackCacheReuseTest, DamagedOrMismatchedInstallIsAMiss) {
    struct Case {
        const char* name;
        std::function<void(DirectorPackCacheReuseTest&)> damage;
    };
    // Some cases damage the files, others the binding they are compared with. The last one has to
    // remove both copies of an action, since a valid shared copy alone would bring the installed
    // one back.
    const std::vector<Case> cases = {
        {"no extracted manifest", [](auto& t) { fs::remove(t.files.manifestFile); }},
        {"no pack object copy", [](auto& t) { fs::remove(t.files.archive); }},
        {"pack object one byte short",
         [](auto& t) { fs::resize_file(t.files.archive, static_cast<std::uintmax_t>(t.binding.packObject.sizeBytes - 1)); }},
        {"pack object of another digest",
         [](auto& t) {
             auto bytes = readFile(t.files.archive);
             // Flipping one bit keeps the length, so the size still agrees and only the digest can
             // tell the difference.
             bytes[bytes.size() / 2] ^= 0x01;
             writeBytes(t.files.archive, bytes);
         }},
        {"manifest differs from the binding's",
         [](auto& t) {
             // Edits a copy of the raw manifest JSON and puts it back; the parsed manifest in the
             // same binding keeps the old display name.
             auto edited = *t.binding.manifestJSON.object();
             edited["displayName"] = JSONValue("Something else");
             t.binding.manifestJSON = JSONValue(std::move(edited));
         }},
        {"runtime mode differs from the binding's", [](auto& t) { t.binding.runtimeMode = "directorOverlay"; }},
        {"binding of another project", [](auto& t) { t.binding.projectId = "proj-other"; }},
        {"extracted manifest is not JSON", [](auto& t) { writeBytes(t.files.manifestFile, "{not json"); }},
        {"installed action without frames",
         [](auto& t) {
             // The action's folder and its manifest stay, and the shared copy is untouched, yet a
             // miss is expected. The restore from the shared copy is tested further down only for
             // a folder that is gone.
             const auto& directory = t.files.installedActions.begin()->second;
             for (const auto& child : fs::directory_iterator(directory)) {
                 if (child.path().filename() != "manifest.json") fs::remove_all(child.path());
             }
         }},
        {"installed action and its shared copy both gone",
         [](auto& t) {
             fs::remove_all(t.files.installedActions.begin()->second);
             fs::remove_all(t.files.sharedActions.begin()->second);
         }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        SetUp();
        // Shows that the fresh install is found, so the miss that follows can only come from the
        // damage.
        ASSERT_TRUE(reuse());
        testCase.damage(*this);
        EXPECT_FALSE(reuse());
        // A miss leaves the installed version for the caller to replace.
        EXPECT_TRUE(fs::exists(files.packDirectory));
    }
}

TEST_F(DirectorPackCacheReuseTest, SignatureByAnUntrustedKeyIsAMiss) {
    // The pack on disk stays intact and properly signed; only the key the verifier trusts is
    // another one.
    const SigningKey stranger;
    EXPECT_FALSE(installer(stranger).cachedInstallResult(petId(), binding));
}

TEST_F(DirectorPackCacheReuseTest, UpperCaseDigestInTheBindingStillMatches) {
    for (auto& digit : binding.packObject.sha256) digit = static_cast<char>(std::toupper(digit));
    // A digest made of decimal digits alone would be unchanged by upper-casing, and the test would
    // then prove nothing.
    ASSERT_NE(binding.packObject.sha256, lowercased(binding.packObject.sha256));
    EXPECT_TRUE(reuse());
}

TEST_F(DirectorPackCacheReuseTest, ExtractedManifestWithOtherKeyOrderAndSpacingStillMatches) {
    // The installed document's members in reverse order, pretty-printed: the same manifest, other bytes.
    const auto original = nlohmann::ordered_json::parse(pack.manifestBytes);
    // The ordered type is needed because plain json sorts its keys, which would undo the reversal.
    // Only the top-level members are reversed; nested objects keep their order.
    nlohmann::ordered_json reordered = nlohmann::ordered_json::object();
    std::vector<std::string> keys;
    for (auto it = original.begin(); it != original.end(); ++it) keys.push_back(it.key());
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) reordered[*it] = original[*it];
    const auto text = reordered.dump(2);
    ASSERT_NE(text, pack.manifestBytes);
    writeBytes(files.manifestFile, text);
    EXPECT_TRUE(reuse());
}

TEST_F(DirectorPackCacheReuseTest, ManifestScopedToAnotherPetIsAMissNotAnError) {
    PackRecipe recipe;
    // The scope is changed while the pack is built, so that the binding carries it too. Editing
    // only the installed manifest would already miss because it differs from the binding's.
    recipe.edit = [](json& manifest) { manifest["scope"]["targetPetId"] = "pet-other"; };
    install(buildPack(key, recipe));
    std::optional<DirectorPackInstallResult> result;
    // The variable is declared outside because one declared inside the macro's statement would not
    // be visible after it.
    EXPECT_NO_THROW(result = reuse());
    EXPECT_FALSE(result);
}

TEST_F(DirectorPackCacheReuseTest, DeletedInstalledActionIsRestoredFromAValidSharedCopy) {
    // Both names refer into files, so calling install or SetUp after this point would leave them
    // dangling.
    const auto& [actionId, directory] = *files.installedActions.begin();
    fs::remove_all(directory);
    const auto result = reuse();
    ASSERT_TRUE(result);
    EXPECT_TRUE(fs::exists(directory / "manifest.json"));
    // The shared copy is still there afterwards: the restore copies it and does not move it.
    EXPECT_TRUE(fs::exists(files.sharedActions.at(actionId) / "manifest.json"));
    // The entry points into the pack's own copy, not the shared one.
    const auto restored = std::ranges::find(result->installedActions, actionId, &ActionVersionInstallResult::actionId);
    ASSERT_NE(restored, result->installedActions.end());
    EXPECT_EQ(restored->actionVersionDirectory, directory);
    for (const auto& entry : result->installedActions) EXPECT_TRUE(entry.preparedFrameSequence);
}

TEST_F(DirectorPackCacheReuseTest, CorruptSharedCopyIsDeletedAndTheCallMisses) {
    const auto& [actionId, directory] = *files.installedActions.begin();
    const auto shared = files.sharedActions.at(actionId);
    fs::remove_all(directory);
    // Still a readable action version, but of another action than the pack names.
    auto manifest = json::parse(readFile(shared / "manifest.json"));
    // The file stays valid JSON, so the miss comes from the action id and not from a parse error.
    manifest["actionId"] = "someone-else";
    writeBytes(shared / "manifest.json", manifest.dump());

    EXPECT_FALSE(reuse());
    EXPECT_FALSE(fs::exists(shared));
    // No partly restored folder is left behind for a later lookup to find.
    EXPECT_FALSE(fs::exists(directory));
}

TEST_F(DirectorPackCacheReuseTest, IdsTheCacheLayoutRefusesReachTheCaller) {
    struct Case {
        std::string petId;
        std::string versionId;
    };
    for (const auto& [pet, version] : std::vector<Case>{{"..", "dv_1"}, {"pet-7", "../dv_1"}, {"", "dv_1"}}) {
        SCOPED_TRACE(pet + " / " + version);
        // Works on a copy, so each case changes only the version id and the fixture's binding
        // stays whole.
        auto refused = binding;
        refused.versionId = version;
        const auto failure = testing::failureOf([&, &id = pet] { (void)installer().cachedInstallResult(id, refused); });
        EXPECT_EQ(failure.code, "invalid_cache_component");
    }
}

// ---- the restore's rebuild from the install record

class DirectorPackCacheRestoreTest : public DirectorPackCacheReuseTest {
public:
    // The base setup supplies the files and the binding that are recorded here, so it runs first.
    // The record is read back from the store and so has the shape markInstalledNow gives it; index
    // 0 is enough because one pet is recorded.
    void SetUp() override {
        DirectorPackCacheReuseTest::SetUp();
        store->markInstalledNow(petId(), binding);
        record = store->snapshotNow().pets.at(0);
        version = record.installedVersions.at(0);
    }

    // Passes the fixture's own copies, so a test can alter the record or the version without
    // writing to the store.
    std::optional<DirectorPackInstallResult> restore() const {
        return installer().cachedInstallResult(petId(), record, version);
    }

    DirectorPackInstallStateRecord record;
    // A separate copy of the first entry in record.installedVersions: changing one does not change
    // the other.
    DirectorPackInstalledVersionRecord version;
};

TEST_F(DirectorPackCacheRestoreTest, RecordedActiveVersionIsRebuiltAndReused) {
    const auto result = restore();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->packDirectory, files.packDirectory);
    EXPECT_EQ(result->installedActions.size(), binding.manifest.actions.size());
    // The rebuilt binding draws on several sources: ids, version number and update time come from
    // the recorded version, the display name from the manifest. The pack object is marked as
    // local, for example "cached:dv_1" for version "dv_1".
    const auto& rebuilt = result->binding;
    EXPECT_EQ(rebuilt.bindingId, version.bindingId);
    EXPECT_EQ(rebuilt.status, "active");
    EXPECT_EQ(rebuilt.versionId, version.versionId);
    EXPECT_EQ(rebuilt.versionNo, version.versionNo);
    EXPECT_EQ(rebuilt.displayName, binding.manifest.displayName);
    EXPECT_EQ(rebuilt.packObject.objectId, "cached:" + version.versionId);
    EXPECT_EQ(rebuilt.packObject.provider, "local-cache");
    // Not a path of the layout: on disk the manifest lies one folder deeper, under extracted.
    EXPECT_EQ(rebuilt.packObject.objectKey,
              "director-packs/" + petId() + "/" + version.versionId + "/director-pack.json");
    EXPECT_EQ(rebuilt.packObject.sizeBytes, binding.packObject.sizeBytes);
    EXPECT_EQ(rebuilt.packObject.sha256, binding.packObject.sha256);
    EXPECT_EQ(rebuilt.updatedAt, version.lastVerifiedAt);
}

TEST_F(DirectorPackCacheRestoreTest, UnrecordedSizeIsTakenFromDisk) {
    // A size that was never recorded is filled in from the file, whereas a recorded size that
    // differs is a miss, as the table below shows.
    version.packSizeBytes.reset();
    const auto result = restore();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->binding.packObject.sizeBytes, binding.packObject.sizeBytes);
}

TEST_F(DirectorPackCacheRestoreTest, RecordThatNoLongerMatchesTheCacheIsAMiss) {
    struct Case {
        const char* name;
        std::function<void(DirectorPackCacheRestoreTest&)> change;
    };
    const std::vector<Case> cases = {
        {"no extracted manifest", [](auto& t) { fs::remove(t.files.manifestFile); }},
        {"no pack object copy", [](auto& t) { fs::remove(t.files.archive); }},
        {"recorded size differs", [](auto& t) { t.version.packSizeBytes = *t.version.packSizeBytes + 1; }},
        {"recorded digest differs", [](auto& t) { t.version.packSha256 = std::string(64, 'a'); }},
        {"recorded project differs", [](auto& t) { t.version.projectId = "proj-other"; }},
        {"another version is active", [](auto& t) { t.record.activeVersionId = "dv_9"; }},
        {"no active version", [](auto& t) { t.record.activeVersionId.reset(); }},
        {"recorded manifest digest differs", [](auto& t) { t.version.manifestSha256 = std::string(64, 'b'); }},
        {"manifest digest recorded but the manifest is unsigned",
         [](auto& t) {
             // Rewrites only the file on disk; version still holds the manifest digest recorded at
             // setup.
             auto manifest = json::parse(t.pack.manifestBytes);
             manifest.erase("signature");
             writeBytes(t.files.manifestFile, manifest.dump());
         }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Runs the restore fixture's setup, so record and version are renewed along with the
        // files.
        SetUp();
        ASSERT_TRUE(restore());
        testCase.change(*this);
        EXPECT_FALSE(restore());
    }
}

TEST_F(DirectorPackCacheRestoreTest, ManifestOfAnotherPetIsAMiss) {
    // The same files copied under a second pet: its own scope still names the first.
    const std::string other = "pet-8";
    const auto copy = paths.packDirectory(other, version.versionId);
    // A recursive copy creates the target folder but not its missing parents, and the second pet
    // has no folder yet.
    fs::create_directories(copy);
    fs::copy(files.packDirectory, copy, fs::copy_options::recursive);
    EXPECT_FALSE(installer().cachedInstallResult(other, record, version));
}

TEST_F(DirectorPackCacheRestoreTest, RefusedIdIsAMiss) {
    // Both ids have to change. With only one of them set, the lookup could miss because another
    // version is active, and the refused id would go untested.
    version.versionId = "..";
    record.activeVersionId = "..";
    std::optional<DirectorPackInstallResult> result;
    // The binding form throws for such an id, so the absence of an exception is checked as well as
    // the empty result.
    EXPECT_NO_THROW(result = restore());
    EXPECT_FALSE(result);
}

}  // namespace
}  // namespace plovtern

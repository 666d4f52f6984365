/*
 * Lays out installed packs in a temporary cache, records them in the install state store and
 * checks what the installer's two cleanups delete. Retiring a pet's versions prunes that pet's own
 * folders and then the shared stores; the shared cleanup does the second part alone. Shared files
 * are named by digest and must stay while an installed pack names them, so their deletion depends
 * on a complete state and readable manifests. Many tests take one of these away and expect the
 * deletion to be skipped. Failures and skips show up in the log, which is therefore captured
 * before the cleanup runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "director_install/DirectorPackInstallStateStore.hpp"
#include "director_install/DirectorPackInstaller.hpp"
#include "director_install/DirectorPackInstallFixture.hpp"
#include "director_install/InstalledDirectorPackLayout.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/AsyncTesting.hpp"
#include "support/CapturedLog.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace testing::directorinstall;

// A pack as it was built, together with the places its files were written to.
struct Installed {
    BuiltPack pack;
    InstalledPackFiles files;
};

std::set<std::string> digestsOf(const Installed& installed) {
    std::set<std::string> digests;
    for (const auto& [digest, file] : installed.files.objectFiles) digests.insert(digest);
    return digests;
}

// set_difference needs both ranges sorted, which std::set guarantees.
std::set<std::string> minus(const std::set<std::string>& left, const std::set<std::string>& right) {
    std::set<std::string> result;
    std::ranges::set_difference(left, right, std::inserter(result, result.end()));
    return result;
}

class DirectorPackCacheCleanupTest : public ::testing::Test {
protected:
    // Lays the pack out as installed and records it as the pet's active version. As an install does, the pet's
    // record is there before any of the pack's files.
    Installed installPack(PackRecipe recipe) {
        Installed installed{buildPack(key, std::move(recipe)), {}};
        // With pack files on disk and no state file, the store takes the state for lost. Writing
        // the files first could therefore put a fresh cache into recovery.
        store->markDiscoveredNow(installed.pack.recipe.petId, installed.pack.bindingPayload());
        installed.files = writeInstalledPack(paths, installed.pack.recipe.petId, installed.pack.recipe.versionId,
                                             installed.pack.manifestBytes, installed.pack.objects);
        // Installing a second version for the same pet makes that one active. This is how the
        // tests turn an earlier version into a retired one.
        store->markInstalledNow(installed.pack.recipe.petId, installed.pack.bindingPayload());
        return installed;
    }

    static PackRecipe recipe(std::string petId, std::string versionId, std::string displayName = {}) {
        PackRecipe result;
        result.petId = std::move(petId);
        result.versionId = std::move(versionId);
        if (!displayName.empty()) {
            // The name is captured by value because the edit runs later, when the pack is built.
            // It gives the manifest content of its own, so the version has something that no other
            // pack names.
            result.edit = [displayName](json& manifest) { manifest["displayName"] = displayName; };
        }
        return result;
    }

    // The same action archives as `other`, so both packs name those digests.
    static PackRecipe sharingArchivesWith(const Installed& other, PackRecipe result) {
        const auto manifest = json::parse(other.pack.manifestBytes);
        // Follows each action to the archive bytes it refers to and hands them to the new recipe
        // under the same action ID. Equal bytes give equal digests, which is what makes the two
        // packs share objects.
        for (const auto& action : manifest["actions"]) {
            result.archiveOverrides[action["actionId"].get<std::string>()] =
                other.pack.objects.at(action["artifactObject"]["objectId"].get<std::string>());
        }
        return result;
    }

    DirectorPackInstaller makeInstaller() const {
        DirectorPackInstaller::Parts parts;
        parts.api = std::make_shared<OfflineDirectorPackAPI>();
        parts.paths = paths;
        parts.signatureVerifier = std::make_shared<DirectorPackSignatureVerifier>(verifierTrusting(key));
        parts.receiptReporter = std::make_shared<DiscardingReceiptReporter>();
        // The installer keeps the store that is current at this moment. A test that replaces
        // `store` afterwards has to make a new installer, because the `installer` member stays
        // with the old one.
        parts.stateStore = store;
        return DirectorPackInstaller(std::move(parts));
    }

    void retire(const std::string& petId) {
        testing::runToCompletion(executor, installer.cleanupRetiredInstalledVersions(petId));
    }
    void cleanShared() { testing::runToCompletion(executor, installer.cleanupUnreferencedSharedCaches()); }

    // Object files and extracted action directories whose digest is among `digests`.
    std::set<std::string> presentOf(const std::set<std::string>& digests) const {
        // A digest counts as present when either store has it. An empty result thus proves that it
        // is gone from both, while an equal set proves only that at least one of the two copies is
        // left.
        std::set<std::string> present;
        for (const auto& directory : {paths.objectsDirectory(), paths.extractedActionsDirectory()}) {
            // Iterating over a directory that does not exist would throw.
            if (!fs::exists(directory)) continue;
            for (const auto& child : fs::directory_iterator(directory)) {
                // The first 64 characters are the digest, with or without an extension. A shorter
                // name is taken whole and matches no digest.
                const auto digest = child.path().filename().string().substr(0, 64);
                if (digests.contains(digest)) present.insert(digest);
            }
        }
        return present;
    }

    void removePet(const std::string& petId) {
        // Takes away the pet's folder and its record but leaves the shared files, which are for
        // the cleanup under test to judge.
        fs::remove_all(paths.petDirectory(petId));
        store->removePetNow(petId);
    }

    // A 64-character digest no pack names, in the object store and the extracted action store.
    std::string orphan(char digit = 'f') const {
        const std::string digest(64, digit);
        writeBytes(paths.objectURL(digest, "zip"), "orphan");
        fs::create_directories(paths.extractedActionDirectory(digest));
        return digest;
    }

    // The order of these members matters, as they are initialised from top to bottom: the paths
    // need the directory, the store needs the paths, and makeInstaller reads the key, the paths
    // and the store.
    testing::TempDirectory temp;
    SigningKey key;
    DirectorPackCachePaths paths{temp / "director-packs", DesktopPolicyProvider::fallback()};
    std::shared_ptr<DirectorPackInstallStateStore> store =
        std::make_shared<DirectorPackInstallStateStore>(paths.stateFileURL());
    DirectorPackInstaller installer = makeInstaller();
    async::ManualExecutor executor;
};

TEST_F(DirectorPackCacheCleanupTest, SuccessfulInstallPrunesThatPetsOtherVersionsAndDownloads) {
    const auto older = installPack(recipe("pet-7", "dv_1", "Older"));
    const auto newer = installPack(recipe("pet-7", "dv_2"));
    const auto neighbour = installPack(recipe("pet-8", "dv_1"));
    // A file that is not a version folder. Pruning must leave it, and likewise the stray entry
    // among the downloads below.
    const auto stray = paths.petDirectory("pet-7") / "notes.txt";
    writeBytes(stray, "kept");
    for (const auto& [pet, version] : std::vector<std::pair<std::string, std::string>>{
             {"pet-7", "dv_1"}, {"pet-7", "dv_2"}, {"pet-8", "dv_1"}}) {
        writeBytes(paths.downloadDirectory(pet, version) / "director-pack.json.download", "partial");
    }
    const auto strayDownload = paths.petDownloadsDirectory("pet-7") / "stray";
    writeBytes(strayDownload, "kept");

    retire("pet-7");

    EXPECT_FALSE(fs::exists(older.files.packDirectory));
    EXPECT_TRUE(fs::exists(newer.files.manifestFile));
    EXPECT_TRUE(fs::exists(neighbour.files.manifestFile));
    EXPECT_TRUE(fs::exists(stray));
    EXPECT_FALSE(fs::exists(paths.downloadDirectory("pet-7", "dv_1")));
    // The active version's partial download stays. Only downloads of the pet's other versions go.
    EXPECT_TRUE(fs::exists(paths.downloadDirectory("pet-7", "dv_2")));
    EXPECT_TRUE(fs::exists(paths.downloadDirectory("pet-8", "dv_1")));
    EXPECT_TRUE(fs::exists(strayDownload));

    // What only the retired version named is gone; what an installed pack names stays.
    const auto needed = [&] {
        auto all = digestsOf(newer);
        // Digests that both packs name are held once, since merge leaves duplicates behind in the
        // temporary.
        all.merge(digestsOf(neighbour));
        return all;
    }();
    const auto retiredOnly = minus(digestsOf(older), needed);
    // Without a digest that only the retired version named, the next check would pass on an empty
    // set.
    ASSERT_FALSE(retiredOnly.empty());
    EXPECT_TRUE(presentOf(retiredOnly).empty());
    EXPECT_EQ(presentOf(needed), needed);
}

TEST_F(DirectorPackCacheCleanupTest, RemovingOnePetKeepsWhatAnotherPetsPackStillNames) {
    const auto first = installPack(recipe("pet-7", "dv_1"));
    // The packs share their action archives but not everything else, so the first pack has digests
    // of its own as well as shared ones. The two assertions below make sure of both.
    const auto second = installPack(sharingArchivesWith(first, recipe("pet-8", "dv_1")));
    const auto shared = digestsOf(second);
    const auto firstOnly = minus(digestsOf(first), shared);
    ASSERT_FALSE(firstOnly.empty());
    ASSERT_FALSE(minus(digestsOf(first), firstOnly).empty());

    // With the record gone, pet-7 protects nothing any more. Its files in the shared stores are
    // still there until the cleanup runs.
    removePet("pet-7");
    cleanShared();

    EXPECT_TRUE(presentOf(firstOnly).empty());
    EXPECT_EQ(presentOf(shared), shared);
    // Checked separately because presentOf would be content with the archive in the object store
    // even if the extracted directory had been deleted.
    for (const auto& [actionId, directory] : second.files.sharedActions) EXPECT_TRUE(fs::exists(directory));
}

TEST_F(DirectorPackCacheCleanupTest, EmptyStateRemovesEveryStoreEntryButNothingElse) {
    const auto objects = paths.objectsDirectory();
    const auto actions = paths.extractedActionsDirectory();
    const std::string digest(64, 'a');
    // The two stores follow different rules. In the object store an entry goes when its name
    // begins with a 64-character digest, be it a file or a directory. Among the extracted actions
    // a directory goes whatever the length of its name, so "short" is removed too.
    const std::vector<fs::path> removed = {
        objects / (digest + ".zip"),
        objects / (std::string(64, 'b') + ".json.partial-directory"),
        actions / std::string(64, 'c'),
        actions / "short",
    };
    // Near misses that stay: names too short for a digest in the object store, hidden names in
    // both stores, and plain files among the extracted actions, even one whose name is a full
    // digest.
    const std::vector<fs::path> kept = {
        objects / "abc.zip",
        objects / ".hidden",
        objects / std::string(63, 'd'),
        actions / ("." + digest),
        actions / std::string(64, 'e'),  // a plain file
        actions / "notes.txt",
    };
    writeBytes(removed[0], "x");
    fs::create_directories(removed[1]);
    writeBytes(removed[1] / "inside", "x");
    fs::create_directories(removed[2]);
    fs::create_directories(removed[3]);
    writeBytes(kept[0], "x");
    fs::create_directories(kept[1]);
    writeBytes(kept[2], "x");
    fs::create_directories(kept[3]);
    writeBytes(kept[4], "x");
    writeBytes(kept[5], "x");

    // No pet is recorded, so no digest is protected. No pack folder exists either, so the missing
    // state file does not hold the deletion back.
    cleanShared();

    for (const auto& path : removed) EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
}

TEST_F(DirectorPackCacheCleanupTest, UpperCaseDigestsProtectLowerCaseNamesAndNamesInAnyCase) {
    auto installed = installPack(recipe("pet-7", "dv_1"));
    auto binding = installed.pack.bindingPayload();
    // Only the state's copy of the pack digest changes to upper case. The files on disk keep their
    // lower-case names.
    for (auto& digit : binding.packObject.sha256) digit = static_cast<char>(std::toupper(digit));
    store->markInstalledNow("pet-7", binding);
    // An object file named in upper case for a digest the pack names.
    const auto& actionDigest = installed.files.sharedActions.begin()->second.filename().string();
    std::string upper = actionDigest;
    for (auto& digit : upper) digit = static_cast<char>(std::toupper(digit));
    const auto upperNamed = paths.objectsDirectory() / (upper + ".zip");
    writeBytes(upperNamed, "x");

    const auto retained = installer.retainedSharedCacheSHA256s(store->snapshotNow());
    ASSERT_TRUE(retained);
    // The retained set holds digests in lower case, whatever case the state used, so it contains
    // the file's spelling and not the recorded one.
    EXPECT_TRUE(retained->contains(installed.files.packSHA256));
    EXPECT_FALSE(retained->contains(binding.packObject.sha256));

    cleanShared();
    EXPECT_EQ(presentOf(digestsOf(installed)), digestsOf(installed));
    // File names are brought to the same case before the lookup. Otherwise this file would look
    // unneeded and be deleted.
    EXPECT_TRUE(fs::exists(upperNamed));
}

TEST_F(DirectorPackCacheCleanupTest, MissingExtractedManifestSuspendsEverySharedDeletion) {
    const auto older = installPack(recipe("pet-7", "dv_1", "Older"));
    const auto newer = installPack(recipe("pet-7", "dv_2"));
    const auto neighbour = installPack(recipe("pet-8", "dv_1"));
    const auto unneeded = orphan();
    // The neighbour is still recorded as installed, but without its manifest nobody can tell which
    // shared files it needs. Deleting any of them, even the orphan, would be a guess.
    fs::remove(neighbour.files.manifestFile);
    testing::CapturedLog log;

    retire("pet-7");
    cleanShared();

    // The pet's own version pruning does not depend on the shared state.
    EXPECT_FALSE(fs::exists(older.files.packDirectory));
    // The pruned version's shared files stay as well, although no installed pack may need them any
    // longer.
    EXPECT_EQ(presentOf(digestsOf(older)), digestsOf(older));
    EXPECT_EQ(presentOf({unneeded}), std::set<std::string>{unneeded});
    // A missing manifest is a reason to hold back, not an error. The next test shows the other
    // case, in which a manifest that exists but cannot be parsed is logged as a failure.
    EXPECT_FALSE(log.contains("failed"));
}

TEST_F(DirectorPackCacheCleanupTest, UnreadableInstalledManifestFailsTheCleanupWhichIsLoggedNotThrown) {
    installPack(recipe("pet-7", "dv_1"));
    const auto neighbour = installPack(recipe("pet-8", "dv_1"));
    const auto unneeded = orphan();
    writeBytes(neighbour.files.manifestFile, "{broken");
    testing::CapturedLog log;

    // The shared part of the cleanup reads the manifests of other pets too, so damage in pet-8's
    // pack is reported under pet-7, the pet being cleaned.
    EXPECT_NO_THROW(retire("pet-7"));
    EXPECT_NO_THROW(cleanShared());

    EXPECT_TRUE(log.contains("Plovtern Director install cleanup failed for pet-7: "));
    EXPECT_TRUE(log.contains("Plovtern Director shared cache cleanup failed: "));
    EXPECT_EQ(presentOf({unneeded}), std::set<std::string>{unneeded});
}

TEST_F(DirectorPackCacheCleanupTest, RefusedPetIdIsLoggedAndLeavesTheCacheAlone) {
    auto binding = installPack(recipe("pet-7", "dv_1")).pack.bindingPayload();
    // The store accepts the record, so it is the cleanup that has to refuse the ID. As a path
    // component ".." would name the parent folder instead of a pet's own.
    store->markInstalledNow("..", binding);
    const auto unneeded = orphan();
    testing::CapturedLog log;

    EXPECT_NO_THROW(retire(".."));

    EXPECT_TRUE(log.contains("Plovtern Director install cleanup failed for ..: "));
    EXPECT_EQ(presentOf({unneeded}), std::set<std::string>{unneeded});
}

// ---- shared deletion only on a state that can be trusted and while no other install writes

TEST_F(DirectorPackCacheCleanupTest, StateRecoveredEmptyDeletesNothingShared) {
    // Another pet's pack is on disk, but its record was lost with the damaged state file.
    const auto lost = installPack(recipe("pet-8", "dv_1"));
    // Damages the state after pet-8 was recorded. The next install finds it unreadable and starts
    // from an empty one, so only pet-7 is recorded from then on.
    writeBytes(paths.stateFileURL(), "{damaged");
    const auto older = installPack(recipe("pet-7", "dv_1", "Older"));
    installPack(recipe("pet-7", "dv_2"));
    // Two installs since the damage do not end the recovery, because pet-8's pack is on disk
    // without a record.
    ASSERT_TRUE(store->recoveredEmptyNow());
    testing::CapturedLog log;

    retire("pet-7");
    cleanShared();

    // Pruning the pet's own folders needs only that pet's record and goes on during a recovery.
    EXPECT_FALSE(fs::exists(older.files.packDirectory));
    EXPECT_EQ(presentOf(digestsOf(lost)), digestsOf(lost));
    EXPECT_EQ(presentOf(digestsOf(older)), digestsOf(older));
    EXPECT_TRUE(log.contains("Plovtern Director shared cache cleanup skipped"));
}

// The run that rebuilt the state from nothing is not the only one that must not trust it: after a restart the
// state names only the pets that installed since, and every other pack's shared files look unneeded.
TEST_F(DirectorPackCacheCleanupTest, ARecoveredStateIsDistrustedAcrossRestartsUntilItNamesEveryPackAgain) {
    // Two ways to end a recovery: the lost pet gets its record back, or its folder goes. In both,
    // no pack is left on disk that the state does not name.
    const struct {
        const char* name;
        std::function<void(const Installed& lost)> settle;
        bool lostFilesStay;
    } cases[] = {
        {"the pet whose record was lost installs again",
         [&](const Installed& lost) { store->markInstalledNow("pet-8", lost.pack.bindingPayload()); }, true},
        {"the pet whose record was lost is removed", [&](const Installed&) { fs::remove_all(paths.petDirectory("pet-8")); },
         false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        fs::remove_all(paths.rootDirectory);
        store = std::make_shared<DirectorPackInstallStateStore>(paths.stateFileURL());
        const auto lost = installPack(recipe("pet-8", "dv_1"));
        const auto kept = installPack(recipe("pet-7", "dv_1"));
        writeBytes(paths.stateFileURL(), "{damaged");
        // The first write after the damage. It rebuilds the state with pet-7 alone.
        store->markInstalledNow("pet-7", kept.pack.bindingPayload());  // the only pet that installs in that run
        // Files named by the lost pack only. They tell the two cases apart at the end, whereas
        // files shared with pet-7 stay in both.
        const auto lostOnly = minus(digestsOf(lost), digestsOf(kept));
        ASSERT_FALSE(lostOnly.empty());
        // Stands for a new start of the program: a new store reads the same files again. The
        // fixture's own installer still holds an earlier store, so the cleanups below go through
        // the returned one.
        const auto restart = [&] {
            store = std::make_shared<DirectorPackInstallStateStore>(paths.stateFileURL());
            return makeInstaller();
        };

        {
            const auto restarted = restart();
            const auto unneeded = orphan();
            testing::CapturedLog log;
            testing::runToCompletion(executor, restarted.cleanupRetiredInstalledVersions("pet-7"));
            testing::runToCompletion(executor, restarted.cleanupUnreferencedSharedCaches());
            EXPECT_EQ(presentOf(digestsOf(lost)), digestsOf(lost));
            EXPECT_EQ(presentOf({unneeded}), std::set<std::string>{unneeded});
            EXPECT_TRUE(log.contains("Plovtern Director shared cache cleanup skipped: the install state was recovered"));
            EXPECT_TRUE(store->recoveredEmptyNow());
        }

        // The lambdas reach the current store through the captured fixture, so the change is
        // written by the restarted one and read back by the next.
        testCase.settle(lost);
        const auto restarted = restart();
        const auto unneeded = orphan();
        testing::CapturedLog log;
        testing::runToCompletion(executor, restarted.cleanupUnreferencedSharedCaches());
        EXPECT_TRUE(presentOf({unneeded}).empty()) << "the state can be trusted again";
        EXPECT_EQ(presentOf(digestsOf(kept)), digestsOf(kept));
        // Recorded again, pet-8 protects its files. Removed, it leaves them unneeded, and the
        // cleanup takes them along with the orphan.
        EXPECT_EQ(presentOf(lostOnly).empty(), !testCase.lostFilesStay);
        EXPECT_TRUE(log.contains("Plovtern Director install state names every installed pack again"));
        EXPECT_FALSE(store->recoveredEmptyNow());
        (void)restart();
        // The flag is read by yet another store, which shows that the end of the recovery was
        // saved and not just held in memory.
        EXPECT_FALSE(store->recoveredEmptyNow()) << "and stays trusted after the next restart";
    }
}

// A state file that went away (deleted by hand, or by a removal that named it) says nothing about the packs still
// on disk: it is recovered like a damaged one, across restarts, until it names every pack again; a fresh root
// with nothing on disk is simply empty.
TEST_F(DirectorPackCacheCleanupTest, MissingStateWhilePacksRemainDeletesNothingSharedUntilItNamesEveryPackAgain) {
    // Each run starts over on a fresh store, and its cleanups go through an installer over that store.
    const auto freshStore = [&] { store = std::make_shared<DirectorPackInstallStateStore>(paths.stateFileURL()); };
    const auto cleanSharedOnce = [&] {
        const auto current = makeInstaller();
        testing::runToCompletion(executor, current.cleanupUnreferencedSharedCaches());
    };
    // Counts matching lines, because the test has to tell a message logged once from one logged at
    // each cleanup.
    const auto linesWith = [](const testing::CapturedLog& log, std::string_view text) {
        const auto lines = log.lines();
        return std::count_if(lines.begin(), lines.end(),
                             [text](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    const struct {
        const char* name;
        bool packFoldersRemain;
    } cases[] = {
        {"pack folders and shared stores remain", true},
        {"only the shared stores remain", false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        fs::remove_all(paths.rootDirectory);
        freshStore();
        const auto kept = installPack(recipe("pet-7", "dv_1"));
        const auto lost = installPack(recipe("pet-8", "dv_1"));
        const auto unneeded = orphan();
        ASSERT_EQ(store->snapshotNow().pets.size(), 2u);
        // The file goes while the store object lives on, so the loss has to be noticed in the same
        // run and not just at the next start.
        fs::remove(paths.stateFileURL());
        if (!testCase.packFoldersRemain) {
            fs::remove_all(paths.petDirectory("pet-7"));
            fs::remove_all(paths.petDirectory("pet-8"));
        }
        testing::CapturedLog log;

        cleanSharedOnce();
        // The second pass shows what repeats: each cleanup logs that it was skipped, so that line
        // appears twice, while the loss of the state file is logged only once.
        cleanSharedOnce();

        if (!testCase.packFoldersRemain) {
            // No pack is left for the shared files to belong to: the recovery ends at once.
            EXPECT_TRUE(presentOf({unneeded}).empty());
            EXPECT_TRUE(log.contains("Plovtern Director install state names every installed pack again"));
            EXPECT_FALSE(store->recoveredEmptyNow());
            continue;
        }
        EXPECT_EQ(presentOf(digestsOf(lost)), digestsOf(lost));
        EXPECT_EQ(presentOf(digestsOf(kept)), digestsOf(kept));
        EXPECT_EQ(presentOf({unneeded}), std::set<std::string>{unneeded});
        EXPECT_EQ(linesWith(log, "Plovtern Director shared cache cleanup skipped: the install state was recovered"), 2);
        EXPECT_EQ(linesWith(log, "Plovtern Director install state file is missing while installed pack files remain"),
                  1);
        // The marker on disk is what lets a later run know that the state was recovered.
        EXPECT_TRUE(fs::exists(store->recoveredMarkerURL()));

        // One pet installs again and the program restarts: the new state names that pet only.
        store->markInstalledNow("pet-7", kept.pack.bindingPayload());
        freshStore();
        cleanSharedOnce();
        EXPECT_EQ(presentOf(digestsOf(lost)), digestsOf(lost)) << "the pack whose record went keeps its files";
        EXPECT_EQ(presentOf({unneeded}), std::set<std::string>{unneeded});
        // pet-7 has a record again, but pet-8's folder still has none, so the recovery goes on
        // after the restart.
        EXPECT_TRUE(store->recoveredEmptyNow());
    }

    // Nothing on disk at all: there is nothing to recover.
    fs::remove_all(paths.rootDirectory);
    freshStore();
    testing::CapturedLog log;
    // A cleanup on an empty root must neither start a recovery nor leave a marker behind, or a
    // first install would begin with a distrusted state.
    cleanSharedOnce();
    EXPECT_FALSE(store->recoveredEmptyNow());
    EXPECT_FALSE(fs::exists(store->recoveredMarkerURL()));
    EXPECT_FALSE(log.contains("recovered"));
}

TEST_F(DirectorPackCacheCleanupTest, PetWhoseLastAttemptFailedKeepsItsActivePacksFiles) {
    installPack(recipe("pet-7", "dv_1"));
    const auto failing = installPack(recipe("pet-8", "dv_1"));
    auto next = failing.pack.bindingPayload();
    next.versionId = "dv_2";
    // Records a failed attempt at dv_2 while dv_1 is installed. The assertions below confirm that
    // the record then has the status "failed" and still names dv_1 as active.
    store->markFailedNow("pet-8", next, "download",
                         std::make_exception_ptr(DesktopBridgeFailure("download_failed", "Download failed")));
    const auto pets = store->snapshotNow().pets;
    const auto record = std::ranges::find(pets, std::string("pet-8"), &DirectorPackInstallStateRecord::petId);
    ASSERT_NE(record, pets.end());
    ASSERT_EQ(record->status, "failed");
    ASSERT_EQ(record->activeVersionId, "dv_1");
    const auto unneeded = orphan();

    // Cleaning up after pet-7 is enough, because the shared part looks at the packs of all
    // recorded pets.
    retire("pet-7");

    EXPECT_EQ(presentOf(digestsOf(failing)), digestsOf(failing));
    EXPECT_TRUE(fs::exists(failing.files.manifestFile));
    // The orphan is gone, so shared deletion did run. The failed pet's files stayed because its
    // active version names them, not because the cleanup was skipped.
    EXPECT_TRUE(presentOf({unneeded}).empty());
}

TEST_F(DirectorPackCacheCleanupTest, SharedDeletionWaitsWhileAnotherInstallIsWriting) {
    struct Case {
        const char* name;
        int installsRunning;
        bool fromInstall;  // the cleanup an install runs counts itself among them
        bool deletes;
    };
    // An install's own cleanup allows one running install, itself, and a removal's cleanup allows
    // none. So one running install blocks the removal's cleanup but not the install's, which is
    // blocked at two.
    const std::vector<Case> cases = {
        {"install cleanup alone", 1, true, true},
        {"install cleanup beside another install", 2, true, false},
        {"removal cleanup with no install", 0, false, true},
        {"removal cleanup during an install", 1, false, false},
    };
    installPack(recipe("pet-7", "dv_1"));
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Made anew for each case, since a case that deletes has removed the previous one.
        const auto unneeded = orphan();
        // Each scope counts as one running install for as long as it lives. The vector is
        // destroyed at the end of the iteration, so no install carries over into the next case.
        std::vector<DirectorPackSharedStoreActivity::InstallScope> running;
        for (int i = 0; i < testCase.installsRunning; ++i) running.emplace_back(installer.sharedStoreActivity());
        testing::CapturedLog log;

        if (testCase.fromInstall) {
            retire("pet-7");
        } else {
            cleanShared();
        }

        EXPECT_EQ(presentOf({unneeded}).empty(), testCase.deletes);
        // The skip is logged exactly when the orphan stays, so a cleanup cannot hold back without
        // saying why.
        EXPECT_EQ(log.contains("Plovtern Director shared cache cleanup skipped: another install is in progress"),
                  !testCase.deletes);
    }
}

}  // namespace
}  // namespace plovtern

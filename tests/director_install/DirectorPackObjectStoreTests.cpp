/*
 * Checks how the installer keeps files on disk, in three groups. Objects are stored under their
 * digest, looked up again, and rejected when size or digest disagree with the descriptor. Files
 * and directories are then materialized as hard links, or copied where a link can't reach, and a
 * staged tree is promoted over an installed one. The last tests cover the names and places of
 * staging paths. Most checks compare a whole tree listing, so leftovers fail them too, and compare
 * inode numbers where a link has to be told from a copy.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "director_install/DirectorPackInstaller.hpp"
#include "director_install/DirectorPackObjectStoreTesting.hpp"
#include "support/FailureTesting.hpp"
#include "support/LocalCacheTesting.hpp"
#include "support/TempDirectory.hpp"
#include "support/ZipFixtures.hpp"

namespace plovtern {
namespace {

namespace fs = std::filesystem;
using testing::failureOf;
using testing::readBytes;
using testing::TempDirectory;
using testing::writeFile;
using testing::objectstore::descriptorOf;
using testing::objectstore::inodeOf;
using testing::objectstore::ObjectStoreHarness;

// Upper-case digits in groups of 8-4-4-4-12. It is a fragment to be joined to a prefix;
// regex_match then requires the whole file name to fit, so lower-case hex or trailing text fails.
const std::string uuidPattern = "[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}";

// A scratch folder in /dev/shm, on most machines another volume than the temporary folder; removed at the end.
class SecondVolumeFolder {
public:
    // mkdtemp replaces the X characters inside the string itself, so the string holds the real
    // path once the call succeeds. On a failure, or without /dev/shm, path_ stays empty and made()
    // answers false.
    SecondVolumeFolder() {
        std::string pattern = "/dev/shm/plovtern-test-XXXXXX";
        if (fs::is_directory("/dev/shm") && ::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~SecondVolumeFolder() {
        if (made()) DirectorPackInstaller::removeIgnoringErrors(path_);
    }
    // Not copyable, since two owners would both remove the same folder.
    SecondVolumeFolder(const SecondVolumeFolder&) = delete;
    SecondVolumeFolder& operator=(const SecondVolumeFolder&) = delete;

    bool made() const { return !path_.empty(); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(DirectorPackObjectStoreTests, ObjectFileExtensionFollowsTheContentTypeThenTheObjectKey) {
    struct Case {
        std::string contentType;
        std::string objectKey;
        std::string extension;
    };
    // The content type decides first, regardless of case, and json wins over zip in
    // "application/json+zip". Otherwise the text after the last dot of the key's last component is
    // used with its case kept: "clip.PNG" gives "PNG", "archive.tar.gz" gives "gz". A dot in a
    // folder name ("packs.v2/blob") or at the start of the name (".hidden") doesn't count, and the
    // fallback is "bin".
    const std::vector<Case> cases{
        {"application/json", "packs/a.bin", "json"},
        {"application/zip", "packs/a", "zip"},
        {"image/webp", "packs/a", "webp"},
        {"IMAGE/PNG", "packs/a", "png"},
        {"image/jpeg", "packs/a", "jpg"},
        {"image/jpg", "packs/a", "jpg"},
        {"application/json+zip", "packs/a", "json"},
        {"application/octet-stream", "packs/clip.PNG", "PNG"},
        {"application/octet-stream", "packs/archive.tar.gz", "gz"},
        {"application/octet-stream", "blob", "bin"},
        {"application/octet-stream", "packs.v2/blob", "bin"},
        {"", "packs/.hidden", "bin"},
    };
    for (const auto& item : cases) {
        auto descriptor = descriptorOf("obj", "x", item.contentType, item.objectKey);
        EXPECT_EQ(DirectorPackInstaller::objectFileExtension(descriptor), item.extension)
            << item.contentType << " " << item.objectKey;
    }
}

TEST(DirectorPackObjectStoreTests, StoredObjectIsFoundUnderItsDigestAndItsExtension) {
    ObjectStoreHarness harness;
    const std::string bytes = R"({"rules":[]})";
    const auto descriptor = descriptorOf("rules", bytes);
    writeFile(harness.temp / "download", bytes);

    EXPECT_FALSE(harness.installer.validCachedObjectURL(descriptor));
    const auto stored = harness.installer.storeCachedObject(harness.temp / "download", descriptor);

    // The stored name is built from digest and extension alone. The object id "rules" is not part
    // of it, so equal bytes of the same type share one file.
    EXPECT_EQ(stored, harness.root() / "objects" / "sha256" / (descriptor.sha256 + ".json"));
    EXPECT_EQ(readBytes(stored), bytes);
    EXPECT_EQ(harness.installer.validCachedObjectURL(descriptor), stored);
    // Only the object itself: no temporary left next to it.
    EXPECT_EQ(harness.listing("objects/sha256"), std::vector<std::string>{descriptor.sha256 + ".json"});
}

TEST(DirectorPackObjectStoreTests, StoringAnObjectAlreadyStoredKeepsTheStoredFileAndTheSource) {
    ObjectStoreHarness harness;
    const std::string bytes = "effect image";
    const auto descriptor = descriptorOf("img", bytes, "image/png");
    writeFile(harness.temp / "first", bytes);
    writeFile(harness.temp / "second", bytes);
    const auto stored = harness.installer.storeCachedObject(harness.temp / "first", descriptor);
    const auto inode = inodeOf(stored);

    EXPECT_EQ(harness.installer.storeCachedObject(harness.temp / "second", descriptor), stored);
    // The two sources are separate files with separate inodes. Had the second store linked its own
    // source into place, the inode would have changed even though the bytes are equal.
    EXPECT_EQ(inodeOf(stored), inode);
    EXPECT_TRUE(fs::exists(harness.temp / "second"));
}

TEST(DirectorPackObjectStoreTests, DamagedStoredObjectIsDeletedAndNotAnswered) {
    struct Case {
        std::string name;
        std::string damaged;  // what the stored file holds instead
    };
    const std::string bytes = "0123456789";
    // "truncated" (5 bytes) and "grown" (11) differ from the expected 10 in size. "altered" keeps
    // the 10 bytes and changes the last digit, so the digest alone can reveal it.
    const std::vector<Case> cases{{"truncated", "01234"}, {"altered", "0123456780"}, {"grown", "0123456789!"}};
    for (const auto& item : cases) {
        ObjectStoreHarness harness;
        const auto descriptor = descriptorOf("obj", bytes, "application/octet-stream");
        writeFile(harness.temp / "source", bytes);
        const auto stored = harness.installer.storeCachedObject(harness.temp / "source", descriptor);
        // Replaced, not written through: the stored object is a link to the source.
        fs::remove(stored);
        writeFile(stored, item.damaged);

        // The lookup has a side effect: it not only answers nothing for a damaged file, it also
        // deletes it, which the next line checks.
        EXPECT_FALSE(harness.installer.validCachedObjectURL(descriptor)) << item.name;
        EXPECT_FALSE(fs::exists(stored)) << item.name;
        // The next store puts a good copy back.
        EXPECT_EQ(harness.installer.storeCachedObject(harness.temp / "source", descriptor), stored);
        EXPECT_EQ(readBytes(stored), bytes) << item.name;
    }
}

TEST(DirectorPackObjectStoreTests, StoringASourceThatDiffersFromItsDescriptorFailsAndLeavesTheStoreUnchanged) {
    struct Case {
        std::string name;
        std::string source;
        std::string code;
        std::string message;
    };
    const std::string bytes = "motion timeline";
    // "motion" has 6 bytes where the descriptor says 15, so it fails both checks; the expected
    // size code shows that size is compared first. "motion_timeline" also has 15 bytes, passes the
    // size check and fails on the digest.
    const std::vector<Case> cases{
        {"shorter", "motion", "artifact_size_mismatch", "Director pack asset size does not match manifest"},
        {"other bytes", "motion_timeline", "artifact_checksum_mismatch",
         "Director pack asset checksum does not match manifest"},
    };
    for (const auto& item : cases) {
        ObjectStoreHarness harness;
        // Another object already lies in the store: it must stay as it is.
        writeFile(harness.temp / "other", "other object");
        const auto other = harness.installer.storeCachedObject(harness.temp / "other",
                                                               descriptorOf("other", "other object"));
        // A listing holds names without contents, which is why the other object's bytes are read
        // separately below.
        const auto before = harness.listing("objects");
        const auto descriptor = descriptorOf("motion", bytes);
        writeFile(harness.temp / "source", item.source);

        const auto failure = failureOf([&] { harness.installer.storeCachedObject(harness.temp / "source", descriptor); });

        EXPECT_EQ(failure.code, item.code) << item.name;
        EXPECT_EQ(failure.message, item.message) << item.name;
        EXPECT_FALSE(failure.details) << item.name;
        EXPECT_EQ(harness.listing("objects"), before) << item.name;
        EXPECT_EQ(readBytes(other), "other object");
        EXPECT_FALSE(harness.installer.validCachedObjectURL(descriptor)) << item.name;
    }
}

TEST(DirectorPackObjectStoreTests, ConcurrentStoresOfOneObjectAllAnswerTheOneStoredFile) {
    ObjectStoreHarness harness;
    // 262144 bytes, so that storing takes some time and the writers are likelier to overlap.
    const std::string bytes(256 * 1024, 'q');
    const auto descriptor = descriptorOf("big", bytes, "application/octet-stream");
    constexpr int writers = 6;
    // Each writer gets its own source, so the stored file is the one path they compete for.
    for (int index = 0; index < writers; ++index) writeFile(harness.temp / ("source-" + std::to_string(index)), bytes);

    // Both vectors get their full size before the threads start. Each thread writes just its own
    // slot, so no lock is needed.
    std::vector<fs::path> answers(writers);
    std::vector<std::string> errors(writers);
    {
        // The jthreads join when this inner scope ends, so all answers are complete before they
        // are read below.
        std::vector<std::jthread> threads;
        for (int index = 0; index < writers; ++index) {
            threads.emplace_back([&, index] {
                // An exception that escaped a thread would end the whole test program; it is kept
                // as text and checked after the join.
                try {
                    answers[index] = harness.installer.storeCachedObject(
                        harness.temp / ("source-" + std::to_string(index)), descriptor);
                } catch (const std::exception& error) {
                    errors[index] = error.what();
                }
            });
        }
    }

    for (int index = 0; index < writers; ++index) {
        EXPECT_EQ(errors[index], "") << index;
        EXPECT_EQ(answers[index], answers[0]) << index;
    }
    EXPECT_EQ(readBytes(answers[0]), bytes);
    // One file, with no temporary left by a writer that came second. The extension is "bin"
    // because neither the content type nor the default key names one.
    EXPECT_EQ(harness.listing("objects/sha256"), std::vector<std::string>{descriptor.sha256 + ".bin"});
}

TEST(DirectorPackObjectStoreTests, MaterializeFileReplacesWhatLiesAtTheDestinationWithALink) {
    TempDirectory temp;
    writeFile(temp / "source", "new");
    writeFile(temp / "placed" / "file", "old");
    // Here the destination "file" is itself a directory with content, so replacing it takes a
    // recursive removal.
    writeFile(temp / "placed-dir" / "file" / "inner", "old tree");

    DirectorPackInstaller::materializeFile(temp / "source", temp / "placed" / "file");
    DirectorPackInstaller::materializeFile(temp / "source", temp / "placed-dir" / "file");
    DirectorPackInstaller::materializeFile(temp / "source", temp / "fresh" / "deep" / "file");

    for (const auto& placed : {temp / "placed" / "file", temp / "placed-dir" / "file", temp / "fresh" / "deep" / "file"}) {
        EXPECT_EQ(readBytes(placed), "new") << placed;
        // Equal inodes prove a hard link; equal bytes alone would also hold for a copy.
        EXPECT_EQ(inodeOf(placed), inodeOf(temp / "source")) << placed;
    }
}

TEST(DirectorPackObjectStoreTests, MaterializeFileAcrossVolumesMakesAFullCopy) {
    TempDirectory temp;
    const SecondVolumeFolder folder;
    if (!folder.made()) GTEST_SKIP() << "no second volume";
    const fs::path& other = folder.path();
    struct stat here {}, there {};
    ::stat(temp.path().c_str(), &here);
    ::stat(other.c_str(), &there);
    // A hard link works only within one volume. With equal device numbers the link would succeed
    // and the copy path would not be tested.
    if (here.st_dev == there.st_dev) GTEST_SKIP() << "/dev/shm lies on the same volume";
    writeFile(temp / "source", "object bytes");
    writeFile(other / "placed" / "file", "old");

    DirectorPackInstaller::materializeFile(temp / "source", other / "placed" / "file");

    EXPECT_EQ(readBytes(other / "placed" / "file"), "object bytes");
    // Removing the source shows that the placed file stands on its own. A symbolic link would have
    // passed the first read and would dangle now.
    fs::remove(temp / "source");
    EXPECT_EQ(readBytes(other / "placed" / "file"), "object bytes");
}

// A rename can't cross volumes, so the tree has to arrive another way, with nested folders
// included, the old content gone and the staging folder removed. Device numbers are not compared
// here: on a single volume the test still runs, with the same expectations.
TEST(DirectorPackObjectStoreTests, PromotionFromAnotherVolumeMovesTheWholeTree) {
    TempDirectory temp;
    const SecondVolumeFolder folder;
    if (!folder.made()) GTEST_SKIP() << "no second volume";
    const fs::path& other = folder.path();
    writeFile(other / "staging" / "extracted" / "a.json", "a");
    writeFile(other / "staging" / "director-pack.json", "m");
    writeFile(temp / "pets" / "ver" / "old", "old");

    DirectorPackInstaller::promoteInstalledDirectory(other / "staging", temp / "pets" / "ver");

    EXPECT_EQ(testing::treeListing(temp / "pets"),
              (std::vector<std::string>{"ver", "ver/director-pack.json", "ver/extracted", "ver/extracted/a.json"}));
    EXPECT_FALSE(fs::exists(other / "staging"));
}

// The destination is replaced, not merged: "stale.txt" disappears, and so does a stale frame in a
// folder that exists on both sides. Hidden files are carried over as well. The inode check shows
// that the files inside are links while the folders are created anew.
TEST(DirectorPackObjectStoreTests, MaterializeDirectoryReplacesTheDestinationTree) {
    TempDirectory temp;
    writeFile(temp / "source" / "manifest.json", "{}");
    writeFile(temp / "source" / ".hidden", "h");
    writeFile(temp / "source" / "frames" / "frame_0001.webp", "f1");
    writeFile(temp / "destination" / "stale.txt", "stale");
    writeFile(temp / "destination" / "frames" / "frame_0009.webp", "stale");

    DirectorPackInstaller::materializeDirectory(temp / "source", temp / "destination");

    EXPECT_EQ(testing::treeListing(temp / "destination"),
              (std::vector<std::string>{".hidden", "frames", "frames/frame_0001.webp", "manifest.json"}));
    EXPECT_EQ(inodeOf(temp / "destination" / "frames" / "frame_0001.webp"),
              inodeOf(temp / "source" / "frames" / "frame_0001.webp"));
}

TEST(DirectorPackObjectStoreTests, PromotionReplacesAnExistingDirectoryWholeAndLeavesNothingBeside) {
    TempDirectory temp;
    const auto destination = temp / "pets" / "pet-1" / "ver-1";
    writeFile(destination / "extracted" / "old-only.json", "old");
    writeFile(destination / "director-pack.zip", "old pack");
    // A sibling version of the same pet, which the promotion must not touch.
    writeFile(temp / "pets" / "pet-1" / "ver-0" / "kept", "other version");
    writeFile(temp / "staging" / "ver-1-A" / "extracted" / "new-only.json", "new");
    writeFile(temp / "staging" / "ver-1-A" / "director-pack.zip", "new pack");

    DirectorPackInstaller::promoteInstalledDirectory(temp / "staging" / "ver-1-A", destination);

    // "old-only.json" is gone although both trees have an "extracted" folder, so the new tree took
    // the place of the old one and was not laid over it.
    EXPECT_EQ(testing::treeListing(destination),
              (std::vector<std::string>{"director-pack.zip", "extracted", "extracted/new-only.json"}));
    EXPECT_EQ(readBytes(destination / "director-pack.zip"), "new pack");
    EXPECT_FALSE(fs::exists(temp / "staging" / "ver-1-A"));
    // Nothing beside it: no ".installing" and no old tree.
    EXPECT_EQ(testing::treeListing(temp / "pets" / "pet-1", destination),
              (std::vector<std::string>{"ver-0", "ver-0/kept", "ver-1"}));
}

TEST(DirectorPackObjectStoreTests, PromotionCreatesAMissingDestinationAndItsParents) {
    TempDirectory temp;
    writeFile(temp / "staging" / "s" / "file", "new");
    const auto destination = temp / "root" / "pet" / "ver";

    // Neither "root" nor "root/pet" exists yet. A rename doesn't create parent folders, so the
    // promotion has to make them first.
    DirectorPackInstaller::promoteInstalledDirectory(temp / "staging" / "s", destination);

    EXPECT_EQ(readBytes(destination / "file"), "new");
    EXPECT_EQ(testing::treeListing(temp / "root"), (std::vector<std::string>{"pet", "pet/ver", "pet/ver/file"}));
}

TEST(DirectorPackObjectStoreTests, FailedPromotionKeepsTheDestinationAndLeavesNoInstallingDirectory) {
    TempDirectory temp;
    writeFile(temp / "pets" / "ver" / "old", "old");
    // The staging directory is missing: the first move fails.
    EXPECT_THROW(DirectorPackInstaller::promoteInstalledDirectory(temp / "staging" / "gone", temp / "pets" / "ver"),
                 fs::filesystem_error);
    // The old tree must still be in place after the failure, so it may not be given up before the
    // new one has arrived. Listing the parent folder also shows anything left beside it.
    EXPECT_EQ(testing::treeListing(temp / "pets"), (std::vector<std::string>{"ver", "ver/old"}));
}

TEST(DirectorPackObjectStoreTests, StagingLocationsAreUniqueAndNamedAfterTheirOwner) {
    ObjectStoreHarness harness;
    const auto& installer = harness.installer;

    // The slash in "ver/1" becomes an underscore; left as it is, it would split the name into two
    // folders. The UUID keeps two stagings of the same version apart.
    const auto pack = installer.makeStagingPackDirectory("ver/1");
    const auto otherPack = installer.makeStagingPackDirectory("ver/1");
    EXPECT_TRUE(fs::is_directory(pack));
    EXPECT_NE(pack, otherPack);
    EXPECT_EQ(pack.parent_path(), harness.stagingRoot());
    EXPECT_TRUE(std::regex_match(pack.filename().string(), std::regex("ver_1-" + uuidPattern)))
        << pack.filename();

    const auto descriptor = descriptorOf("asset:7", "bytes", "image/webp");
    // Unlike the pack directory, this is just a reserved path: the parent folder exists, the file
    // doesn't, and the caller creates it. The colon in "asset:7" is replaced too, and the
    // extension follows the content type.
    const auto download = installer.makeTemporarySharedCacheFileURL(descriptor);
    EXPECT_EQ(download.parent_path(), harness.stagingRoot() / "objects");
    EXPECT_TRUE(fs::is_directory(download.parent_path()));
    EXPECT_FALSE(fs::exists(download));
    EXPECT_TRUE(std::regex_match(download.filename().string(), std::regex("asset_7-" + uuidPattern + "\\.webp")))
        << download.filename();
    EXPECT_NE(download, installer.makeTemporarySharedCacheFileURL(descriptor));

    DirectorPackManifestActionPayload action;
    // The digest is the one field set, since the extraction folder is named after it.
    action.sha256 = std::string(64, 'a');
    const auto extraction = installer.makeTemporaryExtractedActionDirectory(action);
    EXPECT_EQ(extraction.parent_path(), harness.stagingRoot() / "extracted-actions");
    EXPECT_TRUE(fs::is_directory(extraction.parent_path()));
    // As with the download, the parent is made and the folder itself is left for the extraction to
    // create.
    EXPECT_FALSE(fs::exists(extraction));
    EXPECT_TRUE(std::regex_match(extraction.filename().string(), std::regex(std::string(64, 'a') + "-" + uuidPattern)));
}

TEST(DirectorPackObjectStoreTests, ConfiguredStagingRootHoldsTheStagingLocations) {
    TempDirectory temp;
    DirectorPackInstaller::Parts parts;
    parts.api = std::make_shared<testing::objectstore::FakeDirectorPackAPI>();
    parts.paths = DirectorPackCachePaths{temp / "root", DesktopPolicyProvider::fallback()};
    parts.receiptReporter = std::make_shared<testing::objectstore::NoReceipts>();
    // Moves the staging area out of the cache root. The layout below it stays the same, with
    // "objects" as a subfolder, and the last check makes sure no default ".staging" folder appears
    // as well.
    parts.stagingRootDirectory = temp / "elsewhere";
    const DirectorPackInstaller installer(std::move(parts));

    EXPECT_EQ(installer.makeStagingPackDirectory("v").parent_path(), temp / "elsewhere");
    EXPECT_EQ(installer.makeTemporarySharedCacheFileURL(descriptorOf("o", "x")).parent_path(),
              temp / "elsewhere" / "objects");
    EXPECT_FALSE(fs::exists(temp / "root" / ".staging"));
}

}  // namespace
}  // namespace plovtern

/*
 * Tests the on-disk cache of pets, their actions and installed versions: install manifests, the
 * listing of versions, removal, digests, and the sweep that clears what interrupted work left
 * behind. The fixture builds real directory trees under a temporary root, often with one
 * deliberate fault, and compares what the cache returns with what remains on disk. The listing
 * tests depend on modification times, and so do the sweep tests, where the order of creating,
 * ageing and rewriting files is part of the setup. Links leading out of the root check that a
 * sweep does not reach beyond it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "localcache/LocalActionVersionCache.hpp"
#include "platform/FileSystem.hpp"
#include "platform/UUID.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/CapturedLog.hpp"
#include "support/LocalCacheTesting.hpp"
#include "support/TempDirectory.hpp"

using namespace plovtern;
namespace fs = std::filesystem;

namespace {

using plovtern::testing::versionManifest;
using plovtern::testing::writeFile;

// Gives an empty string when the body completes. An exception of another type passes through and
// fails the test, so a parser error cannot be mistaken for a coded failure.
std::string failureCode(const std::function<void()>& body) {
    try {
        body();
    } catch (const DesktopBridgeFailure& failure) {
        return failure.code;
    }
    return "";
}

JSONValue object(const std::string& key, const std::string& value) {
    return JSONValue(JSONValue::Object{{key, JSONValue(value)}});
}

// The cache is given the address of jsonCache, so jsonCache has to be declared first in order to
// be destroyed last. Tests also count its entries to see what the cache keeps in memory.
class LocalActionVersionCacheTest : public ::testing::Test {
protected:
    plovtern::testing::TempDirectory root;
    LocalJSONFileCache jsonCache;
    LocalActionVersionCache cache{ActionVersionCachePaths{root.path(), DesktopPolicyProvider::fallback()}, &jsonCache,
                                  DesktopPolicyProvider::fallback()};

    fs::path actionDirectory(const std::string& action) const { return root / "pet-1" / "actions" / action; }

    // A complete version in directory `name` whose manifest says (manifestAction, version).
    fs::path install(const std::string& action, const std::string& name, const std::string& version,
                     const std::string& manifestAction, int frameCount = 2) {
        // The directory name comes from name, while the manifest's ids come from the other two
        // arguments. Tests make them disagree to produce versions that must not be listed.
        const auto directory = actionDirectory(action) / name;
        writeFile(directory / "manifest.json", versionManifest(manifestAction, version, frameCount).dump());
        for (int frame = 1; frame <= frameCount; ++frame) {
            std::string number = std::to_string(frame);
            // Pads the number to four digits, so frame 2 becomes 0002. From 10000 on the
            // subtraction would wrap around, so frameCount has to stay below that.
            writeFile(directory / ("frames/frame_" + std::string(4 - number.size(), '0') + number + ".webp"),
                      "frame");
        }
        return directory;
    }
    fs::path install(const std::string& action, const std::string& version) {
        return install(action, version, version, action);
    }

    static void setDate(const fs::path& path, std::chrono::system_clock::time_point date) {
        // The file clock may count from another epoch than the system clock, hence the conversion.
        // Call this after the version's files are written: adding entries to a directory renews
        // its modification time.
        fs::last_write_time(path, std::chrono::file_clock::from_sys(date));
    }

    // Keeps the order of the listing, so that tests can compare the sorting as well as the
    // contents.
    std::vector<std::string> listedIds(const std::string& action) const {
        std::vector<std::string> ids;
        for (const auto& version : cache.listInstalledActionVersions("pet-1", action)) {
            ids.push_back(version.actionVersionId);
        }
        return ids;
    }
};

TEST_F(LocalActionVersionCacheTest, UnsafeIdsFailEveryOperationBeforeTouchingDisk) {
    // Each argument position gets the bad id in turn while the others stay valid, so a check
    // missing for one position shows. The root must still be empty at the end, which means that
    // the refused write did not even create a directory.
    for (const std::string bad : {"..", "a/b", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(failureCode([&] { cache.readInstallManifest(bad); }), "invalid_cache_component");
        EXPECT_EQ(failureCode([&] { cache.writeInstallManifest(bad, object("a", "b")); }), "invalid_cache_component");
        EXPECT_EQ(failureCode([&] { cache.removePetCache(bad); }), "invalid_cache_component");
        EXPECT_EQ(failureCode([&] { cache.removeActionVersionCache(bad, "idle", "v1"); }), "invalid_cache_component");
        EXPECT_EQ(failureCode([&] { cache.removeActionVersionCache("pet-1", bad, "v1"); }), "invalid_cache_component");
        EXPECT_EQ(failureCode([&] { cache.removeActionVersionCache("pet-1", "idle", bad); }),
                  "invalid_cache_component");
        EXPECT_EQ(failureCode([&] { cache.listInstalledActionVersions(bad, "idle"); }), "invalid_cache_component");
        EXPECT_EQ(failureCode([&] { cache.listInstalledActionVersions("pet-1", bad); }), "invalid_cache_component");
    }
    EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST_F(LocalActionVersionCacheTest, WriteCreatesPetDirectoryAndNextReadSeesNewContent) {
    cache.writeInstallManifest("pet-1", object("version", "old"));
    EXPECT_EQ(cache.readInstallManifest("pet-1"), object("version", "old"));  // now cached
    // Both values have three letters, so the two files have the same size. A cache that told
    // versions of a file apart by size alone would return the old one here.
    cache.writeInstallManifest("pet-1", object("version", "new"));
    EXPECT_EQ(cache.readInstallManifest("pet-1"), object("version", "new"));
}

TEST_F(LocalActionVersionCacheTest, WrittenManifestIsPrettyWithSortedKeys) {
    // The keys are given in reverse order, so the output is sorted by the writer and does not just
    // repeat the input.
    cache.writeInstallManifest("pet-1", JSONValue(JSONValue::Object{{"zeta", JSONValue(1)}, {"alpha", JSONValue(2)}}));
    std::ifstream stream(root / "pet-1" / "install-manifest.json");
    const std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    // A missing "alpha" fails too, because find then returns npos, the largest possible position.
    EXPECT_LT(text.find("alpha"), text.find("zeta"));
    EXPECT_NE(text.find('\n'), std::string::npos);
}

TEST_F(LocalActionVersionCacheTest, ReadFailuresByFileState) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"absent", [](const fs::path&) {}, "cache_manifest_missing"},
        {"array", [](const fs::path& file) { writeFile(file, "[1, 2]"); }, "cache_manifest_invalid"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Starts each case without a pet directory, so nothing from the previous case is left for
        // the next one to read.
        fs::remove_all(root / "pet-1");
        testCase.prepare(root / "pet-1" / "install-manifest.json");
        EXPECT_EQ(failureCode([&] { cache.readInstallManifest("pet-1"); }), testCase.code);
    }
    // Text that is not JSON comes out as the parser's own exception, while valid JSON of the wrong
    // kind, such as the array above, gets a cache code. Callers have to be ready for both.
    writeFile(root / "pet-1" / "install-manifest.json", "{not json");
    EXPECT_THROW(cache.readInstallManifest("pet-1"), nlohmann::json::parse_error);
}

TEST_F(LocalActionVersionCacheTest, RemovingPetDropsItsCachedManifestButNotOthers) {
    cache.writeInstallManifest("pet-1", object("pet", "one"));
    cache.writeInstallManifest("pet-2", object("pet", "two"));
    (void)cache.readInstallManifest("pet-1");
    (void)cache.readInstallManifest("pet-2");
    ASSERT_EQ(jsonCache.entryCount(), 2u);

    cache.removePetCache("pet-1");
    EXPECT_FALSE(fs::exists(root / "pet-1"));
    EXPECT_EQ(failureCode([&] { cache.readInstallManifest("pet-1"); }), "cache_manifest_missing");
    // The failed read just above must not leave an entry behind, so the one that remains is
    // pet-2's.
    EXPECT_EQ(jsonCache.entryCount(), 1u);

    // Removing a pet or a version that does not exist is no error and leaves the cached manifests
    // of other pets alone.
    cache.removePetCache("pet-3");  // nothing there
    cache.removeActionVersionCache("pet-2", "idle", "v9");
    EXPECT_EQ(jsonCache.entryCount(), 1u);
    EXPECT_EQ(cache.readInstallManifest("pet-2"), object("pet", "two"));
}

// The cache root keeps entries of its own beside the pets' folders (the director pack root among them, with every
// pet's packs): removing a pet never takes one of them, nor a hidden folder.
TEST_F(LocalActionVersionCacheTest, RemovingAPetNeverRemovesAnEntryTheRootKeepsForItself) {
    // None of these names has a separator or dots that climb, so a check of the path component
    // alone would let them through. They are refused because the root uses them or because they
    // are hidden, and with the same code as a malformed id.
    const std::vector<std::string> entries = {"director-packs", "remote-images", ".staging", "Objects"};
    for (const auto& entry : entries) writeFile(root / entry / "kept", "kept");
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry);
        EXPECT_EQ(failureCode([&] { cache.removePetCache(entry); }), "invalid_cache_component");
        EXPECT_TRUE(fs::exists(root / entry / "kept"));
    }
}

TEST_F(LocalActionVersionCacheTest, RemovingVersionRemovesOnlyThatDirectory) {
    install("idle", "v1");
    install("idle", "v2");
    cache.removeActionVersionCache("pet-1", "idle", "v1");
    EXPECT_FALSE(fs::exists(actionDirectory("idle") / "v1"));
    EXPECT_EQ(listedIds("idle"), std::vector<std::string>{"v2"});
}

TEST_F(LocalActionVersionCacheTest, NeverInstalledActionListsNothing) {
    // A missing action directory gives an empty list and not a failure.
    EXPECT_TRUE(cache.listInstalledActionVersions("pet-1", "idle").empty());
}

TEST_F(LocalActionVersionCacheTest, ListingLeavesOutEverythingThatIsNotAPlayableMatchingVersion) {
    // The one complete and consistent version. It shows that the faulty neighbours are skipped one
    // by one and do not fail the whole listing.
    install("idle", "good");
    install("idle", ".good-1234.installing", "good-staged", "idle");  // hidden staging directory
    install("idle", ".hidden", ".hidden", "idle");
    install("idle", "good-promoting", "good", "idle");  // name differs from manifest id
    install("idle", "walker", "walker", "walk");        // manifest names another action
    // The manifest promises two frames, and removing the second makes the version unplayable
    // although its ids match.
    const auto broken = install("idle", "broken");
    fs::remove(broken / "frames" / "frame_0002.webp");
    writeFile(actionDirectory("idle") / "plain-file", "x");
    writeFile(actionDirectory("idle") / "no-manifest" / "frames" / "frame_0001.webp", "x");
    // Valid JSON with the right action, but without the other fields of a version manifest. Such a
    // version is passed over silently.
    writeFile(actionDirectory("idle") / "bad-manifest" / "manifest.json", "{\"actionId\": \"idle\"}");

    EXPECT_EQ(listedIds("idle"), std::vector<std::string>{"good"});
}

TEST_F(LocalActionVersionCacheTest, OrdersNewestFirstThenByDescendingIdText) {
    const auto base = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    // v10 and v2 share one time, so their ids decide. They are compared as text, in which "v2" is
    // greater than "v10" because '2' is greater than '1'; descending order therefore puts v2
    // first. No number is read from the id.
    setDate(install("idle", "v10"), base);
    setDate(install("idle", "v2"), base);
    setDate(install("idle", "v1"), base + std::chrono::hours(1));
    // A date at the epoch is an ordinary value: the version is listed, sorts last and reports
    // exactly that time.
    setDate(install("idle", "epoch"), std::chrono::system_clock::time_point{});

    EXPECT_EQ(listedIds("idle"), (std::vector<std::string>{"v1", "v2", "v10", "epoch"}));
    const auto listed = cache.listInstalledActionVersions("pet-1", "idle");
    EXPECT_EQ(listed.front().createdAt, base + std::chrono::hours(1));
    EXPECT_EQ(listed.back().createdAt, std::chrono::system_clock::time_point{});
}

TEST_F(LocalActionVersionCacheTest, ReportsActionManifestAndSizeOfVisibleRegularFiles) {
    const auto directory = install("idle", "v1");
    // Each hidden item holds 1000 bytes, so counting either one would show clearly in the size. A
    // file inside a hidden folder counts as hidden even if its own name has no dot.
    writeFile(directory / ".DS_Store", std::string(1000, 'x'));
    writeFile(directory / ".hidden-folder" / "big", std::string(1000, 'x'));
    const auto manifestBytes = static_cast<std::int64_t>(fs::file_size(directory / "manifest.json"));

    const auto listed = cache.listInstalledActionVersions("pet-1", "idle");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].actionId, "idle");
    EXPECT_EQ(listed[0].manifest.actionVersionId, "v1");
    EXPECT_EQ(listed[0].manifest.frameCount, 2);
    EXPECT_EQ(listed[0].sizeBytes, manifestBytes + 2 * 5);  // two "frame" files
}

TEST_F(LocalActionVersionCacheTest, EmptyFrameFilesAddNothingToSize) {
    const auto directory = install("idle", "v1", "v1", "idle", 1);
    // Empties the only frame after installing. The version stays listed, since the file exists,
    // and its size comes down to the manifest alone.
    writeFile(directory / "frames" / "frame_0001.webp", "");
    const auto listed = cache.listInstalledActionVersions("pet-1", "idle");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].sizeBytes, static_cast<std::int64_t>(fs::file_size(directory / "manifest.json")));
}

TEST_F(LocalActionVersionCacheTest, VerifiesSHA256IgnoringCase) {
    writeFile(root / "archive.zip", "abc");
    const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::string upper = digest;
    // toupper is undefined for negative values other than EOF, and char may be signed, so each
    // character goes through unsigned char first.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        std::string expected;
        bool matches;
    };
    // An expected digest that is one character short counts as a mismatch and does not raise an
    // error, so callers get a plain false for it.
    for (const auto& [expected, matches] : std::vector<Case>{
             {digest, true}, {upper, true}, {digest.substr(1), false}, {std::string(64, '0'), false}, {"", false}}) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(cache.verifySHA256(root / "archive.zip", expected), matches);
    }
}

TEST_F(LocalActionVersionCacheTest, SHA256StreamsFilesLargerThanOneChunk) {
    // 200 000 'a' bytes spans several read chunks.
    writeFile(root / "large.bin", std::string(200'000, 'a'));
    writeFile(root / "empty.bin", "");
    EXPECT_TRUE(cache.verifySHA256(root / "empty.bin",
                                   "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    EXPECT_TRUE(cache.verifySHA256(root / "large.bin",
                                   "2287d207f24a941ff3b56c04c8a25ad56b63e3023207b3bb5b4ac0c9869d74be"));
    // A file that cannot be read throws instead of returning false, which keeps a missing archive
    // apart from a damaged one.
    EXPECT_THROW(cache.verifySHA256(root / "missing.bin", std::string(64, 'a')), fs::filesystem_error);
}

// Dates `path` and everything below it (links themselves, never what they lead to) back beyond the age at which
// a sweep takes work for abandoned.
void ageBeyondAbandonment(const fs::path& path) {
    // The extra hour puts the date clearly beyond the limit, whatever time the test itself takes.
    const auto old = std::chrono::system_clock::now() - abandonedAtomicTemporaryAge - std::chrono::hours(1);
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(old.time_since_epoch()).count();
    // Splits the nanoseconds into whole seconds and a remainder, as timespec requires:
    // 1,700,000,000,250,000,000 becomes 1,700,000,000 seconds and 250,000,000 nanoseconds.
    const timespec time{static_cast<time_t>(sinceEpoch / 1'000'000'000), static_cast<long>(sinceEpoch % 1'000'000'000)};
    const timespec times[2] = {time, time};
    const auto age = [&](const fs::path& entry) {
        // Without the no-follow flag the date would land on the link's target, outside the tree.
        // The ASSERT leaves just this lambda, so the walk goes on after a failure, which is still
        // recorded.
        ASSERT_EQ(::utimensat(AT_FDCWD, entry.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << entry;
    };
    age(path);
    // symlink_status looks at the link itself, so a link to a folder is dated but not entered. The
    // iterator below does not follow folder links either.
    if (!fs::is_directory(fs::symlink_status(path))) return;
    for (const auto& entry : fs::recursive_directory_iterator(path)) age(entry.path());
}

TEST_F(LocalActionVersionCacheTest, RemovesOnlyWhatInterruptedWorkLeftByItsExactNameOnceItIsOldAndLogsIt) {
    const auto uuid = UUID::random().uuidString();
    const auto lowerUUID = UUID::random().lowercasedString();
    auto notVersion4 = UUID::random().uuidString();
    // Position 14 holds the version digit of a UUID written in groups of 8, 4, 4, 4 and 12: two
    // groups and two hyphens make 8 + 1 + 4 + 1 = 14 characters before it. Folder names need a 4
    // there, while the names of temporary files do not.
    notVersion4[14] = '1';
    plovtern::testing::TempDirectory outside;
    writeFile(outside / "kept.txt", "outside");
    writeFile(outside / ("inside-a-link." + uuid + ".tmp"), "outside");
    writeFile(outside / "folder/kept.txt", "outside");

    const auto pet = root / "pet-1";
    const auto walk = actionDirectory("walk");
    install("walk", "av_walk_v1");
    const std::vector<fs::path> leftoverFiles{
        pet / ("install-manifest.json." + uuid + ".tmp"),
        walk / "av_walk_v1" / (".geometry.json." + uuid + ".tmp"),
        // Named as every store's sweep of its own file reads a temporary: any upper-case UUID.
        pet / ("pet.json." + notVersion4 + ".tmp"),
    };
    // Work folders beside versions or pets have a leading dot, a name, a hyphen, the UUID and a
    // suffix. Inside .staging the name and UUID stand alone, so there the location is part of what
    // marks a leftover.
    const std::vector<fs::path> leftoverFolders{
        walk / (".av_walk_v2-" + uuid + ".installing"),
        walk / (".av_walk_v2-" + uuid + ".replaced"),
        root / (".pet-1-official-" + uuid + ".installing"),
        root / ".staging" / ("av_walk_v3-" + uuid),
    };
    for (const auto& file : leftoverFiles) writeFile(file, "partial");
    for (const auto& folder : leftoverFolders) {
        writeFile(folder / "manifest.json", "{}");
        writeFile(folder / "frames/frame_0001.webp", "frame");
    }
    // Sits inside a folder that will be removed. The link has to go with the folder while the file
    // it leads to stays.
    fs::create_symlink(outside / "kept.txt", leftoverFolders[3] / "link-out");

    // Near misses, what running or kept work owns, and links: all stay, however old.
    writeFile(pet / ("pet.json." + lowerUUID + ".tmp"), "other case");
    writeFile(pet / ("pet.json." + uuid + ".tmp.bak"), "other suffix");
    writeFile(pet / ("pet.json-" + uuid + ".tmp"), "other separator");
    writeFile(pet / ("." + uuid + ".tmp"), "no name");
    writeFile(pet / ("pet.json." + uuid.substr(1) + ".tmp"), "short");
    // Has exactly the name of a temporary file but is a folder, so the sweep must look at the kind
    // of entry as well as its name.
    writeFile(pet / ("folder." + uuid + ".tmp") / "kept.txt", "a folder, not a temporary file");
    writeFile(walk / ("av_walk_v2-" + uuid + ".installing") / "manifest.json", "no leading dot");
    writeFile(walk / ("." + uuid + ".installing") / "manifest.json", "no name");
    writeFile(walk / (".av_walk_v2-" + notVersion4 + ".installing") / "manifest.json", "not version 4");
    // The same form of name marks a leftover in .staging. Here it lies among the versions and has
    // to be kept.
    writeFile(walk / ("av_walk_v3-" + uuid) / "manifest.json", "a version named like a staging folder");
    writeFile(walk / (".av_walk_v2-" + uuid + ".installing.old"), "a file");
    writeFile(root / ".staging" / "downloads" / "pet-1" / "walk" / "av_walk_v4" / "action-version.zip", "resumable");
    writeFile(root / ".staging" / ("av_walk_v3-" + uuid + ".zip"), "a file");
    writeFile(root / ".staging" / "av_walk_v3-1234" / "manifest.json", "not a UUID");
    writeFile(root / ".pet-1-official.reseeding" / "manifest.json", "the next seeding finishes it");
    // The name and the age both fit, but a link is neither a file nor a folder the cache made, so
    // it stays.
    fs::create_symlink(outside / "kept.txt", pet / ("link." + uuid + ".tmp"));
    fs::create_symlink(outside / "folder", walk / (".av_walk_v5-" + uuid + ".installing"));
    // Leads to the folder that holds a file named exactly like an old save. A sweep that walked
    // through the link would delete it there, and the comparison of the outside listing would show
    // it.
    fs::create_symlink(outside.path(), pet / "linked-folder");

    // Named as leftovers, but changed lately: work that may still be under way in another process.
    const auto youngUUID = UUID::random().uuidString();
    const auto youngFile = pet / ("install-manifest.json." + youngUUID + ".tmp");
    const auto youngFolder = walk / (".av_walk_v6-" + youngUUID + ".installing");
    const auto oldFolderYoungInside = root / ".staging" / ("av_walk_v7-" + youngUUID);
    // Created before the ageing so that the folder itself gets an old date. Rewriting the frame
    // afterwards renews the time deep inside, while the top folder keeps its old one, because none
    // of its direct entries change. The sweep therefore has to look at the contents as well.
    writeFile(oldFolderYoungInside / "extracted/frames/frame_0001.webp", "frame");
    // Must come after everything that should be old and before the three writes that follow. Moved
    // below them, it would make the work in flight look abandoned.
    ageBeyondAbandonment(root.path());
    writeFile(youngFile, "a save in flight");
    writeFile(youngFolder / "manifest.json", "{}");
    writeFile(oldFolderYoungInside / "extracted/frames/frame_0001.webp", "an extraction in flight");

    const auto listing = [](const fs::path& directory) {
        std::set<std::string> paths;
        for (const auto& entry : fs::recursive_directory_iterator(directory)) {
            paths.insert(entry.path().lexically_relative(directory).generic_string());
        }
        return paths;
    };
    std::vector<fs::path> leftovers = leftoverFiles;
    leftovers.insert(leftovers.end(), leftoverFolders.begin(), leftoverFolders.end());
    // The expected tree is what stands there now minus the leftovers. Each near miss is thus
    // checked by its mere presence, and a new one needs no line here.
    auto expected = listing(root.path());
    for (const auto& leftover : leftovers) {
        const auto relative = leftover.lexically_relative(root.path()).generic_string();
        // The added slash keeps a neighbour whose name merely starts the same. The file ending in
        // .installing.old would otherwise be dropped from the expectation together with the
        // .installing folder.
        std::erase_if(expected, [&](const std::string& path) { return path == relative || path.starts_with(relative + "/"); });
    }
    std::set<std::string> expectedLines;
    for (const auto& file : leftoverFiles) {
        expectedLines.insert("Plovtern local pet cache removed an unfinished save: " + file.filename().string());
    }
    for (const auto& folder : leftoverFolders) {
        expectedLines.insert("Plovtern local pet cache removed the folder of interrupted work: " +
                             folder.filename().string());
    }
    const auto outsideBefore = listing(outside.path());

    plovtern::testing::CapturedLog log;
    const auto removed = cache.removeLeftoversOfInterruptedWork();

    // Compared as sets, because the order in which leftovers are found is not part of the
    // contract.
    EXPECT_EQ(std::set<fs::path>(removed.begin(), removed.end()), std::set<fs::path>(leftovers.begin(), leftovers.end()));
    EXPECT_EQ(listing(root.path()), expected);
    EXPECT_EQ(listing(outside.path()), outsideBefore);
    EXPECT_EQ(plovtern::readFile(outside / "kept.txt"), "outside");
    EXPECT_EQ(listedIds("walk"), (std::vector<std::string>{"av_walk_v1"}));
    const auto lines = log.lines();
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expectedLines);
    // The sets above hide repeated lines, so the count makes sure that each leftover is logged
    // once.
    EXPECT_EQ(lines.size(), expectedLines.size());

    // Nothing is left for a second sweep, and a cache that was never made is no error.
    EXPECT_TRUE(cache.removeLeftoversOfInterruptedWork().empty());
    // Its root does not exist, which the sweep must treat like a cache with nothing to clear.
    LocalActionVersionCache missing{ActionVersionCachePaths{root / "missing", DesktopPolicyProvider::fallback()},
                                    &jsonCache, DesktopPolicyProvider::fallback()};
    EXPECT_TRUE(missing.removeLeftoversOfInterruptedWork().empty());

    // Once the work in flight has gone unchanged as long, it is taken for abandoned too.
    ageBeyondAbandonment(root.path());
    const auto later = cache.removeLeftoversOfInterruptedWork();
    // The near misses have been aged a second time as well and still stay; the three entries that
    // were in flight are all that goes.
    EXPECT_EQ(std::set<fs::path>(later.begin(), later.end()),
              (std::set<fs::path>{youngFile, youngFolder, oldFolderYoungInside}));
}

}  // namespace

namespace {

// Sets the modification time of `path` to `at`, which may lie in the future (a clock set back since).
void touchAt(const fs::path& path, std::chrono::system_clock::time_point at) {
    // Splits the time into seconds and remaining nanoseconds, as ageBeyondAbandonment does, but
    // takes the time from the caller and changes a single entry.
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    const timespec time{static_cast<time_t>(sinceEpoch / 1'000'000'000), static_cast<long>(sinceEpoch % 1'000'000'000)};
    const timespec times[2] = {time, time};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// With no other writer (this process holds the data folder's lock and nothing of its own runs yet), whatever
// interrupted work left goes at once, whatever its age, and so do the empty folders of the downloads folder, the
// downloads folder itself included. A kept download stays for its resumption, and so does everything that is not
// a leftover. With other writers possible, the same young leftovers stay.
TEST_F(LocalActionVersionCacheTest, WithNoOtherWriterEveryLeftoverGoesWhateverItsAge) {
    const auto uuid = UUID::random().uuidString();
    const auto walk = actionDirectory("walk");
    install("walk", "av_walk_v1");
    const auto staging = root / ".staging";
    const auto downloads = staging / "downloads";
    const std::vector<fs::path> leftovers{
        walk / "av_walk_v1" / ("frame-geometry.v1.bin." + uuid + ".tmp"),
        root / "pet-1" / ("install-manifest.json." + UUID::random().uuidString() + ".tmp"),
        walk / (".av_walk_v2-" + uuid + ".installing"),
        staging / ("av_walk_v3-" + uuid),
    };
    const auto plant = [&] {
        writeFile(leftovers[0], "a save cut short just now");
        writeFile(leftovers[1], "a save whose time lies ahead");
        // Written first and dated second, since writing would reset the time to now. A time a day
        // ahead gives a negative age, which no waiting period would call old soon, so this file
        // can go only when age is left out of account.
        touchAt(leftovers[1], std::chrono::system_clock::now() + std::chrono::hours(24));
        writeFile(leftovers[2] / "manifest.json", "{}");
        writeFile(leftovers[3] / "extracted/frames/frame_0001.webp", "frame");
        // Folders without a single file: three levels for one pet and one for the other. They must
        // disappear from the inside out, a parent becoming empty once its children are gone.
        fs::create_directories(downloads / "pet-1" / "walk" / "av_walk_v4");
        fs::create_directories(downloads / "pet-2");
    };
    plant();
    const auto listing = [&] {
        std::set<std::string> paths;
        for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
            paths.insert(entry.path().lexically_relative(root.path()).generic_string());
        }
        return paths;
    };
    const auto before = listing();

    // The listing has to be identical afterwards, so the empty download folders stay too while
    // another process might be about to fill them.
    EXPECT_EQ(cache.removeLeftoversOfInterruptedWork(OtherCacheWriters::possible), std::vector<fs::path>{});
    EXPECT_EQ(listing(), before) << "young leftovers went while another copy may be writing";

    const auto removed = cache.removeLeftoversOfInterruptedWork(OtherCacheWriters::none);
    // Checks through symlink_status, and looks each leftover up in the result instead of comparing
    // the whole result. That leaves open whether the emptied download folders are reported as
    // well.
    for (const auto& leftover : leftovers) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(leftover))) << leftover;
        EXPECT_NE(std::find(removed.begin(), removed.end(), leftover), removed.end()) << leftover;
    }
    EXPECT_FALSE(fs::exists(downloads)) << "empty download folders stayed";
    // The full remaining tree. The staging folder itself stays even though nothing is left in it;
    // the removal of empty folders stops at the downloads folder.
    EXPECT_EQ(listing(), (std::set<std::string>{"pet-1", "pet-1/actions", "pet-1/actions/walk",
                                                "pet-1/actions/walk/av_walk_v1", "pet-1/actions/walk/av_walk_v1/frames",
                                                "pet-1/actions/walk/av_walk_v1/frames/frame_0001.webp",
                                                "pet-1/actions/walk/av_walk_v1/frames/frame_0002.webp",
                                                "pet-1/actions/walk/av_walk_v1/manifest.json", ".staging"}));

    // A kept download keeps its folders; empty ones beside it go.
    writeFile(downloads / "pet-1" / "walk" / "av_walk_v5" / "action-version.zip", "resumable");
    // Lies beside the walk folder with its resumable archive. The idle branch goes up to its
    // topmost empty folder, while pet-1 stays because the archive is still below it.
    fs::create_directories(downloads / "pet-1" / "idle" / "av_idle_v1");
    (void)cache.removeLeftoversOfInterruptedWork(OtherCacheWriters::none);
    EXPECT_TRUE(fs::is_regular_file(downloads / "pet-1" / "walk" / "av_walk_v5" / "action-version.zip"));
    EXPECT_FALSE(fs::exists(downloads / "pet-1" / "idle"));
}

}  // namespace

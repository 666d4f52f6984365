/*
 * Checks the JSON file cache by what a caller can observe: the values returned, the number of
 * decoder runs and the number of entries held. Tests write files into a temporary directory, read
 * them through the fixture, then replace, delete or invalidate them and read again. Google Test
 * builds a new fixture for each test, so the cache starts without entries and the decoder count at
 * zero.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "localcache/LocalJSONFileCache.hpp"
#include "platform/FileSystem.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/TempDirectory.hpp"

using namespace plovtern;
namespace fs = std::filesystem;

namespace {

struct Named {
    std::string name;
};

// Rewrites the bytes in place (same inode) and puts the modification time back.
void overwriteKeepingDates(const fs::path& file, const std::string& bytes) {
    // The inner block closes the stream before the time is put back; a later flush would change
    // the modification time again.
    const auto modified = fs::last_write_time(file);
    {
        // Opening with both in and out keeps the existing bytes, so shorter text would leave a
        // tail and longer text would grow the file. The caller replaces 14 bytes with 14.
        std::ofstream out(file, std::ios::binary | std::ios::in | std::ios::out);
        out << bytes;
    }
    fs::last_write_time(file, modified);
}

class LocalJSONFileCacheTest : public ::testing::Test {
protected:
    plovtern::testing::TempDirectory temp;
    LocalJSONFileCache cache;
    int decodes = 0;

    fs::path write(const fs::path& relative, const std::string& bytes) {
        const auto file = temp / relative;
        fs::create_directories(file.parent_path());
        writeAtomically(file, bytes);
        return file;
    }
    Named readNamed(const fs::path& file) {
        return cache.readDecodable<Named>(file, [this](const std::string& bytes) {
            // Counted before parsing, so a decoder run that throws counts too.
            ++decodes;
            return Named{nlohmann::json::parse(bytes).at("name").get<std::string>()};
        });
    }
    std::string failureCode(const fs::path& file) {
        try {
            cache.readJSONObject(file);
        } catch (const DesktopBridgeFailure& failure) {
            EXPECT_FALSE(failure.details.has_value());
            return failure.code + " / " + failure.message;
        }
        return "(no failure)";
    }
};

TEST_F(LocalJSONFileCacheTest, ParsesAnUnchangedFileOnce) {
    const auto file = write("a/manifest.json", R"({"name":"one"})");
    EXPECT_EQ(readNamed(file).name, "one");
    EXPECT_EQ(readNamed(file).name, "one");
    EXPECT_EQ(decodes, 1);
    EXPECT_EQ(cache.readJSONObject(file), JSONValue(JSONValue::Object{{"name", "one"}}));
}

TEST_F(LocalJSONFileCacheTest, ServesTheCacheWhileTheSignatureMatches) {
    const auto file = write("m.json", R"({"name":"one"})");
    EXPECT_EQ(readNamed(file).name, "one");
    const auto before = LocalJSONFileSignature::of(file);
    overwriteKeepingDates(file, R"({"name":"two"})");
    // The check below needs equal signatures before and after the rewrite. Where they differ, a
    // second read of the file would be correct, so the test is skipped.
    if (LocalJSONFileSignature::of(file) != before) GTEST_SKIP() << "file system records no creation time";
    EXPECT_EQ(readNamed(file).name, "one");
    // No JSON object was stored for this file yet, so this read sees the new bytes while the
    // decoded value stays at the old one.
    EXPECT_EQ(cache.readJSONObject(file), JSONValue(JSONValue::Object{{"name", "two"}}));
}

TEST_F(LocalJSONFileCacheTest, ReadsAReplacedFileAgain) {
    const auto file = write("m.json", R"({"name":"one"})");
    EXPECT_EQ(readNamed(file).name, "one");
    const auto modified = fs::last_write_time(file);
    writeAtomically(file, R"({"name":"two"})");
    // Coarse file-system clocks could give both writes one instant; make the change visible.
    fs::last_write_time(file, modified + std::chrono::seconds(1));
    EXPECT_EQ(readNamed(file).name, "two");
    EXPECT_EQ(decodes, 2);
}

TEST_F(LocalJSONFileCacheTest, FailuresOfTheJSONObjectReader) {
    EXPECT_EQ(failureCode(temp / "absent.json"), "cache_manifest_missing / Local cache manifest is missing");
    EXPECT_EQ(failureCode(write("array.json", "[1, 2]")),
              "cache_manifest_invalid / Local cache manifest is not a JSON object");
    // Cut-off text fails in the parser, whereas 12 parses and is then refused for not being an
    // object. Neither leaves an entry.
    EXPECT_THROW(cache.readJSONObject(write("broken.json", "{\"a\":")), nlohmann::json::parse_error);
    EXPECT_THROW(cache.readJSONObject(write("scalar.json", "12")), DesktopBridgeFailure);
    EXPECT_EQ(cache.entryCount(), 0u);
}

TEST_F(LocalJSONFileCacheTest, ADeletedFileIsMissingAlthoughCached) {
    const auto file = write("m.json", R"({"name":"one"})");
    cache.readJSONObject(file);
    fs::remove(file);
    // A cached object does not stand in for its file: the read reports it missing, yet the entry
    // itself stays.
    EXPECT_EQ(failureCode(file), "cache_manifest_missing / Local cache manifest is missing");
    EXPECT_EQ(cache.entryCount(), 1u);
}

TEST_F(LocalJSONFileCacheTest, AFailedReadKeepsTheEarlierEntry) {
    const auto file = write("m.json", R"({"name":"one"})");
    readNamed(file);
    writeAtomically(file, "not json at all");
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(1));
    EXPECT_THROW(readNamed(file), nlohmann::json::parse_error);
    EXPECT_EQ(cache.entryCount(), 1u);
}

TEST_F(LocalJSONFileCacheTest, EachNamespaceHasItsOwnEntryAndInvalidateDropsAll) {
    const auto file = write("m.json", R"({"name":"one"})");
    const auto other = write("n.json", R"({"name":"two"})");
    cache.readJSONObject(file);
    readNamed(file);
    readNamed(other);
    EXPECT_EQ(cache.entryCount(), 3u);
    // The folder sub is not created, so the dotted path has to match without it. Both entries of
    // m.json go, the decoded value and the JSON object, which takes three down to one.
    cache.invalidate(temp / "sub" / ".." / "m.json");
    EXPECT_EQ(cache.entryCount(), 1u);
    readNamed(file);
    EXPECT_EQ(decodes, 3);
}

TEST_F(LocalJSONFileCacheTest, DotSegmentsShareOneKey) {
    const auto file = write("p/m.json", R"({"name":"one"})");
    // The folder q must exist for the operating system to open the path that goes through it and
    // back.
    fs::create_directories(temp / "p" / "q");
    readNamed(file);
    readNamed(temp / "p" / "." / "m.json");
    readNamed(temp / "p" / "q" / ".." / "m.json");
    EXPECT_EQ(decodes, 1);
    EXPECT_EQ(cache.entryCount(), 1u);
}

TEST_F(LocalJSONFileCacheTest, InvalidateUnderRespectsDirectoryBoundaries) {
    const auto inside = write("p1/actions/a/v/manifest.json", R"({"name":"in"})");
    const auto direct = write("p1/install-manifest.json", R"({"name":"direct"})");
    const auto sibling = write("p10/install-manifest.json", R"({"name":"sibling"})");
    for (const auto& file : {inside, direct, sibling}) cache.readJSONObject(file);
    cache.invalidateUnder(temp / "p1");
    // The text p1 also begins p10, so a plain prefix comparison would drop the sibling too and
    // leave 0 instead of 1.
    EXPECT_EQ(cache.entryCount(), 1u);
    cache.readJSONObject(sibling);
    // Still 1, so the remaining entry is the sibling's; had another one remained, this read would
    // make 2.
    EXPECT_EQ(cache.entryCount(), 1u);

    cache.readJSONObject(inside);
    cache.invalidateUnder((temp / "p1" / "actions").string() + "/");
    EXPECT_EQ(cache.entryCount(), 1u);
}

TEST_F(LocalJSONFileCacheTest, InvalidateUnderDropsAnEntryForTheDirectoryPathItself) {
    // A file named like a directory that is later invalidated as one.
    const auto file = write("p1", R"({"name":"x"})");
    cache.readJSONObject(file);
    cache.invalidateUnder(temp / "p1");
    EXPECT_EQ(cache.entryCount(), 0u);
}

TEST(LocalJSONFileCacheShared, IsOneInstance) {
    EXPECT_EQ(&LocalJSONFileCache::shared(), &LocalJSONFileCache::shared());
}

TEST_F(LocalJSONFileCacheTest, ConcurrentReadersAndInvalidatorsAgree) {
    const auto first = write("p1/m.json", R"({"name":"one"})");
    const auto second = write("p2/m.json", R"({"name":"two"})");
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    // Thread 0 invalidates 200 times while the other five read 200 times each. The files do not
    // change, so a value that differs from its file's name is an error whichever way the threads
    // interleave.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if (t == 0) {
                    cache.invalidateUnder(temp / "p1");
                    continue;
                }
                const auto& file = (i + t) % 2 == 0 ? first : second;
                const auto value = cache.readJSONObject(file);
                if (value.object()->at("name") != JSONValue(file == first ? "one" : "two")) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

/*
 * Builds ZIP archives, some of them damaged or with altered size fields, and checks what the
 * extractor writes or how it refuses them. A test passes fixture entries to the helpers, which
 * empty the destination, write the archive, extract it and turn the outcome into one text, empty
 * on success. Each run through the helper that returns also compares the tree outside the
 * destination before and after. Tests that change archive bytes write the archive first, patch it,
 * write it back and then extract without rebuilding it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "localcache/ZipArchiveExtractor.hpp"
#include "platform/ZipArchive.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/TempDirectory.hpp"
#include "support/ZipFixtures.hpp"

using namespace plovtern;
using namespace plovtern::testing;
namespace fs = std::filesystem;

namespace {

// Expected texts hold the code and the message together, because several refusals share a code and
// differ in the message alone.
const std::string countExceeded = "archive_entry_count_invalid: Archive entry count exceeds supported limit";
const std::string totalExceeded = "archive_entry_count_invalid: Archive total size exceeds supported limit";
const std::string countOrTotalInvalid = "archive_entry_count_invalid: Archive entry count or total size is invalid";
const std::string entryTooLarge = "archive_entry_unsupported: Archive entry exceeds supported size";
const std::string typeUnsupported = "archive_entry_unsupported: Archive entry type is unsupported";
const std::string encrypted = "archive_entry_unsupported: Archive entry is encrypted";
const std::string pathInvalid = "archive_entry_path_invalid: Archive entry path is unsafe or invalid";
const std::string openFailed = "archive_open_failed: Archive could not be opened";
// A label of these tests, not a text from the extractor: extract() returns it for a size mismatch
// raised while entry data is read.
const std::string statedSizeBroken = "ZIP entry data differs from its stated size";

DesktopPolicyProvider withArchiveLimits(std::int64_t maxEntries, std::int64_t maxEntryBytes,
                                        std::int64_t maxTotalBytes) {
    // Plain auto makes a copy, so the lowered limits stay in this provider and the fallback keeps
    // its own.
    auto provider = DesktopPolicyProvider::fallback();
    auto& archive = provider.policy.installSafety.archive;
    archive.maxEntries = maxEntries;
    archive.maxEntryBytes = maxEntryBytes;
    archive.maxTotalBytes = maxTotalBytes;
    return provider;
}

ZipFixtureEntry withMode(ZipFixtureEntry entry, std::uint32_t mode) {
    entry.unixMode = mode;
    return entry;
}

ZipFixtureEntry withEncryption(ZipFixtureEntry entry, ZipFixtureEntry::Encryption encryption) {
    entry.encryption = encryption;
    return entry;
}

// Makes one file per size with distinct names: {1000, 500} gives frames/0.png with 1000 bytes and
// frames/1.png with 500.
std::vector<ZipFixtureEntry> files(const std::vector<std::size_t>& sizes) {
    std::vector<ZipFixtureEntry> entries;
    for (std::size_t index = 0; index < sizes.size(); ++index) {
        entries.push_back(zipFile("frames/" + std::to_string(index) + ".png", std::string(sizes[index], 'x')));
    }
    return entries;
}

class ZipArchiveExtractorTest : public ::testing::Test {
protected:
    // Must stay the first member, because members are initialised in the order of declaration and
    // both paths below are built from it.
    TempDirectory temp;
    fs::path archive = temp / "action-version.zip";
    fs::path destination = temp / "extracted";

    void SetUp() override { fs::create_directory(destination); }

    void resetDestination() {
        fs::remove_all(destination);
        fs::create_directory(destination);
    }

    // Extracts the archive at `archive` and answers "code: message" of the refusal, or "" when
    // it was extracted. Whatever happens, nothing outside the destination may change.
    std::string extract(const DesktopPolicyProvider& policy = DesktopPolicyProvider::fallback()) {
        // Taken after the archive is in place, so writing the archive does not count as a change.
        // The destination is left out of the listing.
        const auto outside = treeListing(temp.path(), destination);
        std::string outcome;
        try {
            ZipArchiveExtractor(policy).extractArchive(archive, destination);
        } catch (const DesktopBridgeFailure& failure) {
            EXPECT_FALSE(failure.details.has_value());
            outcome = failure.errorDescription();
        } catch (const ZipArchiveError& error) {
            // Data that breaks what its entry states comes through unchanged.
            if (error.reason() != ZipArchiveError::Reason::sizeMismatch) throw;
            outcome = statedSizeBroken;
        }
        EXPECT_EQ(treeListing(temp.path(), destination), outside);
        return outcome;
    }

    std::string extract(const std::vector<ZipFixtureEntry>& entries,
                        const DesktopPolicyProvider& policy = DesktopPolicyProvider::fallback()) {
        // Starts from an empty destination, so files of an earlier case in the same test cannot
        // affect this outcome.
        resetDestination();
        writeZip(archive, entries);
        return extract(policy);
    }

    // A refusal of the check must come before the first byte is written.
    void expectRefusedUntouched(const std::vector<ZipFixtureEntry>& entries, const std::string& refusal,
                                const DesktopPolicyProvider& policy = DesktopPolicyProvider::fallback()) {
        EXPECT_EQ(extract(entries, policy), refusal);
        EXPECT_TRUE(fs::is_empty(destination));
    }
};

TEST_F(ZipArchiveExtractorTest, ExtractsACheckedArchive) {
    ASSERT_EQ(
        extract({zipDirectory("frames/"), zipFile("frames/0001.png", "one"), storedZipFile("frames/0002.png", "two"),
                 zipFile("manifest.json", "{}"), zipFile(".hidden/...", "dots"), zipFile("a..b/c.png", "c")}),
        "");
    EXPECT_EQ(treeListing(destination),
              (std::vector<std::string>{".hidden", ".hidden/...", "a..b", "a..b/c.png", "frames", "frames/0001.png",
                                        "frames/0002.png", "manifest.json"}));
    EXPECT_EQ(readBytes(destination / "frames/0002.png"), "two");
}

TEST_F(ZipArchiveExtractorTest, AllowsAtMostTheEntryCountOfThePolicy) {
    // Directories count as entries. Stored, since libzip sets up a deflate stream per entry.
    std::vector<ZipFixtureEntry> entries{zipDirectory("frames/")};
    // The loop adds 4095 files to the one directory, which makes 4096 entries, the largest number
    // accepted. The entry added further down is number 4097.
    for (int index = 1; index < 4096; ++index) entries.push_back(storedZipFile("frames/" + std::to_string(index), ""));
    EXPECT_EQ(extract(entries), "");
    EXPECT_EQ(treeListing(destination).size(), 4096u);

    entries.push_back(storedZipFile("one-too-many", ""));
    expectRefusedUntouched(entries, countExceeded);
}

TEST_F(ZipArchiveExtractorTest, AllowsEntriesAndTotalsUpToThePolicyLimits) {
    const auto policy = withArchiveLimits(8, 1000, 2500);
    // Each limit is tried at its value and one past it, with 8 entries, 1000 bytes per entry and
    // 2500 bytes in total: 1000 + 1000 + 500 is accepted, and one more byte is refused. Empty
    // files add nothing to the total, so nine of them fail on the count alone.
    const std::vector<std::pair<std::vector<std::size_t>, std::string>> cases{
        {{1000}, ""},
        {{1001}, entryTooLarge},
        {{1000, 1000, 500}, ""},
        {{1000, 1000, 501}, totalExceeded},
        {{0, 0, 0, 0, 0, 0, 0, 0}, ""},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0}, countExceeded},
    };
    for (const auto& [sizes, outcome] : cases) {
        SCOPED_TRACE(::testing::Message() << sizes.size() << " entries, first " << sizes.front());
        EXPECT_EQ(extract(files(sizes), policy), outcome);
        // Even empty files appear in the destination, so it is empty exactly when a refusal is
        // expected.
        EXPECT_EQ(fs::is_empty(destination), !outcome.empty());
    }
}

TEST_F(ZipArchiveExtractorTest, RefusesStatedSizesOverTheDefaultLimitsBeforeReadingAnyData) {
    struct Case {
        std::vector<std::uint32_t> statedSizes;
        std::string refusal;
    };
    // The first case states one byte more than 64 MiB. In the second, four entries of exactly 64
    // MiB pass the limit per entry and add up to 268435456 bytes, so the last single byte is what
    // exceeds the total.
    const std::vector<Case> cases{
        {{67108865}, entryTooLarge},
        {{67108864, 67108864, 67108864, 67108864, 1}, totalExceeded},
    };
    for (const auto& [statedSizes, refusal] : cases) {
        SCOPED_TRACE(refusal);
        resetDestination();
        std::vector<ZipFixtureEntry> entries;
        for (std::size_t index = 0; index < statedSizes.size(); ++index) {
            entries.push_back(zipFile(std::to_string(index) + ".png", "tiny"));
        }
        writeZip(archive, entries);
        auto bytes = readBytes(archive);
        for (std::size_t index = 0; index < statedSizes.size(); ++index) {
            // Each entry really holds four bytes, so a refusal can come from the stated sizes
            // alone.
            setStatedSize(bytes, std::to_string(index) + ".png", statedSizes[index]);
        }
        writeBytes(archive, bytes);
        EXPECT_EQ(extract(), refusal);
        EXPECT_TRUE(fs::is_empty(destination));
    }
}

TEST_F(ZipArchiveExtractorTest, RefusesPathsThatDifferOnlyInCase) {
    // On a file system that ignores case, the second entry of a pair would land on the first. The
    // third case pairs a directory with a file, so the closing slash must not make the two names
    // count as different.
    const std::vector<std::vector<ZipFixtureEntry>> cases{
        {zipFile("Frames/0001.png", "a"), zipFile("frames/0001.png", "b")},
        {zipDirectory("frames/"), zipDirectory("FRAMES/")},
        {zipDirectory("frames/"), zipFile("Frames", "file where the directory is")},
        {zipFile("manifest.json", "{}"), zipFile("MANIFEST.JSON", "{}")},
    };
    for (const auto& entries : cases) {
        SCOPED_TRACE(entries.back().name);
        expectRefusedUntouched(entries, pathInvalid);
    }
}

TEST_F(ZipArchiveExtractorTest, RefusesUnsafeOrMalformedPaths) {
    // Covers absolute paths, empty parts, parts of one or two dots, and backslashes. \"frames/..\"
    // would lead no further than the destination itself and is refused all the same. A directory
    // name may end in one slash, but \"frames//\" has an empty part.
    const std::vector<ZipFixtureEntry> cases{
        zipFile("/abs.png", "x"),
        zipFile("/", "x"),
        zipFile("../x.png", "x"),
        zipFile("frames/../../x.png", "x"),
        zipFile("frames/..", "x"),
        zipFile("..", "x"),
        zipFile("./x.png", "x"),
        zipFile("frames/./x.png", "x"),
        zipFile(".", "x"),
        zipFile("a//b.png", "x"),
        zipFile("", "x"),
        zipFile("a\\b.png", "x"),
        zipFile("..\\..\\x.png", "x"),
        zipFile("C:\\x.png", "x"),
        zipDirectory("/"),
        zipDirectory("frames//"),
        zipDirectory("../"),
        zipDirectory("./"),
        zipDirectory("//frames/"),
        zipDirectory("frames/../"),
    };
    for (const auto& entry : cases) {
        // The quotes keep the empty name visible in a failure report.
        SCOPED_TRACE("\"" + entry.name + "\"");
        // A good entry first: the check refuses the whole archive before anything is written.
        expectRefusedUntouched({zipFile("manifest.json", "{}"), entry}, pathInvalid);
    }
}

TEST_F(ZipArchiveExtractorTest, RefusesLinksAndSpecialEntries) {
    // The first link points to a neighbouring frame inside the destination, so the entry type
    // decides and not the target. The S_IF constants put the file type into the Unix mode beside
    // the 0644 permission bits.
    const std::vector<ZipFixtureEntry> cases{
        zipSymbolicLink("frames/0002.png", "0001.png"),   zipSymbolicLink("frames", "../../outside"),
        zipSymbolicLink("etc.png", "/etc/passwd"),        withMode(zipFile("pipe", ""), S_IFIFO | 0644),
        withMode(zipFile("tty", ""), S_IFCHR | 0644),     withMode(zipFile("disk", ""), S_IFBLK | 0644),
        withMode(zipFile("socket", ""), S_IFSOCK | 0644),
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        expectRefusedUntouched({zipFile("frames/0001.png", "frame"), entry}, typeUnsupported);
    }
}

TEST_F(ZipArchiveExtractorTest, RefusesEncryptedEntries) {
    for (const auto encryption : {ZipFixtureEntry::Encryption::aes256, ZipFixtureEntry::Encryption::traditional}) {
        expectRefusedUntouched(
            {zipFile("manifest.json", "{}"), withEncryption(zipFile("frames/0001.png", "secret frame"), encryption)},
            encrypted);
    }
}

TEST_F(ZipArchiveExtractorTest, StopsZipBombsAtTheLimitOrPastTheSizeTheyState) {
    // The limits are 1 MiB per entry and 1.5 MiB in total. Two entries of 1 MiB each therefore
    // pass one by one but fail together at 2 MiB, and the 8 MiB entry fails alone.
    const auto policy = withArchiveLimits(8, 1 << 20, 3 << 19);
    const auto bomb = std::string(8 << 20, '\0');
    const auto mebibyte = std::string(1 << 20, '\0');
    struct Case {
        std::string name;
        std::vector<ZipFixtureEntry> entries;
        std::vector<std::string> lyingEntries;  // their stated size becomes 100 bytes, stopping them there
        std::string refusal;
        // False where the stated sizes pass the check and the mismatch shows up during extraction,
        // when an earlier entry may already have been written.
        bool checkedBeforeWriting;
    };
    const std::vector<Case> cases{
        {"honest bomb", {zipFile("bomb.bin", bomb)}, {}, entryTooLarge, true},
        {"bomb stating 100 bytes", {zipFile("bomb.bin", bomb)}, {"bomb.bin"}, statedSizeBroken, false},
        {"second entry stating 100 bytes",
         {zipFile("a.bin", mebibyte), zipFile("b.bin", mebibyte)},
         {"b.bin"},
         statedSizeBroken,
         false},
        {"second entry over the total", {zipFile("a.bin", mebibyte), zipFile("b.bin", mebibyte)}, {}, totalExceeded,
         true},
    };
    for (const auto& [name, entries, lyingEntries, refusal, checkedBeforeWriting] : cases) {
        SCOPED_TRACE(name);
        resetDestination();
        writeZip(archive, entries);
        auto bytes = readBytes(archive);
        // Confirms that the zeros were compressed: up to 8 MiB of content has to fit in an archive
        // under 64 KiB, or the case would not test a bomb.
        ASSERT_LT(bytes.size(), 64u << 10);
        for (const auto& lying : lyingEntries) setStatedSize(bytes, lying, 100);
        writeBytes(archive, bytes);

        EXPECT_EQ(extract(policy), refusal);
        // Adds up what is left on disk, since an extraction that stops midway must also keep
        // within the limits per entry and in total.
        std::uintmax_t written = 0;
        for (const auto& file : fs::recursive_directory_iterator(destination)) {
            EXPECT_LE(file.file_size(), 1u << 20);
            written += file.file_size();
        }
        EXPECT_LE(written, 3u << 19);
        if (checkedBeforeWriting) {
            EXPECT_TRUE(fs::is_empty(destination));
        }
        // The refused entry itself is never left behind, half written.
        EXPECT_FALSE(fs::exists(destination / entries.back().name));
    }
}

TEST_F(ZipArchiveExtractorTest, RefusesAnArchiveWithoutEntries) {
    // A well-formed archive with no entries opens normally and is refused for its count, unlike
    // the zero-byte file in the next test, which cannot be opened.
    writeBytes(archive, emptyZipBytes());
    EXPECT_EQ(extract(), countOrTotalInvalid);
    EXPECT_TRUE(fs::is_empty(destination));
}

TEST_F(ZipArchiveExtractorTest, RefusesWhatIsNotAnArchive) {
    writeZip(archive, {zipFile("manifest.json", std::string(4000, 'm')), zipFile("frames/0001.png", "frame")});
    const auto valid = readBytes(archive);
    // A ZIP file is located through the record at its end, which takes at least 22 bytes, so
    // losing the last 10 is enough to make it unreadable. Half an archive and an empty file fail
    // in the same way.
    for (const auto& bytes : {std::string("plain text, not a zip"), valid.substr(0, valid.size() / 2),
                              valid.substr(0, valid.size() - 10), std::string()}) {
        SCOPED_TRACE(bytes.size());
        writeBytes(archive, bytes);
        EXPECT_EQ(extract(), openFailed);
        EXPECT_TRUE(fs::is_empty(destination));
    }
    // A missing archive gives the same refusal as an unreadable one.
    fs::remove(archive);
    EXPECT_EQ(extract(), openFailed);
}

TEST_F(ZipArchiveExtractorTest, ThrowsTheExtractionsChecksumFailureUnchanged) {
    writeZip(archive, {storedZipFile("frames/0001.png", "first frame"), storedZipFile("frames/0002.png", "second")});
    auto bytes = readBytes(archive);
    // The entry is stored without compression, so flipping one bit changes the content but not its
    // length. The size still matches and the checksum is what fails.
    bytes[dataOffset(bytes, "frames/0002.png")] ^= 0x01;
    writeBytes(archive, bytes);

    const auto outside = treeListing(temp.path(), destination);
    // Calls the extractor directly because extract() passes a checksum failure on before it
    // compares the trees. The first entry is intact and may already be written, so just the
    // corrupt one is required to be absent.
    try {
        ZipArchiveExtractor().extractArchive(archive, destination);
        ADD_FAILURE() << "extracted a corrupt entry";
    } catch (const ZipArchiveError& error) {
        EXPECT_EQ(error.reason(), ZipArchiveError::Reason::checksumMismatch);
    }
    EXPECT_EQ(treeListing(temp.path(), destination), outside);
    EXPECT_FALSE(fs::exists(destination / "frames/0002.png"));
}

}  // namespace

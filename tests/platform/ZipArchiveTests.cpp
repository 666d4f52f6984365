/*
 * Tests reading zip archives and extracting them into a directory when the archive may be damaged
 * or hostile. Most tests build an archive with the fixture helpers, sometimes alter its bytes, and
 * then extract it through ZipArchiveTest::extractFailure, which reduces the outcome to an error
 * reason or nullopt. That helper also compares everything around the destination before and after,
 * so each such test checks for escaping files too. Extraction goes through the entries in order,
 * so files finished before a refused entry stay, while the refused one must leave nothing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/ZipArchive.hpp"
#include "platform/async/TaskCore.hpp"
#include "support/TempDirectory.hpp"
#include "support/ZipFixtures.hpp"

namespace plovtern {
namespace {

namespace fs = std::filesystem;
using testing::dataOffset;
using testing::emptyZipBytes;
using testing::readBytes;
using testing::setStatedSize;
using testing::storedZipFile;
using testing::TempDirectory;
using testing::treeListing;
using testing::writeBytes;
using testing::writeZip;
using testing::zipDirectory;
using testing::zipFile;
using testing::ZipFixtureEntry;
using testing::zipSymbolicLink;
using ZipReason = ZipArchiveError::Reason;

// The fixed seed gives the same bytes on every run. Such data hardly compresses, so the packed
// entry stays about as large as the content, which the tests that cut or overwrite archives rely
// on.
std::string randomBytes(std::size_t count, unsigned seed = 7) {
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

// A checksum starts from 0; passing an earlier result instead continues it over further bytes.
std::uint32_t crcOf(std::string_view bytes) {
    return updateCRC32(0, std::as_bytes(std::span(bytes.data(), bytes.size())));
}

// Nullopt means that the body finished. Only ZipArchiveError is turned into a reason; any other
// exception passes through and fails the test.
std::optional<ZipReason> failureReason(const std::function<void()>& body) {
    try {
        body();
    } catch (const ZipArchiveError& error) {
        return error.reason();
    }
    return std::nullopt;
}

class ZipArchiveTest : public ::testing::Test {
protected:
    // Declared first because the two paths below are built from it, and members are initialised in
    // order of declaration.
    TempDirectory temp;
    fs::path archivePath = temp / "archive.zip";
    fs::path destination = temp / "out";

    void SetUp() override { fs::create_directory(destination); }

    // The archive itself lies in this area as well, so a change to the set of files beside the
    // destination is noticed.
    std::vector<std::string> outsideDestination() const { return treeListing(temp.path(), destination); }

    // Extracts archivePath and answers the failure, checking that nothing outside the
    // destination changed and that no partial file of the failing entry remains.
    std::optional<ZipReason> extractFailure(const ZipExtractionLimits& limits = {}) {
        // Taken before extraction so the two listings can be compared. What is inside the
        // destination is left for the calling test to check.
        const auto before = outsideDestination();
        const auto reason =
            failureReason([&] { ZipArchive::openForReading(archivePath).extract(destination, limits); });
        EXPECT_EQ(outsideDestination(), before);
        return reason;
    }
};

// 0xCBF43926 is the published CRC-32 result for the digits 1 to 9. Continuing over the rest of the
// data must give the same value as one pass, wherever the cut is, including an empty first part
// and cuts just around eight bytes.
TEST(ZipCRC32, MatchesTheCheckValueInAnySplit) {
    const std::string check = "123456789";
    EXPECT_EQ(crcOf(check), 0xCBF43926u);

    const auto bytes = randomBytes(1000);
    const auto whole = crcOf(bytes);
    for (const std::size_t split : {0, 1, 7, 8, 9, 500, 999}) {
        const auto head = crcOf(std::string_view(bytes).substr(0, split));
        const auto tail = std::string_view(bytes).substr(split);
        EXPECT_EQ(updateCRC32(head, std::as_bytes(std::span(tail.data(), tail.size()))), whole) << split;
    }
}

TEST_F(ZipArchiveTest, ListsEntriesInArchiveOrderWithWhatTheDirectoryStates) {
    const auto framePixels = std::string(5000, 'p');
    auto encrypted = zipFile("secret.bin", "hidden");
    encrypted.encryption = ZipFixtureEntry::Encryption::aes256;
    auto modeDirectory = zipFile("modes/dir-without-slash", "");
    // The mode marks a directory although the name lacks the trailing slash, so the kind cannot be
    // taken from the name alone.
    modeDirectory.unixMode = 040755;
    auto fifo = zipFile("pipe", "");
    // 010000 is the type of a named pipe and 020000 that of a character device; both are listed as
    // "other" instead of failing the listing.
    fifo.unixMode = 010644;
    auto device = zipFile("device", "");
    device.unixMode = 020644;
    writeZip(archivePath,
             {zipDirectory("frames/"), zipFile("frames/0001.png", framePixels), storedZipFile("notes.txt", "plain"),
              zipSymbolicLink("link", "frames/0001.png"), modeDirectory, fifo, device, encrypted});

    const auto archive = ZipArchive::openForReading(archivePath);
    ASSERT_EQ(archive.entryCount(), 8u);
    struct Expected {
        std::string path;
        ZipEntryKind kind;
        std::uint64_t size;
        bool encrypted;
    };
    // Listing needs no password and does not judge entries: links, devices and encrypted files
    // appear with their stated sizes. A link's size is the length of its target, 15 for
    // "frames/0001.png".
    const std::vector<Expected> expected{
        {"frames/", ZipEntryKind::directory, 0, false},
        {"frames/0001.png", ZipEntryKind::file, framePixels.size(), false},
        {"notes.txt", ZipEntryKind::file, 5, false},
        {"link", ZipEntryKind::symbolicLink, 15, false},
        {"modes/dir-without-slash", ZipEntryKind::directory, 0, false},
        {"pipe", ZipEntryKind::other, 0, false},
        {"device", ZipEntryKind::other, 0, false},
        {"secret.bin", ZipEntryKind::file, 6, true},
    };
    for (std::uint64_t index = 0; index < expected.size(); ++index) {
        const auto entry = archive.entry(index);
        SCOPED_TRACE(expected[index].path);
        EXPECT_EQ(entry.index, index);
        EXPECT_EQ(entry.path, expected[index].path);
        EXPECT_EQ(entry.kind, expected[index].kind);
        EXPECT_EQ(entry.uncompressedSize, expected[index].size);
        EXPECT_EQ(entry.isEncrypted, expected[index].encrypted);
    }
    EXPECT_EQ(archive.entry(1).crc32, crcOf(framePixels));
    EXPECT_LT(archive.entry(1).compressedSize, framePixels.size());  // deflated
    EXPECT_EQ(archive.entry(2).compressedSize, 5u);                  // stored
}

TEST_F(ZipArchiveTest, StreamsOneEntryInChunks) {
    const auto bytes = randomBytes(100'000);
    writeZip(archivePath, {zipFile("a.bin", "first"), zipFile("b.bin", bytes)});
    const auto archive = ZipArchive::openForReading(archivePath);

    auto reader = archive.openEntry(1);
    std::string read;
    // 100,000 is not a multiple of 4093, so at least one read returns less than a full buffer and
    // only the returned count may be appended.
    std::array<std::byte, 4093> buffer{};
    while (const auto count = reader.read(buffer)) read.append(reinterpret_cast<const char*>(buffer.data()), count);
    EXPECT_EQ(read, bytes);
    // Zero marks the end, and asking again after it has to stay zero.
    EXPECT_EQ(reader.read(buffer), 0u);
}

// The central directory and its end record stand at the end of a zip file, so losing even the last
// byte makes the archive unusable. That has to be noticed on opening, before any entry is
// extracted.
TEST_F(ZipArchiveTest, RefusesWhatIsNotAReadableArchive) {
    writeZip(archivePath, {zipFile("frames/0001.png", randomBytes(20'000)), zipFile("b.png", "b")});
    const auto archive = readBytes(archivePath);
    const std::vector<std::pair<std::string, std::string>> cases{
        {"garbage", "this is not a zip archive at all, just text"},
        {"first half", archive.substr(0, archive.size() / 2)},
        {"without its last byte", archive.substr(0, archive.size() - 1)},
        {"zip signature only", "PK\x03\x04"},
        {"empty file", ""},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        writeBytes(archivePath, bytes);
        EXPECT_EQ(failureReason([&] { ZipArchive::openForReading(archivePath); }), ZipReason::openFailed);
    }
    EXPECT_EQ(failureReason([&] { ZipArchive::openForReading(temp / "missing.zip"); }), ZipReason::openFailed);
}

TEST_F(ZipArchiveTest, AnEmptyArchiveHasNoEntriesAndExtractsNothing) {
    writeBytes(archivePath, emptyZipBytes());
    const auto archive = ZipArchive::openForReading(archivePath);
    EXPECT_EQ(archive.entryCount(), 0u);
    archive.extract(destination, {});
    EXPECT_TRUE(fs::is_empty(destination));
}

// The archive has no entries for "deep" and the folders below it, so missing parents are created
// for the file. The expected mode is 0644: readable by everyone, writable by the owner, not
// executable.
TEST_F(ZipArchiveTest, ExtractsFilesAndDirectoriesBelowTheDestination) {
    const auto big = randomBytes(300'000);
    writeZip(archivePath, {zipDirectory("frames/"), zipFile("frames/0001.png", big), zipDirectory("empty/"),
                           storedZipFile("deep/er/still/file.txt", "stored"), zipFile("top.json", "{}")});
    ZipArchive::openForReading(archivePath).extract(destination, {});

    EXPECT_EQ(treeListing(destination),
              (std::vector<std::string>{"deep", "deep/er", "deep/er/still", "deep/er/still/file.txt", "empty", "frames",
                                        "frames/0001.png", "top.json"}));
    EXPECT_EQ(readBytes(destination / "frames/0001.png"), big);
    EXPECT_EQ(readBytes(destination / "deep/er/still/file.txt"), "stored");
    EXPECT_EQ(fs::status(destination / "top.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// Links are refused wherever they point, even at a neighbour inside the destination. Paths are
// refused by their form and not by where they would end up: "./dot.png" and "a//b.png" would stay
// inside and are still rejected.
TEST_F(ZipArchiveTest, RefusesEntriesItMustNotWrite) {
    auto encrypted = zipFile("secret.png", "hidden");
    encrypted.encryption = ZipFixtureEntry::Encryption::traditional;
    auto fifo = zipFile("pipe", "");
    fifo.unixMode = 010644;
    const std::vector<std::pair<ZipFixtureEntry, ZipReason>> cases{
        {zipSymbolicLink("link.png", "../../outside.png"), ZipReason::unsupportedEntry},
        {zipSymbolicLink("inside.png", "ok.png"), ZipReason::unsupportedEntry},
        {fifo, ZipReason::unsupportedEntry},
        {encrypted, ZipReason::encryptedEntry},
        {zipFile("", "x"), ZipReason::unsafePath},
        {zipFile("/absolute.png", "x"), ZipReason::unsafePath},
        {zipFile("../escape.png", "x"), ZipReason::unsafePath},
        {zipFile("a/../../escape.png", "x"), ZipReason::unsafePath},
        {zipFile("./dot.png", "x"), ZipReason::unsafePath},
        {zipFile("a//b.png", "x"), ZipReason::unsafePath},
        {zipDirectory("../up/"), ZipReason::unsafePath},
        {zipDirectory("/"), ZipReason::unsafePath},
    };
    for (const auto& [entry, reason] : cases) {
        SCOPED_TRACE(entry.name);
        // Needed because files are not replaced: an ok.png left from the previous case would fail
        // the extraction before it reached the entry under test.
        fs::remove_all(destination);
        fs::create_directory(destination);
        // The good entry comes first, so its presence afterwards shows that extraction got as far
        // as the refused one and left nothing of it.
        writeZip(archivePath, {zipFile("ok.png", "fine"), entry});
        EXPECT_EQ(extractFailure(), reason);
        EXPECT_EQ(treeListing(destination), std::vector<std::string>{"ok.png"});
    }
}

TEST_F(ZipArchiveTest, NeverFollowsOrReplacesWhatTheDestinationAlreadyHolds) {
    const auto outside = temp / "outside";
    fs::create_directory(outside);
    fs::create_directory_symlink(outside, destination / "frames");
    // The target does not exist, so a write that followed this link would create a file in the
    // outside folder. The directory link above tests the same for a parent of the entry.
    fs::create_symlink(outside / "planted.png", destination / "planted.png");
    writeBytes(destination / "existing.png", "original");

    for (const auto* name : {"frames/0001.png", "planted.png", "existing.png"}) {
        SCOPED_TRACE(name);
        writeZip(archivePath, {zipFile(name, "payload")});
        EXPECT_EQ(extractFailure(), ZipReason::destinationFailed);
    }
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(readBytes(destination / "existing.png"), "original");
}

// Limits are inclusive: two entries of 6000 and 4000 bytes pass with exactly 2, 6000 and 10,000.
// Each further case lowers one number by one. With a total of 9999 the first file fits and stays,
// and the second is refused because it would bring the sum to 10,000.
TEST_F(ZipArchiveTest, CountsTheBytesItWritesAgainstTheLimits) {
    writeZip(archivePath, {zipFile("a.bin", randomBytes(6000)), zipFile("b.bin", randomBytes(4000, 8))});
    struct Case {
        ZipExtractionLimits limits;
        std::optional<ZipReason> failure;
    };
    const std::vector<Case> cases{
        {{2, 6000, 10'000}, std::nullopt},
        {{1, 6000, 10'000}, ZipReason::tooManyEntries},
        {{2, 5999, 10'000}, ZipReason::entryTooLarge},
        {{2, 6000, 9999}, ZipReason::archiveTooLarge},
    };
    for (const auto& [limits, failure] : cases) {
        SCOPED_TRACE(::testing::Message()
                     << limits.maxEntries << " " << limits.maxEntryBytes << " " << limits.maxTotalBytes);
        fs::remove_all(destination);
        fs::create_directory(destination);
        EXPECT_EQ(extractFailure(limits), failure);
        // The refused entry leaves nothing behind, and no file ever went past the limit.
        for (const auto& file : fs::recursive_directory_iterator(destination)) {
            EXPECT_LE(file.file_size(), limits.maxEntryBytes);
        }
        if (failure == ZipReason::entryTooLarge) {
            EXPECT_TRUE(fs::is_empty(destination));
        }
        if (failure == ZipReason::archiveTooLarge) {
            EXPECT_EQ(treeListing(destination), std::vector<std::string>{"a.bin"});
        }
    }
}

TEST_F(ZipArchiveTest, DoesNotTrustTheSizeAnEntryStates) {
    // Eight mebibytes of zeros deflate to a few kilobytes; the archive claims a hundred bytes.
    writeZip(archivePath, {zipFile("bomb.bin", std::string(8 << 20, '\0'))});
    auto bytes = readBytes(archivePath);
    // The archive now claims 100 bytes for content that inflates to 8,388,608.
    setStatedSize(bytes, "bomb.bin", 100);
    writeBytes(archivePath, bytes);
    ASSERT_EQ(ZipArchive::openForReading(archivePath).entry(0).uncompressedSize, 100u);

    // The entry is stopped one byte past what it states, well inside every limit: neither the
    // per-entry nor the total limit is ever reached, however tight above the stated size.
    const std::vector<ZipExtractionLimits> limits{
        {10, 1 << 30, 1 << 30},
        {10, 101, 1 << 30},
        {10, 1 << 30, 101},
        {10, 4096, 4096},
    };
    for (const auto& limit : limits) {
        SCOPED_TRACE(::testing::Message() << limit.maxEntryBytes << " " << limit.maxTotalBytes);
        EXPECT_EQ(extractFailure(limit), ZipReason::sizeMismatch);
        EXPECT_TRUE(fs::is_empty(destination));
    }
    // Below the stated size the limits still refuse first.
    EXPECT_EQ(extractFailure({10, 99, 1 << 30}), ZipReason::entryTooLarge);
    EXPECT_EQ(extractFailure({10, 1 << 30, 99}), ZipReason::archiveTooLarge);
    EXPECT_TRUE(fs::is_empty(destination));
}

TEST_F(ZipArchiveTest, RefusesDataShorterThanItStates) {
    writeZip(archivePath, {zipFile("short.bin", randomBytes(1000))});
    auto bytes = readBytes(archivePath);
    // One byte more than the entry holds, so content that simply ends early must not pass for a
    // complete file.
    setStatedSize(bytes, "short.bin", 1001);
    writeBytes(archivePath, bytes);
    EXPECT_EQ(extractFailure(), ZipReason::sizeMismatch);
    EXPECT_TRUE(fs::is_empty(destination));
}

TEST_F(ZipArchiveTest, RefusesDataThatFailsItsChecksum) {
    writeZip(archivePath, {storedZipFile("good.png", "good"), storedZipFile("frame.png", "original frame bytes")});
    auto bytes = readBytes(archivePath);
    // Changes one bit, turning the "g" of "original" into "G". The entry is stored uncompressed,
    // so it still reads without error and at the right length, and only the checksum can show the
    // change.
    bytes[dataOffset(bytes, "frame.png") + 3] ^= 0x20;
    writeBytes(archivePath, bytes);

    EXPECT_EQ(extractFailure(), ZipReason::checksumMismatch);
    EXPECT_EQ(treeListing(destination), std::vector<std::string>{"good.png"});
}

TEST_F(ZipArchiveTest, RefusesDataThatDoesNotInflate) {
    writeZip(archivePath, {zipFile("frame.png", randomBytes(50'000))});
    auto bytes = readBytes(archivePath);
    const auto data = dataOffset(bytes, "frame.png");
    // In a deflate stream the low three bits of 0xff announce a final block of the reserved type,
    // which a decoder has to reject. The failure is therefore one of reading, and the checksum is
    // never the deciding step.
    for (std::size_t offset = 0; offset < 64; ++offset) bytes[data + offset] = static_cast<char>(0xff);
    writeBytes(archivePath, bytes);

    EXPECT_EQ(extractFailure(), ZipReason::readFailed);
    EXPECT_TRUE(fs::is_empty(destination));
}

TEST_F(ZipArchiveTest, StopsWhenAskedToWithoutWriting) {
    writeZip(archivePath, {zipFile("a.png", "a"), zipFile("b.png", "b")});
    std::stop_source stop;
    // Requested before extraction begins, so not even the first entry may be written.
    stop.request_stop();
    // Stopping is reported as TaskCancelled and not as a ZipArchiveError, so extractFailure would
    // not turn it into a reason and the call is made directly.
    EXPECT_THROW(ZipArchive::openForReading(archivePath).extract(destination, {}, stop.get_token()),
                 async::TaskCancelled);
    EXPECT_TRUE(fs::is_empty(destination));
}

}  // namespace
}  // namespace plovtern

/*
 * Pins the geometry cache's binary file to a hand-assembled byte layout and checks what is
 * accepted, rejected or refused on writing. Expected bytes come from a small little-endian
 * builder, so an error shared by writer and reader cannot hide behind a round trip. The fixture
 * puts a manifest of known text into a temporary version folder; reads compare its digest, the ids
 * and the frame count with the file, and tests change them to provoke a mismatch. Codes and
 * messages separate damaged bytes (invalid) from well-formed bytes that belong to something else
 * (mismatch).
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FallbackPolicyTesting.hpp"
#include "FrameFixtures.hpp"
#include "animation/ActionFrameDecoder.hpp"
#include "animation/ActionFrameGeometryCache.hpp"
#include "platform/FileSystem.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/FailureTesting.hpp"
#include "support/TempDirectory.hpp"

using namespace plovtern;
using plovtern::testing::RGBAImage;
namespace fs = std::filesystem;

namespace {

using plovtern::testing::failureOf;
using plovtern::testing::fallbackPolicy;

// SHA-256("abc"), the manifest text of the golden version.
const std::vector<std::uint8_t> abcDigest{0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                          0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                          0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};

// Little-endian pieces of a hand-assembled file.
struct Bytes {
    // A std::string serves as the byte container because it may hold NUL bytes and compares
    // directly with what readFile returns.
    std::string data;
    // Appends without a length prefix, as the magic and the digest need. The methods return *this
    // so that a file reads as one chain in field order.
    Bytes& raw(const std::string& text) {
        data += text;
        return *this;
    }
    Bytes& raw(const std::vector<std::uint8_t>& bytes) {
        data.append(bytes.begin(), bytes.end());
        return *this;
    }
    // The cast keeps the bit pattern: 0xC0 stays 0xC0 in the file even where char is signed.
    Bytes& u8(std::uint8_t value) {
        data.push_back(static_cast<char>(value));
        return *this;
    }
    // The low byte goes first, so schema version 1 is 01 00. The 32-bit values are built from
    // this, low half first: 0x01020304 becomes 04 03 02 01.
    Bytes& u16(std::uint16_t value) { return u8(value & 0xFF).u8(value >> 8); }
    Bytes& u32(std::uint32_t value) { return u16(value & 0xFFFF).u16(value >> 16); }
    // The conversion to unsigned is modulo 2^32, so -1 is written as FF FF FF FF.
    Bytes& i32(std::int32_t value) { return u32(static_cast<std::uint32_t>(value)); }
    // The prefix counts bytes in 16 bits: "wave" is 04 00 and then its four letters. Text longer
    // than 65535 bytes would get a wrapped length here, so use it with short text.
    Bytes& string(const std::string& text) { return u16(static_cast<std::uint16_t>(text.size())).raw(text); }
};

// The defaults describe a valid file; a test changes a field and calls bytes(). Changing
// frameCount, width or height alters the declared numbers alone: two records with one bitset byte
// apiece are still written.
struct Golden {
    std::string petId = "pet-a";
    std::string actionId = "wave";
    std::string actionVersionId = "v1";
    std::uint16_t schemaVersion = 1;
    std::uint8_t threshold = 8;
    std::uint32_t frameCount = 2;
    std::uint32_t width = 3;
    std::uint32_t height = 2;
    // The sentinel for a frame without a rectangle: an origin of -1, -1 with no size.
    std::array<std::int32_t, 4> secondRect{-1, -1, 0, 0};
    // One byte is enough for the six pixels of a 3 x 2 frame; the two high bits stay unused.
    std::uint8_t secondBits = 0;

    // 3 x 2 frames: the first shows only its top-left pixel, the second nothing.
    std::string bytes() const {
        Bytes out;
        // These fields take 8 + 2 + 1 = 11 bytes, so the pet id's length is at offset 11 and its
        // text starts at 13. Tests that patch single bytes depend on these offsets.
        out.raw("QZTGEOM1").u16(schemaVersion).u8(threshold);
        out.string(petId).string(actionId).string(actionVersionId);
        // With the default ids the header ends here after 72 bytes: 11, then 7 + 6 + 4 for the
        // strings, 32 for the digest and 12 for the three counts.
        out.raw(abcDigest).u32(frameCount).u32(width).u32(height);
        // A record is x, y, width, height, the bitset's byte count and the bitset, here 21 bytes,
        // which makes the whole file 114. Bit 0 is the top-left pixel. Rectangles count y upwards
        // from the bottom, so the top row of two has y = 1.
        out.i32(0).i32(1).i32(1).i32(1).u32(1).u8(0b00000001);
        out.i32(secondRect[0]).i32(secondRect[1]).i32(secondRect[2]).i32(secondRect[3]).u32(1).u8(secondBits);
        return out.data;
    }
};

// The in-memory counterparts of the two records in Golden::bytes(); both sides have to change
// together.
PetFrameHitTestMask topLeftMask() { return {3, 2, {0b00000001}, Rect{{0, 1}, {1, 1}}}; }
PetFrameHitTestMask emptyMask() { return {3, 2, {0}, std::nullopt}; }

// Each test gets a new fixture and with it a new temporary folder. The folder names matter: a read
// without an expected pet id takes "pet-a" from the part before "actions".
struct ActionFrameGeometryCacheTest : ::testing::Test {
    plovtern::testing::TempDirectory root;
    fs::path versionDirectory = root / "pets" / "pet-a" / "actions" / "wave" / "v1";
    fs::path geometryFile = versionDirectory / "frame-geometry.v1.bin";

    // These three bytes hash to abcDigest. Reading a geometry file needs the manifest beside it,
    // so a test that uses another folder has to write one there too.
    void SetUp() override { plovtern::testing::writeFile(versionDirectory / "manifest.json", "abc"); }

    // Frame files need not exist for the geometry file; only their count matters.
    ActionFrameSequence sequence(std::size_t frames = 2) const {
        ActionFrameSequence result;
        result.actionId = "wave";
        result.actionVersionId = "v1";
        result.actionVersionDirectory = versionDirectory;
        result.actionVersionDirectoryPath = versionDirectory.string();
        for (std::size_t i = 1; i <= frames; ++i) result.frameURLs.push_back(versionDirectory / std::to_string(i));
        return result;
    }

    ActionFrameGeometryCachePayload goldenPayload() const {
        // After the digest come the frame count 2, the width 3 and the height 2.
        return {"pet-a", "wave", "v1", abcDigest, 2, 3, 2, {topLeftMask(), emptyMask()}};
    }

    ActionFrameTrackGeometry readGolden(const std::string& bytes, std::optional<std::string> expectedPetId = {}) const {
        // Replaces the geometry file on each call, so one test can read several variants in turn.
        plovtern::testing::writeFile(geometryFile, bytes);
        return ActionFrameGeometryCache::read(sequence(), geometryFile, expectedPetId, fallbackPolicy());
    }
};

TEST_F(ActionFrameGeometryCacheTest, WritesTheGoldenFileByteForByte) {
    ActionFrameGeometryCache::write(goldenPayload(), geometryFile, fallbackPolicy());
    // Comparing whole files also catches a wrong field order, width or padding, which reading the
    // file back with the same code might not.
    EXPECT_EQ(readFile(geometryFile), Golden{}.bytes());
    // The temporary sibling of the atomic write is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(versionDirectory), fs::directory_iterator()), 2);
}

TEST_F(ActionFrameGeometryCacheTest, ReadsTheGoldenFileKeyedFromOne) {
    const auto geometry = readGolden(Golden{}.bytes());
    ASSERT_EQ(geometry.frameMasksByFrameIndex.size(), 2u);
    EXPECT_EQ(geometry.frameMasksByFrameIndex.at(1), topLeftMask());
    EXPECT_EQ(geometry.frameMasksByFrameIndex.at(2), emptyMask());
    // The second frame shows nothing, so the visible area of the track is the first frame's
    // rectangle.
    EXPECT_EQ(geometry.visibleMask, (PetFrameVisibleMask{3, 2, Rect{{0, 1}, {1, 1}}}));
    EXPECT_EQ(geometry, goldenPayload().trackGeometry());
    // The pet id may also be given instead of inferred.
    EXPECT_EQ(readGolden(Golden{}.bytes(), "pet-a"), geometry);
}

TEST_F(ActionFrameGeometryCacheTest, ASentinelOverSetBitsTakesTheRectangleFromTheBitset) {
    Golden golden;
    golden.secondBits = 0b00100000;  // pixel 5: bottom row, last column
    // Bits count along the rows from the top: pixel 5 is 1 * 3 + 2, row 1 and column 2. The bottom
    // row has y = 0, hence the origin (2, 0).
    const auto geometry = readGolden(golden.bytes());
    EXPECT_EQ(geometry.frameMasksByFrameIndex.at(2).occupiedRect, (Rect{{2, 0}, {1, 1}}));

    // Any stored rectangle that is not a real one counts as absent.
    golden.secondRect = {0, 0, 0, 1};
    // The rectangle stored here has a width of 0, so the bitset decides again.
    EXPECT_EQ(readGolden(golden.bytes()).frameMasksByFrameIndex.at(2).occupiedRect, (Rect{{2, 0}, {1, 1}}));
}

// Builds the payload in two ways, from the frame files and from frames decoded beforehand, and
// expects equal results. The file written from the first is read back in between.
TEST_F(ActionFrameGeometryCacheTest, RoundTripsMasksDecodedFromRealFrames) {
    const auto directory = root / "cache" / "pet-b" / "actions" / "jump" / "r2";
    plovtern::testing::writeInstalledVersion(
        directory, "jump", "r2", {RGBAImage(40, 30).fill(5, 5, 10, 10), RGBAImage(40, 30), RGBAImage(40, 30, 255)});
    ActionFrameSequence jump;
    jump.actionId = "jump";
    jump.actionVersionId = "r2";
    jump.actionVersionDirectory = directory;
    jump.manifest.frameSize = {40, 30};
    for (int i = 1; i <= 3; ++i)
        jump.frameURLs.push_back(directory / ("frames/frame_000" + std::to_string(i) + ".webp"));

    const auto payload = ActionFrameGeometryCache::makePayload(std::nullopt, jump, std::nullopt, fallbackPolicy());
    EXPECT_EQ(payload.petId, "pet-b");  // from the folder layout
    EXPECT_EQ(payload.frameCount, 3);
    EXPECT_EQ(payload.frameWidth, 40);
    EXPECT_EQ(payload.frameHeight, 30);
    EXPECT_EQ(payload.manifestSHA256.size(), 32u);
    // The square starts 5 rows below the top and is 10 high, so in a frame of 30 rows its bottom
    // edge is at y = 30 - 5 - 10 = 15.
    EXPECT_EQ(payload.frameMasks[0].occupiedRect, (Rect{{5, 15}, {10, 10}}));
    EXPECT_FALSE(payload.frameMasks[1].occupiedRect);

    const auto file = directory / "frame-geometry.v1.bin";
    ActionFrameGeometryCache::write(payload, file, fallbackPolicy());
    const auto geometry = ActionFrameGeometryCache::read(jump, file, std::nullopt, fallbackPolicy());
    EXPECT_EQ(geometry, payload.trackGeometry());
    EXPECT_FALSE(geometry.frameMasksByFrameIndex.at(2).occupiedRect);

    // Frames decoded already give the same payload without touching the frame files again.
    std::vector<ActionFrame> frames;
    // Frame 2 is decoded with the flag off, so the list mixes both settings, and the payload still
    // has to be equal.
    for (int i = 1; i <= 3; ++i)
        frames.push_back(ActionFrameDecoder::decodeFrame(jump, i, i != 2, fallbackPolicy(), std::nullopt));
    // A second decode would now fail for lack of files. The manifest stays, because its digest is
    // part of the payload.
    fs::remove_all(directory / "frames");
    EXPECT_EQ(ActionFrameGeometryCache::makePayload("pet-b", jump, frames, fallbackPolicy()), payload);
}

TEST_F(ActionFrameGeometryCacheTest, RejectsDamagedOrForeignFiles) {
    const std::string golden = Golden{}.bytes();
    const std::string truncated = "Action frame geometry cache is truncated";
    const std::string invalid = "Action frame geometry cache is invalid";
    const std::string badString = "Action frame geometry string is invalid";
    const std::string mismatch = "Action frame geometry cache does not match action version";
    // Builds the valid file with one field changed, so that a case differs from the golden bytes
    // in that respect alone.
    const auto with = [](auto change) {
        Golden golden;
        change(golden);
        return golden.bytes();
    };
    // An empty action or version id is a damaged string, but an empty pet id is how the layout
    // says there is none, so it is a mismatch with the folder's pet-a. A frame count of 3 over two
    // records is a mismatch and not a truncation, because the count is compared with the sequence
    // before the records are read.
    struct Case {
        std::string name;
        std::string bytes;
        std::string code;
        std::string message;
    };
    std::string badMagic = golden;
    // Offset 7 is the last character of the magic.
    badMagic[7] = '2';
    std::string badUTF8 = golden;
    // Offset 14 is the second byte of the pet id's text, which starts at 13.
    badUTF8[14] = '\xC0';  // the pet id's "e" becomes the lead of an overlong form
    std::string badBitsetCount = golden;
    // The file ends with a four-byte count and one bitset byte, so size - 5 is the low byte of
    // that count. It claims 2 bytes where six pixels need 1.
    badBitsetCount[golden.size() - 5] = 2;  // the last record's byte count
    for (const auto& c : std::vector<Case>{
             {"one byte short", golden.substr(0, golden.size() - 1), "frame_geometry_cache_invalid", truncated},
             {"one byte more", golden + '\0', "frame_geometry_cache_invalid",
              "Action frame geometry cache has trailing data"},
             {"only the magic", golden.substr(0, 8), "frame_geometry_cache_invalid", truncated},
             {"empty", "", "frame_geometry_cache_invalid", truncated},
             {"magic", badMagic, "frame_geometry_cache_invalid", invalid},
             {"schema version", with([](Golden& g) { g.schemaVersion = 2; }), "frame_geometry_cache_invalid", invalid},
             {"alpha threshold", with([](Golden& g) { g.threshold = 9; }), "frame_geometry_cache_invalid", invalid},
             {"not UTF-8", badUTF8, "frame_geometry_cache_invalid", badString},
             {"empty action id", with([](Golden& g) { g.actionId = ""; }), "frame_geometry_cache_invalid", badString},
             {"empty version id", with([](Golden& g) { g.actionVersionId = ""; }), "frame_geometry_cache_invalid",
              badString},
             {"bitset size", badBitsetCount, "frame_geometry_cache_invalid",
              "Action frame geometry bitset size is invalid"},
             {"action id", with([](Golden& g) { g.actionId = "jump"; }), "frame_geometry_cache_mismatch", mismatch},
             {"version id", with([](Golden& g) { g.actionVersionId = "v2"; }), "frame_geometry_cache_mismatch",
              mismatch},
             {"pet id", with([](Golden& g) { g.petId = "pet-b"; }), "frame_geometry_cache_mismatch", mismatch},
             {"no pet id", with([](Golden& g) { g.petId = ""; }), "frame_geometry_cache_mismatch", mismatch},
             {"frame count", with([](Golden& g) { g.frameCount = 3; }), "frame_geometry_cache_mismatch", mismatch},
             {"zero width", with([](Golden& g) { g.width = 0; }), "frame_geometry_cache_mismatch", mismatch},
             {"zero height", with([](Golden& g) { g.height = 0; }), "frame_geometry_cache_mismatch", mismatch},
             // Whose file it is is settled before any frame record is read.
             {"another action, truncated", with([](Golden& g) { g.actionId = "jump"; }).substr(0, 80),
              "frame_geometry_cache_mismatch", mismatch}}) {
        // The case cut at 80 bytes keeps the 72-byte header and 8 bytes of the first record,
        // enough to tell that the action is another one.
        const auto failure = failureOf([&] { readGolden(c.bytes); });
        EXPECT_EQ(failure.code, c.code) << c.name;
        EXPECT_EQ(failure.message, c.message) << c.name;
        EXPECT_FALSE(failure.details) << c.name;
    }
}

TEST_F(ActionFrameGeometryCacheTest, AChangedManifestMakesTheFileStale) {
    plovtern::testing::writeFile(geometryFile, Golden{}.bytes());
    // The new text has the same length as the old, so the digest is what has to show the change.
    plovtern::testing::writeFile(versionDirectory / "manifest.json", "abd");
    EXPECT_EQ(failureOf([&] {
                  ActionFrameGeometryCache::read(sequence(), geometryFile, std::nullopt, fallbackPolicy());
              }).code,
              "frame_geometry_cache_mismatch");
    // A missing manifest is a file system error and is passed on as such, not turned into a
    // mismatch.
    fs::remove(versionDirectory / "manifest.json");
    EXPECT_THROW(ActionFrameGeometryCache::read(sequence(), geometryFile, std::nullopt, fallbackPolicy()),
                 fs::filesystem_error);
}

TEST_F(ActionFrameGeometryCacheTest, HugeDeclaredSizesFailOnTheBytesActuallyThere) {
    // A 185363 x 185363 frame needs a 4 GiB bitset; the file holds none of it.
    Golden golden;
    // 185363 is the largest side of a square frame whose bitset size still fits 32 bits: it needs
    // 4294930222 bytes, and a side of 185364 would need more than 4294967295.
    golden.width = 185363;
    golden.height = 185363;
    golden.frameCount = 2;
    // Keeps the 72 header bytes, added up field by field, and drops both golden records.
    Bytes bytes{golden.bytes().substr(0, 8 + 2 + 1 + 7 + 6 + 4 + 32 + 12)};
    const std::uint64_t bitsetByteCount = (std::uint64_t{185363} * 185363 + 7) / 8;
    // Guards the test itself: a larger count would be wrapped by the cast below and fail for
    // another reason.
    ASSERT_LE(bitsetByteCount, 0xFFFFFFFFu);
    // The declared count is the right one for the frame size, so the size check passes and the
    // shortage of bytes has to be what fails.
    bytes.i32(-1).i32(-1).i32(0).i32(0).u32(static_cast<std::uint32_t>(bitsetByteCount)).raw("only a few bytes");
    const auto failure = failureOf([&] { readGolden(bytes.data); });
    EXPECT_EQ(failure.code, "frame_geometry_cache_invalid");
    EXPECT_EQ(failure.message, "Action frame geometry cache is truncated");

    // The largest sizes: the byte count can never match a 32-bit field.
    golden.width = 0xFFFFFFFF;
    // The product is just below 2^64, so it still fits 64 bits; divided by 8 it is about 2^61, far
    // above what the count field can say.
    golden.height = 0xFFFFFFFF;
    EXPECT_EQ(failureOf([&] { readGolden(golden.bytes()); }).message, "Action frame geometry bitset size is invalid");
}

TEST_F(ActionFrameGeometryCacheTest, WithoutAPetIdOutsideThePetLayout) {
    // No folder is called "actions" here, so no pet id can be inferred from the path.
    const auto loose = root / "loose" / "wave-v1";
    plovtern::testing::writeFile(loose / "manifest.json", "abc");
    auto looseSequence = sequence();
    looseSequence.actionVersionDirectory = loose;

    auto payload = goldenPayload();
    payload.petId = std::nullopt;
    const auto file = loose / "frame-geometry.v1.bin";
    ActionFrameGeometryCache::write(payload, file, fallbackPolicy());
    Golden golden;
    // A missing pet id is stored as a string of length 0, the two bytes 00 00.
    golden.petId = "";
    EXPECT_EQ(readFile(file), golden.bytes());

    EXPECT_EQ(ActionFrameGeometryCache::read(looseSequence, file, std::nullopt, fallbackPolicy()),
              payload.trackGeometry());
    // A caller that names a pet must not be given a file that names none.
    EXPECT_EQ(failureOf([&] { ActionFrameGeometryCache::read(looseSequence, file, "pet-a", fallbackPolicy()); }).code,
              "frame_geometry_cache_mismatch");
}

TEST_F(ActionFrameGeometryCacheTest, WritingRefusesWhatTheLayoutCannotHoldAndWritesNothing) {
    const std::string badString = "Action frame geometry string is invalid";
    const std::string dimensions = "Action frame geometry dimensions do not match";
    const std::string unprepared = "Action frame geometry cannot be prepared";
    // A change breaks one rule of an otherwise valid payload. 65536 characters are one more than a
    // 16-bit length can state.
    struct Case {
        std::string name;
        std::function<void(ActionFrameGeometryCachePayload&)> change;
        std::string message;
    };
    for (const auto& c :
         std::vector<Case>{{"empty action id", [](auto& p) { p.actionId = ""; }, badString},
                           {"empty version id", [](auto& p) { p.actionVersionId = ""; }, badString},
                           {"long pet id", [](auto& p) { p.petId = std::string(65536, 'p'); }, badString},
                           {"long action id", [](auto& p) { p.actionId = std::string(65536, 'a'); }, badString},
                           {"mask of another size",
                            [](auto& p) {
                                // 2 x 3 has the same six pixels and one-byte bitset as 3 x 2, so
                                // the dimensions themselves have to be compared.
                                p.frameMasks[1] = PetFrameHitTestMask{2, 3, {0}, std::nullopt};
                            },
                            dimensions},
                           {"bitset of another length",
                            [](auto& p) {
                                // Six pixels need one byte; two are one too many.
                                p.frameMasks[1].visibilityBitsetStorage = {0, 0};
                            },
                            dimensions},
                           {"width beyond 32 bits", [](auto& p) { p.frameWidth = 0x100000000; }, dimensions},
                           {"short digest", [](auto& p) { p.manifestSHA256.pop_back(); }, unprepared},
                           {"count not the masks'", [](auto& p) { p.frameCount = 3; }, unprepared},
                           {"no masks",
                            [](auto& p) {
                                // Count and masks agree at zero, so it is the lack of frames that
                                // is refused.
                                p.frameMasks.clear();
                                p.frameCount = 0;
                            },
                            unprepared}}) {
        auto payload = goldenPayload();
        c.change(payload);
        const auto failure =
            failureOf([&] { ActionFrameGeometryCache::write(payload, geometryFile, fallbackPolicy()); });
        EXPECT_EQ(failure.code, "frame_geometry_invalid") << c.name;
        EXPECT_EQ(failure.message, c.message) << c.name;
        // No case may leave a file behind, so the payload has to be checked before the target
        // appears.
        EXPECT_FALSE(fs::exists(geometryFile)) << c.name;
    }
    // The longest string that fits is written.
    auto payload = goldenPayload();
    payload.petId = std::string(65535, 'p');
    ActionFrameGeometryCache::write(payload, geometryFile, fallbackPolicy());
    // The 5 bytes of "pet-a" give way to 65535, so the file grows from 114 to 65644 bytes.
    EXPECT_EQ(fs::file_size(geometryFile), Golden{}.bytes().size() + 65535 - 5);
}

TEST_F(ActionFrameGeometryCacheTest, PayloadsNeedOneSameSizedMaskPerFrame) {
    const auto directory = root / "p" / "actions" / "a" / "v";
    // Both frames decode, but 8 x 8 and 8 x 6 cannot share the one width and height in the header.
    plovtern::testing::writeInstalledVersion(directory, "a", "v", {RGBAImage(8, 8, 255), RGBAImage(8, 6, 255)});
    ActionFrameSequence mixed;
    mixed.actionId = "a";
    mixed.actionVersionId = "v";
    mixed.actionVersionDirectory = directory;
    mixed.frameURLs = {directory / "frames/frame_0001.webp", directory / "frames/frame_0002.webp"};
    const auto unprepared = [&](const std::optional<std::vector<ActionFrame>>& frames, const ActionFrameSequence& s) {
        const auto failure =
            failureOf([&] { ActionFrameGeometryCache::makePayload("p", s, frames, fallbackPolicy()); });
        EXPECT_EQ(failure.code, "frame_geometry_invalid");
        EXPECT_EQ(failure.message, "Action frame geometry cannot be prepared");
    };
    unprepared(std::nullopt, mixed);

    const auto frame = ActionFrameDecoder::decodeFrame(mixed.frameURLs[0], 1, true, fallbackPolicy(), std::nullopt);
    unprepared(std::vector<ActionFrame>{frame}, mixed);                 // fewer frames than files
    unprepared(std::vector<ActionFrame>{frame, ActionFrame{}}, mixed);  // a frame without image or mask
    auto empty = mixed;
    empty.frameURLs.clear();
    // No frames at all is refused like a wrong number of them.
    unprepared(std::nullopt, empty);

    // A frame that cannot be decoded names its one-based number.
    plovtern::testing::writeFile(mixed.frameURLs[1], "broken");
    const auto failure =
        failureOf([&] { ActionFrameGeometryCache::makePayload("p", mixed, std::nullopt, fallbackPolicy()); });
    EXPECT_EQ(failure.code, "frame_decode_failed");
    // The index is a JSON number held as a double, hence 2.0.
    EXPECT_EQ(failure.details, JSONValue(JSONValue::Object{{"frameIndex", JSONValue(2.0)}}));
}

TEST(ActionFrameGeometryCacheInferredPetId, ReadsThePetBeforeTheLastActionsFolder) {
    struct Case {
        std::string path;
        std::optional<std::string> petId;
    };
    // The last "actions" folder counts if a pet name stands before it and at least two parts
    // follow. So ".../pet-a/actions/wave" gives nothing for want of a version, and
    // "/actions/wave/v1" nothing for want of a pet. A "." part and a trailing slash change
    // nothing, while the case of "actions" matters.
    for (const auto& c : std::vector<Case>{{"/cache/pet-a/actions/wave/v1", "pet-a"},
                                           {"/cache/pet-a/actions/wave/v1/", "pet-a"},
                                           {"/cache/pet-a/actions/./wave/v1", "pet-a"},
                                           {"/cache/x/actions/pet-b/actions/wave/v1", "pet-b"},
                                           {"/cache/pet-a/actions/wave/v1/extra", "pet-a"},
                                           {"pet-a/actions/wave/v1", "pet-a"},
                                           {"/cache/pet-a/actions/wave", std::nullopt},
                                           {"actions/wave/v1", std::nullopt},
                                           {"/actions/wave/v1", std::nullopt},
                                           {"/cache/pet-a/Actions/wave/v1", std::nullopt},
                                           {"", std::nullopt}}) {
        EXPECT_EQ(ActionFrameGeometryCache::inferredPetId(c.path), c.petId) << c.path;
    }
}

}  // namespace

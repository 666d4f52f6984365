/*
 * Exercises the store that keeps one record of a downloaded update beside its package, from saving
 * and loading to verifying and clearing. The fixture places a package in a temporary updates
 * folder, save writes the record for it, and the tests then damage one or the other before calling
 * the store again. Broken hand-offs fail with a coded failure, while text that does not decode
 * throws the decoder's or parser's own error. Decoding is also tested directly on JSON text,
 * without a store.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <tuple>
#include <vector>

#include "platform/FileSystem.hpp"
#include "platform/SHA256.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "policy/PolicyDecoding.hpp"
#include "support/FailureTesting.hpp"
#include "support/TempDirectory.hpp"
#include "updates/PendingReleaseUpdateStore.hpp"
#include "updates/ReleaseUpdateTesting.hpp"

using namespace plovtern;
using plovtern::testing::entriesOf;
using plovtern::testing::failureOf;
using plovtern::testing::TempDirectory;
using plovtern::testing::verifiedPackage;

namespace {

// The fixture names the updates folder without creating it, so a test that saves nothing can check
// that the store leaves the disk untouched.
class PendingReleaseUpdateStoreTest : public ::testing::Test {
protected:
    // A verified package of `bytes` in the updates directory, as the downloader leaves it.
    ReleaseUpdatePackageDownloadResult downloaded(const std::string& fileName, const std::string& bytes,
                                                  const std::string& version = "1.2.3") {
        return verifiedPackage(updates, fileName, bytes, version, "123");
    }

    // Rewrites the record file with `change` applied to its JSON.
    void editRecord(const std::function<void(nlohmann::json&)>& change) {
        // Edits the file through the plain JSON library and so gets around the store's own checks,
        // which lets a test write records that save would not produce. A record must have been
        // saved first.
        auto json = nlohmann::json::parse(readFile(store.metadataURL()));
        change(json);
        writeAtomically(store.metadataURL(), json.dump(2));
    }

    // Members are initialised in the order of declaration, and each of these uses the one before
    // it, so the order must stay. The directory is also destroyed last.
    TempDirectory root;
    std::filesystem::path updates = root / "ReleaseUpdates";
    PendingReleaseUpdateStore store = PendingReleaseUpdateStore::make(updates, DesktopPolicyProvider::fallback());
};

TEST_F(PendingReleaseUpdateStoreTest, ASavedRecordIsWrittenSortedAndReadBack) {
    const auto result = downloaded("app-1.2.3.dmg", "package bytes");
    const auto record = store.save(result, true, "2026-03-05T08:09:10.123Z");

    // The size 13 is the length of "package bytes", and the digest is the one the download result
    // reported.
    EXPECT_EQ(record, (PendingReleaseUpdate{1, "1.2.3", "123", "stable", "1.0.0", "2026-03-01T00:00:00Z", true,
                                            "app-1.2.3.dmg", 13, result.sha256, "2026-03-05T08:09:10.123Z"}));
    EXPECT_EQ(store.metadataURL(), updates / "pending-release-update.json");
    const std::string text = readFile(store.metadataURL());
    std::vector<std::size_t> positions;
    for (const char* key : {"build", "channel", "minimumSupportedVersion", "packageFileName", "packageSHA256",
                            "packageSizeBytes", "preparedAt", "releasedAt", "required", "schemaVersion", "version"}) {
        // The line break and two spaces in front tie the match to a top-level key of the indented
        // form, so the same word inside a value is not found.
        positions.push_back(text.find("\n  \"" + std::string(key) + "\": "));
    }
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << text;
    // A missing key gives npos, the largest position there is. If the last key were missing, the
    // list would still be sorted, so absence needs a check of its own.
    EXPECT_EQ(std::count(positions.begin(), positions.end(), std::string::npos), 0) << text;
    EXPECT_EQ(store.load(), record);
    EXPECT_EQ(entriesOf(updates), (std::vector<std::string>{"app-1.2.3.dmg", "pending-release-update.json"}));
}

// The size 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992, so the
// bytes survive only if the size stays an integer throughout. The version covers escaped quotes, a
// non-ASCII letter and an unescaped slash.
TEST_F(PendingReleaseUpdateStoreTest, TheRecordKeepsItsBytesThroughADecodeAndAnEncode) {
    // The parser library's indented form, as the record has always been written.
    const std::string fixture = R"({
  "build": "123",
  "channel": "stable",
  "minimumSupportedVersion": "1.0.0",
  "packageFileName": "app-1.2.3.dmg",
  "packageSHA256": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
  "packageSizeBytes": 9007199254740993,
  "preparedAt": "2026-03-05T08:09:10.123Z",
  "releasedAt": "2026-03-01T00:00:00Z",
  "required": false,
  "schemaVersion": 1,
  "version": "1.2.3 \"beta\" café/x"
})";
    // Confirms first that the fixture is in the library's own form, so that a mismatch on the next
    // line can only come from the record's decode and encode.
    ASSERT_EQ(nlohmann::json::parse(fixture).dump(2), fixture);
    EXPECT_EQ(PendingReleaseUpdate::decode(fixture).encoded(), fixture);
}

TEST_F(PendingReleaseUpdateStoreTest, SavingTwiceKeepsOneRecordTheSecond) {
    store.save(downloaded("app-1.2.3.dmg", "one"), false, "first");
    const auto second = store.save(downloaded("app-1.2.4.dmg", "two", "1.2.4"), true, "second");
    EXPECT_EQ(store.load(), second);
    // The second save replaces the record but leaves the first package in place, since saving does
    // not clean up older downloads.
    EXPECT_EQ(entriesOf(updates),
              (std::vector<std::string>{"app-1.2.3.dmg", "app-1.2.4.dmg", "pending-release-update.json"}));
}

TEST_F(PendingReleaseUpdateStoreTest, WithoutARecordLoadFindsNothingAndClearingTheRecordDoesNothing) {
    EXPECT_EQ(store.load(), std::nullopt);
    store.clearMetadata();
    // Neither call may create the folder as a side effect.
    EXPECT_FALSE(std::filesystem::exists(updates));
}

TEST_F(PendingReleaseUpdateStoreTest, ABrokenRecordFailsWithItsHandOffCode) {
    struct Case {
        const char* name;
        std::function<void()> breakIt;
        std::string code;
    };
    // The two bad names point to files that do not exist, yet they give the filename code and not
    // the missing-package code, so the name is checked before the file is looked for.
    const std::vector<Case> cases{
        {"schema version 2", [&] { editRecord([](auto& json) { json["schemaVersion"] = 2; }); },
         "release_handoff_invalid"},
        {"package deleted", [&] { std::filesystem::remove(updates / "app-1.2.3.dmg"); },
         "release_handoff_missing_package"},
        {"package name with a path", [&] { editRecord([](auto& json) { json["packageFileName"] = "../app.dmg"; }); },
         "release_package_filename_invalid"},
        {"hidden package name", [&] { editRecord([](auto& json) { json["packageFileName"] = ".app.dmg"; }); },
         "release_package_filename_invalid"},
    };
    for (const auto& c : cases) {
        // Saving again restores both package and record, which undoes the damage of the row
        // before.
        store.save(downloaded("app-1.2.3.dmg", "bytes"), false, "now");
        c.breakIt();
        const auto failure = failureOf([&] { store.load(); });
        EXPECT_EQ(failure.code, c.code) << c.name;
    }
}

// These errors reach the caller as they are, without a hand-off code, so code that calls load has
// to handle them besides the coded failures.
TEST_F(PendingReleaseUpdateStoreTest, AnUndecodableRecordFailsWithTheDecodingError) {
    store.save(downloaded("app-1.2.3.dmg", "bytes"), false, "now");
    editRecord([](auto& json) { json["packageSizeBytes"] = "5"; });
    EXPECT_THROW(store.load(), DecodingError);
    editRecord([](auto& json) { json.erase("preparedAt"); });
    EXPECT_THROW(store.load(), DecodingError);
    writeAtomically(store.metadataURL(), "{ not json");
    EXPECT_THROW(store.load(), nlohmann::json::parse_error);
}

TEST(PendingReleaseUpdateDecodingTest, EachKindOfFailureNamesTheKeyInItsText) {
    // Starts from a record the encoder wrote, so each case differs from a valid one in a single
    // key.
    const nlohmann::json record = nlohmann::json::parse(
        PendingReleaseUpdate{1, "1.2.3", "123", "stable", "1.0.0", "2026-03-01T00:00:00Z", false, "app-1.2.3.dmg", 13,
                             "ab", "now"}
            .encoded());
    // An empty optional means the key is removed, while nullptr is a JSON null stored under the
    // key; the two have different messages. The number's type also decides the text: 2^63 as an
    // unsigned integer does not fit, but 1e19 is a real number and is called not an integer.
    const std::vector<std::tuple<std::string, std::optional<nlohmann::json>, std::string>> cases{
        {"preparedAt", std::nullopt, "preparedAt: No value associated with key."},
        {"version", nullptr, "version: Expected a value but found null."},
        {"build", 123, "build: Expected a string but found number."},
        {"required", "true", "required: Expected a boolean but found string."},
        {"packageSizeBytes", "5", "packageSizeBytes: Expected an integer but found string."},
        {"packageSizeBytes", 13.5, "packageSizeBytes: Number 13.5 is not an integer."},
        {"schemaVersion", 9223372036854775808ULL, "schemaVersion: Number does not fit in a 64-bit integer."},
        {"packageSizeBytes", 1e19, "packageSizeBytes: Number 1e+19 is not an integer."},
    };
    for (const auto& [key, value, text] : cases) {
        SCOPED_TRACE(key);
        auto changed = record;
        if (value) {
            changed[key] = *value;
        } else {
            changed.erase(key);
        }
        // Caught by hand because both the coding path and the text are checked. If nothing is
        // thrown, ADD_FAILURE records it and the loop goes on to the next case.
        try {
            PendingReleaseUpdate::decode(changed.dump());
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.codingPath(), key);
            EXPECT_EQ(std::string(error.what()), text);
        }
    }
    // These texts are valid JSON whose top level is not an object, so they fail in decoding and
    // not in the parser.
    for (const std::string text : {"[]", "\"record\"", "null"}) {
        EXPECT_THROW(PendingReleaseUpdate::decode(text), DecodingError) << text;
    }
    // The largest size 64 bits hold reads exactly, and so does a whole size written as a real number.
    auto largest = record;
    // A double cannot hold 2^63 - 1 and would round it up to 2^63, so this passes only if integers
    // are read without going through one.
    largest["packageSizeBytes"] = 9223372036854775807LL;
    EXPECT_EQ(PendingReleaseUpdate::decode(largest.dump()).packageSizeBytes, 9223372036854775807LL);
    // The library writes this value as 4096.0, so it is parsed back as a real number and still
    // accepted because it is whole.
    largest["packageSizeBytes"] = 4096.0;
    EXPECT_EQ(PendingReleaseUpdate::decode(largest.dump()).packageSizeBytes, 4096);
}

TEST_F(PendingReleaseUpdateStoreTest, ClearingRemovesPackageAndRecordEvenWhenThePackageIsGone) {
    const auto record = store.save(downloaded("app-1.2.3.dmg", "bytes"), false, "now");
    store.clear(record);
    EXPECT_EQ(entriesOf(updates), std::vector<std::string>{});

    const auto again = store.save(downloaded("app-1.2.3.dmg", "bytes"), false, "now");
    std::filesystem::remove(updates / "app-1.2.3.dmg");
    // A package that is already gone does not stop the clearing, so the record is removed as well.
    store.clear(again);
    EXPECT_EQ(entriesOf(updates), std::vector<std::string>{});

    // A name the policy refuses deletes nothing.
    const auto kept = store.save(downloaded("app-1.2.3.dmg", "bytes"), false, "now");
    auto forged = kept;
    // Joined to the updates folder, this name would mean its parent. The name is checked before
    // the first deletion, so package and record are both still there.
    forged.packageFileName = "..";
    EXPECT_EQ(failureOf([&] { store.clear(forged); }).code, "release_package_filename_invalid");
    EXPECT_EQ(entriesOf(updates), (std::vector<std::string>{"app-1.2.3.dmg", "pending-release-update.json"}));

    // Clearing only the metadata removes the record and leaves the package.
    store.clearMetadata();
    EXPECT_EQ(entriesOf(updates), std::vector<std::string>{"app-1.2.3.dmg"});
}

// The same record is checked against changing package files through both overloads, which must
// agree. A wrong size is reported as such even though the digest would differ too.
TEST_F(PendingReleaseUpdateStoreTest, ThePackageIsVerifiedBySizeThenDigestOnTheFilePool) {
    const auto record = store.save(downloaded("app-1.2.3.dmg", std::string(200 * 1024, 'p')), false, "now");
    using V = PendingReleasePackageVerification;
    struct Case {
        const char* name;
        std::string bytes;
        std::function<void(PendingReleaseUpdate&)> edit;
        V expected;
    };
    std::string sameSizeOtherBytes(200 * 1024, 'p');
    // One changed byte keeps the length at 204800, so the size check passes and the digest has to
    // find the difference.
    sameSizeOtherBytes[100] = 'q';
    const std::vector<Case> cases{
        {"intact", std::string(200 * 1024, 'p'), [](auto&) {}, V::verified},
        {"one byte more", std::string(200 * 1024 + 1, 'p'), [](auto&) {}, V::sizeMismatch},
        {"same size, other bytes", sameSizeOtherBytes, [](auto&) {}, V::checksumMismatch},
        {"upper-case recorded digest", std::string(200 * 1024, 'p'),
         [](auto& r) {
             // The digest comparison is case-sensitive, so a recorded digest in capitals counts as
             // a mismatch even for an intact package. The cast to unsigned char is needed because
             // toupper is undefined for negative values.
             std::transform(r.packageSHA256.begin(), r.packageSHA256.end(), r.packageSHA256.begin(),
                            [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
         },
         V::checksumMismatch},
    };
    // Separate pools for the awaiting side and the file work, so neither needs the other's only
    // thread.
    async::ThreadPool caller("pending-verify-caller", 1);
    async::ThreadPool files("pending-verify-files", 1);
    for (const auto& c : cases) {
        writeAtomically(updates / "app-1.2.3.dmg", c.bytes);
        auto checked = record;
        c.edit(checked);
        EXPECT_EQ(store.verifyPackage(checked), c.expected) << c.name;
        auto task = store.verifyPackage(checked, files);
        // The result is awaited within the row, before the next one rewrites the package file.
        EXPECT_EQ(async::spawn(caller, std::move(task)).wait(), c.expected) << c.name;
    }

    std::filesystem::remove(updates / "app-1.2.3.dmg");
    // With no package to read, the check throws a file system error instead of returning one of
    // the verification results.
    EXPECT_THROW(store.verifyPackage(record), std::filesystem::filesystem_error);
}

}  // namespace

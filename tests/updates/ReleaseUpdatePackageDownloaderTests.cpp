// The package downloader against the fake cloud service on 127.0.0.1, with the live libcurl session.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "cloud/DesktopAPIClient.hpp"
#include "platform/CurlHTTPSession.hpp"
#include "platform/FileSystem.hpp"
#include "platform/SHA256.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/FakeCloudServer.hpp"
#include "support/Patience.hpp"
#include "support/TempDirectory.hpp"
#include "updates/ReleaseUpdatePackageDownloader.hpp"
#include "updates/ReleaseUpdateTesting.hpp"

using namespace plovtern;
using plovtern::testing::entriesOf;
using plovtern::testing::FakeCloudServer;
using plovtern::testing::FakeFileOptions;
using plovtern::testing::TempDirectory;

namespace {

// Byte i is (i * 131 + i / 251 + salt) mod 256, so equal arguments give equal bytes and no random
// source is needed. With salt 0 the first bytes are 0, 131 and 6. The i / 251 term keeps the
// content from simply repeating every 256 bytes: byte 0 is 0, while byte 256 is 1. A different
// small salt shifts every byte.
std::string patterned(std::size_t size, char salt = 0) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251 + salt) % 256);
    return bytes;
}

// Hashing works on files here, so the bytes go through one scratch file that each call overwrites.
// The scratch directory is separate from the updates directory, which keeps this file out of the
// listings the tests compare. The result is lower-case hex.
std::string sha256Hex(const TempDirectory& scratch, const std::string& bytes) {
    const auto file = scratch / "digest-input";
    writeAtomically(file, bytes);
    return lowercaseHex(sha256OfFile(file));
}

class ReleaseUpdatePackageDownloaderTest : public ::testing::Test {
protected:
    // Each call builds a new downloader around the shared live session. The client's token
    // provider yields nothing, so these downloads run without an access token.
    ReleaseUpdatePackageDownloader downloader() {
        const auto session = CurlHTTPSession::shared();
        auto client = std::make_shared<const DesktopAPIClient>(
            server.baseURL(), session, session, session, plovtern::testing::patientSeconds(5.0),
            DesktopAPIBackendMode::serverApiLocal,
            []() -> async::Task<std::optional<std::string>> { co_return std::nullopt; });
        return ReleaseUpdatePackageDownloader{client, updates, DesktopPolicyProvider::fallback(), files};
    }

    // Size and digest are computed from `bytes`, so the release is valid as long as the server
    // serves those same bytes at `downloadUrl`. Refusal cases start from such a release and spoil
    // one aspect of it.
    DesktopUpdateRelease release(const std::string& downloadUrl, const std::string& bytes) {
        DesktopUpdateRelease result;
        result.version = "1.2.3";
        result.build = "123";
        result.channel = "stable";
        result.downloadUrl = downloadUrl;
        result.sizeBytes = static_cast<std::int64_t>(bytes.size());
        result.sha256 = sha256Hex(scratch, bytes);
        return result;
    }

    // The download's result, with every progress report it made.
    struct Outcome {
        ReleaseUpdatePackageDownloadResult result;
        std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    };

    // Runs the download on the caller pool and blocks the test thread until it ends. A failure of
    // the task is rethrown by wait(), which is what refusal() catches.
    Outcome download(const DesktopUpdateRelease& announced) {
        // The reports and their mutex are held by shared pointers that the callback copies, so
        // they live as long as any copy of the callback does.
        auto reports = std::make_shared<std::vector<std::pair<std::int64_t, std::int64_t>>>();
        auto mutex = std::make_shared<std::mutex>();
        ReleaseUpdatePackageDownloader::Progress onProgress =
            [reports, mutex](std::int64_t received, std::int64_t total) -> async::Task<void> {
            // Reports are made away from the test thread, hence the lock. Nothing is awaited while
            // it is held.
            std::lock_guard lock(*mutex);
            reports->emplace_back(received, total);
            co_return;
        };
        // A named local rather than a temporary: the downloader has to outlive the task, which
        // runs until wait() returns.
        const auto subject = downloader();
        auto task = subject.download(announced, onProgress);
        auto result = async::spawn(caller, std::move(task)).wait();
        return {std::move(result), *reports};
    }

    // Gives the bridge failure a download ended with. An exception of another type passes through
    // and fails the test by itself.
    DesktopBridgeFailure refusal(const DesktopUpdateRelease& announced) {
        try {
            download(announced);
        } catch (const DesktopBridgeFailure& failure) {
            return failure;
        }
        ADD_FAILURE() << "the download was not refused";
        // ADD_FAILURE does not stop the test, so a placeholder is returned; its code equals none
        // of the expected ones.
        return DesktopBridgeFailure("(none)", "(none)");
    }

    FakeCloudServer server;
    TempDirectory scratch;
    TempDirectory root;
    // The fixture does not create this directory. entriesOf() reads a missing directory as empty,
    // so a refusal that comes before its creation passes the same check as one that cleans up
    // afterwards.
    std::filesystem::path updates = root / "Production" / "ReleaseUpdates";
    // Declared after the server and the directories, so this pool is destroyed before them.
    async::ThreadPool caller{"release-download-caller", 1};
    std::shared_ptr<async::ThreadPool> files = std::make_shared<async::ThreadPool>("release-download-files", 1);
};

TEST_F(ReleaseUpdatePackageDownloaderTest, AVerifiedPackageIsPutInPlaceWithBoundedProgressAndNoTemporaryFile) {
    // 307217 bytes, deliberately not a multiple of 1024, so the end of the package does not fall
    // on a round block boundary.
    const std::string bytes = patterned(300 * 1024 + 17);
    server.serveFile("/packages/app-1.2.3.dmg", bytes);
    const auto announced = release(server.url("/packages/app-1.2.3.dmg?signature=abc#part"), bytes);

    const auto [result, progress] = download(announced);

    EXPECT_EQ(result.release, announced);
    EXPECT_EQ(result.packageURL, updates / "app-1.2.3.dmg");
    EXPECT_EQ(result.sizeBytes, announced.sizeBytes);
    EXPECT_EQ(result.sha256, announced.sha256);
    EXPECT_EQ(readFile(result.packageURL), bytes);
    EXPECT_EQ(entriesOf(updates), std::vector<std::string>{"app-1.2.3.dmg"});

    ASSERT_FALSE(progress.empty());
    std::int64_t previous = 0;
    // Repeated values are allowed but a step back is not, and no report may exceed the announced
    // size. The last one must equal it.
    for (const auto& [received, total] : progress) {
        EXPECT_EQ(total, announced.sizeBytes);
        EXPECT_GE(received, previous);
        EXPECT_LE(received, total);
        previous = received;
    }
    EXPECT_EQ(progress.back().first, announced.sizeBytes);
}

TEST_F(ReleaseUpdatePackageDownloaderTest, ALaterDownloadOfTheSameNameReplacesTheEarlierPackage) {
    // The two packages differ in both length and content, so a file left unreplaced or only partly
    // overwritten would not compare equal to the second.
    const std::string first = patterned(4096, 1);
    const std::string second = patterned(5000, 2);
    server.serveFile("/downloads/Plovtern-1.2.3.dmg", first);
    download(release("/downloads/Plovtern-1.2.3.dmg", first));  // a path on the API server
    server.serveFile("/downloads/Plovtern-1.2.3.dmg", second);
    const auto [result, progress] = download(release("/downloads/Plovtern-1.2.3.dmg", second));

    EXPECT_EQ(readFile(result.packageURL), second);
    EXPECT_EQ(entriesOf(updates), std::vector<std::string>{"Plovtern-1.2.3.dmg"});
}

TEST_F(ReleaseUpdatePackageDownloaderTest, ARefusedPackageLeavesNothingBehind) {
    const std::string bytes = patterned(200 * 1024);
    server.serveFile("/packages/app.dmg", bytes);
    FakeFileOptions cut;
    // The cut is set at 71680 of 204800 bytes, so the case covers a transfer that breaks off
    // partway.
    cut.cutAfter = 70 * 1024;
    server.serveFile("/packages/cut.dmg", bytes, cut);
    server.route("GET", "/packages/gone.dmg", [](const auto&) { return FakeCloudServer::failure(404, "x", "y"); });
    const auto ok = release(server.url("/packages/app.dmg"), bytes);

    struct Case {
        const char* name;
        DesktopUpdateRelease announced;
        std::string code;
        std::string message;
        // False for a release that must be refused before any request is made to the fake server.
        bool reachesServer = true;
    };
    auto oneByteShort = ok;  // the server sends one byte more than announced
    oneByteShort.sizeBytes -= 1;
    auto oneByteLong = ok;
    oneByteLong.sizeBytes += 1;
    auto upperCaseDigest = ok;
    std::transform(upperCaseDigest.sha256.begin(), upperCaseDigest.sha256.end(), upperCaseDigest.sha256.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    auto otherDigest = ok;
    otherDigest.sha256 = std::string(64, '0');
    auto cutOff = ok;
    cutOff.downloadUrl = server.url("/packages/cut.dmg");
    auto notFound = ok;
    notFound.downloadUrl = server.url("/packages/gone.dmg");
    auto plainHTTPElsewhere = ok;
    plainHTTPElsewhere.downloadUrl = "http://downloads.example.com/packages/app.dmg";
    auto badFallbackName = ok;  // a directory address: the name falls back to the version, which the policy refuses
    // The root address serves valid bytes, so only the name can be at fault. The case keeps
    // `reachesServer` true: this refusal comes after a request was made.
    server.serveFile("/", bytes);
    badFallbackName.version = "1.2.3+beta";
    badFallbackName.downloadUrl = server.url("/");

    const std::vector<Case> cases{
        {"one byte more than announced", oneByteShort, "release_size_mismatch", "Release package size does not match"},
        {"one byte less than announced", oneByteLong, "release_size_mismatch", "Release package size does not match"},
        {"upper-case digest", upperCaseDigest, "release_checksum_mismatch", "Release package checksum does not match"},
        {"other digest", otherDigest, "release_checksum_mismatch", "Release package checksum does not match"},
        {"connection cut", cutOff, "release_download_failed", ""},
        {"HTTP 404", notFound, "release_download_failed", "Release package download failed with HTTP 404"},
        {"plain http to another host", plainHTTPElsewhere, "release_download_failed",
         "Release package download address must be https or http to this machine", false},
        {"file name refused", badFallbackName, "release_package_filename_invalid",
         "Release package file name is invalid"},
    };
    // The updates directory is not cleared between cases, so each one relies on its predecessors
    // having left nothing there.
    for (const auto& c : cases) {
        const std::size_t requestsBefore = server.requestCount();
        const auto failure = refusal(c.announced);
        EXPECT_EQ(failure.code, c.code) << c.name;
        // An empty message means the wording is not compared, as for the cut connection.
        if (!c.message.empty()) {
            EXPECT_EQ(failure.message, c.message) << c.name;
        }
        EXPECT_EQ(entriesOf(updates), std::vector<std::string>{}) << c.name;
        EXPECT_EQ(server.requestCount() > requestsBefore, c.reachesServer) << c.name;
    }
}

TEST_F(ReleaseUpdatePackageDownloaderTest, ACancelledDownloadDeletesItsTemporaryFile) {
    const std::string bytes = patterned(256 * 1024);
    FakeFileOptions stall;
    // Stalling at 64 KiB of 256 KiB keeps the transfer unfinished, so the cancellation meets a
    // download in progress.
    stall.stallAfter = 64 * 1024;
    server.serveFile("/packages/stalled.dmg", bytes, stall);
    auto started = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::once_flag>();
    ReleaseUpdatePackageDownloader::Progress onProgress = [started, once](std::int64_t,
                                                                          std::int64_t) -> async::Task<void> {
        // Progress can be reported more than once, and a second set_value() on the same promise
        // would throw.
        std::call_once(*once, [&] { started->set_value(); });
        co_return;
    };
    const auto subject = downloader();
    auto task = subject.download(release(server.url("/packages/stalled.dmg"), bytes), onProgress);
    auto handle = async::spawn(caller, std::move(task));
    // Waiting for the first report ensures the temporary file exists before the cancel; cancelling
    // earlier could pass without any file to delete.
    started->get_future().wait();
    EXPECT_EQ(entriesOf(updates).size(), 1u);  // the hidden ".download" file
    handle.cancel();

    // The directory is checked only after wait() has thrown, when the cancelled task has ended.
    EXPECT_THROW(handle.wait(), async::TaskCancelled);
    EXPECT_EQ(entriesOf(updates), std::vector<std::string>{});
}

TEST(ReleaseUpdatePackageFileNameTest, TheNameIsTheAddressesLastComponentElseTheVersion) {
    struct Case {
        std::string downloadUrl;
        std::string fileName;
    };
    // The query is dropped before the last component is taken: splitting the first address at its
    // final slash would give "b#frag". A trailing slash is ignored, and an address without a
    // usable path component gives "Plovtern-", the version and ".dmg".
    const std::vector<Case> cases{
        {"https://cdn.example.com/packages/app-1.2.3.dmg?token=a/b#frag", "app-1.2.3.dmg"},
        {"/api/v1/desktop/releases/9/Plovtern.dmg", "Plovtern.dmg"},
        {"https://cdn.example.com/packages/app.dmg/", "app.dmg"},
        {"https://cdn.example.com", "Plovtern-2.0.0.dmg"},
        {"https://cdn.example.com/", "Plovtern-2.0.0.dmg"},
        {"", "Plovtern-2.0.0.dmg"},
        {"not a url with spaces", "Plovtern-2.0.0.dmg"},
    };
    for (const auto& c : cases) {
        DesktopUpdateRelease release;
        release.version = "2.0.0";
        release.downloadUrl = c.downloadUrl;
        EXPECT_EQ(ReleaseUpdatePackageDownloader::packageFileName(release), c.fileName) << c.downloadUrl;
    }
}

}  // namespace

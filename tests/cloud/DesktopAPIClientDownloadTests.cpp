/*
 * Runs the client's file and in-memory downloads against scripted answers, with no network
 * involved. A test queues ScriptedReply values in ScriptedDownloads, which records each request,
 * takes one reply off the queue for it and wraps the body in a ScriptedStream that hands out the
 * chunks. The fixture builds a client from its current members for each call and drives it on a
 * manual executor until it is done. The tests then compare the result or failure, the Range
 * headers sent, the number of chunks asked for and the file left on disk. Replies are consumed in
 * order, so the queue must be filled before the download starts.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>

#include "cloud/DesktopAPIClient.hpp"
#include "platform/FileSystem.hpp"
#include "platform/async/Async.hpp"
#include "support/AsyncTesting.hpp"
#include "support/FailureTesting.hpp"
#include "support/TempDirectory.hpp"

using namespace plovtern;
using plovtern::testing::failureOf;
using plovtern::testing::TempDirectory;

namespace {

// The size of the pieces that scripted bodies are cut into. Expected offsets and counts below
// follow from it: three whole chunks end at 3 * 65536 = 196608, the start of a "bytes=196608-"
// range.
constexpr std::int64_t chunkSize = 65536;

// One scripted answer: a failure before any response, or a response with its chunks, optionally interrupted by
// an error once the chunks are delivered.
struct ScriptedReply {
    // When set, it is thrown before a response exists, and the other fields of the reply go
    // unused.
    std::optional<HTTPTransportError> failureBeforeResponse;
    int status = 200;
    bool isHTTP = true;
    HTTPHeaders headers;
    // The length the response announces, independent of the chunks that really follow; -1 is used
    // for a body of unannounced length.
    std::int64_t contentLength = -1;
    std::vector<std::string> chunks;
    // Takes the place of the normal end of the body: the chunks arrive first, then this is thrown.
    std::optional<HTTPTransportError> errorAfterChunks;
    // Called as the consumer asks for chunk `index` (index == chunks.size() asks for the end).
    std::function<void(std::size_t index)> onNext;
};

// Owns its reply but shares the counter with ScriptedDownloads, so a test can still read the count
// after the client has destroyed the stream.
class ScriptedStream final : public HTTPByteStream {
public:
    ScriptedStream(ScriptedReply reply, std::shared_ptr<int> chunksRequested)
        : reply_(std::move(reply)), chunksRequested_(std::move(chunksRequested)) {}

    async::Task<std::optional<std::string>> next() override {
        // Counted before anything else, so asking for the end counts too: a body of two chunks
        // read to its end gives 3.
        ++*chunksRequested_;
        // Runs before the chunk is handed over, so a hook that cancels the task does so while the
        // client is still waiting for this very chunk.
        if (reply_.onNext) reply_.onNext(index_);
        // The index stops at the number of chunks, so further calls keep giving the same error or
        // the same end.
        if (index_ < reply_.chunks.size()) co_return reply_.chunks[index_++];
        if (reply_.errorAfterChunks) throw *reply_.errorAfterChunks;
        co_return std::nullopt;
    }

private:
    ScriptedReply reply_;
    std::shared_ptr<int> chunksRequested_;
    std::size_t index_ = 0;
};

class ScriptedDownloads final : public HTTPDownloading {
public:
    std::deque<ScriptedReply> replies;
    std::vector<HTTPRequest> requests;
    // Runs on across replies and streams; a test that checks it after several downloads has to set
    // it back to 0 itself.
    std::shared_ptr<int> chunksRequested = std::make_shared<int>(0);

    async::Task<HTTPDownloadStream> downloadStream(HTTPRequest request) override {
        // Recorded before the queue is checked, so a request nobody scripted still shows up in the
        // count and in ranges().
        requests.push_back(request);
        if (replies.empty()) throw std::logic_error("no reply scripted for " + request.url);
        ScriptedReply reply = std::move(replies.front());
        // The reply leaves the queue before it can throw, so a retry meets the next one and not
        // the same failure again.
        replies.pop_front();
        if (reply.failureBeforeResponse) throw *reply.failureBeforeResponse;
        // The response is filled from the reply first, because the reply is then moved into the
        // stream.
        HTTPResponse response;
        response.isHTTP = reply.isHTTP;
        response.statusCode = reply.status;
        response.headers = reply.headers;
        response.expectedContentLength = reply.contentLength;
        co_return HTTPDownloadStream{response, std::make_unique<ScriptedStream>(std::move(reply), chunksRequested)};
    }

    // The Range header of every request, in order ("" for none).
    std::vector<std::string> ranges() const {
        std::vector<std::string> result;
        for (const auto& request : requests) result.push_back(request.header("Range").value_or(""));
        return result;
    }
};

// Distinct bytes, so a misplaced or doubled chunk shows.
std::string bytes(std::int64_t count, std::int64_t from = 0) {
    // bytes(n, k) is the slice of one fixed sequence that starts at k, so bytes(20, 10) continues
    // bytes(10), and a resumed file can be compared with bytes() of the full length.
    std::string result;
    result.reserve(static_cast<std::size_t>(count));
    // Without i / 251 the pattern would repeat every 256 bytes, and all 65536-byte chunks would be
    // equal. With it, the first chunk starts with (0 + 0) % 256 = 0 and the second with (65536 *
    // 131 + 261) % 256 = 5.
    for (std::int64_t i = from; i < from + count; ++i) result.push_back(static_cast<char>((i * 131 + i / 251) % 256));
    return result;
}

// The last piece may be shorter, and an empty body gives no pieces at all: 150000 bytes become
// 65536, 65536 and 18928.
std::vector<std::string> chunked(const std::string& body, std::int64_t size = chunkSize) {
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < body.size(); at += static_cast<std::size_t>(size)) {
        chunks.push_back(body.substr(at, static_cast<std::size_t>(size)));
    }
    return chunks;
}

// Announces the true length of the body; a test that needs a false or absent length overwrites
// contentLength afterwards.
ScriptedReply reply(int status, const std::string& body) {
    ScriptedReply result;
    result.status = status;
    result.contentLength = static_cast<std::int64_t>(body.size());
    result.chunks = chunked(body);
    return result;
}

// The text is built from the code, so -1001 gives "error -1001", which the expected failure
// messages below contain.
ScriptedReply failingBeforeResponse(int code) {
    ScriptedReply result;
    result.failureBeforeResponse = HTTPTransportError(code, "error " + std::to_string(code));
    return result;
}

HTTPTransportError connectionLost() {
    return HTTPTransportError(HTTPTransportError::networkConnectionLost, "The network connection was lost.");
}

// The temporary stream is closed at the end of the statement, so the content is on disk before the
// client looks. An existing file is replaced, but the parent folder must exist already, as a
// stream creates none.
void writeBytes(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Its members are the settings of the next download: a test changes baseURL, backendMode or scope
// and then calls download() or fetchData(). Each test gets a fresh fixture with its own folder and
// queue.
class DownloadTest : public ::testing::Test {
protected:
    // Of the three transports just the download one is given; the other two are null. The token
    // provider does return a token, so the checks that requests carry no credentials have
    // something that could have leaked into them.
    DesktopAPIClient clientAt(const std::string& baseURL) const {
        return DesktopAPIClient(
            baseURL, nullptr, nullptr, downloads, 5.0, backendMode,
            []() -> async::Task<std::optional<std::string>> { co_return "secret-token"; },
            DesktopAPIClient::noAccessTokenInvalidator(), nullptr, nullptr, scope);
    }

    std::filesystem::path download(std::optional<std::int64_t> expectedSize, bool allowRangeRetry = true,
                                   const std::string& reference = "https://cdn.example.test/objects/a.zip") {
        // Kept in a local so that the client outlives the task, which is run to its end before
        // this function returns.
        const DesktopAPIClient client = clientAt(baseURL);
        return plovtern::testing::runToCompletion(
            executor, client.downloadFile(reference, destination, expectedSize, "artifact_download_failed", "Artifact",
                                          allowRangeRetry, 0));
    }

    std::string fetchData(std::vector<std::int64_t>* progress = nullptr,
                          std::int64_t limit = DesktopAPIClient::defaultDownloadDataLimit,
                          const std::string& reference = "https://cdn.example.test/release.zip") {
        const DesktopAPIClient client = clientAt(baseURL);
        // The closure is a coroutine, so its frame reads the captured pointer through the closure
        // object. Naming it here keeps that object alive while the download runs. With no vector
        // given, the progress calls do nothing.
        DesktopAPIClient::DownloadProgress onProgress = [progress](std::int64_t received) -> async::Task<void> {
            if (progress) progress->push_back(received);
            co_return;
        };
        return plovtern::testing::runToCompletion(
            executor, client.downloadDataWithProgress(reference, "release_download_failed", "Release package",
                                                      onProgress, limit));
    }

    std::string destinationContent() const { return readFile(destination); }

    TempDirectory folder;
    // Neither "cache" nor "versions" exists at the start: the client has to create both, and a
    // test that wants a file in place creates them first.
    std::filesystem::path destination = folder / "cache" / "versions" / "a.zip";
    std::string baseURL = "https://api.example.test";
    // Production mode and scope allow https alone; tests that fetch over plain http change one of
    // the two first.
    DesktopAPIBackendMode backendMode = DesktopAPIBackendMode::productionBackend;
    DesktopPersistenceScope scope = DesktopPersistenceScope::production;
    std::shared_ptr<ScriptedDownloads> downloads = std::make_shared<ScriptedDownloads>();
    async::ManualExecutor executor;
};

TEST_F(DownloadTest, AFileOfTheExpectedSizeIsReturnedWithoutARequest) {
    std::filesystem::create_directories(destination.parent_path());
    writeBytes(destination, bytes(300));
    EXPECT_EQ(download(300), destination);
    // The queue is empty too, so a request would have failed the download: 300 bytes on disk
    // against 300 expected is enough to return the file.
    EXPECT_TRUE(downloads->requests.empty());
    EXPECT_EQ(destinationContent(), bytes(300));
}

// A file smaller than the expected size is resumed from its length, while a larger one cannot be a
// part of the object and is written anew. The answer has the last word: 206 appends to what is
// there, 200 replaces it even when a range was asked for.
TEST_F(DownloadTest, TheFileOnDiskAndTheStatusDecideBetweenResumingAndWritingAfresh) {
    const std::string whole = bytes(3 * chunkSize + 1000);
    const std::int64_t size = static_cast<std::int64_t>(whole.size());
    const struct {
        const char* name;
        std::optional<std::string> existing;
        std::optional<std::int64_t> expectedSize;
        ScriptedReply answer;
        // The Range header expected on the single request, with "" for a request that has none.
        std::string range;
    } cases[] = {
        {"nothing on disk", std::nullopt, size, reply(200, whole), ""},
        {"a file from an older, larger object", bytes(size + 10, 7), size, reply(200, whole), ""},
        {"a partial file resumed with 206", whole.substr(0, 100), size, reply(206, whole.substr(100)), "bytes=100-"},
        {"a partial file the server answers whole", whole.substr(0, 100), size, reply(200, whole), "bytes=100-"},
        {"206 to a request without a range", std::nullopt, size, reply(206, whole), ""},
        {"no expected size: any file is partial", whole.substr(0, 100), std::nullopt, reply(206, whole.substr(100)),
         "bytes=100-"},
        {"no expected size, nothing on disk", std::nullopt, std::nullopt, reply(200, whole), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file a former case completed would otherwise count as present and change what this
        // case asks for.
        std::filesystem::remove_all(destination.parent_path());
        if (c.existing) {
            std::filesystem::create_directories(destination.parent_path());
            writeBytes(destination, *c.existing);
        }
        downloads->requests.clear();
        // One reply per case, so a second request would find the queue empty.
        downloads->replies = {c.answer};

        EXPECT_EQ(download(c.expectedSize), destination);
        EXPECT_EQ(downloads->ranges(), std::vector<std::string>{c.range});
        // Compared inside EXPECT_TRUE, so a mismatch prints the file's size and not two strings of
        // 197608 bytes.
        EXPECT_TRUE(destinationContent() == whole)
            << "the file holds " << DesktopAPIClient::fileSize(destination) << " bytes";
    }
}

TEST_F(DownloadTest, RequestsAreGETsWithALongTimeoutAndNoCredentials) {
    std::filesystem::create_directories(destination.parent_path());
    writeBytes(destination, bytes(10));
    // The remaining 20 bytes, starting at offset 10, complete the 10 on disk to the expected 30.
    downloads->replies = {reply(206, bytes(20, 10))};
    download(30);
    ASSERT_EQ(downloads->requests.size(), 1u);
    const HTTPRequest& request = downloads->requests[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.timeoutInterval, 900);
    EXPECT_EQ(request.url, "https://cdn.example.test/objects/a.zip");
    // Compares the whole header map, so an additional header of whatever name fails the test.
    EXPECT_EQ(request.headers, (HTTPHeaders{{"Range", "bytes=10-"}})) << "no Authorization, nothing but the range";
    EXPECT_FALSE(request.body.has_value());
}

TEST_F(DownloadTest, ARejectedRangeDeletesThePartialFileAndRestartsOnceWithoutOne) {
    const std::string whole = bytes(500);
    std::filesystem::create_directories(destination.parent_path());
    // Starts at offset 99 of the sequence, so it is not the beginning of the object: if any of it
    // survived the restart, the content check would show it.
    writeBytes(destination, bytes(100, 99));
    downloads->replies = {reply(416, ""), reply(200, whole)};
    download(500);
    EXPECT_EQ(downloads->ranges(), (std::vector<std::string>{"bytes=100-", ""}));
    EXPECT_EQ(destinationContent(), whole);

    // The restart may not be rejected again.
    writeBytes(destination, bytes(100, 99));
    downloads->requests.clear();
    downloads->replies = {reply(416, ""), reply(416, "")};
    // The second 416 answers a request without a range, so there is nothing left to drop and the
    // status is reported like other refused ones.
    const auto failure = failureOf([&] { download(500); });
    EXPECT_EQ(failure.code, "artifact_download_failed");
    EXPECT_EQ(failure.message, "Artifact download failed with HTTP 416");
    EXPECT_EQ(failure.details, JSONValue(JSONValue::Object{{"status", 416}}));
    EXPECT_EQ(downloads->ranges(), (std::vector<std::string>{"bytes=100-", ""}));
    // The partial file went with the first 416, and the failed restart leaves nothing in its
    // place.
    EXPECT_FALSE(std::filesystem::exists(destination));
}

// A refused status is judged before the body, so the partial file is neither extended nor cut and
// a later call can still resume from it.
TEST_F(DownloadTest, UnacceptedStatusesFailWithoutRetryAndLeaveTheFileAlone) {
    const struct {
        const char* name;
        int status;
        bool isHTTP;
        // Whether a 416 may lead to a restart without a range; when false, it fails like the other
        // statuses and the partial file stays.
        bool allowRangeRetry;
        std::string code;
        std::string message;
        std::optional<JSONValue> details;
    } cases[] = {
        {"not found", 404, true, true, "artifact_download_failed", "Artifact download failed with HTTP 404",
         JSONValue(JSONValue::Object{{"status", 404}})},
        {"server error", 503, true, true, "artifact_download_failed", "Artifact download failed with HTTP 503",
         JSONValue(JSONValue::Object{{"status", 503}})},
        {"another 2xx while resuming", 204, true, true, "artifact_download_failed",
         "Artifact download failed with HTTP 204", JSONValue(JSONValue::Object{{"status", 204}})},
        {"416 without range permission", 416, true, false, "artifact_download_failed",
         "Artifact download failed with HTTP 416", JSONValue(JSONValue::Object{{"status", 416}})},
        {"not HTTP", 200, false, true, "invalid_response", "Artifact response is not HTTP", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(destination.parent_path());
        writeBytes(destination, bytes(100));
        downloads->requests.clear();
        // These 400 bytes would complete the 100 on disk to the expected 500, so the failure comes
        // from the status or the missing HTTP and not from the size.
        ScriptedReply answer = reply(c.status, bytes(400, 100));
        answer.isHTTP = c.isHTTP;
        downloads->replies = {answer};

        const auto failure = failureOf([&] { download(500, c.allowRangeRetry); });
        EXPECT_EQ(failure.code, c.code);
        EXPECT_EQ(failure.message, c.message);
        EXPECT_EQ(failure.details, c.details);
        EXPECT_EQ(downloads->requests.size(), 1u);
        EXPECT_EQ(destinationContent(), bytes(100));
    }
}

TEST_F(DownloadTest, AConnectionLostMidBodyResumesFromTheBytesOnDisk) {
    const std::string whole = bytes(5 * chunkSize + 123);
    // Three of the five whole chunks arrive before the connection drops, so the retry starts at 3
    // * 65536 = 196608 and its 206 supplies the other 131195 bytes.
    ScriptedReply dropped = reply(200, whole.substr(0, 3 * chunkSize));
    dropped.errorAfterChunks = connectionLost();
    downloads->replies = {dropped, reply(206, whole.substr(3 * chunkSize))};

    download(static_cast<std::int64_t>(whole.size()));
    EXPECT_EQ(downloads->ranges(), (std::vector<std::string>{"", "bytes=196608-"}));
    EXPECT_TRUE(destinationContent() == whole);
}

// The first attempt and five retries make six requests. Each one delivers a chunk before it
// breaks, which shows that progress does not start the count again.
TEST_F(DownloadTest, TheSixthTransientBodyFailureInARowFailsAndKeepsThePartialFile) {
    for (int attempt = 0; attempt < 6; ++attempt) {
        // The first answer is a whole-object 200, the later ones are 206; attempt 2, for example,
        // delivers the chunk that starts at 131072.
        ScriptedReply dropped = reply(attempt == 0 ? 200 : 206, bytes(chunkSize, attempt * chunkSize));
        dropped.errorAfterChunks = connectionLost();
        downloads->replies.push_back(dropped);
    }
    // Ten chunks are expected and six can arrive, so the download cannot end by completing the
    // file.
    const auto failure = failureOf([&] { download(10 * chunkSize); });
    EXPECT_EQ(failure.code, "artifact_download_failed");
    EXPECT_EQ(failure.message, "Artifact download failed: The network connection was lost.");
    EXPECT_EQ(failure.details, JSONValue(JSONValue::Object{{"underlyingDomain", "NSURLErrorDomain"},
                                                           {"underlyingCode", -1005},
                                                           {"underlyingMessage", "The network connection was lost."}}));
    // The ranges grow by one chunk per attempt, up to 5 * 65536 = 327680, so what each broken body
    // brought was written before the next request.
    EXPECT_EQ(downloads->ranges(), (std::vector<std::string>{"", "bytes=65536-", "bytes=131072-", "bytes=196608-",
                                                             "bytes=262144-", "bytes=327680-"}));
    EXPECT_TRUE(destinationContent() == bytes(6 * chunkSize)) << "the partial file stays for the next try";
}

// Five failures followed by a body still succeed at the sixth request, while a sixth failure ends
// the download. A failure that is not transient ends it at the first.
TEST_F(DownloadTest, FailuresBeforeAResponseAreRetriedOnlyWhenTransientAndNeverTouchTheFile) {
    const std::string whole = bytes(1000);
    const struct {
        const char* name;
        std::vector<int> failures;  // before the last reply, if it comes
        bool thenSucceeds;
        // The requests expected in total, the successful one included.
        std::size_t requests;
        std::optional<int> failedWith;
    } cases[] = {
        {"two timeouts, then the body",
         {HTTPTransportError::timedOut, HTTPTransportError::cannotConnectToHost},
         true,
         3,
         std::nullopt},
        {"every transient class, then the body",
         {HTTPTransportError::timedOut, HTTPTransportError::cannotFindHost, HTTPTransportError::cannotConnectToHost,
          HTTPTransportError::dnsLookupFailed, HTTPTransportError::notConnectedToInternet},
         true,
         6,
         std::nullopt},
        {"six timeouts", std::vector<int>(6, HTTPTransportError::timedOut), false, 6, HTTPTransportError::timedOut},
        {"a TLS failure is not retried",
         {HTTPTransportError::secureConnectionFailed},
         false,
         1,
         HTTPTransportError::secureConnectionFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(destination.parent_path());
        writeBytes(destination, whole.substr(0, 100));
        downloads->requests.clear();
        downloads->replies.clear();
        for (const int code : c.failures) downloads->replies.push_back(failingBeforeResponse(code));
        // The file holds the first 100 bytes and the failures write nothing, so the body that
        // finally comes starts at offset 100.
        if (c.thenSucceeds) downloads->replies.push_back(reply(206, whole.substr(100)));

        if (c.failedWith) {
            const auto failure = failureOf([&] { download(1000); });
            EXPECT_EQ(failure.code, "artifact_download_failed");
            EXPECT_EQ(failure.message, "Artifact download failed: error " + std::to_string(*c.failedWith));
            EXPECT_EQ(failure.details->object()->at("underlyingCode"), JSONValue(*c.failedWith));
            EXPECT_EQ(destinationContent(), whole.substr(0, 100));
        } else {
            download(1000);
            EXPECT_EQ(destinationContent(), whole);
        }
        EXPECT_EQ(downloads->requests.size(), c.requests);
        // The same range in each request: a failure before the response moves the resume point
        // neither forward nor back.
        for (const auto& range : downloads->ranges()) EXPECT_EQ(range, "bytes=100-");
    }
}

TEST_F(DownloadTest, ANonTransientBodyFailureEndsTheDownloadWithoutRetry) {
    const struct {
        const char* name;
        HTTPTransportError error;
        // Whether the two chunks that arrived before the error are still on disk after the
        // failure.
        bool fileKept;
    } cases[] = {
        {"a broken reply: the file is deleted",
         HTTPTransportError(HTTPTransportError::badServerResponse, "bad server response"), false},
        // Not this task's cancellation, yet a cancellation: what arrived stays for a resume.
        {"a transfer cancelled elsewhere: the file is kept",
         HTTPTransportError(HTTPTransportError::cancelled, "cancelled"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(destination.parent_path());
        downloads->requests.clear();
        // Two of the four expected chunks come before the error, so there is a partial file whose
        // fate can be checked.
        ScriptedReply broken = reply(200, bytes(2 * chunkSize));
        broken.errorAfterChunks = c.error;
        downloads->replies = {broken};

        const auto failure = failureOf([&] { download(4 * chunkSize); });
        EXPECT_EQ(failure.code, "artifact_download_failed");
        EXPECT_EQ(failure.message, "Artifact download failed: " + c.error.localizedDescription());
        EXPECT_EQ(failure.details->object()->at("underlyingCode"), JSONValue(c.error.code()));
        // A transient error at this point would have led to a second request with a range.
        EXPECT_EQ(downloads->requests.size(), 1u);
        EXPECT_EQ(std::filesystem::exists(destination), c.fileKept);
        if (c.fileKept) {
            EXPECT_TRUE(destinationContent() == bytes(2 * chunkSize));
        }
    }
}

// Too long, a body is abandoned at the chunk that passes the expected size; too short, it is found
// out at the end of the body. Either way the file goes, since a resume from it could not lead to
// the right object.
TEST_F(DownloadTest, AWrongSizeDeletesTheFileSoTheNextTryStartsAfresh) {
    const struct {
        const char* name;
        std::string existing;
        ScriptedReply answer;
        int chunksRead;  // the body is left as soon as it is too long
    } cases[] = {
        {"one byte too many", "", reply(200, bytes(2 * chunkSize + 1)), 3},
        {"too many after resuming", bytes(100), reply(206, bytes(2 * chunkSize)), 2},
        {"one byte short", "", reply(200, bytes(2 * chunkSize - 1)), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(destination.parent_path());
        // Where nothing should exist beforehand, nothing does: the former case ended with the file
        // deleted.
        if (!c.existing.empty()) writeBytes(destination, c.existing);
        downloads->requests.clear();
        *downloads->chunksRequested = 0;
        downloads->replies = {c.answer};

        const auto failure = failureOf([&] { download(2 * chunkSize); });
        EXPECT_EQ(failure.code, "artifact_size_mismatch");
        EXPECT_EQ(failure.message, "Downloaded artifact size does not match");
        EXPECT_FALSE(failure.details.has_value());
        EXPECT_EQ(downloads->requests.size(), 1u) << "never retried";
        EXPECT_EQ(*downloads->chunksRequested, c.chunksRead);
        EXPECT_FALSE(std::filesystem::exists(destination));
    }
}

// In the first case the third chunk is delivered along with the cancellation and is not written.
// In the second the body simply ends after two chunks, and the cancellation must win over the size
// mismatch that a short body would otherwise report.
TEST_F(DownloadTest, ACancelledDownloadKeepsItsPartialFileAndTheNextCallResumes) {
    const std::string whole = bytes(4 * chunkSize);
    const struct {
        const char* name;
        std::size_t chunksSent;
        // The chunk index at which the hook cancels; where it equals chunksSent, the client is
        // asking for the end.
        std::size_t cancelAt;
    } cases[] = {
        {"cancelled as a chunk arrives", 4, 2},
        {"cancelled while waiting, the body cut short", 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(destination.parent_path());
        downloads->requests.clear();
        const DesktopAPIClient client = clientAt(baseURL);
        async::TaskHandle<std::filesystem::path> handle;
        ScriptedReply answer = reply(200, whole.substr(0, c.chunksSent * chunkSize));
        // Holds the handle by reference because the task is spawned further down. The hook fires
        // inside runUntilIdle(), when the handle has been assigned.
        answer.onNext = [&handle, cancelAt = c.cancelAt](std::size_t index) {
            if (index == cancelAt) handle.cancel();
        };
        downloads->replies = {answer};
        handle = async::spawn(executor, client.downloadFile("https://cdn.example.test/a.zip", destination,
                                                            4 * chunkSize, "artifact_download_failed", "Artifact"));
        executor.runUntilIdle();
        ASSERT_TRUE(handle.isDone());
        EXPECT_THROW(handle.result(), async::TaskCancelled) << "cancellation is not reported as a download failure";
        EXPECT_TRUE(destinationContent() == whole.substr(0, 2 * chunkSize));

        downloads->replies = {reply(206, whole.substr(2 * chunkSize))};
        download(4 * chunkSize);
        // The requests were not cleared after the cancelled call, so both are listed: the first
        // without a range, the next from 2 * 65536 = 131072.
        EXPECT_EQ(downloads->ranges(), (std::vector<std::string>{"", "bytes=131072-"}));
        EXPECT_TRUE(destinationContent() == whole);
    }
}

TEST_F(DownloadTest, OnlyHttpsOrLoopbackHttpAddressesAreFetched) {
    // Plain http to this machine is refused in the fixture's production scope, so the loopback
    // addresses below need this.
    scope = DesktopPersistenceScope::development;
    const struct {
        std::string base;
        std::string reference;
        // The address as it must be sent. Absolute references go out unchanged, percent escapes
        // and capitals included. One with a leading slash replaces the base's path, so "/base"
        // disappears, and one without is joined to the base with a slash.
        std::string url;
    } allowed[] = {
        {"https://api.example.test", "https://cdn.example.test/o?sig=a%2Fb", "https://cdn.example.test/o?sig=a%2Fb"},
        {"https://api.example.test", "HTTPS://cdn.example.test/o", "HTTPS://cdn.example.test/o"},
        {"https://api.example.test/base", "/api/v1/desktop/files/1", "https://api.example.test/api/v1/desktop/files/1"},
        {"http://127.0.0.1:8080", "files/1", "http://127.0.0.1:8080/files/1"},
        {"https://api.example.test", "http://localhost:9/o", "http://localhost:9/o"},
        {"https://api.example.test", "http://[::1]:9/o", "http://[::1]:9/o"},
        {"https://api.example.test", "http://127.1.2.3/o", "http://127.1.2.3/o"},
        {"https://api.example.test", "http://user@127.0.0.1:9/o", "http://user@127.0.0.1:9/o"},
    };
    for (const auto& c : allowed) {
        SCOPED_TRACE(c.reference);
        baseURL = c.base;
        downloads->requests.clear();
        downloads->replies = {reply(200, "abc")};
        // Without this the 3-byte file of the former round would match the expected size of 3, and
        // no request would be made.
        std::filesystem::remove(destination);
        download(3, true, c.reference);
        ASSERT_EQ(downloads->requests.size(), 1u);
        EXPECT_EQ(downloads->requests[0].url, c.url);
    }

    const struct {
        std::string base;
        std::string reference;
    } refused[] = {
        {"https://api.example.test", "http://cdn.example.test/o"},
        {"https://api.example.test", "http://127.0.0.1@cdn.example.test/o"},
        {"https://api.example.test", "http://127.0.0.1.example.test/o"},
        {"https://api.example.test", "http://127.1/o"},
        {"https://api.example.test", "ftp://cdn.example.test/o"},
        {"https://api.example.test", "file:///etc/passwd"},
        {"https://api.example.test", "https:///no-host"},
        {"http://api.example.test", "/api/v1/desktop/files/1"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.reference);
        baseURL = c.base;
        downloads->requests.clear();
        std::filesystem::remove(destination);
        const auto failure = failureOf([&] { download(3, true, c.reference); });
        EXPECT_EQ(failure.code, "artifact_download_failed");
        EXPECT_EQ(failure.message, "Artifact download address must be https or http to this machine");
        // The in-memory download applies the same rule but reports it under the code its caller
        // passed in.
        const auto dataFailure = failureOf([&] { fetchData(nullptr, 100, c.reference); });
        EXPECT_EQ(dataFailure.code, "release_download_failed");
        EXPECT_TRUE(downloads->requests.empty()) << "refused before sending";
    }

    baseURL = "https://api.example.test";
    // A space makes the address unusable as a URL, which has its own code, apart from the rule
    // about permitted addresses.
    const auto failure = failureOf([&] { download(3, true, "files/with space"); });
    EXPECT_EQ(failure.code, "invalid_api_url");
    EXPECT_TRUE(downloads->requests.empty());
}

// Outside development nothing goes over plain http, not even to this machine; the local server mode is always
// development.
TEST_F(DownloadTest, PlainHttpToThisMachineOnlyWhileDeveloping) {
    const struct {
        DesktopAPIBackendMode mode;
        DesktopPersistenceScope scope;
        bool fetched;
    } cases[] = {
        {DesktopAPIBackendMode::productionBackend, DesktopPersistenceScope::production, false},
        {DesktopAPIBackendMode::productionBackend, DesktopPersistenceScope::development, true},
        {DesktopAPIBackendMode::serverApiLocal, DesktopPersistenceScope::production, true},
        {DesktopAPIBackendMode::serverApiLocal, DesktopPersistenceScope::development, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode) * 2 + static_cast<int>(c.scope));
        backendMode = c.mode;
        scope = c.scope;
        for (const std::string reference : {"http://127.0.0.1:8080/o", "http://localhost:9/o"}) {
            downloads->requests.clear();
            downloads->replies = {reply(200, "abc")};
            // A 3-byte file left by the former reference would be returned without a request and
            // hide what is tested here.
            std::filesystem::remove(destination);
            if (c.fetched) {
                download(3, true, reference);
                ASSERT_EQ(downloads->requests.size(), 1u);
            } else {
                const auto failure = failureOf([&] { download(3, true, reference); });
                EXPECT_EQ(failure.code, "artifact_download_failed");
                EXPECT_TRUE(downloads->requests.empty()) << "refused before sending";
            }
        }
    }
}

// These errors reach the caller as filesystem_error and are not wrapped in a DesktopBridgeFailure,
// unlike the failed write in the next test.
TEST_F(DownloadTest, FileSystemFailuresArePassedOnUnchanged) {
    // The parent folder cannot be made: a file stands where it should be.
    std::filesystem::create_directories(destination.parent_path().parent_path());
    writeBytes(destination.parent_path(), "a file");
    downloads->replies = {reply(200, "abc")};
    EXPECT_THROW(download(3), std::filesystem::filesystem_error);
    // The folder is made before the request is sent, so a folder that cannot be made costs no
    // transfer. The scripted reply therefore stays in the queue for the second half.
    EXPECT_TRUE(downloads->requests.empty());

    // The destination cannot be opened for writing: it is a folder.
    std::filesystem::remove(destination.parent_path());
    std::filesystem::create_directories(destination);
    EXPECT_THROW(download(3), std::filesystem::filesystem_error);
    // The failed attempt must not remove what stands at the destination.
    EXPECT_TRUE(std::filesystem::is_directory(destination));
}

TEST_F(DownloadTest, AFailedWriteEndsTheDownloadAndDeletesTheFile) {
    // A file size limit makes write() fail part-way, as a full disk would.
    downloads->replies = {reply(200, bytes(4 * chunkSize))};
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    // By default this signal ends the process when a write passes the size limit. Ignored, it lets
    // write() fail with EFBIG instead.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = previous;
    // Room for two chunks and 10 bytes, 131082 in all, so the third chunk is written in part and
    // then fails. The soft limit alone is lowered, which lets the process raise it again
    // afterwards.
    small.rlim_cur = 2 * chunkSize + 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto failure = failureOf([&] { download(4 * chunkSize); });
    ::setrlimit(RLIMIT_FSIZE, &previous);
    // Limit and handler apply to the whole process, so both are put back before the checks, which
    // may write output of their own.
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(failure.code, "artifact_download_failed");
    EXPECT_EQ(failure.details->object()->at("underlyingDomain"), JSONValue("NSPOSIXErrorDomain"));
    EXPECT_EQ(failure.details->object()->at("underlyingCode"), JSONValue(EFBIG));
    // A local write error is not retried: a new transfer would meet the same limit.
    EXPECT_EQ(downloads->requests.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(destination));
}

TEST_F(DownloadTest, DataDownloadsReportTheRunningCountAfterEveryChunk) {
    const struct {
        std::int64_t size;
        // Running totals, not chunk sizes: 150000 bytes arrive as 65536, 65536 and 18928. An empty
        // body has no chunk and so reports nothing.
        std::vector<std::int64_t> progress;
    } cases[] = {
        {150000, {65536, 131072, 150000}},
        {65536, {65536}},
        {0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        downloads->requests.clear();
        downloads->replies = {reply(200, bytes(c.size))};
        std::vector<std::int64_t> progress;
        EXPECT_TRUE(fetchData(&progress) == bytes(c.size));
        EXPECT_EQ(progress, c.progress);
        ASSERT_EQ(downloads->requests.size(), 1u);
        EXPECT_EQ(downloads->requests[0].headers, HTTPHeaders{});
        EXPECT_EQ(downloads->requests[0].timeoutInterval, 900);
    }
}

// Nothing is kept on disk to resume from here, so even the timeout and the lost connection, which
// a file download would retry, end the call at once.
TEST_F(DownloadTest, DataDownloadFailuresAreNeverRetried) {
    const auto notHTTP = [] {
        ScriptedReply r = reply(200, "abc");
        r.isHTTP = false;
        return r;
    };
    const auto dropped = [] {
        ScriptedReply r = reply(200, bytes(chunkSize));
        r.errorAfterChunks = connectionLost();
        return r;
    };
    const struct {
        const char* name;
        ScriptedReply answer;
        std::string code;
        std::string message;
        // A refused status brings no details here, whereas a file download reports the status in
        // them. Transport errors carry the same three fields in both.
        std::optional<JSONValue> details;
    } cases[] = {
        {"not found", reply(404, "missing"), "release_download_failed", "Release package download failed with HTTP 404",
         std::nullopt},
        {"not HTTP", notHTTP(), "invalid_response", "Release package response is not HTTP", std::nullopt},
        {"no connection", failingBeforeResponse(HTTPTransportError::timedOut), "release_download_failed",
         "Release package download failed: error -1001",
         JSONValue(JSONValue::Object{{"underlyingDomain", "NSURLErrorDomain"},
                                     {"underlyingCode", -1001},
                                     {"underlyingMessage", "error -1001"}})},
        {"a dropped body", dropped(), "release_download_failed",
         "Release package download failed: The network connection was lost.",
         JSONValue(JSONValue::Object{{"underlyingDomain", "NSURLErrorDomain"},
                                     {"underlyingCode", -1005},
                                     {"underlyingMessage", "The network connection was lost."}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        downloads->requests.clear();
        downloads->replies = {c.answer};
        const auto failure = failureOf([&] { fetchData(); });
        EXPECT_EQ(failure.code, c.code);
        EXPECT_EQ(failure.message, c.message);
        EXPECT_EQ(failure.details, c.details);
        EXPECT_EQ(downloads->requests.size(), 1u);
    }
}

TEST_F(DownloadTest, DataDownloadsStopAtTheirSizeLimit) {
    // Announced too large: nothing is read (and nothing that size is reserved).
    ScriptedReply announced = reply(200, bytes(10));
    // 2 to the power of 40 bytes announced for a body of 10: the announcement alone must stop the
    // download, as the real body would fit the limit of 1000.
    announced.contentLength = std::int64_t{1} << 40;
    downloads->replies = {announced};
    *downloads->chunksRequested = 0;
    auto failure = failureOf([&] { fetchData(nullptr, 1000); });
    EXPECT_EQ(failure.code, "release_download_failed");
    EXPECT_EQ(failure.message, "Release package download is larger than 1000 bytes");
    EXPECT_EQ(*downloads->chunksRequested, 0);

    // Unannounced, the count stops it as soon as it passes the limit.
    ScriptedReply unannounced = reply(200, bytes(3 * chunkSize));
    unannounced.contentLength = -1;
    downloads->replies = {unannounced};
    std::vector<std::int64_t> progress;
    // The first chunk brings the count to 65536, within the limit of 65537. The second makes it
    // 131072 and fails before its progress is reported, so one report and two chunk requests
    // remain, and the third chunk is not asked for.
    failure = failureOf([&] { fetchData(&progress, chunkSize + 1); });
    EXPECT_EQ(failure.message, "Release package download is larger than 65537 bytes");
    EXPECT_EQ(progress, std::vector<std::int64_t>{chunkSize});
    EXPECT_EQ(*downloads->chunksRequested, 2);

    downloads->replies = {reply(200, bytes(1000))};
    EXPECT_EQ(fetchData(nullptr, 1000).size(), 1000u) << "exactly the limit is fine";
}

TEST_F(DownloadTest, ACancelledDataDownloadIsACancellationNotATruncatedBody) {
    // Both bodies are cancelled when the second call for a chunk comes. With three chunks that
    // call still delivers data; with one it gives the end of the body, and without a check for
    // cancellation the single chunk would pass as the complete download.
    for (const std::size_t chunksSent : {3u, 1u}) {
        SCOPED_TRACE(chunksSent);
        const DesktopAPIClient client = clientAt(baseURL);
        async::TaskHandle<std::string> handle;
        ScriptedReply answer = reply(200, bytes(static_cast<std::int64_t>(chunksSent) * chunkSize));
        // By reference, as the handle is assigned after the reply has been queued; the hook runs
        // later, inside runUntilIdle().
        answer.onNext = [&handle](std::size_t index) {
            if (index == 1) handle.cancel();
        };
        downloads->replies = {answer};
        handle = async::spawn(
            executor, client.downloadDataWithProgress("https://cdn.example.test/r.zip", "release_download_failed",
                                                      "Release package", nullptr));
        executor.runUntilIdle();
        ASSERT_TRUE(handle.isDone());
        EXPECT_THROW(handle.result(), async::TaskCancelled);
    }
}

// The exception's type is looked at first and then its code: a DesktopBridgeFailure that speaks of
// a timeout, or a runtime_error whose text is "-1001", is not transient.
TEST(DesktopAPIClientDownloadHelpers, OnlyNetworkTroubleIsTransient) {
    const auto transportError = [](int code) { return std::make_exception_ptr(HTTPTransportError(code, "x")); };
    for (const int code : {-1001, -1003, -1004, -1005, -1006, -1009}) {
        EXPECT_TRUE(DesktopAPIClient::isTransientDownloadFailure(transportError(code))) << code;
    }
    for (const int code : {-999, -1, -1000, -1002, -1011, -1200}) {
        EXPECT_FALSE(DesktopAPIClient::isTransientDownloadFailure(transportError(code))) << code;
    }
    EXPECT_FALSE(DesktopAPIClient::isTransientDownloadFailure(std::make_exception_ptr(async::TaskCancelled{})));
    EXPECT_FALSE(DesktopAPIClient::isTransientDownloadFailure(
        std::make_exception_ptr(DesktopBridgeFailure("network", "timed out"))));
    EXPECT_FALSE(DesktopAPIClient::isTransientDownloadFailure(std::make_exception_ptr(std::runtime_error("-1001"))));
}

// A missing file and a folder both give 0 and no exception, so a download that finds either one
// has no bytes to resume from.
TEST(DesktopAPIClientDownloadHelpers, FileSizeIsZeroWhenTheFileSystemGivesNone) {
    TempDirectory folder;
    writeBytes(folder / "f", bytes(1234));
    EXPECT_EQ(DesktopAPIClient::fileSize(folder / "f"), 1234);
    EXPECT_EQ(DesktopAPIClient::fileSize(folder / "missing"), 0);
    EXPECT_EQ(DesktopAPIClient::fileSize(folder.path()), 0);
}

}  // namespace

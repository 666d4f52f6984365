/*
 * Runs CurlHTTPSession against a FakeCloudServer on the local machine and checks what each side
 * sees. A test registers routes on the server, builds a request with get(), and passes the
 * session's task to run(), which executes it on the fixture's thread pool while the test thread
 * waits. Whole replies come from data(), while downloadStream() and eventStream() give the
 * response first and its body as chunks, which drain() collects. Transport errors are turned into
 * plain values on the thread that caught them, so that tests compare codes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/CurlHTTPSession.hpp"
#include "platform/FileSystem.hpp"
#include "platform/async/Async.hpp"
#include "support/FakeCloudServer.hpp"
#include "support/Patience.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {

// What this file's tasks hand back through async::spawn lives outside the anonymous namespace: compiled in one batch
// with other files, a runtime coroutine frame that holds a type without linkage trips -Wsubobject-linkage.

// Every chunk of a stream, or the transport error that ended it.
struct CurlDrainedStream {
    // Chunks received before an error are kept, so a test can check what was delivered ahead of
    // the failure.
    std::vector<std::string> chunks;
    // Stays empty when the stream came to its normal end.
    std::optional<int> errorCode;
};

// How a request failed, as read on the thread that threw (see failureCode).
struct CurlRequestFailure {
    // The defaults describe a request that succeeded.
    bool failed = false;
    int code = 0;
    // True when the error came with a description that is not empty.
    bool described = false;
};

namespace {

using testing::FakeCloudServer;
using testing::FakeFileOptions;
using testing::FakeReply;
using testing::FakeRequest;
using testing::TempDirectory;

std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    // Steps through the letters by 7 and shifts by one more after each 251 bytes, so the text does
    // not simply repeat every 26 bytes and lost or swapped pieces are likely to show. Index 1
    // gives 7, an h; index 251 gives (1757 + 1) % 26 = 16, a q.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return bytes;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    // The steady clock does not jump when the system time is set, so the limits on elapsed time
    // hold.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The stream is borrowed by reference and must live until the task has finished. Callers therefore
// keep the whole stream object in a local variable while they wait.
async::Task<CurlDrainedStream> drain(HTTPByteStream& stream) {
    CurlDrainedStream result;
    // Only a transport error is turned into a value, and the chunks read so far stay in the
    // result. Other exceptions leave through the task to whoever waits for it.
    try {
        while (auto chunk = co_await stream.next()) result.chunks.push_back(std::move(*chunk));
    } catch (const HTTPTransportError& error) {
        result.errorCode = error.code();
    }
    co_return result;
}

class CurlHTTPSessionTest : public ::testing::Test {
protected:
    // The awaiting task runs on a thread of its own, as the application's tasks do.
    template <class T>
    T run(async::Task<T> task) {
        // Blocks the test thread until the task ends, then returns its result or throws its
        // exception. The pool has a single thread, so a task run here must not block on another
        // one queued in the same pool.
        return async::spawn(caller, std::move(task)).wait();
    }

    HTTPRequest get(const std::string& path, double timeout = testing::patientSeconds(10)) {
        HTTPRequest request;
        // The path is appended to the base URL as it stands, so it starts with a slash and may
        // carry a query.
        request.url = server.baseURL() + path;
        request.timeoutInterval = timeout;
        return request;
    }

    int failureCode(async::Task<HTTPDataResponse> task) {
        // The error is read where it was thrown: an exception handed to another thread is freed by whichever lets
        // go last, through reference counts that ThreadSanitizer cannot see in the uninstrumented C++ runtime.
        const auto failure = run([](async::Task<HTTPDataResponse> request) -> async::Task<CurlRequestFailure> {
            // The task arrives as a parameter and not as a capture, so the coroutine's own frame
            // holds it for as long as it is awaited. An error other than HTTPTransportError is not
            // caught here and reaches the test through run().
            try {
                co_await std::move(request);
            } catch (const HTTPTransportError& error) {
                co_return CurlRequestFailure{true, error.code(), !error.localizedDescription().empty()};
            }
            co_return CurlRequestFailure{};
        }(std::move(task)));
        // A request that succeeds is recorded as a test failure at this point. The 0 merely gives
        // the caller's comparison a value.
        if (!failure.failed) {
            ADD_FAILURE() << "the request succeeded";
            return 0;
        }
        EXPECT_TRUE(failure.described);
        return failure.code;
    }

    // Members are destroyed in reverse order: the pool first, then the session, the server last.
    // Reordering them could take the session or the server away while a task on the pool still
    // uses it.
    FakeCloudServer server;
    CurlHTTPSession session;
    async::ThreadPool caller{"test-caller", 1};
};

TEST_F(CurlHTTPSessionTest, DataCarriesMethodHeadersAndBodyBothWays) {
    // The handler sends back what it received, the query in a header and the rest in the body, so
    // one reply shows both directions.
    server.route("PUT", "/api/v1/echo", [](const FakeRequest& request) {
        FakeReply reply;
        reply.status = 201;
        reply.headers.emplace_back("X-Seen-Query", request.query);
        reply.body = request.method + " " + request.header("X-Trace").value_or("-") + " " +
                     request.header("Content-Type").value_or("-") + " " + request.body;
        return reply;
    });
    HTTPRequest request = get("/api/v1/echo?since=5");
    request.method = "PUT";
    request.headers = {{"Content-Type", "application/json"}, {"X-Trace", "abc"}};
    request.body = R"({"a":1})";

    const auto reply = run(session.data(request));
    EXPECT_TRUE(reply.response.isHTTP);
    EXPECT_EQ(reply.response.statusCode, 201);
    // The server sent X-Seen-Query, so the lookup has to ignore case.
    EXPECT_EQ(reply.response.header("x-seen-query"), "since=5");
    EXPECT_EQ(reply.response.expectedContentLength, static_cast<std::int64_t>(reply.body.size()));
    EXPECT_EQ(reply.body, R"(PUT abc application/json {"a":1})");
}

TEST_F(CurlHTTPSessionTest, AFileBodyIsSentWholeWithItsLengthUnderTheRequestedMethod) {
    const TempDirectory folder;
    // A little over 3 MiB, 3145745 bytes, so the body cannot pass in one small buffer and does not
    // end on a round size.
    const std::string bytes = patterned(3 * 1024 * 1024 + 17);
    writeAtomically(folder / "body.bin", bytes);
    // In libcurl an upload goes out as PUT unless told otherwise, so the POST round shows that the
    // requested method is kept.
    for (const std::string method : {"PUT", "POST"}) {
        server.route(method, "/upload", [](const FakeRequest& request) {
            FakeReply reply;
            // Length, Expect header and full body come back in one string, so a single comparison
            // covers all three. The expected none means that no Expect header was sent.
            reply.body = request.method + " " + request.header("Content-Length").value_or("-") + " " +
                         request.header("Expect").value_or("none") + "|" + request.body;
            return reply;
        });
        HTTPRequest request = get("/upload");
        request.method = method;
        request.bodyFile = folder / "body.bin";
        const auto reply = run(session.data(request));
        EXPECT_EQ(reply.response.statusCode, 200);
        EXPECT_EQ(reply.body, method + " " + std::to_string(bytes.size()) + " none|" + bytes);
    }
    // A file that is not there fails the request before anything is sent.
    HTTPRequest missing = get("/upload");
    missing.method = "PUT";
    missing.bodyFile = folder / "missing.bin";
    EXPECT_EQ(failureCode(session.data(missing)), HTTPTransportError::unknown);
}

TEST_F(CurlHTTPSessionTest, ABodyWithoutContentTypeGoesOutWithoutOne) {
    server.route("POST", "/plain", [](const FakeRequest& request) {
        FakeReply reply;
        // Left to itself, libcurl adds a form Content-Type to a POST and may ask for 100 Continue
        // before a large body. The expected none|none requires that the session suppresses both.
        reply.body = request.header("Content-Type").value_or("none") + "|" + request.header("Expect").value_or("none");
        return reply;
    });
    HTTPRequest request = get("/plain");
    request.method = "POST";
    request.body = std::string(200000, 'x');  // large enough for libcurl to want "100 Continue"
    EXPECT_EQ(run(session.data(request)).body, "none|none");
}

// A 401 or 404 comes back as an ordinary reply with its body. Only trouble in the transport
// throws, so callers have to look at statusCode themselves.
TEST_F(CurlHTTPSessionTest, HTTPErrorStatusesAreResponsesNotFailures) {
    server.route("GET", "/secured", [](const FakeRequest&) { return FakeCloudServer::ok({{"name", "Momo"}}); },
                 {.bearer = "t0ken"});
    struct Case {
        const char* path;
        std::optional<std::string> authorization;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/missing", std::nullopt, 404,
         R"({"error":{"code":"not_found","message":"No route for GET /missing"},"ok":false})"},
        {"/secured", std::nullopt, 401,
         R"({"error":{"code":"invalid_access_token","message":"Access token is invalid"},"ok":false})"},
        {"/secured", "Bearer wrong", 401,
         R"({"error":{"code":"invalid_access_token","message":"Access token is invalid"},"ok":false})"},
        {"/secured", "Bearer t0ken", 200, R"({"data":{"name":"Momo"},"ok":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.authorization.value_or("-"));
        HTTPRequest request = get(c.path);
        if (c.authorization) request.headers.emplace_back("Authorization", *c.authorization);
        const auto reply = run(session.data(request));
        EXPECT_EQ(reply.response.statusCode, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
}

TEST_F(CurlHTTPSessionTest, AScriptedSequenceIsAnsweredInOrderAndLogged) {
    // Two replies are scripted but three requests are made: the last reply repeats, which gives
    // 500, 200, 200.
    server.routeSequence("GET", "/flaky", {FakeCloudServer::failure(500, "internal", "boom"), FakeCloudServer::ok(1)});
    std::vector<int> statuses;
    for (int i = 0; i < 3; ++i) statuses.push_back(run(session.data(get("/flaky?n=" + std::to_string(i)))).response.statusCode);
    EXPECT_EQ(statuses, (std::vector<int>{500, 200, 200}));
    const auto log = server.requests();
    // Stops the test here if the log is short, since the entries below are read by index.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1].query, "n=1");
    EXPECT_EQ(log[2].method, "GET");
}

TEST_F(CurlHTTPSessionTest, RedirectsAreFollowedOnTheSameScheme) {
    server.route("GET", "/old", [](const FakeRequest&) {
        FakeReply reply;
        reply.status = 302;
        // The Location is a bare path, so it has to be resolved against the URL of the first
        // request.
        reply.headers.emplace_back("Location", "/new");
        return reply;
    });
    server.route("GET", "/new", [](const FakeRequest&) { return FakeCloudServer::ok("moved"); });
    const auto reply = run(session.data(get("/old")));
    EXPECT_EQ(reply.response.statusCode, 200);
    EXPECT_EQ(reply.body, R"({"data":"moved","ok":true})");
}

// A plain http request never follows a redirection off the host it was sent to: another name for this very
// machine is another host too. The refused redirection is never requested.
TEST_F(CurlHTTPSessionTest, PlainHttpRedirectsStayOnTheHostTheRequestNamed) {
    const std::string port = std::to_string(server.port());
    const struct {
        std::string location;
        bool followed;
    } cases[] = {
        {"/new", true},
        {"new", true},
        {"http://127.0.0.1:" + port + "/new", true},
        {"//127.0.0.1:" + port + "/new", true},
        {"/hop", true},  // same host twice, then to the new path
        {"http://localhost:" + port + "/new", false},
        {"//localhost:" + port + "/new", false},
        {"HTTP://LOCALHOST:" + port + "/new", false},
        {"/hop-away", false},  // same host first, then elsewhere
        {"http://127.0.0.1@localhost:" + port + "/new", false},
        {"http://[::1]:" + port + "/new", false},
    };
    const auto redirectTo = [](std::string location) {
        // The handler keeps its own copy of the location, because the server calls it after
        // redirectTo has returned.
        return [location](const FakeRequest&) {
            FakeReply reply;
            reply.status = 302;
            reply.headers.emplace_back("Location", location);
            return reply;
        };
    };
    server.route("GET", "/hop", redirectTo("/new"));
    server.route("GET", "/hop-away", redirectTo("http://localhost:" + port + "/new"));
    server.route("GET", "/new", [](const FakeRequest&) { return FakeCloudServer::ok("moved"); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        // Each case registers /old again and relies on the newest registration being the one that
        // answers.
        server.route("GET", "/old", redirectTo(c.location));
        // Earlier cases have already requested /new, so the check below starts at the log entries
        // made by this case.
        const std::size_t before = server.requestCount();
        if (c.followed) {
            const auto reply = run(session.data(get("/old")));
            EXPECT_EQ(reply.response.statusCode, 200);
            EXPECT_EQ(reply.body, R"({"data":"moved","ok":true})");
        } else {
            EXPECT_EQ(failureCode(session.data(get("/old"))), HTTPTransportError::unsupportedURL);
            const auto log = server.requests();
            // Entries for /old, and for /hop-away where the first step is allowed, are expected.
            // Only the target of the refused step must be absent.
            for (std::size_t index = before; index < log.size(); ++index) EXPECT_NE(log[index].path, "/new");
        }
    }
}

// An API reply is cut off at its limit: announced longer, or arriving longer without an announcement (the
// connection kept open after it); a body of exactly the limit is whole.
TEST_F(CurlHTTPSessionTest, AReplyLongerThanItsLimitFailsAsItStreams) {
    constexpr std::int64_t limit = 100000;
    server.serveFile("/exact", patterned(limit));
    server.serveFile("/announced", patterned(limit + 1));
    // An event stream serves here as a plain reply whose length is not announced. It sends 300000
    // bytes, three times the limit, so the session can notice the excess only by counting what
    // arrives.
    const auto unannounced = server.eventStream("/unannounced");
    unannounced->contentType = "application/json";
    unannounced->sendRaw(patterned(3 * limit));
    unannounced->close();

    const auto limited = [&](const std::string& path) {
        HTTPRequest request = get(path);
        request.maximumBodyBytes = limit;
        return request;
    };
    // The limit is inclusive: 100000 bytes pass, while the 100001 of /announced fail.
    EXPECT_EQ(run(session.data(limited("/exact"))).body.size(), static_cast<std::size_t>(limit));
    EXPECT_EQ(failureCode(session.data(limited("/announced"))), HTTPTransportError::dataLengthExceedsMaximum);
    EXPECT_EQ(failureCode(session.data(limited("/unannounced"))), HTTPTransportError::dataLengthExceedsMaximum);
    // Without a limit the same replies come whole.
    EXPECT_EQ(run(session.data(get("/announced"))).body.size(), static_cast<std::size_t>(limit + 1));
}

TEST_F(CurlHTTPSessionTest, FailuresBeforeAnyResponseCarryTheirURLErrorCode) {
    int closedPort = 0;
    {
        // A server is started and destroyed just to learn a port on which nothing listens any
        // more, so that connecting to it is refused.
        FakeCloudServer gone;
        closedPort = gone.port();
    }
    HTTPRequest refused;
    refused.url = "http://127.0.0.1:" + std::to_string(closedPort) + "/x";
    HTTPRequest otherScheme = get("/x");
    // This URL and the https one below point at the live server's port, so the errors come from
    // the scheme and the TLS handshake and not from a refused connection.
    otherScheme.url = "ftp://127.0.0.1:" + std::to_string(server.port()) + "/x";
    HTTPRequest tlsToPlainServer = get("/x");
    tlsToPlainServer.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/x";
    HTTPRequest malformed = get("/x");
    // Ports end at 65535, so this URL is already invalid and no connection can be tried.
    malformed.url = "http://127.0.0.1:99999999/x";

    EXPECT_EQ(failureCode(session.data(refused)), HTTPTransportError::cannotConnectToHost);
    EXPECT_EQ(failureCode(session.data(otherScheme)), HTTPTransportError::unsupportedURL);
    EXPECT_EQ(failureCode(session.data(tlsToPlainServer)), HTTPTransportError::secureConnectionFailed);
    EXPECT_EQ(failureCode(session.data(malformed)), HTTPTransportError::badURL);
}

TEST_F(CurlHTTPSessionTest, HeadersOrMethodsThatWouldSplitTheRequestAreRefusedUnsent) {
    // The route exists so that a request sent by mistake would be answered, and failureCode would
    // then report it as a success.
    server.route("GET", "/x", [](const FakeRequest&) { return FakeCloudServer::ok(); });
    HTTPRequest injectedValue = get("/x");
    // A line break ends a header line, so sent as is this value would add a second header of its
    // own. The name and the method below carry line breaks for the same reason.
    injectedValue.headers.emplace_back("X-Note", "a\r\nAuthorization: Bearer stolen");
    HTTPRequest injectedName = get("/x");
    injectedName.headers.emplace_back("X-Note: a\r\nX-Other", "b");
    HTTPRequest injectedMethod = get("/x");
    injectedMethod.method = "GET /admin HTTP/1.1\r\n";
    for (auto* request : {&injectedValue, &injectedName, &injectedMethod}) {
        EXPECT_EQ(failureCode(session.data(*request)), HTTPTransportError::unknown);
    }
    // The error alone would not show when the refusal happened. The empty log shows that no
    // request reached the server.
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(CurlHTTPSessionTest, AServerSilentLongerThanTheTimeoutIntervalTimesOut) {
    FakeReply late = FakeCloudServer::ok();
    // Far longer than the 0.3 second interval, so an early return can only come from the timeout.
    late.delaySeconds = 30;
    server.route("GET", "/slow", [late](const FakeRequest&) { return late; });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureCode(session.data(get("/slow", 0.3))), HTTPTransportError::timedOut);
    const double elapsed = secondsSince(start);
    // The lower bound sits a little under 0.3 to allow for timer rounding. The upper one shows
    // that the call did not wait for the late reply.
    EXPECT_GE(elapsed, 0.25);
    EXPECT_LT(elapsed, testing::patientSeconds(5.0));
}

TEST_F(CurlHTTPSessionTest, ABodyCutOffMidwayIsALostConnection) {
    FakeFileOptions cut;
    // The server announces 150000 bytes and stops after 70000.
    cut.cutAfter = 70000;
    server.serveFile("/cut", patterned(150000), cut);
    // Whole replies fail outright.
    EXPECT_EQ(failureCode(session.data(get("/cut"))), HTTPTransportError::networkConnectionLost);
    // Streams resolve with the response, then the body fails after the whole chunks it could deliver.
    auto stream = run(session.downloadStream(get("/cut")));
    EXPECT_EQ(stream.response.statusCode, 200);
    EXPECT_EQ(stream.response.expectedContentLength, 150000);
    const auto drained = run(drain(*stream.chunks));
    // Of the 70000 bytes, the first 65536 form a whole chunk. The other 4464 never fill one and
    // are dropped, so a caller that wants to resume must count the chunks it received and not what
    // was sent.
    EXPECT_EQ(drained.chunks.size(), 1u);
    EXPECT_EQ(drained.errorCode, HTTPTransportError::networkConnectionLost);
}

TEST_F(CurlHTTPSessionTest, DownloadsArriveInChunksOf64KiB) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> chunks;
    };
    // Chunks are filled to 65536 bytes whatever sizes the network delivers, and only the last may
    // be shorter: 150000 = 65536 + 65536 + 18928. A body of exactly 65536 gives one chunk with no
    // empty one after it, and an empty body gives none.
    for (const auto& c : {Case{0, {}}, Case{1000, {1000}}, Case{65536, {65536}},
                          Case{150000, {65536, 65536, 18928}}}) {
        SCOPED_TRACE(c.size);
        const std::string path = "/file" + std::to_string(c.size);
        const std::string bytes = patterned(c.size);
        server.serveFile(path, bytes);
        auto stream = run(session.downloadStream(get(path)));
        EXPECT_EQ(stream.response.statusCode, 200);
        const auto drained = run(drain(*stream.chunks));
        EXPECT_FALSE(drained.errorCode);
        std::vector<std::size_t> sizes;
        std::string joined;
        for (const auto& chunk : drained.chunks) {
            sizes.push_back(chunk.size());
            joined += chunk;
        }
        EXPECT_EQ(sizes, c.chunks);
        EXPECT_EQ(joined, bytes);
    }
}

TEST_F(CurlHTTPSessionTest, RangeRequestsGetTheRestOrARefusal) {
    const std::string bytes = patterned(1000);
    server.serveFile("/ranged", bytes);
    FakeFileOptions unranged;
    // Makes the server ignore the Range header, as a server is allowed to do.
    unranged.honourRanges = false;
    server.serveFile("/unranged", bytes, unranged);
    struct Case {
        const char* path;
        const char* range;
        int status;
        std::string body;
        std::optional<std::string> contentRange;
    };
    // Asking from byte 400 of 1000 gives the 600 bytes 400 to 999 with status 206. Starting at
    // 1000 is past the last byte and gives 416 with just the total size. A server without ranges
    // answers 200 with the whole body, so a caller that resumes must check the status before
    // appending.
    const std::vector<Case> cases = {
        {"/ranged", "bytes=400-", 206, bytes.substr(400), "bytes 400-999/1000"},
        {"/ranged", "bytes=1000-", 416, "", "bytes */1000"},
        {"/unranged", "bytes=400-", 200, bytes, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.range);
        HTTPRequest request = get(c.path);
        request.headers.emplace_back("Range", c.range);
        auto stream = run(session.downloadStream(request));
        EXPECT_EQ(stream.response.statusCode, c.status);
        EXPECT_EQ(stream.response.header("Content-Range"), c.contentRange);
        std::string body;
        for (const auto& chunk : run(drain(*stream.chunks)).chunks) body += chunk;
        EXPECT_EQ(body, c.body);
    }
}

TEST_F(CurlHTTPSessionTest, CancellingTheAwaitingTaskAbortsTheTransferPromptly) {
    FakeReply late = FakeCloudServer::ok();
    late.delaySeconds = 30;
    server.route("GET", "/late", [late](const FakeRequest&) { return late; });
    FakeFileOptions stalled;
    // Stalls after 1000 bytes, less than one chunk, so next() is still waiting with a partly
    // filled chunk when the cancel arrives.
    stalled.stallAfter = 1000;
    server.serveFile("/stalled", patterned(1 << 20), stalled);

    struct Case {
        const char* name;
        // Holds a function that makes the task, so nothing starts before it is called in the loop.
        // The coroutines read their captures from the lambda object, so cases has to outlive each
        // task, which it does because the loop waits for every handle.
        std::function<async::Task<void>()> work;
    };
    const std::vector<Case> cases = {
        {"waiting for the response", [&]() -> async::Task<void> { co_await session.data(get("/late")); }},
        {"waiting for the body",
         [&]() -> async::Task<void> {
             auto stream = co_await session.downloadStream(get("/stalled"));
             co_await stream.chunks->next();
         }},
        {"reading a whole reply", [&]() -> async::Task<void> { co_await session.data(get("/stalled")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = server.requestCount();
        auto handle = async::spawn(caller, c.work());
        const auto deadline = std::chrono::steady_clock::now() + plovtern::testing::patientDuration(5);
        // Waits until the server has logged the request. Cancelling earlier could stop the task
        // before a transfer existed, and the test would prove nothing. The deadline keeps a
        // request that never arrives from hanging the test.
        while (server.requestCount() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the transfer settle into its wait
        // A task that has already finished could not show a cancel at work, so the test stops
        // here.
        ASSERT_FALSE(handle.isDone());
        const auto start = std::chrono::steady_clock::now();
        handle.cancel();
        EXPECT_THROW(handle.wait(), async::TaskCancelled);
        // The slow reply is due after 30 seconds, so a short wait shows that cancelling ended the
        // transfer and did not just let it run out.
        EXPECT_LT(secondsSince(start), testing::patientSeconds(1.0));
    }
    // The session goes on serving.
    server.route("GET", "/after", [](const FakeRequest&) { return FakeCloudServer::ok(); });
    EXPECT_EQ(run(session.data(get("/after"))).response.statusCode, 200);
}

TEST_F(CurlHTTPSessionTest, EventStreamChunksArriveWhileTheConnectionStaysOpen) {
    auto events = server.eventStream("/events", {.bearer = "t0ken"});
    HTTPRequest request = get("/events", 30);
    request.headers = {{"Authorization", "Bearer t0ken"}, {"Last-Event-ID", "42"}};
    auto stream = run(session.eventStream(request));
    EXPECT_EQ(stream.response.statusCode, 200);
    EXPECT_EQ(stream.response.header("Content-Type"), "text/event-stream");
    ASSERT_TRUE(events->waitForConnections(1));
    EXPECT_EQ(events->lastEventIds(), (std::vector<std::optional<std::string>>{"42"}));
    const auto sent = server.requests().back();
    // The test sets neither this header nor Cache-Control, so eventStream() must add them itself.
    EXPECT_EQ(sent.header("Accept"), "text/event-stream");
    EXPECT_EQ(sent.header("Cache-Control"), "no-cache");

    // Each event arrives on its own, long before the connection ends.
    std::string received;
    // One event may be split over several chunks, so reading goes on until the expected ending
    // appears in the collected text. If the stream ends first, it returns false instead of waiting
    // for more.
    auto readUntil = [&](const std::string& end) -> async::Task<bool> {
        while (received.find(end) == std::string::npos) {
            auto chunk = co_await stream.chunks->next();
            if (!chunk) co_return false;
            received += *chunk;
        }
        co_return true;
    };
    events->send("7", "generation.task.changed", "[1,\n2]");
    ASSERT_TRUE(run(readUntil("2]\n\n")));
    // The line break inside the data gives two data lines, as the event stream format requires,
    // and an empty line closes the event. The session passes this text on unparsed.
    EXPECT_EQ(received, "id: 7\nevent: generation.task.changed\ndata: [1,\ndata: 2]\n\n");
    events->sendRaw(": keep-alive\n");
    ASSERT_TRUE(run(readUntil("keep-alive\n")));
    events->close();
    // All that was sent has been read by now, so closing must end the stream without a further
    // chunk.
    EXPECT_EQ(run(drain(*stream.chunks)).chunks, std::vector<std::string>{});
}

TEST_F(CurlHTTPSessionTest, TheTimeoutIntervalLimitsSilenceNotTheWholeBody) {
    auto events = server.eventStream("/events");
    // A slower build keeps the proportions: a gap between events well within the interval, however slowly the
    // events get through, and the events running on for twice the interval.
    auto stream = run(session.eventStream(get("/events", testing::patientSeconds(0.4))));
    // Reading starts before the first event is sent and goes on in the pool while this thread
    // sends. Had it waited for the loop to finish, the silence between events would not be tested.
    auto reading = async::spawn(caller, drain(*stream.chunks));
    // Data every 100 ms for well over the interval keeps the stream alive...
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i) {
        // Before scaling, eight gaps of 0.1 second take 0.8, twice the interval of 0.4, while each
        // single gap is a quarter of it.
        std::this_thread::sleep_for(testing::patientDuration(0.1));
        events->send(std::to_string(i), "tick", "{}");
    }
    // ...and then silence ends it.
    const auto drained = reading.wait();
    // The events take 0.8 second and the silence after them 0.4, about 1.2 in all. The bound of
    // 1.0 leaves a margin and still lies well above the interval itself.
    EXPECT_GE(secondsSince(start), testing::patientSeconds(1.0));
    std::string body;
    for (const auto& chunk : drained.chunks) body += chunk;
    // The last event sent has id 7, so finding it shows that the stream outlived its interval and
    // that the timeout came only afterwards.
    EXPECT_NE(body.find("id: 7\n"), std::string::npos);
    EXPECT_EQ(drained.errorCode, HTTPTransportError::timedOut);
}

}  // namespace
}  // namespace plovtern

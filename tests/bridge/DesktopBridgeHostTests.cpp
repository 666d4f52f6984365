/*
 * Drives a bridge host by hand through a harness and checks what the page would be sent and what
 * is logged. A test fills in the services and the invoker's answer, builds the host, posts a
 * message body and then reads the scripts the evaluator recorded, either raw or parsed into
 * records. Nothing runs by itself: executors advance only when a test runs them or moves their
 * virtual time, so a request can be held half-way while a second one, a cancel or the loss of the
 * host arrives. The last test leaves the host out and drives the shared context's file work over
 * two executors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "BridgeHostTesting.hpp"
#include "platform/JSONTextReader.hpp"
#include "platform/JSONTextWriter.hpp"
#include "support/CapturedLog.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern::testing {
namespace {

using nlohmann::json;

// Fills in all four fields, so a caller can vary only the method, id and params. Bodies with a
// missing or wrongly typed field are written as raw JSON text in the tests that need them.
JSONValue requestBody(const std::string& method, const std::string& id, JSONValue::Array params = {}) {
    return JSONValue::Object{
        {"protocol", "desktop-bridge.v1"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// Keeps the log's order and gives an empty vector when nothing matches, so a test can compare one
// family of lines and ignore whatever else was logged.
std::vector<std::string> linesStartingWith(const CapturedLog& log, std::string_view prefix) {
    std::vector<std::string> result;
    for (const auto& line : log.lines()) {
        if (line.starts_with(prefix)) result.push_back(line);
    }
    return result;
}

// The invoker answers after one second of the executor's virtual time, numbering its calls; a cancelled
// request stops waiting.
void answerAfterOneSecond(BridgeHostHarness& h) {
    // The counter is on the heap and owned by the lambda, because this function has returned long
    // before the first request arrives.
    auto calls = std::make_shared<int>(0);
    h.invoker->answer = [calls](DesktopBridgeRequest) -> async::Task<JSONValue> {
        // The number is taken before the wait, so it tells the order in which calls started, not
        // the order in which they finished.
        const int call = ++*calls;
        co_await async::sleepFor(1.0);
        co_return JSONValue(JSONValue::Object{{"call", JSONValue(call)}});
    };
}

// An empty action version cache in the folder: what a method the cloud answers tidies afterwards.
void withActionVersionCache(BridgeHostHarness& h, const TempDirectory& folder) {
    h.services.actionVersionCache =
        LocalActionVersionCache{ActionVersionCachePaths{folder / "cache", DesktopPolicyProvider::fallback()},
                                &LocalJSONFileCache::shared(), DesktopPolicyProvider::fallback()};
}

TEST(DesktopBridgeHost, ASecondRequestWithTheSameIdSupersedesTheFirstInFlight) {
    BridgeHostHarness h;
    // The exact log comparison at the end depends on this: without the value "1" no lifecycle line
    // is written.
    h.services.environment = Environment({{"PLOVTERN_BRIDGE_DIAGNOSTICS", "1"}});
    answerAfterOneSecond(h);
    h.build();
    CapturedLog log;

    h.post(requestBody("getRuntimeStatus", "7"));
    ASSERT_EQ(h.invoker->calls.size(), 1u);  // the first is waiting on its answer
    h.post(requestBody("getRuntimeStatus", "7"));
    EXPECT_EQ(h.host->pendingRequestCount(), 1u);
    // Both calls began at virtual time zero, so this one second would complete the first as well
    // if it were still waiting. A single record afterwards shows that it was not.
    h.executor->advanceBy(1.0);

    const auto records = h.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["id"], "7");
    EXPECT_EQ(records[0]["ok"], true);
    // The second invocation took number 2, so the reply belongs to the newer request; an answer
    // from the superseded one would carry 1.
    EXPECT_EQ(records[0]["result"]["call"], 2);
    EXPECT_EQ(h.host->pendingRequestCount(), 0u);
    // The first stopped waiting as soon as the second arrived.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"Plovtern control bridge request received: getRuntimeStatus id=7",
                                        "Plovtern control bridge request received: getRuntimeStatus id=7",
                                        "Plovtern control bridge request cancelled: getRuntimeStatus id=7",
                                        "Plovtern control bridge request succeeded: getRuntimeStatus id=7"}));
}

TEST(DesktopBridgeHost, RequestsWithDifferentIdsAreEachAnswered) {
    BridgeHostHarness h;
    answerAfterOneSecond(h);
    h.build();

    h.post(requestBody("getRuntimeStatus", "a"));
    h.post(requestBody("getRuntimeStatus", "b"));
    // Both are in flight together, whereas two posts with the same id leave a count of 1.
    EXPECT_EQ(h.host->pendingRequestCount(), 2u);
    h.executor->advanceBy(1.0);

    const auto records = h.records();
    ASSERT_EQ(records.size(), 2u);
    // Both waits end at the same virtual instant, and the replies still come in the order of
    // posting.
    EXPECT_EQ(records[0]["id"], "a");
    EXPECT_EQ(records[1]["id"], "b");
    EXPECT_EQ(h.host->pendingRequestCount(), 0u);
}

TEST(DesktopBridgeHost, ARequestFinishingAfterCancelAllAnswersNothing) {
    BridgeHostHarness h;
    // The answer comes from elsewhere and cannot be interrupted: the dispatcher finishes after the cancel.
    auto elsewhere = std::make_shared<async::ManualExecutor>();
    // The work goes to an executor that nothing runs until the test says so, which keeps the
    // request in flight across the cancel.
    h.invoker->answer = [elsewhere](DesktopBridgeRequest) -> async::Task<JSONValue> {
        auto work = [] { return JSONValue("late"); };
        co_return co_await async::runBlocking(*elsewhere, std::move(work));
    };
    h.preparesNoPetActions();
    TempDirectory folder;
    withActionVersionCache(h, folder);  // checked before the cloud is asked
    h.build();

    h.post(requestBody("deleteActionVersion", "1",
                       {JSONValue::Object{{"petId", "p1"}, {"actionId", "a"}, {"actionVersionId", "v"}}}));
    // Proves that the request had reached the invoker. Without this, a request that never started
    // would also leave the script list empty and pass.
    ASSERT_EQ(h.invoker->calls.size(), 1u);
    h.host->cancelPendingRequests();
    EXPECT_EQ(h.host->pendingRequestCount(), 0u);
    // The order matters: first the outside work produces its result, then the host's executor
    // resumes whatever was waiting for it. Only after both steps could a late reply have been
    // sent.
    elsewhere->runUntilIdle();
    h.executor->runUntilIdle();

    EXPECT_TRUE(h.evaluator->scripts.empty());
    EXPECT_EQ(h.host->pendingRequestCount(), 0u);
}

TEST(DesktopBridgeHost, TheReplyComesFirstThenEachPlannedEventInOrder) {
    BridgeHostHarness h;
    TempDirectory folder;
    withActionVersionCache(h, folder);
    h.build();

    // A method the cloud client answers; the host only tidies its cache after the reply arrived.
    h.post(requestBody("deleteActionVersion", "9",
                       {JSONValue::Object{{"petId", "pet-1"}, {"actionId", "a"}, {"actionVersionId", "v"}}}));

    // One reply and two events.
    ASSERT_EQ(h.evaluator->scripts.size(), 3u);
    EXPECT_TRUE(isResolveScript(h.evaluator->scripts[0]));
    const auto records = h.records();
    EXPECT_EQ(records[0]["id"], "9");
    EXPECT_EQ(records[0]["ok"], true);
    const std::vector<std::string> expected = {"petLibrary.changed", "runtime.changed"};
    // Scripts and records run in parallel with the reply at index 0, so event i is at i + 1:
    // "petLibrary.changed" at 1 and "runtime.changed" at 2.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i]);
        EXPECT_FALSE(isResolveScript(h.evaluator->scripts[i + 1]));
        EXPECT_EQ(records[i + 1]["event"], expected[i]);
        EXPECT_EQ(records[i + 1]["payload"], (json{{"method", "deleteActionVersion"}}));
        // Has to be an ASSERT, because reading a value that is not a string as one on the next
        // line would throw.
        ASSERT_TRUE(records[i + 1]["emittedAt"].is_string());
        EXPECT_TRUE(records[i + 1]["emittedAt"].get<std::string>().ends_with("Z"));
    }
    EXPECT_EQ(h.host->pendingRequestCount(), 0u);
}

TEST(DesktopBridgeHost, AnUnwritableReplyIsAnsweredWithAFailureAndItsEventsStillCome) {
    BridgeHostHarness h;
    // JSON has no notation for NaN, so the method succeeds but its result cannot be turned into
    // text.
    h.invoker->answer = [](DesktopBridgeRequest) -> async::Task<JSONValue> {
        co_return JSONValue(JSONValue::Object{{"ratio", JSONValue(std::numeric_limits<double>::quiet_NaN())}});
    };
    TempDirectory folder;
    withActionVersionCache(h, folder);
    h.build();

    h.post(requestBody("deleteActionVersion", "4",
                       {JSONValue::Object{{"petId", "p1"}, {"actionId", "a"}, {"actionVersionId", "v"}}}));

    const auto records = h.records();
    ASSERT_EQ(records.size(), 3u);
    // The whole record is compared: the failure keeps the id "4" of the request, so the page can
    // match it, and carries no "result" field.
    EXPECT_EQ(records[0],
              (json{{"protocol", "desktop-bridge.v1"},
                    {"id", "4"},
                    {"ok", false},
                    {"error", {{"code", "native_error"}, {"message", "Bridge reply could not be serialized"}}}}));
    EXPECT_EQ(records[1]["event"], "petLibrary.changed");
    EXPECT_EQ(records[2]["event"], "runtime.changed");
    EXPECT_EQ(h.host->pendingRequestCount(), 0u);
}

TEST(DesktopBridgeHost, WithoutAnEvaluatorNothingIsDeliveredButRequestsStillRun) {
    BridgeHostHarness h;
    h.build();
    h.host->clearScriptEvaluator();

    h.host->emit("shell.changed", JSONValue(JSONValue::Object{}));
    h.post(requestBody("getRuntimeStatus", "1"));
    h.post(JSONValue("not a request"));
    // Only the first body is a request. The string is refused before the invoker, and its failure
    // reply has no evaluator to go to.
    EXPECT_EQ(h.invoker->calls.size(), 1u);
    EXPECT_EQ(h.host->pendingRequestCount(), 0u);

    // An evaluator that has gone away is the same as none.
    auto shortLived = std::make_shared<RecordingScriptEvaluator>();
    h.host->setScriptEvaluator(shortLived);
    // Drops the test's own reference. The emit that follows must not fall back to the harness's
    // earlier evaluator either, which the empty script list at the end checks.
    shortLived.reset();
    h.host->emit("shell.changed", JSONValue(JSONValue::Object{}));

    EXPECT_TRUE(h.evaluator->scripts.empty());
}

TEST(DesktopBridgeHost, EmitPushesOneEventRecordAtOnce) {
    BridgeHostHarness h;
    h.build();

    h.host->emit("runtime.changed", JSONValue(JSONValue::Object{{"source", JSONValue("director")}}));

    ASSERT_EQ(h.evaluator->scripts.size(), 1u);
    EXPECT_NE(h.evaluator->scripts[0].find("window.__yarrinDesktopBridgeEmit("), std::string::npos);
    const auto record = recordOfScript(h.evaluator->scripts[0]);
    // Stops the test here if the script holds no readable record, since the lines below
    // dereference it.
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["protocol"], "desktop-bridge.v1");
    EXPECT_EQ((*record)["event"], "runtime.changed");
    EXPECT_EQ((*record)["payload"], (json{{"source", "director"}}));

    // An event that cannot be written is skipped.
    h.host->emit("runtime.changed",
                 JSONValue(JSONValue::Object{{"x", JSONValue(std::numeric_limits<double>::infinity())}}));
    // Still the one script of the first emit: infinity has no JSON form, and neither a partial
    // event nor a failure record takes its place.
    EXPECT_EQ(h.evaluator->scripts.size(), 1u);
}

TEST(DesktopBridgeHost, OnlyErrorDiagnosticsAreLoggedEscapedAndCapped) {
    // The two bytes of the é are the 2000th and 2001st of the message. A cut after 2000 bytes
    // would leave half a character, so the expected line keeps the 1999 letters and puts the
    // ellipsis after them.
    const std::string longMessage = std::string(1999, 'a') + "\xc3\xa9" + "tail";  // é straddles the cap
    struct Case {
        std::string level;
        std::string message;
        std::optional<std::string> line;
    };
    // A case without a line must log nothing. "Error" shows that the level is compared with its
    // case, and the bytes c2 85 are the single control character U+0085, hence one escape and not
    // two.
    const std::vector<Case> cases = {
        {"warn", "boom", std::nullopt},
        {"log", "boom", std::nullopt},
        {"Error", "boom", std::nullopt},
        {"error", "boom", "Plovtern control web diagnostic error: boom"},
        {"error", "one\ntwo\r\tthree\x01\x7f\xc2\x85",
         "Plovtern control web diagnostic error: one\\ntwo\\r\\tthree\\u0001\\u007f\\u0085"},
        {"error", longMessage, "Plovtern control web diagnostic error: " + std::string(1999, 'a') + "\u2026"},
    };
    for (const auto& c : cases) {
        // Shortened to 40 bytes to keep the 2005-byte message out of the trace.
        SCOPED_TRACE(c.level + ": " + c.message.substr(0, 40));
        BridgeHostHarness h;
        h.build();
        CapturedLog log;
        h.post(JSONValue::Object{
            {"protocol", "desktop-bridge.v1"}, {"kind", "diagnostic.log"}, {"level", c.level}, {"message", c.message}});
        if (c.line) {
            EXPECT_EQ(log.lines(), std::vector<std::string>{*c.line});
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
        // A diagnostic gets no reply, whether it was logged or not.
        EXPECT_TRUE(h.evaluator->scripts.empty());
    }
}

TEST(DesktopBridgeHost, ABodyThatIsNoRequestGetsOneInvalidRequestReply) {
    // The first four bodies are not objects at all; the other four are objects with exactly one
    // thing wrong or missing.
    const std::vector<JSONValue> bodies = {
        readJSONText(R"("getSnapshot")"),
        readJSONText("42"),
        readJSONText("[1, 2]"),
        readJSONText("null"),
        readJSONText(R"({"id": "1", "method": "getSnapshot"})"),                                   // no protocol
        readJSONText(R"({"protocol": "desktop-bridge.v0", "id": "1", "method": "getSnapshot"})"),  // other protocol
        readJSONText(R"({"protocol": "desktop-bridge.v1", "id": 7, "method": "getSnapshot"})"),    // numeric id
        readJSONText(R"({"protocol": "desktop-bridge.v1", "kind": "diagnostic.log", "level": "error"})"),  // no message
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(jsontext::text(body));
        BridgeHostHarness h;
        h.build();
        h.post(body);
        const auto records = h.records();
        ASSERT_EQ(records.size(), 1u);
        // The id is the fixed "invalid-request" even where the body had a readable id of its own,
        // such as "1".
        EXPECT_EQ(records[0],
                  (json{{"protocol", "desktop-bridge.v1"},
                        {"id", "invalid-request"},
                        {"ok", false},
                        {"error", {{"code", "invalid_request"}, {"message", "Invalid desktop bridge request"}}}}));
        EXPECT_TRUE(h.invoker->calls.empty());
        EXPECT_EQ(h.host->pendingRequestCount(), 0u);
    }
}

TEST(DesktopBridgeHost, LifecycleLinesAreWrittenOnlyWhenDiagnosticsAreExactlyOne) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    // "true" shows that no synonym counts, "1 " that the value is not trimmed, and the empty
    // optional leaves the variable out altogether.
    for (const auto& c : std::vector<Case>{
             {"1", true}, {std::nullopt, false}, {"0", false}, {"true", false}, {"1 ", false}, {"", false}}) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        BridgeHostHarness h;
        if (c.value) h.services.environment = Environment({{"PLOVTERN_BRIDGE_DIAGNOSTICS", *c.value}});
        h.build();
        // Asks a second context made from the same services directly, so the switch is checked
        // apart from the lines it controls.
        EXPECT_EQ(DesktopBridgeContext(h.services).diagnosticsEnabled(), c.on);
        CapturedLog log;
        h.post(requestBody("getSnapshot", "7"));
        const auto lines = linesStartingWith(log, "Plovtern control bridge request ");
        if (c.on) {
            EXPECT_EQ(lines, (std::vector<std::string>{"Plovtern control bridge request received: getSnapshot id=7",
                                                       "Plovtern control bridge request succeeded: getSnapshot id=7"}));
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST(DesktopBridgeHost, PageTextInLifecycleLinesIsEscaped) {
    BridgeHostHarness h;
    h.services.environment = Environment({{"PLOVTERN_BRIDGE_DIAGNOSTICS", "1"}});
    h.build();
    CapturedLog log;

    // Method and id carry a tab, an escape character and a newline. Written as they are, the
    // newline would start a second log line that reads like a genuine success for id 8.
    h.post(requestBody("get\tSnapshot\x1b[2J", "7\nPlovtern control bridge request succeeded: forged id=8"));

    const auto lines = linesStartingWith(log, "Plovtern control bridge request received: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "Plovtern control bridge request received: get\\tSnapshot\\u001b[2J "
              "id=7\\nPlovtern control bridge request succeeded: forged id=8");
}

TEST(DesktopBridgeHost, MessagesFromAnUntrustedOriginOrASubFrameAreDropped) {
    struct Case {
        std::string origin;
        bool mainFrame;
    };
    // Three origins that do not match, each from the main frame, then the right origin from a
    // sub-frame: either fault alone is enough for the message to be dropped.
    const std::vector<Case> cases = {
        {"https://evil.example", true},
        {"yarrin-control://app.evil.example", true},
        {"", true},
        {std::string(DesktopBridgeHost::controlPanelOrigin), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin + (c.mainFrame ? " main" : " sub"));
        BridgeHostHarness h;
        h.build();
        CapturedLog log;
        for (const auto& body :
             {requestBody("setAllPetsHidden", "1", {true, "secret-marker"}), JSONValue("garbage secret-marker")}) {
            // Calls the entry point directly because the origin and the frame flag are what varies
            // here; the harness's post takes only a body.
            h.host->userContentControllerDidReceive(body, c.origin, c.mainFrame);
            h.executor->runUntilIdle();
        }
        EXPECT_TRUE(h.evaluator->scripts.empty());
        EXPECT_TRUE(h.invoker->calls.empty());
        EXPECT_EQ(h.host->pendingRequestCount(), 0u);
        // Two bodies give two identical lines. As the entire log is compared, neither the origin
        // nor the "secret-marker" of the bodies can have been written out.
        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>(2, "Plovtern control bridge dropped a message from an untrusted origin")));
    }
}

TEST(DesktopBridgeHost, ARequestWhoseHostIsGoneDoesNothing) {
    BridgeHostHarness h;
    h.build();
    // Handed over without running the executor, so the request is accepted but has not started
    // when the host is destroyed. The harness's post would already have brought it to the invoker.
    h.host->userContentControllerDidReceive(requestBody("getRuntimeStatus", "1"),
                                            std::string(DesktopBridgeHost::controlPanelOrigin), true);
    h.host.reset();
    h.executor->runUntilIdle();
    EXPECT_TRUE(h.invoker->calls.empty());
    EXPECT_TRUE(h.evaluator->scripts.empty());
}

TEST(DesktopBridgeHost, FileWorkRunsOnItsQueueAndItsErrorReachesTheCallerOnTheMainExecutor) {
    struct DiskFull : std::runtime_error {
        // The extra field shows that the exception crosses the executors with its own type and
        // data, not just its text.
        explicit DiskFull(int code) : std::runtime_error("disk full"), code(code) {}
        int code;
    };
    BridgeHostHarness h;
    auto fileQueue = std::make_shared<async::ManualExecutor>();
    h.services.fileIOQueue = fileQueue;
    // The handlers' shared context runs their file work.
    auto host = std::make_shared<DesktopBridgeContext>(h.services);
    std::vector<std::string> order;
    // The host and the list are parameters, not captures, because a coroutine copies its
    // parameters into its frame, where they stay valid across each suspension.
    auto body = [](std::shared_ptr<DesktopBridgeContext> host, std::vector<std::string>* order) -> async::Task<int> {
        auto good = [order] {
            order->push_back("first");
            return 5;
        };
        const int value = co_await host->performFileIO(std::move(good));
        // The return type is spelt out because a body that only throws would otherwise be deduced
        // as void.
        auto bad = [order]() -> bool {
            order->push_back("second");
            throw DiskFull(28);
        };
        try {
            co_await host->performFileIO(std::move(bad));
        } catch (const DiskFull& error) {
            order->push_back("caught " + std::to_string(error.code));
        }
        co_return value;
    };
    auto task = async::spawn(*h.executor, body(host, &order));

    h.executor->runUntilIdle();
    EXPECT_TRUE(order.empty());  // the work waits for its own queue
    fileQueue->runUntilIdle();
    EXPECT_EQ(order, std::vector<std::string>{"first"});
    EXPECT_FALSE(task.isDone());  // the caller continues only on the main executor
    // Resumes the caller with 5, and it queues the second piece of work. The file queue then runs
    // that piece, where it throws, but "caught 28" appears only once the main executor has run
    // again.
    h.executor->runUntilIdle();
    fileQueue->runUntilIdle();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(task.isDone());
    h.executor->runUntilIdle();
    ASSERT_TRUE(task.isDone());
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "caught 28"}));
    EXPECT_EQ(task.result(), 5);
}

}  // namespace
}  // namespace plovtern::testing

/*
 * Checks how the bytes of a generation task event stream become messages, first piece by piece and
 * then over a whole client connection. The parser tests feed ready-made lines, the splitter tests
 * cut one body at varying chunk sizes, and the connection tests run a DesktopAPIClient against a
 * scripted transport. In those, run() wires a token provider, an invalidation counter and the
 * transport into the client, drains the stream on a manual executor and returns what was seen. A
 * scripted reply has to be queued before run() in each test that expects a request to go out.
 */
#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "cloud/CloudJSONTesting.hpp"
#include "cloud/DesktopAPIClient.hpp"
#include "support/CapturedLog.hpp"
#include "platform/async/Async.hpp"
#include "platform/Text.hpp"
#include "policy/DesktopBridgeFailure.hpp"

using namespace plovtern;
using plovtern::testing::json;
using Kind = DesktopGenerationTaskStreamMessage::Kind;

namespace {

// Feeds the parser a body's lines (split on "\n") and collects the messages, the end of the body included.
std::vector<DesktopGenerationTaskStreamMessage> parseAll(const std::vector<std::string>& lines) {
    // A new parser for each call matters, because it holds the half-built event between lines and
    // treats the start of a body specially.
    DesktopSSEParser parser;
    std::vector<DesktopGenerationTaskStreamMessage> messages;
    for (const auto& line : lines) {
        if (auto message = parser.parse(line)) messages.push_back(*message);
    }
    // The body may stop without an empty line, so an event still being collected comes out here;
    // after a final empty line nothing is pending and flush() yields nothing.
    if (auto message = parser.flush()) messages.push_back(*message);
    return messages;
}

}  // namespace

// An event goes out at an empty line or at flush(), and only with both a known event name and
// data. In the dropped-events case, id 1 has no event name, id 2 has no data and id 3 has an
// unknown name; the tasks.closed event after them arrives without an id, so a dropped event also
// clears its id. In the byte order mark case the first field name is not recognised, which leaves
// data without an event name, and only the second event arrives.
TEST(DesktopSSEParser, FieldRulesBuildMessages) {
    // Payloads are compared as parsed JSON, so whitespace between tokens makes no difference: the
    // data lines "[", "" and "]" join to an array with line feeds inside and still equal [].
    const struct {
        const char* name;
        std::vector<std::string> lines;
        std::vector<DesktopGenerationTaskStreamMessage> expected;
    } cases[] = {
        {"a whole event",
         {"event: generation.task.changed", "id: 7", "data: [1, 2]", ""},
         {{Kind::changed, json("[1,2]"), "7"}}},
        {"data lines joined with a line feed",
         {"event: generation.task.event", "data: [1,", "data: 2]", ""},
         {{Kind::event, json("[1,2]"), std::nullopt}}},
        {"no space after the colon keeps the whole value; two spaces keep one",
         {"event:generation.tasks.snapshot", "data:{\"a\":", "data:  1}", ""},
         {{Kind::tasksSnapshot, json("{\"a\":1}"), std::nullopt}}},
        {"a bare field name appends an empty data line",
         {"event: generation.task.deleted", "data: [", "data", "data: ]", ""},
         {{Kind::deleted, json("[]"), std::nullopt}}},
        {"comments and retry change nothing",
         {": keep-alive", "event: generation.task.closed", "retry: 10", ": more", "data: {}", ""},
         {{Kind::closed, json("{}"), std::nullopt}}},
        {"an empty id is empty text, not absent",
         {"event: generation.task.snapshot", "id:", "data: {}", ""},
         {{Kind::snapshot, json("{}"), ""}}},
        {"a byte order mark spoils the first field name only",
         {"\xEF\xBB\xBF" "event: generation.task.changed", "data: {}", "", "event: generation.task.changed", "data: {}",
          ""},
         {{Kind::changed, json("{}"), std::nullopt}}},
        {"incomplete and unknown events are dropped with their id",
         {"id: 1", "data: {}", "", "id: 2", "event: generation.task.changed", "", "id: 3",
          "event: generation.unknown", "data: {}", "", "event: generation.tasks.closed", "data: {}", ""},
         {{Kind::tasksClosed, json("{}"), std::nullopt}}},
        {"an id does not carry over to the next event",
         {"event: generation.task.event", "id: 9", "data: {}", "", "event: generation.task.event", "data: []", ""},
         {{Kind::event, json("{}"), "9"}, {Kind::event, json("[]"), std::nullopt}}},
        {"an event at the end of the body without an empty line",
         {"event: generation.task.changed", "data: {\"x\":true}"},
         {{Kind::changed, json("{\"x\":true}"), std::nullopt}}},
    };
    // The case name is printed on failure, since all rows share this one assertion.
    for (const auto& c : cases) EXPECT_EQ(parseAll(c.lines), c.expected) << c.name;
}

// The payload 5 is valid JSON by itself but is refused just like malformed text, as a payload has
// to be an object or an array. Each refusal costs one event and one log line, and parsing goes on.
TEST(DesktopSSEParser, ABadPayloadIsSkippedWithALogLineAndTheNextEventStillArrives) {
    // Has to exist before parseAll runs, because the skipped events are logged during parsing.
    const plovtern::testing::CapturedLog captured;
    const auto messages = parseAll({"event: generation.task.changed", "id: 1", "data: 5", "",
                                    "event: generation.task.changed", "data: {not json", "",
                                    "event: generation.task.changed", "id: 3", "data: {}", ""});
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].eventId, "3");
    const std::vector<std::string> logged = captured.lines();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0],
              "Plovtern generation task user SSE event skipped: invalid_json: Generation task stream payload is not "
              "JSON details={\"event\":\"generation.task.changed\"}");
}

TEST(DesktopSSELineSplitter, LinesEndAtCRLFOrLFOrCRWhereverTheChunksBreak) {
    // Holds each line ending next to the others: "d\r\r\ne" is d, one empty line and then e,
    // because the first CR ends d and the following CR LF pair ends the empty line. The text
    // "last" has no ending and comes out only through finish().
    const std::string body = "a\r\nb\nc\rd\r\r\ne\n\nlast";
    const std::vector<std::string> expected{"a", "b", "c", "d", "", "e", "", "last"};
    // Going through every size from one byte to the whole body puts chunk borders at different
    // places, including between CR and LF. With size 2 the first chunk is "a\r" and the second
    // "\nb", and the LF must not produce an extra empty line.
    for (std::size_t size = 1; size <= body.size(); ++size) {
        DesktopSSELineSplitter splitter;
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < body.size(); at += size) {
            for (auto& line : splitter.push(std::string_view(body).substr(at, size))) lines.push_back(line);
        }
        if (auto last = splitter.finish()) lines.push_back(*last);
        EXPECT_EQ(lines, expected) << "chunks of " << size;
    }
}

TEST(DesktopSSELineSplitter, InvalidUTF8BecomesReplacementCharacters) {
    EXPECT_EQ(replacingInvalidUTF8("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(replacingInvalidUTF8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(replacingInvalidUTF8("\xE2\x82"), "\xEF\xBF\xBD") << "a truncated sequence is one replacement";
    // After ED, UTF-8 allows a second byte only up to 9F, so A0 cannot continue the sequence. Each
    // of the three bytes is therefore invalid alone and gets its own replacement, unlike the
    // truncated E2 82 above, which is a valid beginning.
    EXPECT_EQ(replacingInvalidUTF8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD") << "no surrogates";
    EXPECT_EQ(replacingInvalidUTF8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

// ---------------------------------------------------------------- one connection

namespace {

// An event stream transport that answers from a script and remembers the requests.
class ScriptedEventStreams final : public HTTPEventStreaming {
public:
    // Tests fill this by position, so the field order matters: response, chunks, the error after
    // the chunks, then the error before the response. The last two choose whether the connection
    // fails while the body is read or before there is an answer at all.
    struct Reply {
        HTTPResponse response;
        std::vector<std::string> chunks;
        std::optional<HTTPTransportError> errorAfterChunks;
        std::optional<HTTPTransportError> errorBeforeResponse;
    };

    async::Task<HTTPDownloadStream> eventStream(HTTPRequest request) override {
        // Recorded before the reply is looked up, so a request that then fails still counts.
        requests.push_back(request);
        // The queue must not be empty here, since front() on an empty deque is undefined
        // behaviour.
        Reply reply = replies.front();
        replies.pop_front();
        if (reply.errorBeforeResponse) throw *reply.errorBeforeResponse;
        // Braced initialisers are evaluated left to right, so reply.response is named before reply
        // is moved into the byte stream, which keeps the chunks and the later error.
        co_return HTTPDownloadStream{reply.response, std::make_unique<Chunks>(std::move(reply))};
    }

    std::deque<Reply> replies;
    std::vector<HTTPRequest> requests;

private:
    class Chunks final : public HTTPByteStream {
    public:
        explicit Chunks(Reply reply) : reply_(std::move(reply)) {}
        // Hands out one scripted chunk per call, then either throws the scripted error or reports
        // the end with nullopt. The index stays at the end, so further calls give the same
        // outcome.
        async::Task<std::optional<std::string>> next() override {
            if (at_ < reply_.chunks.size()) co_return reply_.chunks[at_++];
            if (reply_.errorAfterChunks) throw *reply_.errorAfterChunks;
            co_return std::nullopt;
        }

    private:
        Reply reply_;
        std::size_t at_ = 0;
    };
};

HTTPResponse eventStreamResponse(int status = 200, const char* contentType = "text/event-stream") {
    HTTPResponse response;
    response.statusCode = status;
    // A null contentType leaves the header out entirely, which is different from sending it empty.
    if (contentType) response.headers.emplace_back("Content-Type", contentType);
    return response;
}

// How a drained stream ended: with both failure fields empty it reached its normal end, otherwise
// the one that is set tells which type of exception came out of next().
struct Connection {
    std::vector<DesktopGenerationTaskStreamMessage> messages;
    std::optional<DesktopBridgeFailure> failure;
    std::optional<HTTPTransportError> transportFailure;
    int invalidations = 0;
};

// Drives one connection from start to end on the calling thread. A providerFailure makes the token
// provider throw instead of returning the token.
Connection run(std::shared_ptr<ScriptedEventStreams> transport, std::optional<std::string> token,
               std::optional<std::string> lastEventId = std::nullopt,
               std::optional<DesktopBridgeFailure> providerFailure = std::nullopt) {
    // Shared between the invalidation callback held by the client and the drain loop below, so
    // both write to the same record.
    auto connection = std::make_shared<Connection>();
    DesktopAPIClient client(
        "https://cloud.example", nullptr, transport, nullptr, 5.0, DesktopAPIBackendMode::productionBackend,
        [token, providerFailure]() -> async::Task<std::optional<std::string>> {
            if (providerFailure) throw *providerFailure;
            co_return token;
        },
        [connection]() -> async::Task<void> {
            ++connection->invalidations;
            co_return;
        });
    async::ManualExecutor executor;
    auto stream = client.streamGenerationTaskEvents(std::move(lastEventId));
    // The coroutine reaches its captures through this lambda object, so the lambda has to stay a
    // named local that lives until the task has finished; calling a temporary lambda would leave
    // the references dangling.
    auto drain = [&]() -> async::Task<void> {
        try {
            while (auto message = co_await stream->next()) connection->messages.push_back(*message);
        } catch (const DesktopBridgeFailure& failure) {
            connection->failure = failure;
        } catch (const HTTPTransportError& error) {
            connection->transportFailure = error;
        }
    };
    auto task = drain();
    auto handle = async::spawn(executor, std::move(task));
    executor.runUntilIdle();
    handle.result();
    return *connection;
}

}  // namespace

// An absent and an empty token are treated alike. No reply is queued, as the transport must not be
// reached.
TEST(DesktopGenerationTaskEventStream, NoTokenEndsTheStreamWithoutARequest) {
    for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>("")}) {
        auto transport = std::make_shared<ScriptedEventStreams>();
        const Connection connection = run(transport, token);
        EXPECT_TRUE(connection.messages.empty());
        EXPECT_FALSE(connection.failure);
        EXPECT_TRUE(transport->requests.empty());
    }
}

TEST(DesktopGenerationTaskEventStream, TheRequestCarriesTheStreamHeadersAndTheLastEventId) {
    // The first element spells out the pair type so that the two brace lists after it can convert
    // to it. An empty last event id expects no header, the same as an absent one.
    for (const auto& [lastEventId, header] :
         {std::pair<std::optional<std::string>, std::optional<std::string>>{std::nullopt, std::nullopt},
          {std::string(""), std::nullopt},
          {std::string("42"), std::string("42")}}) {
        auto transport = std::make_shared<ScriptedEventStreams>();
        transport->replies.push_back({eventStreamResponse(), {}, {}, {}});
        run(transport, "token-1", lastEventId);
        ASSERT_EQ(transport->requests.size(), 1u);
        const HTTPRequest& request = transport->requests[0];
        EXPECT_EQ(request.url, "https://cloud.example/api/v1/desktop/generation-tasks/events/stream");
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.header("Accept"), "text/event-stream");
        EXPECT_EQ(request.header("Cache-Control"), "no-cache");
        EXPECT_EQ(request.header("Authorization"), "Bearer token-1");
        EXPECT_EQ(request.header("Last-Event-ID"), header);
        EXPECT_EQ(request.timeoutInterval, 1860.0);
    }
}

// The event name is cut in the middle, and a CR LF pair is split between the second and third
// chunk. The last data line has neither a line ending nor an empty line after it, so the client
// has to finish both the open line and the open event at the end of the body. The content type
// matches despite its capitals and charset parameter.
TEST(DesktopGenerationTaskEventStream, MessagesArriveAcrossChunksAndTheLastEventNeedsNoEmptyLine) {
    auto transport = std::make_shared<ScriptedEventStreams>();
    transport->replies.push_back({eventStreamResponse(200, "Text/Event-Stream; charset=utf-8"),
                                  {"event: generation.task.chan", "ged\r\nid: 1\r\ndata: {\"taskId\":\"t1\"}\r\n\r",
                                   "\nevent: generation.task.deleted\ndata: {\"taskId\":\"t2\"}"},
                                  {},
                                  {}});
    const Connection connection = run(transport, "token");
    EXPECT_FALSE(connection.failure);
    ASSERT_EQ(connection.messages.size(), 2u);
    EXPECT_EQ(connection.messages[0], (DesktopGenerationTaskStreamMessage{Kind::changed, json("{\"taskId\":\"t1\"}"), "1"}));
    EXPECT_EQ(connection.messages[1].kind, Kind::deleted);
}

TEST(DesktopGenerationTaskEventStream, BadAnswersEndTheStreamWithTheirFailure) {
    HTTPResponse notHTTP;
    notHTTP.isHTTP = false;
    const struct {
        HTTPResponse response;
        const char* description;
    } cases[] = {
        {notHTTP, "invalid_response: Generation task stream response is not HTTP"},
        {eventStreamResponse(401), "api_error: Generation task stream failed with HTTP 401 details={\"status\":401}"},
        {eventStreamResponse(200, "application/json"),
         "invalid_response: Generation task stream response is not an event stream "
         "details={\"contentType\":\"application/json\"}"},
        {eventStreamResponse(200, nullptr),
         "invalid_response: Generation task stream response is not an event stream details={\"contentType\":\"\"}"},
    };
    for (const auto& c : cases) {
        auto transport = std::make_shared<ScriptedEventStreams>();
        // Every rejected answer still carries a complete, valid event, so the empty message list
        // checked below shows that the body is not delivered once the response has been refused.
        transport->replies.push_back({c.response, {"event: generation.task.changed\ndata: {}\n\n"}, {}, {}});
        const Connection connection = run(transport, "token");
        ASSERT_TRUE(connection.failure) << c.description;
        EXPECT_EQ(connection.failure->description(), c.description);
        EXPECT_TRUE(connection.messages.empty());
        EXPECT_EQ(connection.invalidations, 0) << "a 401 of the stream itself does not invalidate the token";
    }
}

// The first event is complete before the connection drops and stays delivered; the second has only
// its event name and yields nothing. The transport error reaches the reader with its own type and
// is not turned into a DesktopBridgeFailure.
TEST(DesktopGenerationTaskEventStream, ADroppedBodyKeepsWhatWasDeliveredAndEndsWithTheTransportError) {
    auto transport = std::make_shared<ScriptedEventStreams>();
    transport->replies.push_back({eventStreamResponse(),
                                  {"event: generation.task.changed\nid: 5\ndata: {}\n\nevent: generation.task.changed\n"},
                                  HTTPTransportError(HTTPTransportError::networkConnectionLost, "connection lost"),
                                  {}});
    const Connection connection = run(transport, "token");
    ASSERT_EQ(connection.messages.size(), 1u);
    EXPECT_EQ(connection.messages[0].eventId, "5");
    ASSERT_TRUE(connection.transportFailure);
    EXPECT_EQ(connection.transportFailure->code(), HTTPTransportError::networkConnectionLost);
}

// The failure comes from the token provider, before any request, so no reply is queued. The code
// decides about invalidation: session_revoked triggers it once, offline does not, and both reach
// the reader as the failure that ends the stream.
TEST(DesktopGenerationTaskEventStream, AnAuthenticationFailureCallsTheInvalidatorOnceThenEndsTheStream) {
    auto transport = std::make_shared<ScriptedEventStreams>();
    const Connection connection =
        run(transport, "token", std::nullopt, DesktopBridgeFailure("session_revoked", "Session revoked"));
    ASSERT_TRUE(connection.failure);
    EXPECT_EQ(connection.failure->code, "session_revoked");
    EXPECT_EQ(connection.invalidations, 1);
    EXPECT_TRUE(transport->requests.empty());

    const Connection other = run(transport, "token", std::nullopt, DesktopBridgeFailure("offline", "No network"));
    ASSERT_TRUE(other.failure);
    EXPECT_EQ(other.failure->code, "offline");
    EXPECT_EQ(other.invalidations, 0);
}

/*
 * Reads the service's generation task events from one long HTTP response and hands them out as
 * typed messages. Body chunks go through the line splitter, its lines through the event parser,
 * and finished messages into a queue that next() empties before it reads more. The request is sent
 * by the first next(), not when the stream is created. An event that cannot be used is dropped and
 * reading goes on, while a failed connection ends the stream and throws; an authentication failure
 * also runs the token invalidator first.
 */
#include "cloud/DesktopGenerationTaskEventStream.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <utility>

#include "cloud/DesktopAPIClient.hpp"
#include "cloud/DesktopAPIReplyReading.hpp"
#include "platform/JSONParsing.hpp"
#include "platform/JSONTextReader.hpp"
#include "platform/Log.hpp"
#include "platform/Text.hpp"
#include "platform/async/Awaitables.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

using Kind = DesktopGenerationTaskStreamMessage::Kind;

// Names are matched exactly, and some differ only by a plural: "generation.task.closed" gives
// closed, "generation.tasks.closed" gives tasksClosed. A new kind needs an entry here and a case
// in toString.
constexpr std::array<std::pair<std::string_view, Kind>, 7> eventNames{{
    {"generation.task.snapshot", Kind::snapshot},
    {"generation.tasks.snapshot", Kind::tasksSnapshot},
    {"generation.task.event", Kind::event},
    {"generation.task.changed", Kind::changed},
    {"generation.task.deleted", Kind::deleted},
    {"generation.task.closed", Kind::closed},
    {"generation.tasks.closed", Kind::tasksClosed},
}};

constexpr const char* streamPath = "/api/v1/desktop/generation-tasks/events/stream";
// The longest the connection may stay silent before the transport gives up: 31 minutes.
constexpr double streamTimeoutInterval = 1860.0;

std::string asciiLowercased(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

using desktopapi::isAuthenticationFailure;

}  // namespace

std::optional<Kind> DesktopGenerationTaskStreamMessage::kindForEventName(std::string_view name) {
    for (const auto& [wireName, kind] : eventNames) {
        if (wireName == name) return kind;
    }
    return std::nullopt;
}

std::string_view toString(Kind kind) {
    switch (kind) {
        case Kind::snapshot: return "snapshot";
        case Kind::tasksSnapshot: return "tasksSnapshot";
        case Kind::event: return "event";
        case Kind::changed: return "changed";
        case Kind::deleted: return "deleted";
        case Kind::closed: return "closed";
        case Kind::tasksClosed: return "tasksClosed";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // still warn about an unhandled kind.
    return "snapshot";
}

// ---------------------------------------------------------------- parser

std::optional<DesktopGenerationTaskStreamMessage> DesktopSSEParser::parse(std::string_view line) {
    // A blank line closes the event gathered so far.
    if (line.empty()) return flush();
    if (line.front() == ':') return std::nullopt;  // a comment
    const std::size_t colon = line.find(':');
    // Without a colon the whole line is the field name and the value is empty, so a bare "data"
    // still adds an empty data line.
    const std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    // Only one space is removed: "data:  x" keeps " x".
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "id") {
        pendingEventId_ = std::string(value);
    } else if (field == "event") {
        pendingEventName_ = std::string(value);
    } else if (field == "data") {
        // Data lines add up, whereas a repeated id or event name replaces the earlier one. Other
        // fields are ignored.
        pendingDataLines_.emplace_back(value);
    }
    return std::nullopt;
}

// Runs at a blank line and again at the end of the body. An event lacking a name or data is
// discarded along with its id, so nothing carries over to the next one.
std::optional<DesktopGenerationTaskStreamMessage> DesktopSSEParser::flush() {
    if (!pendingEventName_ || pendingDataLines_.empty()) {
        reset();
        return std::nullopt;
    }
    std::string data;
    for (std::size_t i = 0; i < pendingDataLines_.size(); ++i) {
        // The line feed goes between lines only: data lines "{" and "}" become "{\n}".
        if (i != 0) data += '\n';
        data += pendingDataLines_[i];
    }
    const std::string name = *pendingEventName_;
    std::optional<std::string> eventId = pendingEventId_;
    // Cleared before the payload is parsed, so each way out below, a throw included, leaves the
    // parser ready for the next event. The name and id are copied first for that reason.
    reset();

    // One bad event is dropped with a log line; the events after it still arrive.
    const auto skip = [&](const DesktopBridgeFailure& failure) {
        log("Plovtern generation task user SSE event skipped: " + failure.description());
        return std::nullopt;
    };
    std::optional<JSONValue> payload;
    try {
        payload = readJSONText(data);
    } catch (const std::exception& error) {
        // Only malformed JSON counts as a bad event; any other exception goes on to the caller.
        if (!isJSONError(error)) throw;
    }
    // A bare scalar such as 42 is valid JSON but is dropped here too.
    if (!payload || !(payload->object() || payload->array())) {
        return skip(DesktopBridgeFailure("invalid_json", "Generation task stream payload is not JSON",
                                         JSONValue(JSONValue::Object{{"event", JSONValue(name)}})));
    }
    const auto kind = DesktopGenerationTaskStreamMessage::kindForEventName(name);
    // An event name not in the table is passed over without a log line, provided its payload was
    // usable.
    if (!kind) return std::nullopt;
    return DesktopGenerationTaskStreamMessage{*kind, std::move(*payload), std::move(eventId)};
}

void DesktopSSEParser::reset() {
    pendingEventId_.reset();
    pendingEventName_.reset();
    pendingDataLines_.clear();
}

// ---------------------------------------------------------------- lines

std::vector<std::string> DesktopSSELineSplitter::push(std::string_view bytes) {
    // The unfinished line and the CR flag outlive the call, so a chunk may end anywhere: "a\r"
    // gives "a", then "\nb" gives nothing and holds "b". Invalid UTF-8 is replaced per whole line,
    // which keeps a character split across two chunks intact.
    std::vector<std::string> lines;
    for (const char c : bytes) {
        if (c == '\n') {
            // The LF of a CR LF ends nothing more.
            if (!lastWasCR_) lines.push_back(replacingInvalidUTF8(std::exchange(pending_, {})));
            lastWasCR_ = false;
        } else if (c == '\r') {
            lines.push_back(replacingInvalidUTF8(std::exchange(pending_, {})));
            lastWasCR_ = true;
        } else {
            pending_ += c;
            lastWasCR_ = false;
        }
    }
    return lines;
}

std::optional<std::string> DesktopSSELineSplitter::finish() {
    lastWasCR_ = false;
    // Text after the last line ending still counts as a line; with none left there is nothing to
    // return.
    if (pending_.empty()) return std::nullopt;
    return replacingInvalidUTF8(std::exchange(pending_, {}));
}

// ---------------------------------------------------------------- one connection

namespace {

// One connection, used once: after it has ended or failed, next() keeps returning nothing. It
// holds its own copy of the client, so it does not depend on the one that created it.
class ClientMessageStream final : public DesktopGenerationTaskMessageStream {
public:
    ClientMessageStream(DesktopAPIClient client, DesktopAPIClient::AccessTokenProvider provider,
                        DesktopAPIClient::AccessTokenInvalidator invalidator, std::optional<std::string> lastEventId)
        : client_(std::move(client)),
          provider_(std::move(provider)),
          invalidator_(std::move(invalidator)),
          lastEventId_(std::move(lastEventId)) {}

    // The coroutine works on this object's members, so the stream must outlive the task and calls
    // must not overlap.
    async::Task<std::optional<DesktopGenerationTaskStreamMessage>> next() override {
        if (finished_) co_return std::nullopt;
        // Kept outside the handler because C++ forbids co_await inside a catch block, and the
        // invalidator has to be awaited.
        std::exception_ptr failure;
        try {
            if (!body_) {
                if (!co_await open()) co_return end();
            }
            for (;;) {
                // Checked before the end of the body, so messages completed by the last bytes are
                // delivered before the stream ends.
                if (!ready_.empty()) {
                    auto message = std::move(ready_.front());
                    ready_.erase(ready_.begin());
                    co_return message;
                }
                if (bodyEnded_) co_return end();
                co_await async::checkCancellation();
                std::optional<std::string> chunk = co_await body_->next();
                if (!chunk) {
                    bodyEnded_ = true;
                    // The last line may lack its line ending and the last event its blank line, so
                    // both are pushed through before the queue is looked at again.
                    if (auto last = splitter_.finish()) take(*last);
                    take(std::nullopt);
                    continue;
                }
                // A chunk can complete several messages or none, hence the queue and the loop.
                for (const auto& line : splitter_.push(*chunk)) take(line);
            }
        } catch (const async::TaskCancelled&) {
            // A cancelled connection ends the stream without a failure.
            co_return end();
        } catch (...) {
            failure = std::current_exception();
        }
        // Ends the stream before the invalidator is awaited: the body is released and later calls
        // return nothing, however that wait turns out.
        end();
        bool authenticationFailure = false;
        try {
            std::rethrow_exception(failure);
        } catch (const DesktopBridgeFailure& bridgeFailure) {
            authenticationFailure = isAuthenticationFailure(bridgeFailure);
        } catch (...) {
        }
        if (authenticationFailure) {
            try {
                co_await invalidator_();
            } catch (...) {
                // The stream still ends with the authentication failure.
            }
        }
        std::rethrow_exception(failure);
    }

private:
    // The empty result lets next() end the stream and return in one statement.
    std::optional<DesktopGenerationTaskStreamMessage> end() {
        finished_ = true;
        body_.reset();
        return std::nullopt;
    }

    // A line, or the end of the body (nothing): whatever message it completes is queued.
    void take(const std::optional<std::string>& line) {
        auto message = line ? parser_.parse(*line) : parser_.flush();
        if (message) ready_.push_back(std::move(*message));
    }

    // False when there is no token: the stream ends at once, without a request.
    async::Task<bool> open() {
        // Asked for when the connection opens, so the token is current then and not as of the
        // stream's creation.
        const std::optional<std::string> token = co_await provider_();
        if (!token || token->empty()) co_return false;

        HTTPRequest request;
        request.url = client_.endpointURL(streamPath);
        request.method = "GET";
        request.timeoutInterval = streamTimeoutInterval;
        request.headers.emplace_back("Accept", "text/event-stream");
        request.headers.emplace_back("Cache-Control", "no-cache");
        // Uses the id given at creation; ids received on this connection do not change it.
        if (lastEventId_ && !lastEventId_->empty()) request.headers.emplace_back("Last-Event-ID", *lastEventId_);
        DesktopAPIClient::authorizeAPIRequest(request, token);

        HTTPDownloadStream stream = co_await client_.eventStreamTransport()->eventStream(std::move(request));
        const HTTPResponse& response = stream.response;
        if (!response.isHTTP) {
            throw DesktopBridgeFailure("invalid_response", "Generation task stream response is not HTTP");
        }
        if (response.statusCode < 200 || response.statusCode > 299) {
            throw DesktopBridgeFailure(
                "api_error", "Generation task stream failed with HTTP " + std::to_string(response.statusCode),
                JSONValue(JSONValue::Object{{"status", JSONValue(response.statusCode)}}));
        }
        const std::string contentType = response.header("Content-Type").value_or("");
        // Searched for within the lower-cased header, so "Text/Event-Stream; charset=utf-8"
        // passes.
        if (asciiLowercased(contentType).find("text/event-stream") == std::string::npos) {
            throw DesktopBridgeFailure("invalid_response", "Generation task stream response is not an event stream",
                                       JSONValue(JSONValue::Object{{"contentType", JSONValue(contentType)}}));
        }
        // Set only once all checks have passed, since next() takes a non-null body as an open
        // connection.
        body_ = std::move(stream.chunks);
        co_return true;
    }

    DesktopAPIClient client_;
    DesktopAPIClient::AccessTokenProvider provider_;
    DesktopAPIClient::AccessTokenInvalidator invalidator_;
    std::optional<std::string> lastEventId_;
    std::unique_ptr<HTTPByteStream> body_;
    DesktopSSELineSplitter splitter_;
    DesktopSSEParser parser_;
    std::vector<DesktopGenerationTaskStreamMessage> ready_;
    // No more bytes will come, though messages may still be queued; `finished_` means that nothing
    // more will be returned.
    bool bodyEnded_ = false;
    bool finished_ = false;
};

}  // namespace

// Sends nothing yet: a refused or failed connection shows up in the first next(), not here.
std::unique_ptr<DesktopGenerationTaskMessageStream> DesktopAPIClient::streamGenerationTaskEvents(
    std::optional<std::string> lastEventId) const {
    return std::make_unique<ClientMessageStream>(*this, accessTokenProvider_, accessTokenInvalidator_,
                                                 std::move(lastEventId));
}

}  // namespace plovtern

#pragma once

// The client side of the generation-task push channel: one long-lived server-sent event stream per connection,
// cut into lines, parsed into events and turned into typed messages for the stream coordinator.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/HTTPTransport.hpp"
#include "platform/JSONValue.hpp"
#include "platform/async/Task.hpp"

namespace plovtern {

struct DesktopGenerationTaskStreamMessage {
    enum class Kind { snapshot, tasksSnapshot, event, changed, deleted, closed, tasksClosed };

    Kind kind = Kind::snapshot;
    JSONValue payload;
    std::optional<std::string> eventId;

    bool operator==(const DesktopGenerationTaskStreamMessage&) const = default;

    // The kind an event name on the wire selects ("generation.task.changed" -> changed); nothing for any other.
    static std::optional<Kind> kindForEventName(std::string_view name);
};

std::string_view toString(DesktopGenerationTaskStreamMessage::Kind kind);

// Server-sent event field rules over one connection's lines. A payload that is not a JSON object or array is
// skipped with a log line instead of ending the stream: one bad event must not stall the rest.
class DesktopSSEParser {
public:
    // One line without its terminator: a message when it completes a known event.
    std::optional<DesktopGenerationTaskStreamMessage> parse(std::string_view line);
    // The pending event as a message, if it is complete and known; always leaves the parser empty.
    std::optional<DesktopGenerationTaskStreamMessage> flush();

private:
    void reset();

    std::optional<std::string> pendingEventId_;
    std::optional<std::string> pendingEventName_;
    std::vector<std::string> pendingDataLines_;
};

// Cuts a body into lines as its bytes arrive: a line ends at CR LF, LF or CR (CR LF is one terminator), bytes
// are read as UTF-8 with invalid sequences replaced by U+FFFD, and the last line is kept when the body ends
// without a terminator.
class DesktopSSELineSplitter {
public:
    // The lines completed by `bytes`, in order.
    std::vector<std::string> push(std::string_view bytes);
    // The unterminated last line, if it is not empty.
    std::optional<std::string> finish();

private:
    std::string pending_;
    bool lastWasCR_ = false;
};

// The messages of one connection, pulled one at a time. next() gives the next message, or nothing once the
// stream has ended normally (body ended, no token, cancelled); it throws the failure that ended the stream.
// Dropping the value closes the connection.
class DesktopGenerationTaskMessageStream {
public:
    virtual ~DesktopGenerationTaskMessageStream() = default;
    virtual async::Task<std::optional<DesktopGenerationTaskStreamMessage>> next() = 0;
};

// How the stream coordinator reaches the client.
class DesktopGenerationTaskEventStreaming {
public:
    virtual ~DesktopGenerationTaskEventStreaming() = default;
    virtual std::unique_ptr<DesktopGenerationTaskMessageStream> streamGenerationTaskEvents(
        std::optional<std::string> lastEventId) const = 0;
};

}  // namespace plovtern

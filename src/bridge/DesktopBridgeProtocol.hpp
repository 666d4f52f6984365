#pragma once

// The records of "desktop-bridge.v1", the conversation between the control panel page and the native side:
// requests and console diagnostics come from the page as script messages; replies and change events go back
// as small scripts evaluated in the page.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/DesktopBridgeInvoking.hpp"
#include "platform/JSONValue.hpp"

namespace plovtern {

// The page's name for the native side's message handler.
inline constexpr std::string_view desktopBridgeMessageHandlerName = "yarrinDesktopBridge";

// One change event to push to the page after a reply.
struct DesktopBridgeEvent {
    std::string name;
    JSONValue payload;
    bool operator==(const DesktopBridgeEvent&) const = default;
};

// A console error the page forwarded.
struct DesktopBridgeDiagnosticLog {
    std::string level;
    std::string message;

    // An object with "protocol" "desktop-bridge.v1", "kind" "diagnostic.log" and string "level" and "message";
    // nothing for any other body.
    static std::optional<DesktopBridgeDiagnosticLog> fromBody(const JSONValue& body);
};

// The reply and event records, as JSON values ready to be written.
struct DesktopBridgeResponse {
    // {"protocol", "id", "ok": true, "result"}.
    static JSONValue success(const std::string& id, JSONValue result);
    // {"protocol", "id", "ok": false, "error": {"code", "message"}}; "details" in the error only when given
    // (a given null included).
    static JSONValue failure(const std::string& id, const std::string& code, const std::string& message,
                             std::optional<JSONValue> details = std::nullopt);
    // {"protocol", "event", "payload", "emittedAt"}, stamped now in UTC with whole seconds.
    static JSONValue event(const std::string& name, JSONValue payload);
    // The fixed reply to a message body that is neither a request nor a diagnostic.
    static JSONValue invalidRequest();
};

// Which change events follow a successful method, each with the payload {"method": method}.
struct DesktopBridgeEventPlanner {
    static std::vector<DesktopBridgeEvent> events(const std::string& afterSuccessfulMethod);
    // The same {"source": source} payload under each event name, in order.
    static std::vector<DesktopBridgeEvent> sourced(std::initializer_list<const char*> names, const char* source);
};

// The page script injected at document start into the control panel's main frame. Built into the program
// from DesktopBridgeUserScript.js.
struct DesktopBridgeUserScript {
    static std::string_view source();
};

// Scripts that carry one record to the page.
struct DesktopBridgeScripts {
    // The record as compact JSON text that can stand as a script expression: U+2028, U+2029 and "<" inside
    // strings are written as \u escapes, so no line terminator or "</script>" can end it early. Nothing when
    // the record cannot be written (a number that is not finite, text that is not UTF-8).
    static std::optional<std::string> scriptJSON(const JSONValue& record);
    // "if (typeof window.__yarrinDesktopBridgeResolve === 'function') { window.__yarrinDesktopBridgeResolve(" +
    // json + "); }"
    static std::string resolveCall(const std::string& json);
    // The same with window.__yarrinDesktopBridgeEmit.
    static std::string emitCall(const std::string& json);
    // The script wrapped so that an exception in the page reaches console.error instead of the caller.
    static std::string guarded(const std::string& script);
};

}  // namespace plovtern

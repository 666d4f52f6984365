/*
 * Builds the JSON records and script text that go to the page, and recognises the diagnostic
 * records that come from it. A reply or event record is first turned into text by scriptJSON, then
 * placed in a call by resolveCall or emitCall, and guarded can wrap the finished script. The order
 * matters, because the call builders insert their argument unchanged: only text that scriptJSON
 * has escaped belongs there. The event planner just lists events and sends nothing. The functions
 * are static and share nothing but constants, so no call depends on an earlier one.
 */
#include "bridge/DesktopBridgeProtocol.hpp"

#include <chrono>
#include <cmath>
#include <initializer_list>

#include "bridge/EmbeddedDesktopBridgeUserScript.hpp"
#include "platform/ISO8601.hpp"
#include "platform/JSONTextWriter.hpp"

namespace plovtern {

namespace {

// Incoming diagnostics are compared with this same text that outgoing records carry, so the two
// directions cannot drift apart.
const std::string protocolTag(DesktopBridgeRequest::protocol);

// Null means either that the key is missing or that its value is not a string. The pointer leads
// into the object and lasts only as long as the object does.
const std::string* messageString(const JSONValue::Object& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : found->second.string();
}

// The writer would turn NaN and infinities into null, a different record than the one we were given.
bool holdsNonFiniteNumber(const JSONValue& value) {
    // One bad number at any depth is enough: for {"a": [1, NaN]} the search goes from object to
    // array to number and returns true.
    if (const double* number = value.number()) return !std::isfinite(*number);
    if (const JSONValue::Array* array = value.array()) {
        for (const JSONValue& element : *array) {
            if (holdsNonFiniteNumber(element)) return true;
        }
    }
    if (const JSONValue::Object* object = value.object()) {
        for (const auto& [key, member] : *object) {
            if (holdsNonFiniteNumber(member)) return true;
        }
    }
    // Strings, booleans, null and empty containers end up here, as they hold no number.
    return false;
}

}  // namespace

std::optional<DesktopBridgeDiagnosticLog> DesktopBridgeDiagnosticLog::fromBody(const JSONValue& body) {
    const JSONValue::Object* object = body.object();
    if (object == nullptr) return std::nullopt;
    const std::string* tag = messageString(*object, "protocol");
    const std::string* kind = messageString(*object, "kind");
    const std::string* level = messageString(*object, "level");
    const std::string* message = messageString(*object, "message");
    // The null tests stand before the comparisons that dereference the same pointers. Level and
    // message need only be strings; their content is not checked, so an empty message is accepted.
    if (tag == nullptr || *tag != protocolTag || kind == nullptr || *kind != "diagnostic.log" || level == nullptr ||
        message == nullptr) {
        return std::nullopt;
    }
    return DesktopBridgeDiagnosticLog{*level, *message};
}

JSONValue DesktopBridgeResponse::success(const std::string& id, JSONValue result) {
    return JSONValue::Object{
        {"protocol", protocolTag}, {"id", id}, {"ok", true}, {"result", std::move(result)}};
}

JSONValue DesktopBridgeResponse::failure(const std::string& id, const std::string& code, const std::string& message,
                                         std::optional<JSONValue> details) {
    JSONValue::Object error{{"code", code}, {"message", message}};
    if (details) error.emplace("details", std::move(*details));
    return JSONValue::Object{
        {"protocol", protocolTag}, {"id", id}, {"ok", false}, {"error", std::move(error)}};
}

JSONValue DesktopBridgeResponse::event(const std::string& name, JSONValue payload) {
    return JSONValue::Object{{"protocol", protocolTag},
                             {"event", name},
                             {"payload", std::move(payload)},
                             {"emittedAt", formatISO8601(std::chrono::system_clock::now())}};
}

// There is no request to take an id from, so the reply carries a fixed one.
JSONValue DesktopBridgeResponse::invalidRequest() {
    return failure("invalid-request", "invalid_request", "Invalid desktop bridge request");
}

std::vector<DesktopBridgeEvent> DesktopBridgeEventPlanner::sourced(std::initializer_list<const char*> names,
                                                                   const char* source) {
    std::vector<DesktopBridgeEvent> events;
    for (const char* name : names) {
        events.push_back(DesktopBridgeEvent{name, JSONValue(JSONValue::Object{{"source", JSONValue(source)}})});
    }
    return events;
}

// A method without a row in the table gives an empty list, so a new method that changes visible
// state needs a row here. For "applyActionVersion" the result is petLibrary.changed, then
// runtime.changed, both with the payload {"method": "applyActionVersion"}.
std::vector<DesktopBridgeEvent> DesktopBridgeEventPlanner::events(const std::string& afterSuccessfulMethod) {
    struct Plan {
        const char* method;
        std::initializer_list<const char*> events;
    };
    static const Plan plans[] = {
        {"selectPet", {"petLibrary.changed"}},
        {"setPetActive", {"shell.changed", "petLibrary.changed", "runtime.changed"}},
        {"installDesktopPet", {"shell.changed", "petLibrary.changed", "download.changed"}},
        {"removeLocalPetCache", {"shell.changed", "petLibrary.changed", "download.changed", "runtime.changed"}},
        {"applyActionVersion", {"petLibrary.changed", "runtime.changed"}},
        {"deleteActionVersion", {"petLibrary.changed", "runtime.changed"}},
        {"setAppearanceSetting", {"settings.changed"}},
        {"setBehaviorSetting", {"settings.changed"}},
        {"setNativeBehaviorSetting", {"settings.changed", "runtime.changed"}},
        {"setLaunchAtLoginEnabled", {"settings.changed"}},
    };
    std::vector<DesktopBridgeEvent> result;
    for (const Plan& plan : plans) {
        if (afterSuccessfulMethod != plan.method) continue;
        const JSONValue payload(JSONValue::Object{{"method", afterSuccessfulMethod}});
        for (const char* name : plan.events) result.push_back(DesktopBridgeEvent{name, payload});
        // A method has one row at most, so the search ends at the first match.
        break;
    }
    return result;
}

std::string_view DesktopBridgeUserScript::source() { return embeddedDesktopBridgeUserScript; }

std::optional<std::string> DesktopBridgeScripts::scriptJSON(const JSONValue& record) {
    // This test has to come before the writing: unwritable text makes the writer throw, but a
    // number that is not finite would pass through it unnoticed.
    if (holdsNonFiniteNumber(record)) return std::nullopt;
    std::string json;
    try {
        json = jsontext::text(record);
    } catch (const JSONTextUnwritable&) {
        return std::nullopt;  // text that is not UTF-8
    }
    // Outside strings compact JSON has neither of these, so escaping them everywhere keeps the value and
    // leaves nothing that ends a script line or an HTML script element.
    std::string escaped;
    // Only a lower bound, since each "<" grows from one byte to six.
    escaped.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '<') {
            escaped += "\\u003c";
        } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
                   (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
            // In UTF-8, U+2028 is E2 80 A8 and U+2029 is E2 80 A9. The last byte picks the escape,
            // and the two extra steps skip the rest of the character. Other characters that begin
            // with E2, such as the euro sign E2 82 AC, are copied byte by byte.
            escaped += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// The typeof test makes the script do nothing in a page that has not defined the function. The
// JSON stands unquoted as the argument, so the page receives a value and not text to parse.
std::string DesktopBridgeScripts::resolveCall(const std::string& json) {
    return "if (typeof window.__yarrinDesktopBridgeResolve === 'function') { window.__yarrinDesktopBridgeResolve(" +
           json + "); }";
}

std::string DesktopBridgeScripts::emitCall(const std::string& json) {
    return "if (typeof window.__yarrinDesktopBridgeEmit === 'function') { window.__yarrinDesktopBridgeEmit(" + json +
           "); }";
}

// The script's value is "ok" whether or not the inner part threw, so the caller cannot tell a page
// error from this value.
std::string DesktopBridgeScripts::guarded(const std::string& script) {
    return "(() => {\n  try {\n    " + script + ";\n  } catch (error) {\n    console.error(error);\n  }\n  return \"ok\";\n})()";
}

}  // namespace plovtern

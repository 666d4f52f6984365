/*
 * Checks the text side of the desktop bridge: which JSON bodies are read as requests or
 * diagnostics, what replies and events look like, and how such records become JavaScript calls.
 * Bodies are written as JSON literals, turned into values by one helper and run through tables of
 * accepted and refused cases. The last test joins the parts: it builds a reply and an event,
 * writes them as guarded scripts next to the page script, runs everything in node and compares
 * what the page received with the records it started from.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "bridge/DesktopBridgeProtocol.hpp"
#include "platform/ISO8601.hpp"
#include "platform/UUID.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern::testing {
namespace {

// Text that is not JSON makes the parser throw, and a parsed value that has no JSONValue form
// throws here. A mistyped literal therefore ends the test with an exception instead of being
// compared as some other value.
JSONValue jsonValue(const std::string& text) {
    auto value = JSONValue::fromAny(nlohmann::json::parse(text));
    if (!value) throw std::runtime_error("unsupported JSON in test: " + text);
    return *value;
}

// Dereferences the object without a check, so the value must be an object. Keys keep the
// container's iteration order, which the callers' expected lists rely on.
std::vector<std::string> keysOf(const JSONValue& value) {
    std::vector<std::string> keys;
    for (const auto& [key, member] : *value.object()) keys.push_back(key);
    return keys;
}

// Line separator, paragraph separator and the end of an HTML script element, in one string.
const std::string hostileText =
    "a\xE2\x80\xA8"
    "b\xE2\x80\xA9"
    "c</script><b>\"'\\\n\t\xF0\x9F\x90\xBE";

// A body is read whole or refused whole. Protocol, id and method must be strings, and the protocol
// must be exactly desktop-bridge.v1. Params are treated more loosely: missing, null, an object or
// a plain string all give an empty list instead of a refusal, and an unknown member such as extra
// is ignored.
TEST(DesktopBridgeRequestReader, ReadsRequestBodies) {
    struct Case {
        const char* body;
        // Empty when the reader must refuse the body.
        std::optional<DesktopBridgeRequest> expected;
    };
    // A string, an object with an array and a null inside it, and a fraction: together they show
    // that the order, the nesting and the kinds of the params are kept.
    const std::vector<JSONValue> nested{JSONValue("pet-1"), jsonValue(R"({"a":[1,{"b":null}],"c":true})"),
                                        JSONValue(2.5)};
    const Case cases[] = {
        {R"({"protocol":"desktop-bridge.v1","id":"r1","method":"getSnapshot"})",
         DesktopBridgeRequest{"r1", "getSnapshot", {}}},
        {R"({"protocol":"desktop-bridge.v1","id":"r1","method":"m","params":null})",
         DesktopBridgeRequest{"r1", "m", {}}},
        {R"({"protocol":"desktop-bridge.v1","id":"r1","method":"m","params":{"0":"x"}})",
         DesktopBridgeRequest{"r1", "m", {}}},
        {R"({"protocol":"desktop-bridge.v1","id":"r1","method":"m","params":"x"})",
         DesktopBridgeRequest{"r1", "m", {}}},
        {R"({"protocol":"desktop-bridge.v1","id":"r1","method":"m","params":["pet-1",{"a":[1,{"b":null}],"c":true},2.5],"extra":1})",
         DesktopBridgeRequest{"r1", "m", nested}},
        // The page refuses an empty id; a body posted straight to the handler still passes here.
        {R"({"protocol":"desktop-bridge.v1","id":"","method":"m"})", DesktopBridgeRequest{"", "m", {}}},
        {R"({"protocol":"desktop-bridge.v2","id":"r1","method":"m"})", std::nullopt},
        {R"({"id":"r1","method":"m"})", std::nullopt},
        {R"({"protocol":1,"id":"r1","method":"m"})", std::nullopt},
        {R"({"protocol":"desktop-bridge.v1","id":7,"method":"m"})", std::nullopt},
        {R"({"protocol":"desktop-bridge.v1","method":"m"})", std::nullopt},
        {R"({"protocol":"desktop-bridge.v1","id":"r1"})", std::nullopt},
        {R"({"protocol":"desktop-bridge.v1","id":"r1","method":null})", std::nullopt},
        {R"(["desktop-bridge.v1","r1","m"])", std::nullopt},
        {R"("desktop-bridge.v1")", std::nullopt},
        {"null", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto request = DesktopBridgeRequest::fromBody(jsonValue(c.body));
        // Stops at the first wrong answer, because the comparisons below dereference both
        // optionals.
        ASSERT_EQ(request.has_value(), c.expected.has_value()) << c.body;
        // Both sides agree at this point, so an empty request is an expected refusal and has no
        // fields to compare.
        if (!request) continue;
        EXPECT_EQ(request->id, c.expected->id) << c.body;
        EXPECT_EQ(request->method, c.expected->method) << c.body;
        EXPECT_EQ(request->params, c.expected->params) << c.body;
    }
}

// Two requests for the same pet are made so that the ids can be compared: the pet is equal in
// both, so a difference can only come from the UUID after the prefix.
TEST(DesktopBridgeRequestReader, InstallManifestRequestsCarryAFreshUpperCaseUUID) {
    const auto first = DesktopBridgeRequest::getInstallManifest("pet-42");
    const auto second = DesktopBridgeRequest::getInstallManifest("pet-42");
    const std::string prefix = "native-get-install-manifest-";
    for (const auto& request : {first, second}) {
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means that the id begins with the prefix.
        ASSERT_EQ(request.id.rfind(prefix, 0), 0u) << request.id;
        const std::string uuid = request.id.substr(prefix.size());
        // 32 hexadecimal digits and 4 hyphens.
        EXPECT_EQ(uuid.size(), 36u);
        EXPECT_TRUE(UUID::parse(uuid).has_value()) << uuid;
        // The pattern has no lower-case letters, so it settles the letter case, which a successful
        // parse alone does not show.
        EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9A-F-]{36}"))) << uuid;
        EXPECT_EQ(request.method, "getInstallManifest");
        EXPECT_EQ(request.params, std::vector<JSONValue>{JSONValue("pet-42")});
    }
    EXPECT_NE(first.id, second.id);
}

// A diagnostic needs the right protocol, the exact kind diagnostic.log, and a level and a message
// that are both strings. The level is not held to a list of known names, and extra members do not
// matter.
TEST(DesktopBridgeDiagnosticReader, ReadsDiagnosticBodies) {
    struct Case {
        const char* body;
        // Level first, then message; empty when the body must be refused.
        std::optional<std::pair<std::string, std::string>> expected;
    };
    const Case cases[] = {
        {R"({"protocol":"desktop-bridge.v1","kind":"diagnostic.log","level":"error","message":"boom"})",
         std::pair<std::string, std::string>{"error", "boom"}},
        // Any level and message text, empty included.
        {R"({"protocol":"desktop-bridge.v1","kind":"diagnostic.log","level":"warning","message":"","id":"x"})",
         std::pair<std::string, std::string>{"warning", ""}},
        {R"({"protocol":"desktop-bridge.v2","kind":"diagnostic.log","level":"error","message":"boom"})", std::nullopt},
        {R"({"kind":"diagnostic.log","level":"error","message":"boom"})", std::nullopt},
        {R"({"protocol":"desktop-bridge.v1","kind":"diagnostic.trace","level":"error","message":"boom"})",
         std::nullopt},
        {R"({"protocol":"desktop-bridge.v1","level":"error","message":"boom"})", std::nullopt},
        {R"({"protocol":"desktop-bridge.v1","kind":"diagnostic.log","level":3,"message":"boom"})", std::nullopt},
        {R"({"protocol":"desktop-bridge.v1","kind":"diagnostic.log","level":"error"})", std::nullopt},
        {R"({"protocol":"desktop-bridge.v1","kind":"diagnostic.log","level":"error","message":["boom"]})",
         std::nullopt},
        // A request is not a diagnostic.
        {R"({"protocol":"desktop-bridge.v1","id":"r1","method":"m"})", std::nullopt},
        {R"("boom")", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto diagnostic = DesktopBridgeDiagnosticLog::fromBody(jsonValue(c.body));
        ASSERT_EQ(diagnostic.has_value(), c.expected.has_value()) << c.body;
        if (!diagnostic) continue;
        EXPECT_EQ(diagnostic->level, c.expected->first) << c.body;
        EXPECT_EQ(diagnostic->message, c.expected->second) << c.body;
    }
}

// Whole records are compared, so a missing or an additional member fails the test just as a wrong
// value does.
TEST(DesktopBridgeResponseBuilders, SuccessAndFailureRecords) {
    EXPECT_EQ(DesktopBridgeResponse::success("r1", jsonValue(R"({"pets":[1,"two"]})")),
              jsonValue(R"({"protocol":"desktop-bridge.v1","id":"r1","ok":true,"result":{"pets":[1,"two"]}})"));
    // A default JSONValue is null. The result member must still be written, so that a success
    // without a value has the same shape as the others.
    EXPECT_EQ(DesktopBridgeResponse::success("r2", JSONValue()),
              jsonValue(R"({"protocol":"desktop-bridge.v1","id":"r2","ok":true,"result":null})"));

    const JSONValue bare = DesktopBridgeResponse::failure("r1", "pet_not_found", "No such pet");
    EXPECT_EQ(bare, jsonValue(R"({"protocol":"desktop-bridge.v1","id":"r1","ok":false,)"
                              R"("error":{"code":"pet_not_found","message":"No such pet"}})"));
    // Without a details argument the error holds just these two keys; a details member written as
    // null would show up here as a third.
    EXPECT_EQ(keysOf(bare.object()->at("error")), (std::vector<std::string>{"code", "message"}));

    // A details value of null is still a given value.
    EXPECT_EQ(DesktopBridgeResponse::failure("r1", "native_error", "Failed", JSONValue()),
              jsonValue(R"({"protocol":"desktop-bridge.v1","id":"r1","ok":false,)"
                        R"("error":{"code":"native_error","message":"Failed","details":null}})"));
    EXPECT_EQ(DesktopBridgeResponse::failure("r1", "invalid_params", "Bad", jsonValue(R"({"index":0})")),
              jsonValue(R"({"protocol":"desktop-bridge.v1","id":"r1","ok":false,)"
                        R"("error":{"code":"invalid_params","message":"Bad","details":{"index":0}}})"));

    // The builder takes no id, so the reply carries the fixed id invalid-request in its place.
    EXPECT_EQ(DesktopBridgeResponse::invalidRequest(),
              jsonValue(R"({"protocol":"desktop-bridge.v1","id":"invalid-request","ok":false,)"
                        R"("error":{"code":"invalid_request","message":"Invalid desktop bridge request"}})"));
}

TEST(DesktopBridgeResponseBuilders, EventsAreStampedNowInWholeUTCSeconds) {
    using namespace std::chrono;
    // Rounded down because the stamp has no fraction. An event made at 12:00:05.7 is stamped
    // 12:00:05, which lies before the raw clock reading but not before the rounded one.
    const auto before = floor<seconds>(system_clock::now());
    const JSONValue event =
        DesktopBridgeResponse::event("download.changed", jsonValue(R"({"petId":"p","progress":0.5})"));
    // Left unrounded: the stamp is cut down to its second, so it can't lie after this reading
    // unless the clock is set back.
    const auto after = system_clock::now();

    // The exact key list also shows that an event has no id and no ok member, unlike a reply.
    EXPECT_EQ(keysOf(event), (std::vector<std::string>{"emittedAt", "event", "payload", "protocol"}));
    EXPECT_EQ(event.object()->at("protocol"), JSONValue("desktop-bridge.v1"));
    EXPECT_EQ(event.object()->at("event"), JSONValue("download.changed"));
    EXPECT_EQ(event.object()->at("payload"), jsonValue(R"({"petId":"p","progress":0.5})"));

    const std::string* emittedAt = event.object()->at("emittedAt").string();
    // The pointer is dereferenced from here on, so a stamp that is not a string has to stop the
    // test.
    ASSERT_NE(emittedAt, nullptr);
    EXPECT_TRUE(std::regex_match(*emittedAt, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)"))) << *emittedAt;
    const auto stamped = parseISO8601(*emittedAt);
    ASSERT_TRUE(stamped.has_value());
    EXPECT_GE(*stamped, before);
    EXPECT_LE(*stamped, after);
}

// Maps each method to the events that follow it. The lists are compared as vectors, so the order
// counts as well as the names: setPetActive must give shell, then petLibrary, then runtime.
// Methods that only read, and names that match nothing, give an empty list.
TEST(DesktopBridgeEventPlanner, PlansTheChangeEventsOfEachMethod) {
    const std::pair<const char*, std::vector<const char*>> table[] = {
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
        {"getSnapshot", {}},
        {"getNativeBehaviorSettings", {}},
        {"SelectPet", {}},  // names are compared exactly
        {"selectPet ", {}},
        {"", {}},
    };
    for (const auto& [method, names] : table) {
        std::vector<DesktopBridgeEvent> expected;
        for (const char* name : names) {
            // Each event's payload is an object that names the method that caused it.
            expected.push_back(DesktopBridgeEvent{name, JSONValue(JSONValue::Object{{"method", JSONValue(method)}})});
        }
        EXPECT_EQ(DesktopBridgeEventPlanner::events(method), expected) << method;
    }
}

// The record carries the awkward characters in a key as well as in a value, since both end up in
// the script text.
TEST(DesktopBridgeScripts, ScriptJSONIsCompactAndEscapesWhatCouldEndAScript) {
    const JSONValue record(
        JSONValue::Object{{"text", JSONValue(hostileText)},
                          {"key<\xE2\x80\xA8", JSONValue(JSONValue::Array{JSONValue(1), JSONValue(0.25)})}});
    const auto json = DesktopBridgeScripts::scriptJSON(record);
    ASSERT_TRUE(json.has_value());
    // With no raw less-than sign in the text, neither a closing script tag nor any other tag can
    // begin inside it.
    EXPECT_EQ(json->find('<'), std::string::npos) << *json;
    EXPECT_EQ(json->find("\xE2\x80\xA8"), std::string::npos) << *json;
    EXPECT_EQ(json->find("\xE2\x80\xA9"), std::string::npos) << *json;
    // Only the less-than sign is replaced; the slash and the greater-than sign stay as they are.
    EXPECT_NE(json->find(R"(c\u003c/script>\u003cb>)"), std::string::npos) << *json;
    EXPECT_NE(json->find(R"(a\u2028b\u2029c)"), std::string::npos) << *json;
    // The escapes change the spelling, not the data: parsing the text gives back an equal record.
    EXPECT_EQ(jsonValue(*json), record);

    // The input names b before a and the output has a first, without spaces between the tokens.
    EXPECT_EQ(DesktopBridgeScripts::scriptJSON(jsonValue(R"({"b":[1,2.5,null],"a":{"c":false}})")),
              R"({"a":{"c":false},"b":[1,2.5,null]})");
}

// JSON has no spelling for NaN or an infinity, and text that is not UTF-8 can't be written without
// changing it, so no text is given at all. The bad value sits at the top, in an array, in a nested
// object, in a text and in a key. After the byte C3 a continuation byte from 80 to BF must follow,
// which 28 is not, and FF does not occur in UTF-8.
TEST(DesktopBridgeScripts, ScriptJSONRefusesRecordsItCannotWriteFaithfully) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const JSONValue cases[] = {
        JSONValue(nan),
        JSONValue(JSONValue::Object{{"result", JSONValue(JSONValue::Array{JSONValue(1), JSONValue(-infinity)})}}),
        JSONValue(JSONValue::Object{{"result", JSONValue(JSONValue::Object{{"n", JSONValue(infinity)}})}}),
        JSONValue(JSONValue::Object{{"text", JSONValue(std::string("bad \xC3\x28 utf-8"))}}),
        JSONValue(JSONValue::Object{{std::string("\xFF"), JSONValue(1)}}),
    };
    for (const JSONValue& record : cases) EXPECT_EQ(DesktopBridgeScripts::scriptJSON(record), std::nullopt);
}

TEST(DesktopBridgeScripts, CallsAndGuardHaveTheirFixedText) {
    // The typeof test lets the script run in a page that has not defined the function: nothing is
    // called and nothing is thrown.
    EXPECT_EQ(DesktopBridgeScripts::resolveCall("{}"),
              "if (typeof window.__yarrinDesktopBridgeResolve === 'function') { "
              "window.__yarrinDesktopBridgeResolve({}); }");
    EXPECT_EQ(DesktopBridgeScripts::emitCall("{}"),
              "if (typeof window.__yarrinDesktopBridgeEmit === 'function') { window.__yarrinDesktopBridgeEmit({}); }");
    // The wrapper adds the semicolon itself, so the call is passed without one. An error is logged
    // instead of leaving the script, and the value "ok" is returned in both cases.
    EXPECT_EQ(
        DesktopBridgeScripts::guarded("x()"),
        "(() => {\n  try {\n    x();\n  } catch (error) {\n    console.error(error);\n  }\n  return \"ok\";\n})()");
}

// Output of a command, nothing when it failed.
std::optional<std::string> commandOutput(const std::string& command) {
    // The command goes through the shell, which is why callers may use redirections and must quote
    // paths. Only standard output is captured.
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string output;
    char buffer[4096];
    while (const std::size_t read = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, read);
    // The status is zero only for a normal exit with code 0. It is asked for after the output has
    // been read to its end, so the command can't be left waiting on a full pipe.
    if (pclose(pipe) != 0) return std::nullopt;
    return output;
}

// Binary mode keeps the bytes as given. The stream is closed when the function returns, so the
// text is in the file before a later command reads it.
void writeFile(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Evaluates, as a web view would, the page script and then each script file in order, in a page with a
// recording message handler, and prints what the page saw.
constexpr std::string_view pageDriver = R"JS(
const fs = require('fs');
const vm = require('vm');
globalThis.window = globalThis;
const posted = [];
window.webkit = { messageHandlers: { yarrinDesktopBridge: { postMessage: (value) => posted.push(value) } } };
console.error = () => {};
const [pageScript, ...scripts] = process.argv.slice(2);
vm.runInThisContext(fs.readFileSync(pageScript, 'utf8'));
const seen = { replies: [], events: [], results: [] };
window.yarrinDesktopHost.subscribe((event) => seen.events.push(event));
window.yarrinDesktopHost
  .invoke({ protocol: 'desktop-bridge.v1', id: 'round-trip', method: 'getSnapshot' })
  .then((reply) => seen.replies.push(reply));
for (const script of scripts) seen.results.push(vm.runInThisContext(fs.readFileSync(script, 'utf8')));
setImmediate(() => {
  seen.diagnostics = posted.filter((value) => value.kind === 'diagnostic.log').map((value) => value.message);
  process.stdout.write(JSON.stringify(seen));
});
)JS";

TEST(DesktopBridgeScripts, RecordsSurviveTheTripIntoThePageScript) {
    // The check discards its output, so success gives an empty string. That still counts as a
    // value; only a failed command gives none.
    if (!commandOutput("command -v node >/dev/null 2>&1")) GTEST_SKIP() << "node is not on PATH";

    // The id has to equal the one the driver passes to invoke, round-trip, because the test
    // expects this reply to settle that call's promise.
    const JSONValue reply = DesktopBridgeResponse::success(
        "round-trip", JSONValue(JSONValue::Object{{"text", JSONValue(hostileText)},
                                                  {"list", JSONValue(JSONValue::Array{JSONValue(1), JSONValue()})}}));
    const JSONValue event = DesktopBridgeResponse::event("petLibrary.changed", JSONValue(hostileText));
    const auto replyJSON = DesktopBridgeScripts::scriptJSON(reply);
    const auto eventJSON = DesktopBridgeScripts::scriptJSON(event);
    ASSERT_TRUE(replyJSON && eventJSON);

    TempDirectory folder;
    writeFile(folder / "driver.js", pageDriver);
    writeFile(folder / "page.js", DesktopBridgeUserScript::source());
    writeFile(folder / "reply.js", DesktopBridgeScripts::guarded(DesktopBridgeScripts::resolveCall(*replyJSON)));
    writeFile(folder / "event.js", DesktopBridgeScripts::guarded(DesktopBridgeScripts::emitCall(*eventJSON)));
    // Stands for a page function that fails. The wrapper has to catch the error, or the driver
    // itself would end before printing.
    writeFile(folder / "throws.js", DesktopBridgeScripts::guarded("throw new Error('page broke')"));

    std::string command = "node";
    // The order matters: node runs the first file, and the driver takes the next as the page
    // script and the rest as scripts to evaluate in turn. That gives three results.
    for (const char* name : {"driver.js", "page.js", "reply.js", "event.js", "throws.js"}) {
        // The quotes keep a folder name with spaces together as one argument.
        command += " '" + (folder / name).string() + "'";
    }
    const auto output = commandOutput(command);
    ASSERT_TRUE(output.has_value()) << command;
    const JSONValue seen = jsonValue(*output);
    const auto& fields = *seen.object();

    // Comparing with the original record shows that the awkward text came through the escaping,
    // the script file and the JavaScript engine unchanged.
    EXPECT_EQ(fields.at("replies"), JSONValue(JSONValue::Array{reply}));
    EXPECT_EQ(fields.at("events"), JSONValue(JSONValue::Array{event}));
    // Every guarded script completes with "ok", the throwing one included; its error reaches console.error.
    EXPECT_EQ(fields.at("results"), jsonValue(R"(["ok","ok","ok"])"));
    const auto& diagnostics = *fields.at("diagnostics").array();
    // Exactly one, since only the throwing script logs an error; the size must also be known
    // before the first element is read.
    ASSERT_EQ(diagnostics.size(), 1u);
    // Only the beginning is compared, so more text may follow the error's message.
    EXPECT_EQ(diagnostics[0].string()->rfind("Error: page broke", 0), 0u) << *diagnostics[0].string();
}

}  // namespace
}  // namespace plovtern::testing

/*
 * Follows a decision from its input to a shared library and back: finding the library, loading and
 * checking it, writing the request as JSON, calling it on a background executor, freeing the reply
 * buffer and reading the reply as a decision or a failure. Writing and reading are first tested on
 * their own through static functions. A scripted fixture library then supplies chosen replies and
 * counts calls and frees, and finally the real library is run against recorded requests and
 * envelopes. The tests therefore need the built libraries and the golden folder on disk.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/DynamicLibrary.hpp"
#include "platform/JSONParsing.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "runtimehost/JSONValueTesting.hpp"
#include "runtimehost/RuntimeCoreBinding.hpp"
#include "runtimehost/RuntimeMemoryStore.hpp"
#include "support/AsyncTesting.hpp"
#include "support/CapturedLog.hpp"
#include "support/FailureTesting.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

namespace fs = std::filesystem;
using testing::failureOf;
using testing::parse;

// A variable that is set but empty counts as unset, so an empty value cannot turn the paths built
// from it into relative ones.
fs::path fromEnvironment(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return fs::path(value != nullptr && *value != '\0' ? value : fallback);
}

// Points into the built app bundle, so the tests load the copy of the library that the bundle
// carries.
fs::path coreLibraryPath() {
    return fromEnvironment("PLOVTERN_BUILD_DIR", PLOVTERN_TEST_BUILD_DIR) /
           "PlovternMac.app/Contents/Frameworks/libplovtern_runtime_core.so";
}

// The name goes in without prefix or extension: "scripted_core" becomes libscripted_core.so. The
// folder is fixed at compile time and, unlike the two paths around it, has no environment
// override.
fs::path fixturePath(const std::string& name) {
    return fs::path(PLOVTERN_RUNTIMEHOST_FIXTURES_DIR) / ("lib" + name + ".so");
}

fs::path goldenFolder() {
    return fromEnvironment("PLOVTERN_SOURCE_DIR", PLOVTERN_TEST_SOURCE_DIR) / "tests/runtime_core/golden";
}

// A file that cannot be opened gives an empty text here; the problem then shows up when the caller
// parses it.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Whether the process still has the library mapped (RTLD_NOLOAD opens nothing new).
bool isLoaded(const fs::path& path) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    // A successful lookup adds a reference to the library, so the handle is closed again right
    // after. Without that, asking the question would itself keep the library mapped and a later
    // check could not turn false.
    if (handle == nullptr) return false;
    ::dlclose(handle);
    return true;
}

// The valid baseline that tests copy and change in one place, so that a failure can be traced to
// that one change.
RuntimeDecisionInput ambientInput() {
    RuntimeDecisionInput input;
    input.state = "idle";
    input.event = RuntimeEventInput(RuntimeEventKind::ambientTick, {}, "2026-12-14T03:00:00.000Z");
    input.signals = {{"behavior.activityLevel", JSONValue("balanced")}, {"user.idleDuration", JSONValue(3)}};
    input.memory = {{"drive.sleepiness.value", JSONValue(12.5)}};
    input.capabilityReport =
        parse(R"({"rendererKind":"frame2d","availableActions":["idle"],"unavailableActions":[],"capabilities":{}})");
    return input;
}

// The request as a golden request file has it, through our own models.
RuntimeDecisionInput inputFromRequestFile(const JSONValue& request) {
    // The members read with at() are required and throw when the file lacks them. The current
    // action and the event payload may be left out and then keep the model's defaults.
    const auto& object = *request.object();
    const auto& event = *object.at("event").object();
    RuntimeDecisionInput input;
    input.state = *object.at("state").string();
    // A recorded null is treated like a missing member: the value has to be a text before it is
    // taken over.
    if (const auto current = object.find("currentActionId"); current != object.end() && current->second.string()) {
        input.currentActionId = *current->second.string();
    }
    input.event.type = *event.at("type").string();
    input.event.occurredAt = *event.at("occurredAt").string();
    if (const auto payload = event.find("payload"); payload != event.end())
        input.event.payload = *payload->second.object();
    input.signals = *object.at("signals").object();
    input.memory = *object.at("memory").object();
    input.capabilityReport = object.at("capabilityReport");
    return input;
}

// Runs a decision whose caller sits on `main` and whose library calls run on `background`.
struct Executors {
    async::ManualExecutor main;
    std::shared_ptr<async::ManualExecutor> background = std::make_shared<async::ManualExecutor>();

    // Plays both sides of a decision in one thread and returns its result, or lets its failure
    // reach the test as an exception.
    RuntimeDecision decide(RuntimeCoreDecisionProvider& provider, RuntimeDecisionInput input) {
        auto handle = async::spawn(main, provider.decideRuntime(std::move(input)));
        // The work hops from main to background and back, so one pass is not enough. Adding the
        // two counts, instead of joining them with a logical or, drains both executors in each
        // round; the loop ends after a round in which neither had anything to run.
        while (main.runUntilIdle() + background->runUntilIdle() > 0) {
        }
        // Both executors are idle here, so an unfinished decision could not finish any more.
        // Throwing reports that clearly instead of asking an unfinished handle for its result.
        if (!handle.isDone()) throw std::logic_error("decision is still waiting");
        return handle.result();
    }
};

// ---- Finding the library ----

TEST(RuntimeCoreLibraryResolverTests, TakesTheOverrideThenTheFrameworksThenTheResources) {
    testing::TempDirectory temp;
    // Both folders are created in each bundle and only the files differ, so the cases turn on the
    // file's presence and not the folder's. One letter of content is enough because resolving
    // picks a path without loading it.
    const auto makeBundle = [&](const std::string& name, bool inFrameworks, bool inResources) {
        const fs::path contents = temp / name / "Contents";
        fs::create_directories(contents / "Frameworks");
        fs::create_directories(contents / "Resources");
        if (inFrameworks) std::ofstream(contents / "Frameworks" / "libplovtern_runtime_core.so") << "x";
        if (inResources) std::ofstream(contents / "Resources" / "libplovtern_runtime_core.so") << "x";
        return Bundle(temp / name);
    };
    const Bundle both = makeBundle("Both.app", true, true);
    const Bundle resourcesOnly = makeBundle("Resources.app", false, true);
    const Bundle neither = makeBundle("Neither.app", false, false);
    const fs::path bothFrameworks = both.privateFrameworksPath() / "libplovtern_runtime_core.so";
    const fs::path resources = resourcesOnly.resourcePath() / "libplovtern_runtime_core.so";

    struct Case {
        std::string name;
        std::optional<std::string> override;
        std::optional<Bundle> bundle;
        std::optional<fs::path> expected;
    };
    const std::vector<Case> cases{
        {"override trimmed, not checked for a file", " /opt/core/libcore.so\n", both, fs::path("/opt/core/libcore.so")},
        {"override with tabs and carriage returns", "\t/opt/a b/libcore.so \r\n", std::nullopt,
         fs::path("/opt/a b/libcore.so")},
        {"relative override under the working directory", "cores/libcore.so", std::nullopt,
         fs::current_path() / "cores/libcore.so"},
        {"blank override ignored", "  \n\t", both, bothFrameworks},
        {"empty override ignored", "", resourcesOnly, resources},
        {"frameworks before resources", std::nullopt, both, bothFrameworks},
        {"resources when frameworks has none", std::nullopt, resourcesOnly, resources},
        {"nowhere", std::nullopt, neither, std::nullopt},
        {"no bundle", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Without an override the variable is not set at all, which keeps that case apart from an
        // override that is set but empty or blank.
        Environment environment;
        if (testCase.override) environment = Environment({{"YARRIN_RUNTIME_CORE_DYLIB", *testCase.override}});
        EXPECT_EQ(RuntimeCoreLibraryResolver::resolve(environment, testCase.bundle), testCase.expected);
    }
    // The bundled lookup can also be called with the two folders directly, and either may be
    // absent: with no frameworks folder the resources are still searched.
    EXPECT_EQ(RuntimeCoreLibraryResolver::resolveBundledLibrary(std::nullopt, resourcesOnly.resourcePath()), resources);
    EXPECT_EQ(RuntimeCoreLibraryResolver::resolveBundledLibrary(std::nullopt, std::nullopt), std::nullopt);
}

// ---- Loading it ----

TEST(RuntimeCoreDynamicLibraryTests, AMissingFileFailsWithTheLoadersText) {
    testing::TempDirectory temp;
    const fs::path missing = temp / "libnot_there.so";
    // The override is trimmed but not checked for a file, so a wrong path gets through resolving
    // and the load is where it fails.
    const auto resolved = RuntimeCoreLibraryResolver::resolve(
        Environment({{"YARRIN_RUNTIME_CORE_DYLIB", " " + missing.string() + "\n"}}), std::nullopt);
    ASSERT_EQ(resolved, missing);
    const auto failure = failureOf([&] { RuntimeCoreDynamicLibrary::load(*resolved); });
    EXPECT_EQ(failure.code, "runtime_core_unavailable");
    EXPECT_NE(failure.message.find(missing.string()), std::string::npos) << failure.message;
    EXPECT_NE(failure.message.find("No such file or directory"), std::string::npos) << failure.message;
    EXPECT_FALSE(failure.details);

    // The temporary stream is destroyed at the end of this statement, which writes the text out
    // before the load opens the file. This time the file exists, so the failure comes from its
    // content; the test requires only the code and the file's name, not the loader's wording.
    std::ofstream(temp / "libtext.so") << "not a shared library";
    const auto notALibrary = failureOf([&] { RuntimeCoreDynamicLibrary::load(temp / "libtext.so"); });
    EXPECT_EQ(notALibrary.code, "runtime_core_unavailable");
    EXPECT_NE(notALibrary.message.find("libtext.so"), std::string::npos) << notALibrary.message;
}

TEST(RuntimeCoreDynamicLibraryTests, ABrokenLibraryIsRefusedAndClosed) {
    struct Case {
        std::string fixture;
        std::string code;
        std::string message;
    };
    const std::vector<Case> cases{
        {"missing_free", "runtime_core_symbol_missing", "Runtime core symbol is missing: plovtern_runtime_free_buffer"},
        // Decide is looked up first, so it is the one named.
        {"version_only", "runtime_core_symbol_missing", "Runtime core symbol is missing: plovtern_runtime_decide_json"},
        {"wrong_abi", "runtime_core_abi_unsupported", "Runtime core ABI is not supported"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.fixture);
        const fs::path path = fixturePath(testCase.fixture);
        // A fixture that was not built would also fail to load, but as runtime_core_unavailable.
        // Checking for the file first keeps that apart from the refusal under test.
        ASSERT_TRUE(fs::exists(path));
        testing::CapturedLog log;
        const auto failure = failureOf([&] { RuntimeCoreDynamicLibrary::load(path); });
        EXPECT_EQ(failure.code, testCase.code);
        EXPECT_EQ(failure.message, testCase.message);
        EXPECT_FALSE(failure.details);
        // The library has to be opened before its symbols and version can be checked, so a refusal
        // must close it again. A handle left open would keep it mapped and show up here.
        EXPECT_FALSE(isLoaded(path));
        EXPECT_FALSE(log.contains("runtime core loaded"));
    }
}

TEST(RuntimeCoreDynamicLibraryTests, TheRealLibraryLoadsAndSaysFromWhere) {
    testing::CapturedLog log;
    const auto library = RuntimeCoreDynamicLibrary::load(coreLibraryPath());
    EXPECT_EQ(library->path(), coreLibraryPath());
    // Has to hold before the next line, which calls through this pointer.
    ASSERT_NE(library->symbols().abiVersion, nullptr);
    EXPECT_EQ(library->symbols().abiVersion(), 1u);
    EXPECT_NE(library->symbols().decideJSON, nullptr);
    EXPECT_NE(library->symbols().freeBuffer, nullptr);
    // Compares the whole captured log, so a second line would fail the test as well. The capture
    // has to begin before the load for the line to be in it.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Plovtern runtime core loaded: " + coreLibraryPath().string()});
}

TEST(RuntimeCoreDynamicLibraryTests, TheLastProviderCopyClosesTheLibrary) {
    testing::CapturedLog log;
    const fs::path path = fixturePath("scripted_core");
    auto background = std::make_shared<async::ManualExecutor>();
    auto library = RuntimeCoreDynamicLibrary::load(path);
    auto provider = std::make_unique<RuntimeCoreDecisionProvider>(library, background);
    auto copy = std::make_unique<RuntimeCoreDecisionProvider>(*provider);
    // The test's own reference goes first, since it would keep the library open by itself. After
    // that the original provider goes, and the copy alone must keep the library mapped until it is
    // released too.
    library.reset();
    provider.reset();
    EXPECT_TRUE(isLoaded(path));
    copy.reset();
    EXPECT_FALSE(isLoaded(path));
}

// ---- Writing the request ----

TEST(RuntimeCoreRequestEncodingTests, WritesTheRequestAsCompactJSON) {
    RuntimeDecisionInput input = ambientInput();
    input.currentActionId = "idle";
    input.event.payload = {{"directionX", JSONValue(-1)}, {"label", JSONValue("caf\xC3\xA9")}};
    const std::string text = RuntimeCoreDecisionProvider::encodeRequest(input);
    // None of the values in this input contains a space or a line break, so one found in the text
    // could only come from the writer's formatting.
    EXPECT_EQ(text.find_first_of("\n "), std::string::npos) << text;
    EXPECT_EQ(parse(text), input.jsonValue());
}

// The request's value through the parser tree's writer: the text the library has always been sent.
std::string treeWrittenRequest(const RuntimeDecisionInput& input) {
    // The arguments ask for no indentation, for non-ASCII characters left as UTF-8 instead of
    // being escaped, and for an exception on text that is not valid UTF-8.
    return input.jsonValue().foundationValue().dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

// The memory's text as the pet's memory store keeps it, after the memory was merged into a store.
std::shared_ptr<const std::string> storeKeptText(const JSONObject& memory) {
    // Merges into a fresh store on an executor of its own, so nothing from an earlier input can
    // appear in the text.
    auto executor = std::make_shared<async::ManualExecutor>();
    RuntimeMemoryStore store(std::nullopt, 0, executor);
    testing::runToCompletion(*executor, store.merge(memory));
    return testing::runToCompletion(*executor, store.snapshotWithText(false)).text;
}

// Memories with every kind of number, text and nesting a pet's memory may hold.
std::vector<std::pair<std::string, RuntimeDecisionInput>> representativeInputs() {
    std::vector<std::pair<std::string, RuntimeDecisionInput>> inputs;
    inputs.emplace_back("ambient tick", ambientInput());

    RuntimeDecisionInput numbers = ambientInput();
    numbers.currentActionId = "wave";
    numbers.event.payload = {{"directionX", JSONValue(-1)}, {"distance", JSONValue(320.75)}};
    numbers.signals["runtime.randomSample"] =
        JSONValue(JSONValue::Array{0.42, 0.1, 1.0 / 3.0, 0.0, 1e-7, 0.999999999999});
    // These values sit where number writers tend to differ: whole against fractional form, the
    // sign of zero, exponents, and digits needed to read the same double back. Above
    // 9007199254740992 a double cannot hold each whole number, which is why the next entry is two
    // higher and not one.
    numbers.memory = {
        {"zero", JSONValue(0)},
        {"negative zero", JSONValue(-0.0)},
        {"whole", JSONValue(1797156000)},
        {"negative", JSONValue(-42)},
        {"fraction", JSONValue(123456789.125)},
        {"largest exact whole", JSONValue(9007199254740992.0)},
        {"beyond exact wholes", JSONValue(9007199254740994.0)},
        {"ten to the sixteenth", JSONValue(1e16)},
        {"huge", JSONValue(1.7976931348623157e308)},
        {"tiny", JSONValue(-2.5e-300)},
        {"smallest", JSONValue(5e-324)},
        {"drive.sleepiness.value", JSONValue(0.30000000000000004)},
    };
    inputs.emplace_back("numbers", numbers);

    RuntimeDecisionInput texts = ambientInput();
    texts.state = "sleep";
    // The control text starts with a zero byte, so its length of 16 is given explicitly; without
    // it the string would end up empty. The keys check ordering by bytes: the empty key first,
    // "Zebra" before the lower-case keys, and the key starting with byte C3 after all the ASCII
    // ones.
    texts.memory = {
        {"controls", JSONValue(std::string("\x00\x01\x1f\x7f \" \\ / \b\f\n\r\t", 16))},
        {"caf\xC3\xA9", JSONValue("\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80")},
        {"Zebra", JSONValue("upper before lower")},
        {"", JSONValue("empty key")},
        {"\xC3\xA1", JSONValue("sorted by bytes")},
        {"runtime.activePlayback",
         JSONValue(JSONValue::Object{{"actionId", JSONValue("wave")},
                                     {"interruptible", JSONValue(false)},
                                     {"nothing", JSONValue()},
                                     {"history", JSONValue(JSONValue::Array{JSONValue(JSONValue::Object{}),
                                                                            JSONValue(JSONValue::Array{}), true})}})},
    };
    inputs.emplace_back("texts and nesting", texts);

    // Covers containers with nothing in them, both when the writer walks the memory itself and
    // when the store's text for an empty memory is spliced in.
    RuntimeDecisionInput empty = ambientInput();
    empty.signals = {};
    empty.memory = {};
    empty.capabilityReport = JSONValue(JSONValue::Object{});
    inputs.emplace_back("empty memory and signals", empty);

    // The folder is listed in no particular order, so each recorded input carries its file name to
    // identify it in a failure.
    for (const auto& entry : fs::directory_iterator(goldenFolder())) {
        const std::string file = entry.path().filename().string();
        if (file.ends_with(".request.json")) {
            inputs.emplace_back("recorded " + file, inputFromRequestFile(parse(readText(entry.path()))));
        }
    }
    return inputs;
}

TEST(RuntimeCoreRequestEncodingTests, TheTextIsTheOneTheRequestsValueWasAlwaysWrittenAs) {
    for (auto& [name, input] : representativeInputs()) {
        SCOPED_TRACE(name);
        // Computed before the memory's text is attached, so both ways of writing are held to one
        // expected text. The comparison is byte for byte: equal JSON values with a different key
        // order or number form would fail.
        const std::string expected = treeWrittenRequest(input);
        EXPECT_EQ(RuntimeCoreDecisionProvider::encodeRequest(input), expected);
        // The same with the memory's text spliced in as the memory store keeps it.
        input.memoryText = storeKeptText(input.memory);
        // Without a text the second comparison would merely repeat the first and prove nothing
        // about splicing.
        ASSERT_TRUE(input.memoryText);
        EXPECT_EQ(RuntimeCoreDecisionProvider::encodeRequest(input), expected);
    }
}

TEST(RuntimeCoreRequestEncodingTests, RefusesNonFiniteNumbersAndTextThatIsNotUTF8) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        std::string name;
        std::function<void(RuntimeDecisionInput&)> change;
    };
    // Each case damages a different part of the request, so a check that covered only some of them
    // would let one through. JSON has no form for NaN or infinity. The texts break UTF-8 in three
    // ways: a two-byte character cut after C3, a three-byte one cut after E2 82, and FF, a byte
    // that occurs nowhere in valid UTF-8.
    const std::vector<Case> cases{
        {"NaN signal", [&](auto& input) { input.signals["user.idleDuration"] = JSONValue(nan); }},
        {"infinite memory value deep in an array",
         [&](auto& input) {
             input.memory["runtime.recentActions"] =
                 JSONValue(JSONValue::Array{JSONValue(JSONValue::Object{{"startedAt", JSONValue(-infinity)}})});
         }},
        {"NaN in the event payload", [&](auto& input) { input.event.payload["distance"] = JSONValue(nan); }},
        {"infinity in the capability report",
         [&](auto& input) {
             input.capabilityReport = JSONValue(JSONValue::Object{{"x", JSONValue(infinity)}});
         }},
        {"broken UTF-8 in the state", [](auto& input) { input.state = "idle\xC3"; }},
        {"broken UTF-8 in a memory key", [](auto& input) { input.memory["key\xFF"] = JSONValue(1); }},
        {"broken UTF-8 in the current action", [](auto& input) { input.currentActionId = std::string("\xE2\x82", 2); }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Built anew for each case, so the damage from one does not carry over into the next.
        RuntimeDecisionInput input = ambientInput();
        testCase.change(input);
        const auto failure = failureOf([&] { RuntimeCoreDecisionProvider::encodeRequest(input); });
        EXPECT_EQ(failure.code, "runtime_input_invalid");
        EXPECT_EQ(failure.message, "Runtime input could not be encoded");
        EXPECT_FALSE(failure.details);
    }
}

// ---- Reading the reply ----

constexpr std::string_view validDecisionData =
    R"({"debug":{"capabilityMissing":[],"selectedNodeId":"n","suppressedReasons":[]},"effects":[],)"
    R"("memoryWrites":{"runtime.state":"ambient"},"nextState":"ambient","request":null})";

// The given start must stop right after the data key with exactly one brace open, because one
// closing brace is added. With {"ok":true,"data": it yields a complete successful reply.
std::string envelope(std::string_view before) { return std::string(before) + std::string(validDecisionData) + "}"; }

// Shared by the decoding tests and the scripted library tests. Absent details mean the failure
// carries none, while a null JSON value means the reply had details that were null; the two must
// stay distinct.
struct ReplyCase {
    std::string name;
    std::string reply;
    std::string code;
    std::string message;
    std::optional<JSONValue> details;
};

// Every way the library's reply can fail, and what the caller sees.
std::vector<ReplyCase> failingReplies() {
    // The message used when the reply supplies none of its own.
    const std::string failed = "Runtime core decision failed";
    // Only the boolean true counts as success, so "true" and 1 fail even with a valid decision
    // beside them. Code and message fall back separately: code 5 with message "x" gives
    // runtime_core_error with "x", while code "c" without a message keeps "c" and takes the
    // general message. A reply that is not an object and a bad decision inside a successful
    // envelope have codes of their own.
    return {
        {"ok without data", R"({"ok":true})", "runtime_core_error", failed, std::nullopt},
        {"code that is not a text", R"({"ok":false,"error":{"code":5,"message":"x"}})", "runtime_core_error", "x",
         std::nullopt},
        {"ok as a text", envelope(R"({"ok":"true","data":)"), "runtime_core_error", failed, std::nullopt},
        {"ok as a number", envelope(R"({"ok":1,"data":)"), "runtime_core_error", failed, std::nullopt},
        {"library error with details",
         R"({"ok":false,"error":{"code":"runtime_invalid_input","message":"missing field `state`","details":{"line":1}}})",
         "runtime_invalid_input", "missing field `state`", parse(R"({"line":1})")},
        {"null details are details", R"({"ok":false,"error":{"code":"c","message":"m","details":null}})", "c", "m",
         JSONValue()},
        {"code without a message", R"({"ok":false,"error":{"code":"c"}})", "c", failed, std::nullopt},
        {"error that is not an object", R"({"ok":false,"error":"boom","details":{"a":1}})", "runtime_core_error",
         failed, std::nullopt},
        {"failure without an error", R"({"ok":false,"data":{}})", "runtime_core_error", failed, std::nullopt},
        {"reply that is an array", R"([{"ok":true}])", "runtime_core_invalid_response",
         "Runtime core response is invalid", std::nullopt},
        {"reply that is a text", R"("ok")", "runtime_core_invalid_response", "Runtime core response is invalid",
         std::nullopt},
        {"data that is no decision", R"({"ok":true,"data":null})", "runtime_decision_invalid",
         "Runtime decision is invalid", std::nullopt},
        {"decision whose request is bad",
         R"({"ok":true,"data":{"debug":{"capabilityMissing":[],"suppressedReasons":[]},"effects":[],)"
         R"("memoryWrites":{},"nextState":"idle","request":{"type":"playAction"}}})",
         "runtime_play_request_invalid", "Runtime play request is invalid", std::nullopt},
    };
}

TEST(RuntimeCoreResponseDecodingTests, ReadsTheDecisionOfASuccessfulEnvelope) {
    const RuntimeDecision decision = RuntimeCoreDecisionProvider::decodeResponse(envelope(R"({"ok":true,"data":)"));
    EXPECT_EQ(decision, RuntimeDecision::read(parse(validDecisionData)));
    // Pins one concrete value in addition to the comparison, whose two sides both go through the
    // same decision reader.
    EXPECT_EQ(decision.nextState, "ambient");
}

TEST(RuntimeCoreResponseDecodingTests, TurnsEveryFailingEnvelopeIntoItsFailure) {
    for (const auto& testCase : failingReplies()) {
        SCOPED_TRACE(testCase.name);
        const auto failure = failureOf([&] { RuntimeCoreDecisionProvider::decodeResponse(testCase.reply); });
        EXPECT_EQ(failure.code, testCase.code);
        EXPECT_EQ(failure.message, testCase.message);
        // Compares the optional itself, so details that are null and details that are missing do
        // not pass for each other.
        EXPECT_EQ(failure.details, testCase.details);
    }
}

TEST(RuntimeCoreResponseDecodingTests, AReplyThatIsNotJSONFailsWithTheReadersError) {
    // Text that cannot be parsed is reported with the JSON library's own exception, not as a
    // bridge failure, so a caller that handles only the latter would miss it.
    EXPECT_THROW(RuntimeCoreDecisionProvider::decodeResponse(R"({"ok":true,)"), nlohmann::json::parse_error);
    EXPECT_THROW(RuntimeCoreDecisionProvider::decodeResponse("\xFF"), nlohmann::json::parse_error);
}

// The error of each malformed reply is the one the application's JSON reader gives for that text, word for word.
TEST(RuntimeCoreResponseDecodingTests, AMalformedReplyFailsExactlyAsTheReaderFailsOnIt) {
    // The raw strings pass their backslashes on unchanged, so \xC3 in one of them is an escape
    // JSON does not have, while "\xFF" outside a raw string is a single real byte. The last entry
    // has matching brackets and is refused for its nesting of 200 levels.
    const std::vector<std::string> replies{
        "",
        R"({"ok":true,)",
        "\xFF",
        R"({"ok":true} trailing)",
        R"({"ok":tru})",
        R"({"ok":"\xC3"})",
        R"({"ok":"\ud800"})",
        R"({"ok":01})",
        std::string(200, '[') + std::string(200, ']'),
    };
    for (const auto& reply : replies) {
        SCOPED_TRACE(reply);
        std::string expected;
        // The reader runs first to supply the expected text. If it accepted the reply, the case
        // would not be malformed at all, and that is reported as a failure of the test's own data.
        try {
            parseJSON(reply);
            ADD_FAILURE() << "the reader took it";
        } catch (const nlohmann::json::parse_error& error) {
            expected = error.what();
        }
        try {
            RuntimeCoreDecisionProvider::decodeResponse(reply);
            ADD_FAILURE() << "the reply was taken";
        } catch (const nlohmann::json::parse_error& error) {
            // The message includes the place where parsing stopped, so the reply must be refused
            // at the same position and for the same reason.
            EXPECT_EQ(std::string(error.what()), expected);
        }
    }
}

// Every recorded reply, and one with a repeated member (the last one counts, as for the reader), reads as the
// reader's value of it reads.
TEST(RuntimeCoreResponseDecodingTests, AReplyReadsAsTheReadersValueOfItReads) {
    // The early members say failure with empty data and the later ones say success with a real
    // decision. Taking the first of each would give a failure here instead of the decision.
    std::vector<std::string> replies{
        R"({"ok":false,"data":{},"ok":true,"data":)" + std::string(validDecisionData) + "}",
    };
    for (const auto& entry : fs::directory_iterator(goldenFolder())) {
        if (entry.path().filename().string().ends_with(".envelope.json")) replies.push_back(readText(entry.path()));
    }
    for (const auto& reply : replies) {
        SCOPED_TRACE(reply.substr(0, 80));
        const JSONValue envelope = parse(reply);
        // Recorded envelopes may hold either outcome. For a success the whole decision is
        // compared; for a failure the code alone, as the exact message and details are covered by
        // the cases above.
        if (envelope.object()->at("ok") == JSONValue(true)) {
            EXPECT_EQ(RuntimeCoreDecisionProvider::decodeResponse(reply),
                      RuntimeDecision::read(envelope.object()->at("data")));
        } else {
            const auto failure = failureOf([&] { RuntimeCoreDecisionProvider::decodeResponse(reply); });
            const auto& error = *envelope.object()->at("error").object();
            EXPECT_EQ(failure.code, *error.at("code").string());
        }
    }
}

// ---- Deciding through a scripted library ----

class ScriptedCore : public ::testing::Test {
protected:
    using Script = void(bool, const char*, std::size_t, bool);
    using Count = int();

    // The script and the counters live in the library, not in this object, so they are reset
    // before each test: otherwise counts could carry over if the library stays mapped between
    // tests.
    void SetUp() override {
        library = RuntimeCoreDynamicLibrary::load(fixturePath("scripted_core"));
        // A second handle on the same loaded library reaches its controls.
        controls.emplace(DynamicLibrary::open(fixturePath("scripted_core")));
        controls->function<void()>("fixture_reset")();
        provider = std::make_unique<RuntimeCoreDecisionProvider>(library, executors.background);
    }

    // The type named in the lookup must match the library's function, since the compiler cannot
    // check a symbol found by name. Several callers pass a temporary string that is gone before
    // the decision runs, so the library has to copy the bytes during this call.
    void script(bool result, std::string_view reply, bool nullBuffer = false) {
        controls->function<Script>("fixture_script")(result, reply.data(), reply.size(), nullBuffer);
    }
    int count(const char* name) { return controls->function<Count>(name)(); }
    // The length comes back separately, so the text may contain zero bytes and needs no
    // terminator. A null pointer is read as an empty request.
    std::string lastRequest() {
        std::size_t length = 0;
        const char* text = controls->function<const char*(std::size_t*)>("fixture_last_request")(&length);
        return text != nullptr ? std::string(text, length) : std::string();
    }

    testing::CapturedLog log;  // the load line, kept out of the test output
    Executors executors;
    std::shared_ptr<RuntimeCoreDynamicLibrary> library;
    std::optional<DynamicLibrary> controls;
    // Declared last and so destroyed first: the provider goes before the control handle and before
    // the fixture's own reference to the library.
    std::unique_ptr<RuntimeCoreDecisionProvider> provider;
};

TEST_F(ScriptedCore, CallsTheLibraryOnlyOnTheBackgroundExecutor) {
    script(true, envelope(R"({"ok":true,"data":)"));
    const RuntimeDecisionInput input = ambientInput();
    auto handle = async::spawn(executors.main, provider->decideRuntime(input));
    // Draining main alone takes the decision as far as it can get without the background. The call
    // count of zero then shows that the library was not entered on the caller's side.
    executors.main.runUntilIdle();
    EXPECT_FALSE(handle.isDone());
    EXPECT_EQ(count("fixture_decide_calls"), 0);

    executors.background->runUntilIdle();
    // The library call is done by now, but its result still has to travel back to main, so this
    // second drain is needed before the handle is finished.
    executors.main.runUntilIdle();
    ASSERT_TRUE(handle.isDone());
    EXPECT_EQ(handle.result().nextState, "ambient");
    EXPECT_EQ(count("fixture_decide_calls"), 1);
    EXPECT_EQ(lastRequest(), RuntimeCoreDecisionProvider::encodeRequest(input));
    EXPECT_EQ(count("fixture_free_calls"), 1);
    EXPECT_EQ(count("fixture_free_mismatches"), 0);
}

TEST_F(ScriptedCore, EveryReplyIsFreedExactlyOnceWhateverItHolds) {
    struct Case {
        std::string name;
        bool result;
        std::string reply;
        bool nullBuffer;
        std::optional<std::string> code;  // none: a decision comes back
        std::string message;
        int frees;
    };
    // Whether a free is due depends on the buffer pointer alone, not on the return value or the
    // length: an empty but non-null buffer is freed, a null one with a length of 2 is not. A false
    // return also outranks the content, so the valid decision beside it is not used.
    std::vector<Case> cases{
        {"decision", true, envelope(R"({"ok":true,"data":)"), false, std::nullopt, "", 1},
        {"false return with a buffer", false, envelope(R"({"ok":true,"data":)"), false, "runtime_core_call_failed",
         "Runtime core call failed", 1},
        {"false return without a buffer", false, "", true, "runtime_core_call_failed", "Runtime core call failed", 0},
        {"empty buffer", true, "", false, "runtime_core_empty_response", "Runtime core returned an empty response", 1},
        {"null buffer with a length", true, "{}", true, "runtime_core_empty_response",
         "Runtime core returned an empty response", 0},
        {"reply that is not JSON", true, "{\"ok\":", false, "(parse error)", "", 1},
    };
    // Reading each of these replies ends in an exception, and the buffer must be freed all the
    // same, hence one free for each.
    for (const auto& reply : failingReplies()) {
        cases.push_back({reply.name, true, reply.reply, false, reply.code, reply.message, 1});
    }
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The counts below are absolute, so they have to start from zero for each case.
        controls->function<void()>("fixture_reset")();
        script(testCase.result, testCase.reply, testCase.nullBuffer);
        if (!testCase.code) {
            EXPECT_EQ(executors.decide(*provider, ambientInput()).nextState, "ambient");
        } else if (*testCase.code == "(parse error)") {
            EXPECT_THROW(executors.decide(*provider, ambientInput()), nlohmann::json::parse_error);
        } else {
            const auto failure = failureOf([&] { executors.decide(*provider, ambientInput()); });
            EXPECT_EQ(failure.code, *testCase.code);
            EXPECT_EQ(failure.message, testCase.message);
        }
        EXPECT_EQ(count("fixture_decide_calls"), 1);
        EXPECT_EQ(count("fixture_free_calls"), testCase.frees);
        EXPECT_EQ(count("fixture_free_mismatches"), 0);
    }
}

TEST_F(ScriptedCore, AnInputThatCannotBeEncodedNeverReachesTheLibrary) {
    script(true, envelope(R"({"ok":true,"data":)"));
    RuntimeDecisionInput input = ambientInput();
    input.signals["runtime.randomSample"] =
        JSONValue(JSONValue::Array{JSONValue(0.5), JSONValue(std::numeric_limits<double>::quiet_NaN())});
    // The NaN is the second number in an array, so it is found while the request is being written.
    // The failure still reaches the caller through the decision, and with no call made there is no
    // buffer to free.
    const auto failure = failureOf([&] { executors.decide(*provider, input); });
    EXPECT_EQ(failure.code, "runtime_input_invalid");
    EXPECT_EQ(failure.message, "Runtime input could not be encoded");
    EXPECT_EQ(count("fixture_decide_calls"), 0);
    EXPECT_EQ(count("fixture_free_calls"), 0);
}

TEST_F(ScriptedCore, ADecisionNotYetStartedOutlivesItsProvider) {
    script(true, envelope(R"({"ok":true,"data":)"));
    auto handle = async::spawn(executors.main, provider->decideRuntime(ambientInput()));
    // Both references go before either executor is drained, so the pending decision must itself
    // hold what it needs to reach the library. The control handle is still open, which is what
    // lets the free counter be read at the end.
    provider.reset();
    library.reset();
    while (executors.main.runUntilIdle() + executors.background->runUntilIdle() > 0) {
    }
    ASSERT_TRUE(handle.isDone());
    EXPECT_EQ(handle.result().nextState, "ambient");
    EXPECT_EQ(count("fixture_free_calls"), 1);
}

// ---- Deciding through the real library ----

class RealCore : public ::testing::Test {
protected:
    // Each test loads the library again and gets a provider of its own, with its background work
    // on the executor that decide drains.
    void SetUp() override {
        provider = std::make_unique<RuntimeCoreDecisionProvider>(RuntimeCoreDynamicLibrary::load(coreLibraryPath()),
                                                                 executors.background);
    }
    testing::CapturedLog log;
    Executors executors;
    std::unique_ptr<RuntimeCoreDecisionProvider> provider;
};

TEST_F(RealCore, AnAmbientTickComesBackAsAPlayDecision) {
    const JSONValue request = parse(readText(goldenFolder() / "ambient.request.json"));
    const RuntimeDecision decision = executors.decide(*provider, inputFromRequestFile(request));
    // Must hold before the request is read below. The checks that follow compare parts of the
    // decision with each other, such as the action in the request with the one written to memory,
    // and do not name a particular action.
    ASSERT_TRUE(decision.request);
    EXPECT_EQ(decision.request->type, "playAction");
    EXPECT_FALSE(decision.request->actionId.empty());
    EXPECT_EQ(decision.nextState, decision.request->state);
    EXPECT_EQ(decision.memoryWrites.at("runtime.lastEventType"), JSONValue("ambient.tick"));
    EXPECT_EQ(decision.memoryWrites.at("runtime.currentActionId"), JSONValue(decision.request->actionId));
}

// Every recorded request, rebuilt through the host's models and sent through the binding, gives the
// decision recorded for it.
TEST_F(RealCore, EveryRecordedRequestGivesItsRecordedDecision) {
    int checked = 0;
    for (const auto& entry : fs::directory_iterator(goldenFolder())) {
        const std::string file = entry.path().filename().string();
        const std::string suffix = ".request.json";
        // The size comparison comes first because the subtraction would wrap around for a name
        // shorter than the suffix. It also skips a file named exactly like the suffix, which would
        // leave an empty name.
        if (file.size() <= suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        const std::string name = file.substr(0, file.size() - suffix.size());
        SCOPED_TRACE(name);
        const RuntimeDecisionInput input = inputFromRequestFile(parse(readText(entry.path())));
        // The matching envelope is found by name: ambient.request.json is paired with
        // ambient.envelope.json. It has to be a successful one, because a recorded failure would
        // make decodeResponse throw here and end the test.
        const RuntimeDecision expected =
            RuntimeCoreDecisionProvider::decodeResponse(readText(goldenFolder() / (name + ".envelope.json")));
        EXPECT_EQ(executors.decide(*provider, input), expected);
        ++checked;
    }
    // An empty folder or one without requests would otherwise let the test pass without a single
    // decision made.
    EXPECT_GT(checked, 0);
}

TEST_F(RealCore, TheLibrarysOwnErrorReachesTheCaller) {
    RuntimeDecisionInput input = ambientInput();
    // State names are case-sensitive to the library, so the capital letter is enough to make it
    // refuse the request. Only the start of its message is compared, which leaves the rest of the
    // wording open.
    input.state = "Idle";
    const auto failure = failureOf([&] { executors.decide(*provider, input); });
    EXPECT_EQ(failure.code, "runtime_invalid_input");
    EXPECT_EQ(failure.message.rfind("unknown variant `Idle`", 0), 0u) << failure.message;
}

}  // namespace
}  // namespace plovtern

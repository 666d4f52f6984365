/*
 * Tests the runtime core through the C interface of its shared library, loaded from the
 * application bundle. The fixture opens the library and resolves its three functions for each
 * test; decide then passes in bytes, copies the answer and hands the buffer back to the library.
 * Decisions and errors alike arrive as JSON envelopes, and only missing out parameters make the
 * call return false. One test compares the library's answer with decide_json called directly in
 * this program, and the last one checks the envelope helpers without loading the library.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/DynamicLibrary.hpp"
#include "runtime_core/decision.hpp"
#include "runtime_core/ffi.hpp"

namespace {

using AbiVersion = std::uint32_t();
using DecideJson = bool(const std::uint8_t*, std::size_t, std::uint8_t**, std::size_t*, std::size_t*);
using FreeBuffer = void(std::uint8_t*, std::size_t, std::size_t);

// The environment variable takes precedence over the directory compiled into the test, so the same
// binary can check another build tree.
std::filesystem::path libraryPath() {
    const char* build = std::getenv("PLOVTERN_BUILD_DIR");
    return std::filesystem::path(build ? build : PLOVTERN_TEST_BUILD_DIR) / "PlovternMac.app/Contents/Frameworks/libplovtern_runtime_core.so";
}

// The real shared library, as the application loads it.
class RuntimeCoreLibrary : public ::testing::Test {
protected:
    // Runs before each test, as gtest creates a new fixture every time. The function pointers lead
    // into the loaded library, so the library object is kept as a member beside them.
    void SetUp() override {
        library = std::make_unique<plovtern::DynamicLibrary>(plovtern::DynamicLibrary::open(libraryPath()));
        abiVersion = library->function<AbiVersion>("plovtern_runtime_abi_version");
        decideJson = library->function<DecideJson>("plovtern_runtime_decide_json");
        freeBuffer = library->function<FreeBuffer>("plovtern_runtime_free_buffer");
        // A fatal failure in SetUp keeps the test body from running, so no test calls through a
        // null pointer.
        ASSERT_TRUE(abiVersion && decideJson && freeBuffer);
    }

    // Takes a pointer and a length so that tests can pass null with a non-zero length, or bytes
    // that are not valid text. The true result is expected for bad input too, since the error
    // travels in the envelope.
    std::string decide(const void* input, std::size_t length) {
        std::uint8_t* output = nullptr;
        std::size_t outputLength = 0;
        std::size_t capacity = 0;
        EXPECT_TRUE(decideJson(static_cast<const std::uint8_t*>(input), length, &output, &outputLength, &capacity));
        EXPECT_GE(capacity, outputLength);
        // The output has no terminating zero, so the length is what ends it. The copy must be made
        // before the buffer is released.
        std::string text(reinterpret_cast<const char*>(output), outputLength);
        // The buffer was allocated by the library and must go back to it with the same length and
        // capacity it reported, not to free or delete.
        freeBuffer(output, outputLength, capacity);
        return text;
    }
    std::string decide(std::string_view text) { return decide(text.data(), text.size()); }

    std::unique_ptr<plovtern::DynamicLibrary> library;
    AbiVersion* abiVersion = nullptr;
    DecideJson* decideJson = nullptr;
    FreeBuffer* freeBuffer = nullptr;
};

// Has no memory object and no available actions, yet is enough for a successful decision. Its text
// is plain ASCII, so byte positions in it equal character positions.
const std::string minimalRequest =
    R"({"state":"idle","event":{"type":"ambient.tick","occurredAt":"2026-12-13T10:00:00.000Z"},)"
    R"("capabilityReport":{"rendererKind":"frame2d","availableActions":[],"unavailableActions":[],"capabilities":{}}})";

TEST_F(RuntimeCoreLibrary, ExportsExactlyThreeFunctions) {
    EXPECT_EQ(abiVersion(), 1u);
    // Lists the dynamic symbols the library itself defines, leaving out those it imports. The
    // quotes keep a path with spaces in one piece.
    const std::string command = "nm -D --defined-only '" + libraryPath().string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[1024];
    while (fgets(line, sizeof line, pipe)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // The name is the last field of a line. If there is no space, npos + 1 wraps to 0 and the
        // whole line is taken.
        names.insert(text.substr(text.find_last_of(' ') + 1));
    }
    // A failed nm run stops the test here, before an incomplete list is mistaken for a wrong set
    // of exports.
    ASSERT_EQ(pclose(pipe), 0);
    EXPECT_EQ(names, (std::set<std::string>{"plovtern_runtime_abi_version", "plovtern_runtime_decide_json",
                                            "plovtern_runtime_free_buffer"}));
}

TEST_F(RuntimeCoreLibrary, EveryFailureIsAnEnvelope) {
    // A null pointer is reported as such, while a valid pointer with length 0 reaches the parser
    // and gives its end-of-input message.
    EXPECT_EQ(decide(nullptr, 12),
              R"({"ok":false,"error":{"code":"runtime_invalid_input","message":"Runtime input pointer is null"}})");
    EXPECT_EQ(decide("", 0),
              R"({"ok":false,"error":{"code":"runtime_invalid_input","message":"EOF while parsing a value at line 1 column 0"}})");
    // C3 opens a two-byte sequence, but 28 is no continuation byte, so one byte is invalid. In the
    // next check E2 82 is the start of a three-byte sequence cut short after 20 good bytes. That
    // request is broken JSON as well, so UTF-8 is checked before parsing.
    EXPECT_EQ(decide("\xC3\x28"),
              R"({"ok":false,"error":{"code":"runtime_invalid_utf8","message":"invalid utf-8 sequence of 1 bytes from index 0"}})");
    EXPECT_EQ(decide(minimalRequest.substr(0, 20) + "\xE2\x82"),
              R"({"ok":false,"error":{"code":"runtime_invalid_utf8","message":"incomplete utf-8 byte sequence from index 20"}})");
    // Only the start of the message is compared, because the column depends on the length of the
    // request.
    const std::string trailing = decide(minimalRequest + " x");
    EXPECT_EQ(trailing.rfind(R"({"ok":false,"error":{"code":"runtime_invalid_input","message":"trailing characters at line 1 column )", 0), 0u)
        << trailing;
    // State names are case-sensitive. Column 15 is the closing quote of the value, and the bad
    // state is reported ahead of the missing event.
    EXPECT_EQ(decide(R"({"state":"Idle"})"),
              "{\"ok\":false,\"error\":{\"code\":\"runtime_invalid_input\",\"message\":\"unknown variant `Idle`, "
              "expected one of `idle`, `ambient`, `focused`, `playing`, `reacting`, `dragging`, `hiding`, `resting`, "
              "`recovering`, `do_not_disturb`, `working`, `reporting`, `locomotion`, `window_top_locomotion`, "
              "`system_bar_locomotion` at line 1 column 15\"}}");
}

TEST_F(RuntimeCoreLibrary, ASuccessfulDecisionIsSortedAndUnterminated) {
    // Whitespace after the request is accepted, unlike the stray x in the failure test.
    const std::string response = decide(minimalRequest + "\n\t ");
    ASSERT_EQ(response.rfind(R"({"ok":true,"data":{"debug":{)", 0), 0u) << response;
    EXPECT_NE(response.find(R"(,"effects":)"), std::string::npos);
    // Keys are written in alphabetical order, so equal decisions give equal text; other tests here
    // compare whole responses.
    EXPECT_LT(response.find(R"("effects":)"), response.find(R"("memoryWrites":)"));
    EXPECT_LT(response.find(R"("memoryWrites":)"), response.find(R"("nextState":)"));
    EXPECT_LT(response.find(R"("nextState":)"), response.find(R"("request":)"));
    EXPECT_EQ(response.back(), '}');
    EXPECT_EQ(response.find('\0'), std::string::npos);
}

TEST_F(RuntimeCoreLibrary, NullOutParametersGiveFalseAndKeepNothing) {
    // The three starting values are markers: if a refused call wrote to any of them, the checks
    // below would see it. The pointer is never dereferenced.
    std::uint8_t* output = reinterpret_cast<std::uint8_t*>(0x1);
    std::size_t length = 7;
    std::size_t capacity = 9;
    const auto* input = reinterpret_cast<const std::uint8_t*>(minimalRequest.data());
    // With any of the three out parameters missing, no envelope can be handed over, so the call
    // returns false.
    EXPECT_FALSE(decideJson(input, minimalRequest.size(), nullptr, &length, &capacity));
    EXPECT_FALSE(decideJson(input, minimalRequest.size(), &output, nullptr, &capacity));
    EXPECT_FALSE(decideJson(input, minimalRequest.size(), &output, &length, nullptr));
    EXPECT_EQ(output, reinterpret_cast<std::uint8_t*>(0x1));
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(capacity, 9u);
    // Releasing nothing is harmless.
    freeBuffer(nullptr, 10, 10);
    // A capacity of 0 means there is no allocation to release, whatever the pointer holds.
    freeBuffer(reinterpret_cast<std::uint8_t*>(0x1), 10, 0);
}

TEST_F(RuntimeCoreLibrary, CallsFromManyThreadsAreIndependent) {
    const std::string expected = decide(minimalRequest);
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes only its own element and the vector never
    // reallocates under them.
    std::vector<std::string> results(8);
    for (std::size_t t = 0; t < results.size(); ++t) {
        // The index is captured by value, because the loop variable changes while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) results[t] = decide(minimalRequest);
        });
    }
    // All threads must finish before their results are read.
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, expected);
}

// The library carries a stored recent events list back without building it;
// the list must come back exactly as a built one is written: keys sorted, the
// last of a repeated key kept, numbers in their form, escapes decoded and
// re-escaped, odd elements kept, the oldest ones dropped past 64.
TEST_F(RuntimeCoreLibrary, ACarriedRecentEventsListComesBackAsABuiltOne) {
    std::string events;
    for (int i = 0; i < 70; ++i) {
        // Each element exercises several rules at once: unsorted keys, a repeated outcome, a
        // number with a trailing zero and an escaped letter. The trailing comma joins it to the
        // next one.
        events += R"({"timestamp":)" + std::to_string(1797154000 + i) + R"(.50,"route":"ambient.tick","input":"a\u00e9\n",)" +
                  R"("outcome":"x","outcome":"selected"},)";
    }
    // These five bring the list to 75 elements, past the limit of 64. The last object holds a
    // negative zero and the largest unsigned 64-bit integer, neither of which may change form.
    events += R"(7,"text",null,[{"b":1,"a":2}],{"a":-0.0,"b":18446744073709551615})";
    // Covers a plain list, a repeated key whose second list replaces the first, and an object
    // where a list belongs. The explicit std::string gives all three the same type, which the
    // braced list needs.
    for (const std::string& memory : {R"("runtime.recentEvents":[)" + events + "]",
                                      R"("runtime.recentEvents":[)" + events + R"(],"runtime.recentEvents":[1])",
                                      std::string(R"("runtime.recentEvents":{"a":1})")}) {
        const std::string request =
            R"({"state":"idle","event":{"type":"ambient.tick","occurredAt":"2026-12-13T10:00:00.000Z"},"memory":{)" +
            memory +
            R"(},"capabilityReport":{"rendererKind":"frame2d","availableActions":["idle"],"unavailableActions":[],)"
            R"("capabilities":{}}})";
        // The expected text comes from the ordinary decision path, wrapped in the success envelope
        // by hand, and must match byte for byte.
        const std::string built = R"({"ok":true,"data":)" + plovtern_runtime::decision::decide_json(request) + "}";
        EXPECT_EQ(decide(request), built);
        // Makes sure the key really appears as a list, even when an object was stored; otherwise
        // two answers that both left it out would pass.
        EXPECT_NE(built.find(R"("runtime.recentEvents":[)"), std::string::npos);
    }
}

TEST(RuntimeCoreFfi, FallbackEnvelopeIsTheFixedText) {
    // The length is pinned, so a change to the fixed text has to be made here too.
    EXPECT_EQ(plovtern_runtime::ffi::fallback_envelope.size(), 109u);
    // The argument holds a real quote, backslash and newline, and each must come out as a JSON
    // escape.
    EXPECT_EQ(plovtern_runtime::ffi::ffi_error_json("runtime_invalid_input", "quote \" and \\ and \n"),
              R"({"ok":false,"error":{"code":"runtime_invalid_input","message":"quote \" and \\ and \n"}})");
}

}  // namespace

// One behavior decision as the runtime host makes it, stage by stage, for a pet with a lived-in memory
// (about 10 KB of memory keys): writing the request, the call into the real behavior core library, and
// reading its reply; then the whole round trip through the decision provider.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/async/Async.hpp"
#include "policy/JSONValue.hpp"
#include "runtimehost/RuntimeCoreBinding.hpp"

using namespace plovtern;

namespace {

std::filesystem::path coreLibraryPath() {
    return std::filesystem::path(PLOVTERN_BENCH_BUILD_DIR) /
           "PlovternMac.app/Contents/Frameworks/libplovtern_runtime_core.so";
}

std::string minuteStamp(int minute) {
    char text[40];
    std::snprintf(text, sizeof text, "2026-12-13T%02d:%02d:00.000Z", 10 + minute / 60, minute % 60);
    return text;
}

RuntimeDecisionInput baseInput() {
    RuntimeDecisionInput input;
    input.state = "idle";
    input.event = RuntimeEventInput(RuntimeEventKind::ambientTick, {}, minuteStamp(0));
    input.signals = {
        {"behavior.activityLevel", JSONValue("balanced")},
        {"user.idleDuration", JSONValue(120)},
        {"runtime.randomSample",
         JSONValue(JSONValue::Array{0.42, 0.17, 0.73, 0.05, 0.91, 0.33, 0.58, 0.26})},
    };
    JSONValue::Array available;
    for (const char* id : {"curious", "drag_react", "drop_settle", "greet", "happy", "hop", "idle", "idle_bored_rest",
                           "idle_breathe", "idle_look_left", "idle_look_right", "self_groom", "sleep", "sleep_breathe",
                           "stretch", "study_read", "tap_body", "tap_head", "toy_pounce_left", "toy_pounce_right",
                           "toy_swat_left", "toy_swat_right", "walk", "walk_left", "walk_right", "wave", "yawn",
                           "edge_peek_left", "edge_peek_right"}) {
        available.emplace_back(id);
    }
    input.capabilityReport = JSONValue(JSONValue::Object{
        {"rendererKind", JSONValue("frame2d")},
        {"availableActions", JSONValue(available)},
        {"unavailableActions", JSONValue(JSONValue::Array{})},
        {"capabilities", JSONValue(JSONValue::Object{{"framePlayback", true},
                                                     {"hitZones", false},
                                                     {"locomotion.walk", true},
                                                     {"locomotion.walk.left", true},
                                                     {"locomotion.walk.right", true},
                                                     {"pointer.swat", true},
                                                     {"pointer.toy_wand", true},
                                                     {"desktop.window.move", true}})},
    });
    return input;
}

std::size_t memoryBytes(const JSONValue::Object& memory) { return JSONValue(memory).foundationValue().dump().size(); }

// What a pet's memory looks like after a while: the writes of real decisions over an hour of events,
// then the per-action, per-family and cooldown keys such a history leaves, until it holds about 10 KB.
RuntimeDecisionInput livedInInput(const RuntimeCoreDynamicLibrary& library) {
    RuntimeDecisionInput input = baseInput();
    const std::vector<std::pair<RuntimeEventKind, JSONValue::Object>> events{
        {RuntimeEventKind::ambientTick, {}},
        {RuntimeEventKind::clickHead, {}},
        {RuntimeEventKind::ambientTick, {}},
        {RuntimeEventKind::locomotionStroll, {{"directionX", JSONValue(1)}, {"distance", JSONValue(320)}}},
        {RuntimeEventKind::movementFinished, {}},
        {RuntimeEventKind::pointerClose, {{"direction", JSONValue("left")}}},
        {RuntimeEventKind::ambientTick, {}},
        {RuntimeEventKind::pointerSwat, {{"direction", JSONValue("right")}}},
        {RuntimeEventKind::playbackFinished, {}},
        {RuntimeEventKind::ambientTick, {}},
        {RuntimeEventKind::dragStart, {}},
        {RuntimeEventKind::drop, {}},
    };
    int minute = 0;
    for (const auto& [kind, payload] : events) {
        input.event = RuntimeEventInput(kind, payload, minuteStamp(minute));
        minute += 5;
        const std::string request = RuntimeCoreDecisionProvider::encodeRequest(input);
        std::uint8_t* output = nullptr;
        std::size_t length = 0;
        std::size_t capacity = 0;
        library.symbols().decideJSON(reinterpret_cast<const std::uint8_t*>(request.data()), request.size(), &output,
                                     &length, &capacity);
        const std::string reply(reinterpret_cast<const char*>(output), length);
        library.symbols().freeBuffer(output, length, capacity);
        try {
            const RuntimeDecision decision = RuntimeCoreDecisionProvider::decodeResponse(reply);
            for (const auto& [key, value] : decision.memoryWrites) input.memory[key] = value;
            input.state = decision.nextState;
        } catch (const std::exception&) {
            // A refused event leaves the memory as it was.
        }
    }
    const char* families[] = {"ambient_look", "groom", "locomotion", "toy_play", "greeting", "rest", "reaction"};
    for (int index = 0; memoryBytes(input.memory) < 10 * 1024; ++index) {
        const std::string action = "action_" + std::to_string(index);
        const std::string family = families[index % 7];
        input.memory["action." + action + ".count"] = JSONValue(index % 9 + 1);
        input.memory["action." + action + ".lastAt"] = JSONValue(minuteStamp(index % 60));
        input.memory["family." + family + ".count"] = JSONValue(index + 3);
        input.memory["runtime.cooldown.director:" + action + ".until"] = JSONValue(1797156000 + index * 7);
    }
    input.state = "idle";
    input.event = RuntimeEventInput(RuntimeEventKind::ambientTick, {}, minuteStamp(70));
    return input;
}

struct Fixture {
    std::shared_ptr<RuntimeCoreDynamicLibrary> library = RuntimeCoreDynamicLibrary::load(coreLibraryPath());
    RuntimeDecisionInput input = livedInInput(*library);
    std::string request = RuntimeCoreDecisionProvider::encodeRequest(input);
    std::string reply = call(request);

    std::string call(const std::string& text) const {
        std::uint8_t* output = nullptr;
        std::size_t length = 0;
        std::size_t capacity = 0;
        library->symbols().decideJSON(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), &output,
                                      &length, &capacity);
        std::string copy(reinterpret_cast<const char*>(output), length);
        library->symbols().freeBuffer(output, length, capacity);
        return copy;
    }
    void count(benchmark::State& state) const {
        state.counters["memory_bytes"] = static_cast<double>(memoryBytes(input.memory));
        state.counters["memory_keys"] = static_cast<double>(input.memory.size());
        state.counters["request_bytes"] = static_cast<double>(request.size());
        state.counters["reply_bytes"] = static_cast<double>(reply.size());
    }
};

const Fixture& fixture() {
    static const Fixture instance;
    return instance;
}

void BM_RequestEncoding(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(RuntimeCoreDecisionProvider::encodeRequest(f.input));
    f.count(state);
}
BENCHMARK(BM_RequestEncoding)->Unit(benchmark::kMicrosecond);

void BM_LibraryCall(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(f.call(f.request));
    f.count(state);
}
BENCHMARK(BM_LibraryCall)->Unit(benchmark::kMicrosecond);

void BM_ReplyDecoding(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(RuntimeCoreDecisionProvider::decodeResponse(f.reply));
    f.count(state);
}
BENCHMARK(BM_ReplyDecoding)->Unit(benchmark::kMicrosecond);

// The three stages plus the hop to the background executor and back, as the coordinator sees it.
void BM_DecisionRoundTrip(benchmark::State& state) {
    const auto& f = fixture();
    auto executor = std::make_shared<async::ManualExecutor>();
    RuntimeCoreDecisionProvider provider(f.library, executor);
    for (auto _ : state) {
        auto handle = async::spawn(*executor, provider.decideRuntime(f.input));
        executor->runUntilIdle();
        benchmark::DoNotOptimize(handle.result());
    }
    f.count(state);
}
BENCHMARK(BM_DecisionRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

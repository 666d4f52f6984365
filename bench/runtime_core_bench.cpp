// Costs of the behavior core's reading and writing: the nine compiled-in
// documents, and one typical request read plus its decision written.
#include <benchmark/benchmark.h>

#include <string>

#include "runtime_core/decision.hpp"
#include "runtime_core/ffi.hpp"
#include "runtime_core/model.hpp"
#include "runtime_core/registry.hpp"

using namespace plovtern_runtime;

namespace {

// A request the application sends on an ambient tick: a pet with a few dozen
// actions, eight random samples and a memory with recent actions and events.
std::string typicalRequest() {
    std::string actions;
    for (const char* id : {"idle_breathe", "idle_look", "idle_groom", "idle_stretch", "sleep_breathe", "yawn",
                           "walk_left", "walk_right", "edge_peek_left", "edge_peek_right", "tap_head", "tap_body",
                           "drag_react", "drop_settle", "toy_swat_left", "toy_swat_right", "toy_pounce_left",
                           "toy_pounce_right", "cursor_hold", "wake_stretch"}) {
        if (!actions.empty()) actions += ",";
        actions += std::string("\"") + id + "\"";
    }
    std::string recent;
    for (int i = 0; i < 8; ++i) {
        if (!recent.empty()) recent += ",";
        recent += R"({"action":"idle_look","family":"ambient_micro","source":"interaction","startedAt":)" +
                  std::to_string(1765620000 + i * 7) + "}";
    }
    return std::string(R"({"state":"idle","currentActionId":"idle_breathe","event":{"type":"ambient.tick",)") +
           R"("occurredAt":"2026-12-13T10:00:00.250Z","payload":{"source":"scheduler"}},"signals":{)" +
           R"("runtime.randomSample":[0.12,0.87,0.45,0.33,0.91,0.05,0.66,0.29],"behavior.activityLevel":"balanced",)" +
           R"("activityLevel":0.7,"behavior.doNotDisturb":false,"behavior.edgePeek":false,"mode.toyWand":false,)" +
           R"("pointer.distance":412.5,"user.idleSeconds":35.2},"memory":{"drive.sleepiness.value":41.5,)" +
           R"("drive.sleepiness.updatedAt":1765619990,"event.ambient.tick.lastAt":"2026-12-13T09:59:55.000Z",)" +
           R"("runtime.recentActions":[)" + recent + R"(]},"capabilityReport":{"rendererKind":"frame2d",)" +
           R"("availableActions":[)" + actions + R"(],"unavailableActions":["cross_screen_prepare"],)" +
           R"("capabilities":{"framePlayback":true,"hitZones":false,"locomotion.walk":true,"pointer.swat":true}}})";
}

RuntimeDecision typicalDecision() {
    RuntimeDecision decision;
    RuntimePlayRequest request;
    request.channel = RuntimeChannel::Base;
    request.actionId = "idle_look";
    request.fallbackAction = "idle_breathe";
    request.playbackMode = RuntimePlaybackMode::Oneshot;
    request.priority = 20;
    request.interruptible = true;
    request.state = RuntimeState::Ambient;
    request.reason = "Ambient micro look";
    request.returnPolicy = "previousStableState";
    decision.request = request;
    decision.nextState = RuntimeState::Ambient;
    decision.memoryWrites["drive.sleepiness.value"] = json::Value::floating(41.6);
    decision.memoryWrites["drive.sleepiness.updatedAt"] = json::Value::integer(1765620000);
    decision.memoryWrites["action.idle_look.lastAt"] = json::Value("2026-12-13T10:00:00.250Z");
    decision.memoryWrites["action.idle_look.count"] = json::Value::integer(3);
    decision.debug.selectedNodeId = "ambient_micro_look";
    decision.debug.suppressedReasons = {"playback_cooldown:interaction:idle_groom:4.20", "condition_failed:x"};
    return decision;
}

void BM_ReadNineDocuments(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(RuntimeRegistry::embedded());
}
BENCHMARK(BM_ReadNineDocuments);

void BM_ReadRequestWriteDecision(benchmark::State& state) {
    const std::string request = typicalRequest();
    const RuntimeDecision decision = typicalDecision();
    for (auto _ : state) {
        benchmark::DoNotOptimize(read_runtime_input(request));
        benchmark::DoNotOptimize(write_decision(decision));
    }
    state.counters["requestBytes"] = static_cast<double>(request.size());
}
BENCHMARK(BM_ReadRequestWriteDecision);

void BM_SharedRegistry(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(&RuntimeRegistry::shared());
}
BENCHMARK(BM_SharedRegistry);

// A request with a lived-in memory: 24 recent actions and 64 recent events.
std::string decisionRequest(const char* state, const char* event, const char* payload, const char* current) {
    std::string actions;
    for (int i = 0; i < 24; ++i) {
        if (i) actions += ",";
        const char* name = i % 3 == 0 ? "idle_look_left" : (i % 3 == 1 ? "self_groom" : "tap_head");
        actions += std::string(R"({"actionName":")") + name + R"(","family":"ambient_micro","source":"interaction",)" +
                   R"("stateName":"ambient","startedAt":)" + std::to_string(1797155000 + i * 30) + "}";
    }
    std::string events;
    for (int i = 0; i < 64; ++i) {
        if (i) events += ",";
        events += R"({"input":"ambient.tick","outcome":"selected","route":"ambient.tick","timestamp":)" +
                  std::to_string(1797154000 + i * 30) + "}";
    }
    std::string available;
    for (const char* id : {"curious", "drag_react", "drop_settle", "greet", "happy", "hop", "idle", "idle_breathe",
                           "idle_look_left", "idle_look_right", "self_groom", "sleep", "sleep_breathe", "stretch",
                           "study_read", "tap_body", "tap_head", "toy_pounce_left", "toy_pounce_right",
                           "toy_swat_left", "toy_swat_right", "walk_left", "walk_right", "wave", "yawn"}) {
        if (!available.empty()) available += ",";
        available += std::string("\"") + id + "\"";
    }
    return std::string(R"({"state":")") + state + R"(","currentActionId":")" + current +
           R"(","event":{"type":")" + event + R"(","occurredAt":"2026-12-13T10:00:00.250Z","payload":)" + payload +
           R"(},"signals":{"runtime.randomSample":[0.12,0.87,0.45,0.33,0.91,0.05,0.66,0.29],)" +
           R"("behavior.activityLevel":"balanced","user.idleDuration":120},"memory":{"drive.sleepiness.value":41.5,)" +
           R"("drive.sleepiness.updatedAt":1797155990,"event.ambient.tick.count":64,"runtime.recentActions":[)" +
           actions + R"(],"runtime.recentEvents":[)" + events + R"(]},"capabilityReport":{"rendererKind":"frame2d",)" +
           R"("availableActions":[)" + available + R"(],"unavailableActions":[],)" +
           R"("capabilities":{"framePlayback":true,"locomotion.walk":true,"pointer.swat":true}}})";
}

const std::string& requestFor(int which) {
    static const std::string requests[] = {
        decisionRequest("idle", "ambient.tick", "{}", "idle_breathe"),
        decisionRequest("idle", "click.head", "{}", "idle_breathe"),
        decisionRequest("ambient", "playback.finished", R"({"actionId":"idle_look_left"})", "idle_look_left"),
    };
    return requests[which];
}

// One decision through the C interface, registry shared (the library's own mode).
void BM_DecideThroughCInterface(benchmark::State& state) {
    const std::string& request = requestFor(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::uint8_t* output = nullptr;
        std::size_t length = 0;
        std::size_t capacity = 0;
        plovtern_runtime_decide_json(reinterpret_cast<const std::uint8_t*>(request.data()), request.size(), &output,
                                     &length, &capacity);
        plovtern_runtime_free_buffer(output, length, capacity);
    }
    state.counters["requestBytes"] = static_cast<double>(request.size());
    state.SetLabel(state.range(0) == 0 ? "ambient.tick" : state.range(0) == 1 ? "click.head" : "playback.finished");
}
BENCHMARK(BM_DecideThroughCInterface)->Arg(0)->Arg(1)->Arg(2);

// The same decision with the registry read afresh on every call.
void BM_DecideReadingRegistryEachCall(benchmark::State& state) {
    const std::string& request = requestFor(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const auto registry = RuntimeRegistry::embedded();
        benchmark::DoNotOptimize(
            json::write(decision_to_value(decision::try_decide(read_runtime_input(request), registry))));
    }
    state.SetLabel(state.range(0) == 0 ? "ambient.tick" : state.range(0) == 1 ? "click.head" : "playback.finished");
}
BENCHMARK(BM_DecideReadingRegistryEachCall)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();

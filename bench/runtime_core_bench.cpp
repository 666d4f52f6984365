// Costs of the behavior core's reading and writing: the nine compiled-in
// documents, and one typical request read plus its decision written.
#include <benchmark/benchmark.h>

#include <string>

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

}  // namespace

BENCHMARK_MAIN();

// Costs of the behavior core's reading and writing: the nine compiled-in
// documents, one typical request read plus its decision written, and whole
// decisions through the C interface for requests of several sizes. Next to
// each decision case runs its floor: the same request read with simdjson and
// the same envelope written with RapidJSON, so a figure can be read against
// what reading and writing alone cost; the decision cases also report that
// ratio themselves (ratio_to_floor, both timed in the same run, in processor
// time of the benchmark's thread) and the heap
// allocations of one call, counted by the operator new below (the reply
// buffer, taken with malloc, comes on top).
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <simdjson.h>

#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "runtime_core/decision.hpp"
#include "runtime_core/ffi.hpp"
#include "runtime_core/model.hpp"
#include "runtime_core/registry.hpp"

namespace {
std::atomic<std::uint64_t> allocationCount{0};
}

// Kept out of line, as in the other benchmarks: inlined into the containers, GCC would take the
// malloc/free pair for a mismatch with new/delete.
[[gnu::noinline]] void* operator new(std::size_t size) {
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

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

const char* labelFor(int which) {
    return which == 0 ? "ambient.tick" : which == 1 ? "click.head" : "playback.finished";
}

// A lived-in request of about `targetBytes`, of the same shape as decisionRequest's
// ambient tick: the recent action and event lists fill up to the core's limits
// (24 and 64) first, then the per-action, family, event and marker counters,
// last times and cooldowns a long-lived pet collects; what is still missing
// makes the lists longer than the core keeps them, as the memory of an
// application that keeps more history would be.
std::string livedInRequest(std::size_t targetBytes) {
    static const std::vector<std::string> actionNames = {
        "curious",  "drag_react", "drop_settle", "greet",        "happy",          "hop",            "idle",
        "idle_breathe", "idle_look_left", "idle_look_right", "self_groom", "sleep", "sleep_breathe", "stretch",
        "study_read", "tap_body", "tap_head",  "toy_pounce_left", "toy_pounce_right", "toy_swat_left",
        "toy_swat_right", "walk_left", "walk_right", "wave", "yawn"};
    static const std::vector<std::string> families = {"ambient_look", "ambient_groom", "ambient_curious", "ambient_study",
                                                      "interaction",  "emotion",       "toy_play",        "locomotion",
                                                      "resting",      "drag"};
    static const std::vector<std::string> events = {"ambient.tick", "click.head", "click.body", "pointer.close",
                                                    "drag.start",   "drop",       "locomotion.stroll",
                                                    "playback.finished"};
    static const std::vector<std::string> markers = {"ambient.micro_idle", "interaction.head_click",
                                                     "interaction.body_click", "pointer.close_decision",
                                                     "locomotion.stroll", "continuation.look_reaction"};
    // The counters and last times, in the order a pet comes to have them.
    std::vector<std::string> keys;
    const auto counted = [&](const std::string& prefix, const std::string& name, int i) {
        keys.push_back("\"" + prefix + "." + name + ".count\":" + std::to_string(3 + i % 17));
        keys.push_back("\"" + prefix + "." + name + ".lastAt\":\"2026-12-13T09:" + std::to_string(10 + i % 50) +
                       ":12.500Z\"");
    };
    for (std::size_t i = 0; i < actionNames.size(); ++i) counted("action", actionNames[i], static_cast<int>(i));
    for (std::size_t i = 0; i < families.size(); ++i) counted("family", families[i], static_cast<int>(i));
    for (std::size_t i = 0; i < events.size(); ++i) counted("event", events[i], static_cast<int>(i));
    for (std::size_t i = 0; i < markers.size(); ++i) counted("marker", markers[i], static_cast<int>(i));
    for (std::size_t i = 0; i < actionNames.size(); ++i) {
        keys.push_back("\"runtime.cooldown." + std::string(i % 2 ? "interaction:" : "director:") + actionNames[i] +
                       ".until\":" + std::to_string(1797155900 + 13 * static_cast<int>(i)));
    }

    const auto compose = [&](std::size_t actionCount, std::size_t eventCount, std::size_t keyCount) {
        std::string actions;
        for (std::size_t i = 0; i < actionCount; ++i) {
            if (i) actions += ",";
            const char* name = i % 3 == 0 ? "idle_look_left" : (i % 3 == 1 ? "self_groom" : "tap_head");
            actions += std::string(R"({"actionName":")") + name +
                       R"(","family":"ambient_micro","source":"interaction","stateName":"ambient","startedAt":)" +
                       std::to_string(1797155990 - 30 * static_cast<long>(actionCount - i)) + "}";
        }
        std::string recent;
        for (std::size_t i = 0; i < eventCount; ++i) {
            if (i) recent += ",";
            recent += R"({"input":"ambient.tick","outcome":"selected","route":"ambient.tick","timestamp":)" +
                      std::to_string(1797155990 - 30 * static_cast<long>(eventCount - i)) + "}";
        }
        std::string extra;
        for (std::size_t i = 0; i < keyCount; ++i) extra += keys[i] + ",";
        std::string available;
        for (const auto& id : actionNames) available += (available.empty() ? "\"" : ",\"") + id + "\"";
        return std::string(R"({"state":"idle","currentActionId":"idle_breathe","event":{"type":"ambient.tick",)") +
               R"("occurredAt":"2026-12-13T10:00:00.250Z","payload":{}},"signals":{"runtime.randomSample":)" +
               R"([0.12,0.87,0.45,0.33,0.91,0.05,0.66,0.29],"behavior.activityLevel":"balanced",)" +
               R"("user.idleDuration":120},"memory":{)" + extra +
               R"("drive.sleepiness.value":41.5,"drive.sleepiness.updatedAt":1797155990,"event.ambient.tick.count":64,)" +
               R"("runtime.recentActions":[)" + actions + R"(],"runtime.recentEvents":[)" + recent +
               R"(]},"capabilityReport":{"rendererKind":"frame2d","availableActions":[)" + available +
               R"(],"unavailableActions":[],"capabilities":{"framePlayback":true,"locomotion.walk":true,)" +
               R"("pointer.swat":true}}})";
    };

    std::size_t actionCount = 0;
    std::size_t eventCount = 0;
    std::size_t keyCount = 0;
    std::string request = compose(actionCount, eventCount, keyCount);
    while (request.size() < targetBytes) {
        if (actionCount < 24 || eventCount < 64) {
            // Both lists fill together: about three events to each action.
            if (actionCount * 64 <= eventCount * 24 && actionCount < 24)
                ++actionCount;
            else
                ++eventCount;
        } else if (keyCount < keys.size()) {
            ++keyCount;
        } else if (actionCount * 64 <= eventCount * 24) {
            ++actionCount;
        } else {
            ++eventCount;
        }
        request = compose(actionCount, eventCount, keyCount);
    }
    return request;
}

const std::string& sizedRequest(std::int64_t kilobytes) {
    static const std::string requests[] = {livedInRequest(1024), livedInRequest(4 * 1024), livedInRequest(16 * 1024),
                                           livedInRequest(64 * 1024)};
    return requests[kilobytes <= 1 ? 0 : kilobytes <= 4 ? 1 : kilobytes <= 16 ? 2 : 3];
}

// The envelope the library gives `request`.
std::string envelopeFor(const std::string& request) {
    std::uint8_t* output = nullptr;
    std::size_t length = 0;
    std::size_t capacity = 0;
    plovtern_runtime_decide_json(reinterpret_cast<const std::uint8_t*>(request.data()), request.size(), &output,
                                 &length, &capacity);
    std::string envelope(reinterpret_cast<const char*>(output), length);
    plovtern_runtime_free_buffer(output, length, capacity);
    return envelope;
}

// The floor of one decision: reading the request into a simdjson DOM (the
// parser reused, as a per-thread one would be) and writing the decision's
// envelope, held as a RapidJSON document built beforehand, with RapidJSON's Writer.
class Floor {
public:
    explicit Floor(const std::string& request) : request_(request), envelope_(envelopeFor(request)) {
        if (envelope_.rfind(R"({"ok":true)", 0) != 0) {
            error_ = "the library refuses the request";
            return;
        }
        reply_.Parse(envelope_.data(), envelope_.size());
        if (reply_.HasParseError()) error_ = "the envelope does not parse";
    }

    // Why the floor cannot be measured, or nullptr.
    const char* error() const { return error_; }
    std::size_t envelopeBytes() const { return envelope_.size(); }

    // One read and one write; false when the request does not parse.
    bool once() {
        simdjson::dom::element document;
        if (parser_.parse(request_.data(), request_.size()).get(document) != simdjson::SUCCESS) return false;
        benchmark::DoNotOptimize(document);
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        reply_.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
        return true;
    }

private:
    const std::string& request_;
    std::string envelope_;
    rapidjson::Document reply_;
    simdjson::dom::parser parser_;
    const char* error_ = nullptr;
};

// Seconds of processor time this thread has used: on a busy machine it moves
// far less than the wall clock with what other processes do.
double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void decideOnce(const std::string& request) {
    std::uint8_t* output = nullptr;
    std::size_t length = 0;
    std::size_t capacity = 0;
    plovtern_runtime_decide_json(reinterpret_cast<const std::uint8_t*>(request.data()), request.size(), &output,
                                 &length, &capacity);
    plovtern_runtime_free_buffer(output, length, capacity);
}

void decideThroughCInterface(benchmark::State& state, const std::string& request) {
    Floor floor(request);
    if (floor.error() != nullptr) {
        state.SkipWithError(floor.error());
        return;
    }
    // Each decision is followed by one floor round, outside the benchmark's
    // own timing, so that both meet the same load on a busy machine.
    double deciding = 0;
    double floorTime = 0;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        const auto allocated = allocationCount.load(std::memory_order_relaxed);
        const double started = threadSeconds();
        decideOnce(request);
        const double decided = threadSeconds();
        allocations += allocationCount.load(std::memory_order_relaxed) - allocated;
        state.PauseTiming();
        const double floorStarted = threadSeconds();
        const bool parsed = floor.once();
        floorTime += threadSeconds() - floorStarted;
        deciding += decided - started;
        state.ResumeTiming();
        if (!parsed) {
            state.SkipWithError("the request does not parse");
            return;
        }
    }

    state.counters["requestBytes"] = static_cast<double>(request.size());
    state.counters["allocations"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
    if (floorTime > 0) state.counters["ratio_to_floor"] = deciding / floorTime;
}

void floorOf(benchmark::State& state, const std::string& request, const std::string& label = {}) {
    Floor floor(request);
    if (floor.error() != nullptr) {
        state.SkipWithError(floor.error());
        return;
    }
    for (auto _ : state) {
        if (!floor.once()) {
            state.SkipWithError("the request does not parse");
            return;
        }
    }
    state.counters["requestBytes"] = static_cast<double>(request.size());
    state.counters["envelopeBytes"] = static_cast<double>(floor.envelopeBytes());
    // simdjson picks its kernel for this processor at run time; say which one ran.
    state.SetLabel((label.empty() ? "" : label + " ") + "simdjson:" +
                   simdjson::get_active_implementation()->name());
}

// One decision through the C interface, registry shared (the library's own mode).
void BM_DecideThroughCInterface(benchmark::State& state) {
    decideThroughCInterface(state, requestFor(static_cast<int>(state.range(0))));
    state.SetLabel(labelFor(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_DecideThroughCInterface)->Arg(0)->Arg(1)->Arg(2);

void BM_Floor_SimdjsonRapidJson(benchmark::State& state) {
    floorOf(state, requestFor(static_cast<int>(state.range(0))), labelFor(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_Floor_SimdjsonRapidJson)->Arg(0)->Arg(1)->Arg(2);

// The small ambient tick the application sends most often (about 2 KB).
void BM_DecideSmallThroughCInterface(benchmark::State& state) { decideThroughCInterface(state, typicalRequest()); }
BENCHMARK(BM_DecideSmallThroughCInterface);

void BM_FloorSmall_SimdjsonRapidJson(benchmark::State& state) { floorOf(state, typicalRequest()); }
BENCHMARK(BM_FloorSmall_SimdjsonRapidJson);

// Lived-in ambient ticks of about 1, 4, 16 and 64 KB (the argument).
void BM_DecideSizeThroughCInterface(benchmark::State& state) {
    decideThroughCInterface(state, sizedRequest(state.range(0)));
}
BENCHMARK(BM_DecideSizeThroughCInterface)->Arg(1)->Arg(4)->Arg(16)->Arg(64);

void BM_FloorSize_SimdjsonRapidJson(benchmark::State& state) { floorOf(state, sizedRequest(state.range(0))); }
BENCHMARK(BM_FloorSize_SimdjsonRapidJson)->Arg(1)->Arg(4)->Arg(16)->Arg(64);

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

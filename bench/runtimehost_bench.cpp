// One behavior decision as the runtime host makes it, stage by stage, for a pet with a lived-in memory
// (about 10 KB of memory keys): writing the request, the call into the real behavior core library, and
// reading its reply; then the whole round trip through the decision provider; the memory merge with its
// atomic save, and the merge alone as the decision waits for it; and one whole ambient tick through the
// action coordinator, from which the share of a core that twenty pets ticking at the default activity
// level's interval take is reported, and the tick's CPU time against a library call's measured in the same
// run ("tick_to_core_call").
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/JSONValue.hpp"
#include "platform/async/Async.hpp"
#include "runtimehost/RuntimeActionCoordinator.hpp"
#include "runtimehost/RuntimeCoreBinding.hpp"
#include "runtimehost/RuntimeMemoryStore.hpp"
#include "support/TempDirectory.hpp"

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
        {"runtime.randomSample", JSONValue(JSONValue::Array{0.42, 0.17, 0.73, 0.05, 0.91, 0.33, 0.58, 0.26})},
    };
    JSONValue::Array available;
    for (const char* id : {"curious",
                           "drag_react",
                           "drop_settle",
                           "greet",
                           "happy",
                           "hop",
                           "idle",
                           "idle_bored_rest",
                           "idle_breathe",
                           "idle_look_left",
                           "idle_look_right",
                           "self_groom",
                           "sleep",
                           "sleep_breathe",
                           "stretch",
                           "study_read",
                           "tap_body",
                           "tap_head",
                           "toy_pounce_left",
                           "toy_pounce_right",
                           "toy_swat_left",
                           "toy_swat_right",
                           "walk",
                           "walk_left",
                           "walk_right",
                           "wave",
                           "yawn",
                           "edge_peek_left",
                           "edge_peek_right"}) {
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
        library->symbols().decideJSON(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), &output, &length,
                                      &capacity);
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

// CPU seconds of the calling thread.
double threadCPUSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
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

// Each decision's writes merged into the pet's memory, the sleepiness drive saved at once (no throttle), as a
// write of a rarely changing drive key does. Without `disk` the store saves on the merge's own executor; with it
// the saves go to that writer, which runs outside the timed part.
void mergeEachDecision(benchmark::State& state, const std::shared_ptr<async::ManualExecutor>& disk) {
    const auto& f = fixture();
    const RuntimeDecision decision = RuntimeCoreDecisionProvider::decodeResponse(f.reply);
    plovtern::testing::TempDirectory folder;
    auto executor = std::make_shared<async::ManualExecutor>();
    double now = 1'800'000'000;
    RuntimeMemoryStore store(folder / "runtime-memory.v1.json", 0, executor, [&] { return now; }, disk);
    auto seed = async::spawn(*executor, store.merge(f.input.memory));
    executor->runUntilIdle();
    for (auto _ : state) {
        JSONObject writes = decision.memoryWrites;
        writes["drive.sleepiness.nextSleepAllowedAt"] = JSONValue(now);
        now += 1;
        auto handle = async::spawn(*executor, store.merge(std::move(writes)));
        executor->runUntilIdle();
        if (disk) {
            state.PauseTiming();
            disk->runUntilIdle();
            state.ResumeTiming();
        }
    }
    f.count(state);
}

// The merge with its save: the map copy plus one pretty-printed, atomically replaced file.
void BM_MemoryMergeAndSave(benchmark::State& state) { mergeEachDecision(state, nullptr); }
BENCHMARK(BM_MemoryMergeAndSave)->Unit(benchmark::kMicrosecond);

// The same merges as the decision waits for them: the save runs off the decision's path.
void BM_MemoryMergeOnDecisionPath(benchmark::State& state) {
    mergeEachDecision(state, std::make_shared<async::ManualExecutor>());
}
BENCHMARK(BM_MemoryMergeOnDecisionPath)->Unit(benchmark::kMicrosecond);

// The runtime snapshot a pet's coordinator starts from, answered at once.
class FixedSnapshot final : public RuntimeStateProviding {
public:
    explicit FixedSnapshot(JSONValue snapshot) : snapshot_(std::move(snapshot)) {}
    async::Task<JSONValue> getSnapshot() override { co_return snapshot_; }
    async::Task<JSONValue> getInstallManifest(std::string) override { co_return JSONValue(JSONValue::Object{}); }

private:
    JSONValue snapshot_;
};

class DiscardedReports final : public RuntimeDecisionReporting {
public:
    async::Task<RuntimeDecisionReportResult> reportRuntimeDecision(RuntimeDecisionReportInput input) override {
        co_return RuntimeDecisionReportResult{true, std::nullopt, input.decision.nextState};
    }
};

// The library's decisions, passed through; on request the next input is kept, so that the text the tick
// sends can be written again and timed alone.
class KeepingDecisionProvider final : public RuntimeDecisionProviding {
public:
    explicit KeepingDecisionProvider(std::shared_ptr<RuntimeCoreDecisionProvider> provider)
        : provider_(std::move(provider)) {}
    async::Task<RuntimeDecision> decideRuntime(RuntimeDecisionInput input) override {
        if (keepNext_) {
            kept_ = input;
            keepNext_ = false;
        }
        return provider_->decideRuntime(std::move(input));
    }
    bool writesMemoryFromText() const override { return provider_->writesMemoryFromText(); }
    void keepNext() { keepNext_ = true; }
    const std::optional<RuntimeDecisionInput>& kept() const { return kept_; }

private:
    std::shared_ptr<RuntimeCoreDecisionProvider> provider_;
    bool keepNext_ = false;
    std::optional<RuntimeDecisionInput> kept_;
};

// One ambient tick as the scheduler runs it: snapshot, signals, memory, the library call, the merge with the
// throttled drive save, the report. The install is left out (the action is most often already installed).
void BM_AmbientTickThroughCoordinator(benchmark::State& state) {
    const auto& f = fixture();
    plovtern::testing::TempDirectory folder;
    auto executor = std::make_shared<async::ManualExecutor>();
    auto store = std::make_shared<RuntimeMemoryStore>(folder / "runtime-memory.v1.json", 60, executor);
    auto seed = async::spawn(*executor, store->merge(f.input.memory));
    executor->runUntilIdle();
    JSONValue::Object status{{"state", JSONValue("idle")}, {"capabilityReport", f.input.capabilityReport}};
    JSONValue snapshot(JSONValue::Object{{"selectedPetId", JSONValue("pet_bench")},
                                         {"runtimeStatus", JSONValue(std::move(status))}});
    RuntimeActionCoordinator::Services services;
    services.petId = "pet_bench";
    services.stateProvider = std::make_shared<FixedSnapshot>(std::move(snapshot));
    auto decisions =
        std::make_shared<KeepingDecisionProvider>(std::make_shared<RuntimeCoreDecisionProvider>(f.library, executor));
    services.decisionProvider = decisions;
    services.reportProvider = std::make_shared<DiscardedReports>();
    services.memoryStore = store;
    const JSONObject hostSignals{{"behavior.activityLevel", JSONValue("balanced")},
                                 {"user.idleDuration", JSONValue(120)}};
    services.runtimeSignalProvider = [hostSignals]() -> async::Task<JSONObject> { co_return hostSignals; };
    RuntimeActionCoordinator coordinator(std::move(services));
    const auto tick = [&] {
        auto handle = async::spawn(*executor, coordinator.runEvent(RuntimeEventKind::ambientTick, {}, {}, false));
        executor->runUntilIdle();
        benchmark::DoNotOptimize(handle.result());
    };
    for (auto _ : state) tick();

    // The tick against the library call alone on the request the tick sends (the memory has grown over the
    // timed loop: its recent events are at their cap), in alternating batches after the timed loop, so that
    // both see the same machine: the ratio holds however busy it is.
    decisions->keepNext();
    tick();
    const std::string tickRequest = RuntimeCoreDecisionProvider::encodeRequest(decisions->kept().value());
    double tickSeconds = 0;
    double coreSeconds = 0;
    constexpr int rounds = 20;
    constexpr int batch = 10;
    for (int round = 0; round < rounds; ++round) {
        double start = threadCPUSeconds();
        for (int index = 0; index < batch; ++index) tick();
        tickSeconds += threadCPUSeconds() - start;
        start = threadCPUSeconds();
        for (int index = 0; index < batch; ++index) benchmark::DoNotOptimize(f.call(tickRequest));
        coreSeconds += threadCPUSeconds() - start;
    }
    state.counters["tick_request_bytes"] = static_cast<double>(tickRequest.size());
    state.counters["core_call_us"] = coreSeconds / (rounds * batch) * 1e6;
    state.counters["tick_to_core_call"] = tickSeconds / coreSeconds;
    const auto& policy = DesktopPolicyProvider::fallback().policy.activityLevels;
    const double interval = policy.levels.at(policy.defaultLevel).ambientEvaluationIntervalSeconds;
    state.counters["interval_s"] = interval;
    // The share of one core that twenty pets take, each ticking once per interval: (time per tick) x 20 / interval.
    state.counters["cpu_share_20_pets"] =
        benchmark::Counter(interval / 20.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    f.count(state);
}
BENCHMARK(BM_AmbientTickThroughCoordinator)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

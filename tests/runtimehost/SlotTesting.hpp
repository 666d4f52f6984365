#pragma once

// Pet runtime slots on the in-memory desktop and virtual time. The background (the strands of the memory
// store, runner and scheduler, and the prewarm) shares the main actor's queue and clock, so time is one, but
// every job knows whether it came through the background.

#include <algorithm>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "petwindow/PetWindowTesting.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "runtimehost/PetRuntimeSlot.hpp"
#include "runtimehost/RuntimeHostServices.hpp"
#include "support/AsyncTesting.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern::testing {

// The background as a view of one manual executor: its jobs run in that executor's turns and on its clock,
// marked so that a test can tell them from the main actor's.
using BackgroundView = MarkedExecutor;

// The pet the slot tests run, by id.
inline const std::string pet = "pet_test";

// Answers each event from a script (nothing to play once the script is used up) and records it.
// Single-threaded, as the manual executors are.
class FakeRuntimeCoordinator final : public RuntimeActionCoordinating {
public:
    struct Event {
        RuntimeEventKind kind = RuntimeEventKind::ambientTick;
        JSONObject payload;
        bool resolvePlayback = false;
        double at = 0;
        bool onBackground = false;
    };

    explicit FakeRuntimeCoordinator(std::shared_ptr<async::Executor> clock) : clock_(std::move(clock)) {}

    std::vector<Event> events;
    std::deque<std::optional<ActionVersionInstallResult>> answers;

    async::Task<std::optional<ActionVersionInstallResult>> runEvent(RuntimeEventKind kind, JSONObject payload,
                                                                    JSONObject, bool resolvePlayback) override {
        events.push_back({kind, std::move(payload), resolvePlayback, clock_->now(), BackgroundView::isRunningHere()});
        std::optional<ActionVersionInstallResult> answer;
        if (!answers.empty()) {
            answer = std::move(answers.front());
            answers.pop_front();
        }
        co_return answer;
    }

    std::vector<double> times(RuntimeEventKind kind) const {
        std::vector<double> result;
        for (const auto& event : events) {
            if (event.kind == kind) result.push_back(event.at);
        }
        return result;
    }

private:
    std::shared_ptr<async::Executor> clock_;
};

// The application's callbacks, counting what reaches them and on which executor's turn.
struct RecordedCallbacks {
    struct Log {
        std::vector<std::string> played;
        int runtimeChanged = 0;
        int errors = 0;
        int onBackground = 0;  // calls made inside a background job
    };
    std::shared_ptr<Log> log = std::make_shared<Log>();
    bool answer = true;

    RuntimeHostCallbacks callbacks() const {
        RuntimeHostCallbacks result;
        result.onActionVersionInstalled = [log = log, answer = answer](ActionVersionInstallResult played) {
            return record(log, answer, std::move(played));
        };
        result.onRuntimeChanged = [log = log] { return changed(log); };
        result.onError = [log = log](std::exception_ptr) { return failed(log); };
        return result;
    }

private:
    static async::Task<bool> record(std::shared_ptr<Log> log, bool answer, ActionVersionInstallResult played) {
        log->played.push_back(played.actionId);
        if (BackgroundView::isRunningHere()) log->onBackground += 1;
        co_return answer;
    }
    static async::Task<void> changed(std::shared_ptr<Log> log) {
        log->runtimeChanged += 1;
        if (BackgroundView::isRunningHere()) log->onBackground += 1;
        co_return;
    }
    static async::Task<void> failed(std::shared_ptr<Log> log) {
        log->errors += 1;
        if (BackgroundView::isRunningHere()) log->onBackground += 1;
        co_return;
    }
};

// Declare it before any slot so that its executors outlive every slot and task.
class SlotHarness {
public:
    PetWindowHarness window;
    std::shared_ptr<BackgroundView> background = std::make_shared<BackgroundView>(window.main);
    TempDirectory applicationSupport;

    PetRuntimeSlotServices services() const {
        PetRuntimeSlotServices services;
        services.window = window.services();
        services.background = background;
        services.applicationSupportDirectory = applicationSupport.path();
        return services;
    }

    std::shared_ptr<PetRuntimeSlot> makeSlot(const std::string& petId = "pet_test") const {
        return PetRuntimeSlot::make(
            petId, window.defaults, [] { return 0.5; }, window.policy, services());
    }

    // Runs every executor until nothing is ready anywhere; time stands still.
    void settle() { window.settle(); }

    double now() const { return window.main->now(); }

    // Moves time to `end`, stopping at every timer on the way and letting the cache's queues answer.
    void advanceTo(double end) {
        settle();
        while (const auto next = window.main->nextTimerDeadline()) {
            if (*next > end) break;
            window.main->advanceTo(std::max(*next, now()));
            settle();
        }
        window.main->advanceTo(end);
        settle();
    }
    void advanceBy(double seconds) { advanceTo(now() + seconds); }
};

inline constexpr std::uint64_t nanoseconds(double seconds) { return static_cast<std::uint64_t>(seconds * 1e9); }

// The install manifest's fetch: virtual seconds on the executor that asks, then the manifest or a failure.
class FakeRuntimeHostAPIClient final : public RuntimeHostAPIClient {
public:
    struct Answer {
        double seconds = 0;
        std::optional<JSONValue> manifest;  // none: the cloud cannot be reached
    };
    std::deque<Answer> answers;  // one per request; the last one repeats
    int requests = 0;

    async::Task<JSONValue> getInstallManifest(std::string) override {
        requests += 1;
        Answer answer = answers.empty() ? Answer{} : answers.front();
        if (answers.size() > 1) answers.pop_front();
        if (answer.seconds > 0) co_await async::sleepFor(answer.seconds);
        if (!answer.manifest) throw DesktopBridgeFailure("network_unavailable", "The cloud API cannot be reached");
        co_return *answer.manifest;
    }
    async::Task<RuntimeDecisionReportResult> reportRuntimeDecision(RuntimeDecisionReportInput) override {
        throw DesktopBridgeFailure("unexpected", "The prewarm reports no decisions");
    }
    async::Task<JSONValue> getPetLibrary() override { co_return emptyPetLibrary(); }
    async::Task<JSONValue> getActionVersionArtifact(std::string, std::string, std::string) override {
        throw DesktopBridgeFailure("unexpected", "The prewarm downloads nothing here");
    }
    async::Task<std::filesystem::path> downloadFile(std::string, std::filesystem::path, std::optional<std::int64_t>,
                                                    std::string, std::string, bool, int) override {
        throw DesktopBridgeFailure("unexpected", "The prewarm downloads nothing here");
    }
    async::Task<JSONValue> getPetConfig(std::string) override {
        throw DesktopBridgeFailure("unexpected", "The prewarm reads no configurations");
    }
    JSONValue productionShellState(const JSONValue&) const override { return JSONValue(JSONValue::Object{}); }
    JSONValue productionSnapshot(const JSONValue&) const override { return JSONValue(JSONValue::Object{}); }
    JSONValue emptyPetLibrary() const override { return JSONValue(JSONValue::Object{}); }
    std::shared_ptr<PetLibraryProviding> offlineReadProjection() const override { return nullptr; }
    std::shared_ptr<PetLibraryProviding> bundledOfficialPetProvider() const override { return nullptr; }
};

}  // namespace plovtern::testing

#pragma once

// The application delegate with pets of our own making, for strolls and edge peeks: each pet has real
// installed frames, a real window on the in-memory desktop and a real memory store, and its runtime is a
// script that answers each event kind in turn. The delegate is made but not launched, so no native loop
// and no built-in pet runs: the test alone decides when a pet is asked to move.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/AppTesting.hpp"
#include "app/MacAppDelegateTestAccess.hpp"

namespace plovtern::testing {

// What the runtime is asked, and its answers: per event kind, in turn; nothing to play once a kind's
// script is used up, optionally after some virtual seconds. `onEvent` runs while the runtime decides, so a
// test can change the world meanwhile.
class ScriptedRuntime final : public RuntimeActionCoordinating {
public:
    struct Event {
        RuntimeEventKind kind = RuntimeEventKind::ambientTick;
        JSONObject payload;
        double at = 0;
    };

    explicit ScriptedRuntime(std::shared_ptr<async::Executor> clock) : clock_(std::move(clock)) {}

    std::vector<Event> events;
    std::map<RuntimeEventKind, std::deque<std::optional<ActionVersionInstallResult>>> answers;
    std::map<RuntimeEventKind, double> delays;
    std::function<void(RuntimeEventKind)> onEvent;

    async::Task<std::optional<ActionVersionInstallResult>> runEvent(RuntimeEventKind kind, JSONObject payload,
                                                                    JSONObject, bool) override {
        events.push_back({kind, std::move(payload), clock_->now()});
        if (onEvent) onEvent(kind);
        if (const auto delay = delays.find(kind); delay != delays.end()) co_await async::sleepFor(delay->second);
        std::optional<ActionVersionInstallResult> answer;
        if (auto& queue = answers[kind]; !queue.empty()) {
            answer = std::move(queue.front());
            queue.pop_front();
        }
        co_return answer;
    }

    std::vector<Event> of(RuntimeEventKind kind) const {
        std::vector<Event> found;
        for (const auto& event : events) {
            if (event.kind == kind) found.push_back(event);
        }
        return found;
    }
    // The stroll events of every surface.
    std::vector<Event> strolls() const {
        std::vector<Event> found;
        for (const auto& event : events) {
            if (event.kind == RuntimeEventKind::locomotionStroll ||
                event.kind == RuntimeEventKind::locomotionWindowTopStroll ||
                event.kind == RuntimeEventKind::locomotionSystemBarStroll) {
                found.push_back(event);
            }
        }
        return found;
    }

private:
    std::shared_ptr<async::Executor> clock_;
};

inline const std::vector<std::string> walkingPetActions{"idle_breathe", "walk_left", "walk_right", "edge_peek_left",
                                                        "edge_peek_right"};

namespace movementTesting {
inline async::Task<bool> playOn(std::weak_ptr<PetRuntimeSlot> weakSlot, ActionVersionInstallResult result) {
    const auto slot = weakSlot.lock();
    co_return slot && slot->controller().playInstalledActionVersion(result, true, true);
}
inline async::Task<void> nothing() { co_return; }
}  // namespace movementTesting

// A pet made ready to move: these installed actions (the idle loop playing), its window at `frame`, its runtime
// the script; it joins the active pets last.
inline void preparePet(ActivePetSlots& pets, const std::shared_ptr<PetRuntimeSlot>& slot, AppHarness& app,
                       const std::shared_ptr<ScriptedRuntime>& runtime, const Rect& frame,
                       const std::vector<std::string>& actionIds) {
    const auto& petId = slot->petId();
    std::vector<InstalledFrames::Action> actions;
    for (const auto& actionId : actionIds) actions.push_back({.actionId = actionId});
    slot->loadInstalledRuntimeIndex(app.slots.window.frames.index(petId, actions), true);
    slot->controller().window().setFrame(frame);
    pets.add(petId, slot);
    auto order = pets.activeOrder();
    order.push_back(petId);
    pets.replaceActiveOrder(std::move(order));
    RuntimeHostCallbacks callbacks;
    callbacks.onActionVersionInstalled = [weakSlot =
                                              std::weak_ptr<PetRuntimeSlot>(slot)](ActionVersionInstallResult result) {
        return movementTesting::playOn(weakSlot, std::move(result));
    };
    callbacks.onRuntimeChanged = [] { return movementTesting::nothing(); };
    callbacks.onError = [](std::exception_ptr) { return movementTesting::nothing(); };
    // Ambient ticks would take the script's answers: they never come.
    slot->startRuntimeScheduler(runtime, nanoseconds(1e6), nanoseconds(1e6), std::move(callbacks));
    app.settle();
}

// What the movement tests do to pets and read of them, on the application harness they run on; a harness says
// which movement it drives.
class MovementDriving {
public:
    virtual ~MovementDriving() = default;

    // What the runtime answers when it picks this action: an installed version of it.
    ActionVersionInstallResult pick(const std::string& actionId) {
        return app.slots.window.frames.install({.actionId = actionId});
    }
    void accept(RuntimeEventKind kind, const std::string& actionId) { runtime->answers[kind].push_back(pick(actionId)); }
    void decline(RuntimeEventKind kind) { runtime->answers[kind].push_back(std::nullopt); }

    // Runs a walk to its first suspension-free end (time stands still).
    void walk(const std::string& petId, RuntimeLocomotionSource source, bool requireRoaming = true,
              std::optional<PetLocomotionSurface> surface = std::nullopt) {
        async::spawn(*app.slots.window.main, movementUnderTest().performLocomotion(petId, surface, requireRoaming, source));
        app.settle();
    }
    bool peek(const std::shared_ptr<PetRuntimeSlot>& slot) {
        auto peeking = async::spawn(*app.slots.window.main, movementUnderTest().performAutomaticEdgePeekIfReady(slot));
        app.settle();
        EXPECT_TRUE(peeking.isDone());
        return peeking.isDone() && peeking.result();
    }

    JSONObject memory(const PetRuntimeSlot& slot) {
        auto reading = async::spawn(*app.slots.window.main, slot.runtimeMemoryStore()->snapshot());
        app.settle();
        return reading.result();
    }
    void remember(const PetRuntimeSlot& slot, JSONObject entries) {
        async::spawn(*app.slots.window.main, slot.runtimeMemoryStore()->merge(std::move(entries)));
        app.settle();
    }

    std::optional<std::string> visible(const PetRuntimeSlot& slot) {
        app.settle();
        return slot.controller().framePlayer().visibleActionId();
    }
    double now() const { return app.slots.now(); }
    void advanceBy(double seconds) { app.advanceBy(seconds); }

    AppHarness app{true};
    SampleScript samples{0.5};
    std::shared_ptr<RecordingControlPanel> panel = std::make_shared<RecordingControlPanel>();
    std::shared_ptr<ScriptedRuntime> runtime = std::make_shared<ScriptedRuntime>(app.slots.window.main);

private:
    virtual AutomaticMovement& movementUnderTest() = 0;
};

// Declare it first in a test: its executors outlive every slot and task.
class MovementHarness : public MovementDriving {
public:
    // The delegate's random samples come from `samples` (0.5 once the script runs dry), and so do those of
    // every pet window; the clock starts at `startAt` virtual seconds.
    explicit MovementHarness(double startAt = 100, std::optional<DesktopPolicyProvider> policy = std::nullopt) {
        auto context = app.context(false);
        context.randomSample = [provider = samples.provider()] { return provider(); };
        delegate = policy ? MacAppDelegate::make(std::move(context), std::move(*policy))
                          : MacAppDelegate::make(std::move(context));
        // The launch would have asked the context for it.
        DelegateAccess::useControlPanelForTesting(*delegate, panel);
        app.slots.advanceTo(startAt);
    }
    ~MovementHarness() {
        for (const auto& [petId, slot] : DelegateAccess::petSlots(*delegate).byPetId()) (void)slot->stopRuntime();
        app.settle();
    }
    MovementHarness(const MovementHarness&) = delete;
    MovementHarness& operator=(const MovementHarness&) = delete;

    // An active pet with these installed actions (the idle loop playing), its window at `frame`, its runtime
    // the script.
    std::shared_ptr<PetRuntimeSlot> addPet(const std::string& petId, const Rect& frame,
                                           const std::vector<std::string>& actionIds = walkingPetActions) {
        auto slot = DelegateAccess::runtimeHosting(*delegate).makeSlot(petId);
        preparePet(DelegateAccess::petSlots(*delegate), slot, app, runtime, frame, actionIds);
        return slot;
    }


    std::shared_ptr<MacAppDelegate> delegate;

private:
    AutomaticMovement& movementUnderTest() override { return DelegateAccess::automaticMovement(*delegate); }
};

// A window frame where the pet should be, to within rounding.
inline void expectFrameNear(const Rect& actual, const Rect& expected) {
    EXPECT_NEAR(actual.origin.x, expected.origin.x, 1e-6);
    EXPECT_NEAR(actual.origin.y, expected.origin.y, 1e-6);
    EXPECT_EQ(actual.size, expected.size);
}

}  // namespace plovtern::testing

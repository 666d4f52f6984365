#pragma once

// A pet window for director effects: its random samples come from a script, the stage can be given
// transparent margins around the body, and tasks run on the harness's virtual time.

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "animation/PetFrameHitTestMask.hpp"
#include "petwindow/PetWindowTesting.hpp"
#include "platform/async/Async.hpp"

namespace plovtern::testing {

struct DirectorHarness {
    explicit DirectorHarness(bool withPrimaryScreen = true) : base(withPrimaryScreen) {
        controller = PetWindowController::make(
            "pet_test", base.defaults, samples.provider(), base.policy, base.services());
    }

    Rect frame() const { return controller->window().frame(); }
    // Puts the window there and lets it be saved, as a user's move would.
    void place(const Rect& frame) {
        controller->window().setFrame(frame);
        base.settle();
    }
    std::optional<std::string> storedFrame() const {
        return base.storedFrame(base.policy.petWindowFrameStorageKey("pet_test"));
    }
    double now() const { return base.main->now(); }

    void giveBodyMargins(const EdgeInsets& margins) { showBodyWithMargins(*controller, margins); }

    template <class T>
    async::TaskHandle<T> start(async::Task<T> task) {
        auto handle = async::spawn(*base.main, std::move(task));
        base.settle();
        return handle;
    }
    // Runs virtual time to `time` seconds after `startedAt`.
    void runTo(double startedAt, double time) {
        base.main->advanceTo(startedAt + time);
        base.settle();
    }

    PetWindowHarness base;
    SampleScript samples{0.5};
    std::shared_ptr<PetWindowController> controller;
};

inline DirectorMotionTrack track(DirectorMotionTarget target, DirectorMotionProperty property,
                                 std::vector<DirectorMotionKeyframe> keyframes) {
    return DirectorMotionTrack{target, property, std::move(keyframes)};
}

inline DirectorMotionTimeline timeline(std::int64_t durationMs, std::vector<DirectorMotionTrack> tracks) {
    return DirectorMotionTimeline{"test_timeline", durationMs, std::move(tracks)};
}

}  // namespace plovtern::testing

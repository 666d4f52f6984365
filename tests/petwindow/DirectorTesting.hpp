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
            "pet_test", base.defaults,
            [samples = samples] {
                if (samples->empty()) return 0.5;
                const double sample = samples->front();
                samples->pop_front();
                return sample;
            },
            base.policy, base.services());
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

    // Shows a frame whose body leaves these transparent margins in the 164 x 164 window.
    void giveBodyMargins(const EdgeInsets& margins) {
        const Size size = frame().size;
        auto image = std::make_shared<BitmapImage>();
        image->width = 1;
        image->height = 1;
        image->bytesPerRow = 4;
        image->pixels = {255, 255, 255, 255};
        const auto width = static_cast<std::int64_t>(size.width);
        const auto height = static_cast<std::int64_t>(size.height);
        const PetFrameHitTestMask hitTest{width, height,
                                          std::vector<std::uint8_t>(static_cast<std::size_t>((width * height + 7) / 8), 0xff),
                                          Rect{{0, 0}, size}};
        const PetFrameVisibleMask visible{
            width, height,
            Rect{{margins.left, margins.bottom},
                 {size.width - margins.left - margins.right, size.height - margins.bottom - margins.top}}};
        controller->stageView().displayPrepared(image, size, &hitTest, &visible, std::nullopt, false, std::nullopt);
    }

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
    std::shared_ptr<std::deque<double>> samples = std::make_shared<std::deque<double>>();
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

#pragma once

// A pet window whose random samples follow a script, for walks and pounces whose numbers depend on them,
// and a way to give it a body with transparent margins.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "animation/PetFrameHitTestMask.hpp"
#include "petwindow/PetWindowTesting.hpp"
#include "platform/ImageDecoder.hpp"

namespace plovtern::testing {

// Hands out the scripted samples in order; a draw past the end answers 0 and is counted, so a test can
// tell how many samples a plan took.
class SampleScript {
public:
    void set(std::initializer_list<double> samples) { set(std::vector<double>(samples)); }
    void set(const std::vector<double>& samples) {
        state_->samples.assign(samples.begin(), samples.end());
        state_->drawn = 0;
        state_->overdrawn = 0;
    }
    PetWindowController::RandomSampleProvider provider() const {
        return [state = state_] {
            ++state->drawn;
            if (state->samples.empty()) {
                ++state->overdrawn;
                return 0.0;
            }
            const double sample = state->samples.front();
            state->samples.pop_front();
            return sample;
        };
    }
    int drawn() const { return state_->drawn; }
    std::size_t left() const { return state_->samples.size(); }
    int overdrawn() const { return state_->overdrawn; }

private:
    struct State {
        std::deque<double> samples;
        int drawn = 0;
        int overdrawn = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// One pet on the in-memory desktop (the primary screen is 1440 x 900, visible 0, 25, 1440, 875), its samples
// scripted, both walk actions installed unless a test says otherwise.
struct ScriptedPet {
    explicit ScriptedPet(std::optional<DesktopPolicyProvider> policy = std::nullopt,
                         std::vector<std::string> actionIds = {"walk_left", "walk_right", "idle_breathe"})
        : controller(PetWindowController::make("pet_test", base.defaults, samples.provider(),
                                               policy.value_or(base.policy), base.services())) {
        if (!actionIds.empty()) {
            std::vector<InstalledFrames::Action> actions;
            for (const auto& actionId : actionIds) actions.push_back({.actionId = actionId});
            controller->loadInstalledRuntimeIndex(base.frames.index("pet_test", actions), false, false);
            base.settle();
        }
    }

    void place(const Rect& frame) {
        controller->window().setFrame(frame);
        base.settle();
    }
    Rect frame() const { return controller->window().frame(); }

    // Shows a frame whose visible pixels leave these transparent margins in the window (its current size).
    void showBodyWithInsets(const EdgeInsets& insets) {
        const Size size = frame().size;
        auto image = std::make_shared<BitmapImage>();
        image->width = 4;
        image->height = 4;
        image->bytesPerRow = 16;
        image->pixels.assign(64, 255);
        const PetFrameVisibleMask visible{
            static_cast<std::int64_t>(size.width), static_cast<std::int64_t>(size.height),
            Rect{{insets.left, insets.bottom},
                 {size.width - insets.left - insets.right, size.height - insets.bottom - insets.top}}};
        controller->stageView().displayPrepared(image, size, nullptr, &visible, std::nullopt, false, std::nullopt);
        ASSERT_EQ(controller->stageView().visibleContentInsets(), insets);
    }

    // A window of another application, that application in front.
    std::uint64_t addFrontWindow(const Rect& bounds) {
        base.desktop->setFrontmostApplication(RunningApplication{777, "com.example.editor", "Editor"});
        ForeignWindow window;
        window.bounds = bounds;
        window.ownerProcessId = 777;
        window.ownerName = "Editor";
        return base.desktop->addForeignWindow(window);
    }
    std::vector<WindowInfo> windowList() const { return base.desktop->onScreenWindows().value(); }

    PetWindowHarness base;
    SampleScript samples;
    std::shared_ptr<PetWindowController> controller;
};

}  // namespace plovtern::testing

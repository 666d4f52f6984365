#pragma once

// A pet window whose random samples follow a script, for walks and pounces whose numbers depend on them,
// and a way to give it a body with transparent margins; the walking directions and policy changes they use.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "animation/PetFrameHitTestMask.hpp"
#include "petwindow/PetWindowTesting.hpp"
#include "platform/ImageDecoder.hpp"

namespace plovtern::testing {

inline constexpr auto left = PetLocomotionDirection::left;
inline constexpr auto right = PetLocomotionDirection::right;

// The pet window test policy with one change.
inline DesktopPolicyProvider policyWith(const std::function<void(DesktopPolicy&)>& change) {
    auto provider = petWindowTestPolicy();
    change(provider.policy);
    return provider;
}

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

    void showBodyWithInsets(const EdgeInsets& insets) {
        showBodyWithMargins(*controller, insets);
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

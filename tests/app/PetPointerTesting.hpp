#pragma once

// The launched application's pets under a pointer the tests move: where a pet's visible pixels are on the
// screen, what the control panel hears, what the runtime remembers.

#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/AppTesting.hpp"
#include "app/MacAppDelegateTestAccess.hpp"

namespace plovtern {

// Cursors in failure messages by name.
inline void PrintTo(const Cursor& cursor, std::ostream* out) {
    if (cursor.image) {
        *out << "image cursor";
        return;
    }
    constexpr const char* names[] = {"arrow", "pointing hand", "closed hand", "open hand"};
    *out << names[static_cast<int>(cursor.system)];
}

}  // namespace plovtern

namespace plovtern::testing {

// A screen point of the pet's window where its current frame is (or, with visible false, is not) drawn,
// nearest the middle of its body, on the primary screen.
inline std::optional<Point> petScreenPoint(const PetRuntimeSlot& slot, bool visible = true) {
    const auto& stage = slot.controller().stageView();
    const Rect frame = slot.controller().window().frame();
    const EdgeInsets insets = stage.visibleContentInsets();
    const Point middle{frame.minX() + insets.left + (frame.size.width - insets.left - insets.right) / 2,
                       frame.minY() + insets.bottom + (frame.size.height - insets.bottom - insets.top) / 2};
    std::optional<Point> best;
    double bestDistance = 0;
    for (double y = frame.minY() + 0.5; y < frame.maxY(); y += 1) {
        for (double x = frame.minX() + 0.5; x < frame.maxX(); x += 1) {
            const Point point{x, y};
            if (!primaryScreenFrame.contains(point)) continue;
            const auto viewPoint = stage.convertFromScreen(point);
            if (!viewPoint || stage.containsVisibleFramePixel(*viewPoint) != visible) continue;
            const double distance = std::hypot(x - middle.x, y - middle.y);
            if (!best || distance < bestDistance) {
                best = point;
                bestDistance = distance;
            }
        }
    }
    return best;
}

// The pet's runtime memory as its store holds it now.
inline JSONValue::Object runtimeMemory(AppHarness& h, const PetRuntimeSlot& slot) {
    auto read = async::spawn(*h.slots.window.main, slot.runtimeMemoryStore()->snapshot());
    h.settle();
    return read.isDone() ? read.result() : JSONValue::Object{};
}

// How many times the runtime has seen the event ("click.head", "movement.finished", ...).
inline int runtimeEventCount(AppHarness& h, const PetRuntimeSlot& slot, const std::string& event) {
    const auto memory = runtimeMemory(h, slot);
    const auto found = memory.find("event." + event + ".count");
    if (found == memory.end() || !found->second.number()) return 0;
    return static_cast<int>(*found->second.number());
}

// The default switches, less those that move a pet or play with the pointer by themselves.
inline PetNativeBehaviorSettings stillSettings() {
    PetNativeBehaviorSettings settings;
    settings.desktopRoaming = false;
    settings.mouseReaction = false;
    settings.toyWandAutoTrigger = false;
    settings.edgePeekAutoTrigger = false;
    return settings;
}

// Both built-in pets launched on the in-memory desktop with nothing moving by itself, a control panel listening
// and a local device state taking the switches.
class LaunchedPetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        h.deviceState = std::make_shared<InMemoryDesktopLocalDeviceStateStore>();
        delegate = h.launch();
        h.advanceBy(2);
        ASSERT_EQ(DelegateAccess::petSlots(*delegate).byPetId().size(), 2u);
        ASSERT_NE(slot(vomel).runtimeUserInteractionRunner(), nullptr);
        DelegateAccess::nativeBehaviorSettings(*delegate).apply(stillSettings());
        DelegateAccess::useControlPanelForTesting(*delegate, panel);
        h.settle();
    }
    void TearDown() override {
        if (delegate) h.quit(delegate);
    }

    PetRuntimeSlot& slot(const std::string& petId) { return *DelegateAccess::petSlots(*delegate).byPetId().at(petId); }
    // The launched delegate's components.
    PetInteraction& interaction() { return DelegateAccess::petInteraction(*delegate); }
    PetPlacement& placement() { return DelegateAccess::petPlacement(*delegate); }
    HeadlessDesktop& desktop() { return *h.slots.window.desktop; }
    // Puts the pointer over the point and lets a pet window that lets the mouse through notice it.
    void pointAt(Point point) {
        desktop().movePointer(point);
        h.advanceBy(0.2);
    }

    AppHarness h;
    std::shared_ptr<RecordingControlPanel> panel = std::make_shared<RecordingControlPanel>();
    std::shared_ptr<MacAppDelegate> delegate;
};

}  // namespace plovtern::testing

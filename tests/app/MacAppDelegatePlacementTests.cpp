// Where the launched built-in pets stand: on the ground at the first start as after a fall, inside the screen
// whatever their size, and never on a window top that has gone.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/MacAppDelegateTestAccess.hpp"
#include "app/PetPointerTesting.hpp"

namespace plovtern {
namespace {

using namespace testing;
using Access = PetWindowControllerTestAccess;

constexpr std::int32_t placementOtherProcess = 777;

// The visible body of a pet window: its frame less the transparent margins around the pet.
Rect visibleBody(const PetWindowController& controller) {
    const Rect frame = controller.window().frame();
    const EdgeInsets insets = controller.stageView().visibleContentInsets();
    return Rect{{frame.minX() + insets.left, frame.minY() + insets.bottom},
                {frame.size.width - insets.left - insets.right, frame.size.height - insets.bottom - insets.top}};
}

void expectInside(const Rect& inner, const Rect& outer) {
    constexpr double rounding = 1e-6;
    EXPECT_GE(inner.minX(), outer.minX() - rounding);
    EXPECT_GE(inner.minY(), outer.minY() - rounding);
    EXPECT_LE(inner.maxX(), outer.maxX() + rounding);
    EXPECT_LE(inner.maxY(), outer.maxY() + rounding);
}

class PetPlacementTest : public LaunchedPetsTest {
protected:
    PetWindowController& controller(const std::string& petId) { return slot(petId).controller(); }
    Rect frame(const std::string& petId) { return controller(petId).window().frame(); }
    std::optional<std::string> savedFrame(const std::string& petId) {
        return DelegateAccess::context(*delegate).standardUserDefaults->string(
            DelegateAccess::desktopPolicyProvider(*delegate).petWindowFrameStorageKey(petId));
    }
    // The user picks the pet up, puts it at `at` and lets go; the fall (if any) runs to its end.
    void dropAt(const std::string& petId, const Rect& at) {
        auto& pet = controller(petId);
        Access::beginUserDrag(pet);
        pet.window().setFrame(at);
        Access::endUserDrag(pet);
        h.advanceBy(2);
    }
    std::uint64_t addFrontmostWindow(const Rect& bounds) {
        ForeignWindow window;
        window.bounds = bounds;
        window.ownerProcessId = placementOtherProcess;
        const auto number = desktop().addForeignWindow(window);
        RunningApplication application;
        application.processId = placementOtherProcess;
        desktop().setFrontmostApplication(application);
        return number;
    }
};

// MARK: - One resting height

TEST_F(PetPlacementTest, AtTheFirstStartPetsStandOnTheGroundWhereAFallLandsThem) {
    const Rect visible = controller(vomel).currentScreenFrameOrFallback();
    const auto& placement = DelegateAccess::desktopPolicyProvider(*delegate).policy.motion.placement;
    for (const auto& petId : {vomel, quarne}) {
        SCOPED_TRACE(petId);
        const Rect started = frame(petId);
        const double bottomMargin = controller(petId).stageView().visibleContentInsets().bottom;
        ASSERT_GT(bottomMargin, 0) << "the built-in pets stand inside a transparent margin";
        // The visible feet rest the landing padding above the bottom of the visible frame.
        EXPECT_DOUBLE_EQ(started.minY(), visible.minY() + placement.surfaceLandingPaddingPx -
                                             std::min(placement.maximumVisibleBottomInsetPx, bottomMargin));
        // Kept from the quit on, as the frame a window opens at is.
        EXPECT_EQ(savedFrame(petId), std::nullopt);
        EXPECT_EQ(controller(petId).lastPersistentWindowFrame(), started);

        dropAt(petId, Rect{{started.minX(), 500}, started.size});
        EXPECT_FALSE(controller(petId).isWindowBusy());
        EXPECT_EQ(frame(petId), started) << "a fall lands the pet where it stood at the start";
    }
}

// MARK: - Size changes stay on the screen

TEST_F(PetPlacementTest, ASizeChangeKeepsThePetsBodyInsideTheVisibleFrameAndSavesThatFrame) {
    auto& pet = controller(vomel);
    const Rect visible = pet.currentScreenFrameOrFallback();
    const Size base = frame(vomel).size;
    const EdgeInsets insets = pet.stageView().visibleContentInsets();
    struct Row {
        const char* name;
        Point origin;  // at the built-in size
    };
    const Row rows[] = {
        {"standing on the ground", {600, pet.groundStandingY(frame(vomel))}},
        {"body against the bottom edge", {600, visible.minY() - insets.bottom}},
        {"body against the right edge", {visible.maxX() - base.width + insets.right, 300}},
        {"body against the left edge", {visible.minX() - insets.left, 300}},
        {"body against the top edge", {600, visible.maxY() - base.height + insets.top}},
        {"in the bottom-left corner", {visible.minX() - insets.left, visible.minY() - insets.bottom}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Sizes the pet keeps (a preview is never saved).
        pet.applyDisplaySettings(1.0, 1.0);
        pet.window().setFrame(Rect{row.origin, base});
        for (const double scale : {1.65, 2.0, 1.65, 1.0}) {
            SCOPED_TRACE(scale);
            pet.applyDisplaySettings(scale, 1.0);
            h.settle();
            EXPECT_DOUBLE_EQ(frame(vomel).size.width, base.width * scale);
            expectInside(visibleBody(pet), visible);
            EXPECT_EQ(savedFrame(vomel), rectToString(frame(vomel)));
        }
    }
}

// MARK: - Window tops that go

TEST_F(PetPlacementTest, APetOnAWindowTopFallsWithinAnAmbientTickOnceTheWindowNoLongerCarriesIt) {
    const Rect windowFrame = rect(300, 200, 700, 400);
    struct Row {
        const char* name;
        std::function<void(std::uint64_t window)> change;
        bool falls;
    };
    const Row rows[] = {
        {"moved away", [this](std::uint64_t w) { desktop().setForeignWindowBounds(w, rect(1000, 100, 400, 300)); },
         true},
        {"closed or minimised", [this](std::uint64_t w) { desktop().removeForeignWindow(w); }, true},
        {"still there", [](std::uint64_t) {}, false},
        {"gravity off",
         [this](std::uint64_t w) {
             auto settings = stillSettings();
             settings.gravityMode = false;
             DelegateAccess::nativeBehaviorSettings(*delegate).apply(settings);
             desktop().removeForeignWindow(w);
         },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DelegateAccess::nativeBehaviorSettings(*delegate).apply(stillSettings());
        const auto window = addFrontmostWindow(windowFrame);
        auto& pet = controller(vomel);
        const Size size = frame(vomel).size;
        dropAt(vomel, Rect{{500, 750}, size});
        const double onTop = frame(vomel).minY();
        ASSERT_GT(onTop, windowFrame.maxY() - size.height / 2) << "the pet landed on the window's top";
        ASSERT_LT(onTop, windowFrame.maxY() + 18);

        row.change(window);
        // The ambient ticks read the window list every few seconds.
        h.advanceBy(12);
        EXPECT_FALSE(pet.isWindowBusy());
        const Rect ground{{500, pet.groundStandingY(frame(vomel))}, size};
        if (row.falls) {
            EXPECT_EQ(frame(vomel), ground);
            EXPECT_EQ(savedFrame(vomel), rectToString(ground));
        } else {
            EXPECT_DOUBLE_EQ(frame(vomel).minY(), onTop);
        }
        desktop().removeForeignWindow(window);
    }
}

}  // namespace
}  // namespace plovtern

/*
 * Plays one screen effect through a pet's effect host and follows the overlay panel on the
 * headless desktop from before it exists until it is hidden. The host is built by hand from a
 * launched delegate's first pet and its overlay service. The harness clock then moves to a point
 * inside the effect's 400 ms and to one after it.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "AppTesting.hpp"
#include "app/MacAppDelegateTestAccess.hpp"
#include "director_effects/DirectorPetWindowScreenEffectHost.hpp"

namespace plovtern::testing {
namespace {

// Returns a copy of the panel's state at the time of the call, so it has to be called again after
// the clock moves.
std::optional<HeadlessPanelState> overlayPanel(const HeadlessDesktop& desktop) {
    for (const auto& panel : desktop.panels())
        if (panel.level == WindowLevel::screenSaver) return panel;
    return std::nullopt;
}

// The overlay made at launch draws an effect a pet's host asks for over the pet's display, lets clicks through,
// and is gone, with nothing left ticking, once the effect's time is over.
TEST(MacAppDelegateScreenEffects, AnEffectForAnActivePetShowsOverItsDisplayAndGoesOnTime) {
    AppHarness h;
    const auto delegate = h.launch();
    ASSERT_NE(DelegateAccess::services(*delegate).screenEffectOverlay, nullptr);
    EXPECT_EQ(DelegateAccess::services(*delegate).screenEffectOverlay->overlayWindowCount(), 0u)
        << "no overlay before the first effect";
    const auto slots = DelegateAccess::petSlots(*delegate).ordered();
    ASSERT_FALSE(slots.empty());
    auto& controller = slots.front()->controller();

    DirectorPetWindowScreenEffectHost host(
        controller.shared_from_this(), DelegateAccess::services(*delegate).screenEffectOverlay, h.slots.window.main);
    DirectorScreenEffectPlaybackRequest request;
    request.effect.effectId = "burst";
    request.effect.primitive = DirectorScreenEffectPrimitive::impactBurst;
    request.target = DirectorScreenEffectTarget{DirectorScreenEffectTarget::Pet{"center", 0, 0}};
    request.durationMs = 400;
    // The sequence has 30 s left but the effect only 0.4 s, so an overlay hidden by 0.8 s went by
    // the effect's own duration.
    request.remainingSequenceDurationMs = 30000;
    auto played = async::spawn(*h.slots.window.main, host.playDirectorScreenEffect(request));
    h.settle();
    // The host answers once the effect is accepted, not when it ends: the task is done before the
    // clock is advanced.
    ASSERT_TRUE(played.isDone());
    EXPECT_EQ(played.result().status, DirectorPackHostCapabilityResultStatus::accepted);

    h.advanceBy(0.2);
    const auto shown = overlayPanel(*h.slots.window.desktop);
    ASSERT_TRUE(shown.has_value()) << "no overlay panel";
    EXPECT_TRUE(shown->visible);
    EXPECT_TRUE(shown->ignoresMouseEvents);
    EXPECT_EQ(shown->frame, h.slots.window.desktop->primaryScreen()->frame);
    ASSERT_NE(shown->content.image, nullptr) << "the burst was not composed";
    const Rect petFrame = controller.window().frame();
    const Rect drawn = shown->content.frame;
    EXPECT_TRUE(drawn.contains({petFrame.midX(), petFrame.midY()})) << "the burst is not around the pet";

    // 0.2 s and 0.6 s make 0.8 s, past the 0.4 s effect. The panel still exists then and is merely
    // invisible.
    h.advanceBy(0.6);
    const auto after = overlayPanel(*h.slots.window.desktop);
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->visible) << "the overlay stayed up after the effect";
    h.advanceBy(0.1);
    EXPECT_FALSE(DelegateAccess::services(*delegate).screenEffectOverlay->existingOverlayWindow("1")->isTicking());
    h.quit(delegate);
}

}  // namespace
}  // namespace plovtern::testing

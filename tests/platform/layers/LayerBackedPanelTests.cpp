/*
 * Drives a LayerBackedPanel on a headless desktop by advancing its executor by hand, and checks
 * when it composes, what picture reaches the window and when its timer runs. A test typically
 * changes the tree under rootLayer(), moves the main executor forward, then reads the result from
 * the desktop through state() and from the panel through lastComposed() or its counters. Ticks
 * fire as the executor advances, so the order of change, advance and check matters.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "platform/async/ManualExecutor.hpp"
#include "platform/headless/HeadlessDesktop.hpp"
#include "platform/layers/LayerBackedPanel.hpp"

namespace plovtern {
namespace {

struct LayerBackedPanelTest : ::testing::Test {
    void SetUp() override {
        desktop->addScreen({{0, 0}, {1920, 1080}}, {{0, 0}, {1920, 1080}}, 1);
        PanelConfiguration configuration;
        configuration.contentRect = {{100, 50}, {800, 600}};
        configuration.level = WindowLevel::screenSaver;
        auto made = desktop->makePanel(configuration);
        // Read before the next line moves the panel away; from then on the number is how the tests
        // find the window on the desktop.
        windowNumber = made->windowNumber();
        panel = std::make_unique<LayerBackedPanel>(std::move(made), main);
        panel->panel().orderFront();
    }

    // Dereferences the lookup, so call it only while the panel is open. After panel.reset() a test
    // must check the lookup itself.
    HeadlessPanelState state() const { return *desktop->panel(windowNumber); }

    static std::shared_ptr<Layer> square(const Rect& frame) {
        auto layer = Layer::make();
        layer->setFrame(frame);
        layer->backgroundColor = Color{1, 1, 1, 1};
        return layer;
    }

    // Members are built in this order and destroyed in reverse: the desktop is made from main, and
    // the panel goes first while both still live.
    std::shared_ptr<async::ManualExecutor> main = std::make_shared<async::ManualExecutor>(100);
    std::shared_ptr<HeadlessDesktop> desktop = HeadlessDesktop::make(main);
    std::uint64_t windowNumber = 0;
    std::unique_ptr<LayerBackedPanel> panel;
};

TEST_F(LayerBackedPanelTest, RootLayerCoversThePanelAndFollowsItsFrame) {
    // The panel sits at (100, 50) on the screen, yet the root's bounds start at (0, 0): only the
    // size carries over.
    EXPECT_EQ(panel->rootLayer()->bounds, (Rect{{0, 0}, {800, 600}}));
    panel->setFrame({{0, 0}, {1920, 1080}});
    EXPECT_EQ(panel->rootLayer()->bounds, (Rect{{0, 0}, {1920, 1080}}));
    EXPECT_EQ(state().frame, (Rect{{0, 0}, {1920, 1080}}));
}

TEST_F(LayerBackedPanelTest, TicksOnlyWhileTheTreeHasSublayers) {
    EXPECT_FALSE(panel->isTicking());
    EXPECT_EQ(main->timerCount(), 0u);
    main->advanceBy(1);
    EXPECT_EQ(panel->composedFrameCount(), 0u);

    auto layer = square({{10, 20}, {30, 40}});
    panel->rootLayer()->addSublayer(layer);
    EXPECT_TRUE(panel->isTicking());
    EXPECT_EQ(main->timerCount(), 1u);
    panel->rootLayer()->addSublayer(square({{200, 200}, {5, 5}}));  // one tick at a time
    EXPECT_EQ(main->timerCount(), 1u);

    main->advanceBy(1);
    EXPECT_NEAR(static_cast<double>(panel->composedFrameCount()), 60, 1);
    const HeadlessPanelState shown = state();
    ASSERT_TRUE(shown.content.image);
    EXPECT_EQ(shown.content.image, panel->lastComposed().image);
    EXPECT_TRUE(shown.content.transform.isIdentity());
    EXPECT_EQ(shown.content.contentsScale, 1);
    // Panel-local points: the picture's frame holds both layers and no more than it must.
    const Rect& frame = shown.content.frame;
    EXPECT_LE(frame.minX(), 10);
    EXPECT_LE(frame.minY(), 20);
    EXPECT_GE(frame.maxX(), 205);
    EXPECT_GE(frame.maxY(), 205);
    // The two layers span x 10 to 205, 195 points, which leaves at most 5 for margin.
    EXPECT_LE(frame.size.width, 200);
    EXPECT_EQ(composedPixel(panel->lastComposed(), {25, 40}).a, 255);

    // Emptied: the picture goes once, the tick stops.
    for (const auto& sublayer : std::vector(panel->rootLayer()->sublayers())) sublayer->removeFromSuperlayer();
    // Counted after the removal but before time moves, so the rise of exactly one belongs to the
    // tick that clears the picture.
    const std::size_t updates = state().contentUpdates;
    main->advanceBy(1);
    EXPECT_FALSE(state().content.image);
    EXPECT_EQ(state().contentUpdates, updates + 1);
    EXPECT_FALSE(panel->isTicking());
    EXPECT_EQ(main->timerCount(), 0u);
    const std::size_t frames = panel->composedFrameCount();
    main->advanceBy(1);
    EXPECT_EQ(panel->composedFrameCount(), frames);

    // And starts again with the next layer.
    panel->rootLayer()->addSublayer(square({{10, 20}, {30, 40}}));
    main->advanceBy(LayerBackedPanel::tickInterval);
    EXPECT_TRUE(state().content.image);
}

TEST_F(LayerBackedPanelTest, EachTickShowsTheTreeAtTheMainExecutorsTime) {
    auto layer = square({{10, 10}, {20, 20}});
    layer->opacity = 0;
    // The fade starts 0.5 after now and lasts 0.5. The checks fall at 0.25, before it; at 0.75,
    // where opacity is (0.75 - 0.5) / 0.5 = 0.5; and at 1.25, after its end. One tick moves the
    // alpha by about 8.5 levels, which the tolerance of 10 covers.
    auto fade = LayerAnimation::basic(LayerAnimatableProperty::opacity, 0, 1, main->now() + 0.5, 0.5);
    layer->addAnimation(fade, "fade");
    panel->rootLayer()->addSublayer(layer);
    main->advanceBy(0.25);
    EXPECT_FALSE(state().content.image);  // still invisible
    main->advanceBy(0.5);                 // three quarters through the fade
    ASSERT_TRUE(state().content.image);
    EXPECT_NEAR(composedPixel(panel->lastComposed(), {20, 20}).a, 0.5 * 255, 10);
    // Once over, the animation is dropped and the model shows: nothing.
    main->advanceBy(0.5);
    EXPECT_TRUE(layer->animationKeys().empty());
    EXPECT_FALSE(state().content.image);
    EXPECT_TRUE(panel->isTicking());  // the layer is still there
}

TEST_F(LayerBackedPanelTest, ComposeNowShowsAtOnceAndAnEmptiedTreeIsTakenDown) {
    auto layer = square({{10, 10}, {20, 20}});
    panel->rootLayer()->addSublayer(layer);
    panel->composeNow();
    EXPECT_TRUE(state().content.image);
    layer->removeFromSuperlayer();
    // Runs what is ready without moving time on, so the pending tick has not fired yet.
    main->runUntilIdle();
    EXPECT_TRUE(panel->isTicking());  // the tick already pending takes the picture down
    main->advanceBy(LayerBackedPanel::tickInterval);
    EXPECT_FALSE(state().content.image);
    EXPECT_FALSE(panel->isTicking());
    EXPECT_EQ(main->timerCount(), 0u);
}

TEST_F(LayerBackedPanelTest, DestroyingThePanelWithATickPendingIsSafe) {
    const auto root = panel->rootLayer();
    root->addSublayer(square({{10, 10}, {20, 20}}));
    ASSERT_EQ(main->timerCount(), 1u);
    panel.reset();
    EXPECT_EQ(main->timerCount(), 0u);
    EXPECT_FALSE(desktop->panel(windowNumber));  // closed
    main->advanceBy(1);
    // The root outlives the panel in our hands: changing it reaches nothing.
    root->addSublayer(square({{50, 10}, {20, 20}}));
    EXPECT_EQ(main->timerCount(), 0u);
    main->advanceBy(1);
}

}  // namespace
}  // namespace plovtern

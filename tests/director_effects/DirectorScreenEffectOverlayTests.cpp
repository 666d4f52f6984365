/*
 * Plays effects on a headless desktop in virtual time and checks what becomes of the overlay
 * panels: which display gets one, where it sits, and when it is shown, reused and hidden. play()
 * picks a display, finds or makes its panel, shows it and adds layers that are removed after a
 * delay; when a removal leaves the root layer empty, the panel is hidden but kept. Tests step the
 * clock to either side of a deadline, so successive advances add up. Panel state is read from the
 * desktop, layers from the overlay's root.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "ScreenEffectTesting.hpp"
#include "support/CapturedLog.hpp"

namespace plovtern {
namespace {

using testing::at;
using testing::primitiveEffect;
using testing::ScreenEffectHarness;
using Primitive = DirectorScreenEffectPrimitive;
using Target = DirectorScreenEffectTarget;

const Rect petOnPrimary{{800, 400}, {200, 200}};  // centre (900, 500)

// Returns a snapshot of what the desktop holds for the panel's window number. Take a new one after
// each step in time or each play; an earlier result keeps the old visibility and frame.
HeadlessPanelState stateOf(const ScreenEffectHarness& h, const LayerBackedPanel& overlay) {
    return h.desktop->panel(overlay.panel().windowNumber()).value();
}

TEST(DirectorScreenEffectOverlay, OverlayIsAClickThroughScreenSaverLevelPanelShownWhileLayersExist) {
    ScreenEffectHarness h;
    ASSERT_TRUE(h.overlay->play(primitiveEffect(Primitive::screenFlash), at(100, 100), 1000, petOnPrimary, nullptr));

    const LayerBackedPanel* overlay = h.overlayOf(h.primary);
    ASSERT_NE(overlay, nullptr);
    const HeadlessPanelState shown = stateOf(h, *overlay);
    EXPECT_EQ(shown.level, WindowLevel::screenSaver);
    EXPECT_EQ(static_cast<int>(shown.level), DirectorScreenEffectOverlayController::overlayWindowLevel);
    EXPECT_EQ(shown.collectionBehavior, 337u);
    EXPECT_TRUE(shown.ignoresMouseEvents);
    EXPECT_FALSE(shown.hasShadow);
    EXPECT_FALSE(shown.isKey);
    EXPECT_TRUE(shown.visible);
    EXPECT_EQ(shown.frame, (Rect{{0, 0}, {1920, 1080}}));
    EXPECT_EQ(overlay->rootLayer()->bounds, (Rect{{0, 0}, {1920, 1080}}));

    // A press where the flash is drawn reaches the desktop, not the overlay.
    h.desktop->clickPrimary({300, 300});
    EXPECT_EQ(h.desktop->lastPointerTarget().kind, PointerTarget::Kind::desktop);

    // The flash lasts 1 s and its layer goes 0.1 s later, so the checks fall at 1.09 s and 1.11 s.
    h.advance(1.09);
    EXPECT_TRUE(stateOf(h, *overlay).visible);
    h.advance(0.02);
    EXPECT_FALSE(stateOf(h, *overlay).visible);
    EXPECT_TRUE(overlay->rootLayer()->sublayers().empty());
    // Hidden, not closed: it stays for the next effect, and nothing of ours keeps ticking.
    EXPECT_EQ(h.overlay->overlayWindowCount(), 1u);
    h.advance(0.1);
    EXPECT_EQ(h.main->timerCount(), 0u);
}

// Each effect removes its own layer at its own deadline, and the panel is hidden only once the
// root has no layers left. If the first removal hid the panel outright, the second flash would
// vanish 0.5 s early.
TEST(DirectorScreenEffectOverlay, TwoEffectsOnOneDisplayShareAnOverlayHiddenAfterTheLaterEnds) {
    ScreenEffectHarness h;
    const auto flash = primitiveEffect(Primitive::screenFlash);
    ASSERT_TRUE(h.overlay->play(flash, at(100, 100), 1000, petOnPrimary, nullptr));  // removed at 1.1
    h.advance(0.5);
    ASSERT_TRUE(h.overlay->play(flash, at(1800, 900), 1000, petOnPrimary, nullptr));  // removed at 1.6

    EXPECT_EQ(h.overlay->overlayWindowCount(), 1u);
    const LayerBackedPanel* overlay = h.overlayOf(h.primary);
    EXPECT_EQ(overlay->rootLayer()->sublayers().size(), 2u);

    h.advance(0.65);  // 1.15: the first is gone
    EXPECT_EQ(overlay->rootLayer()->sublayers().size(), 1u);
    EXPECT_TRUE(stateOf(h, *overlay).visible);
    h.advance(0.46);  // 1.61
    EXPECT_TRUE(overlay->rootLayer()->sublayers().empty());
    EXPECT_FALSE(stateOf(h, *overlay).visible);
}

// Overlays are made on first use and looked up by the display number written in decimal. Following
// a display through a move depends on that key: the frame changes but the number does not, so the
// same panel is found and refitted.
TEST(DirectorScreenEffectOverlay, EachDisplayGetsItsOwnOverlayKeyedByNumberThatFollowsItsFrame) {
    ScreenEffectHarness h;
    const DisplayId second = h.desktop->addScreen({{1920, 0}, {1280, 800}}, {{1920, 0}, {1280, 760}}, 1);
    const auto ring = primitiveEffect(Primitive::pointerLockRing);

    ASSERT_TRUE(h.overlay->play(ring, at(2000, 100), 500, petOnPrimary, nullptr));
    EXPECT_EQ(h.overlay->overlayWindowCount(), 1u);
    EXPECT_EQ(h.overlayOf(h.primary), nullptr);
    const LayerBackedPanel* secondOverlay = h.overlay->existingOverlayWindow(std::to_string(second));
    ASSERT_NE(secondOverlay, nullptr);
    EXPECT_EQ(stateOf(h, *secondOverlay).frame, (Rect{{1920, 0}, {1280, 800}}));
    // The rings sit at the point in the second display's own coordinates.
    EXPECT_EQ(secondOverlay->rootLayer()->sublayers().front()->position, (Point{80, 100}));

    ASSERT_TRUE(h.overlay->play(ring, at(10, 10), 500, petOnPrimary, nullptr));
    EXPECT_EQ(h.overlay->overlayWindowCount(), 2u);
    EXPECT_NE(h.overlayOf(h.primary), nullptr);

    // The display moves and grows: the next effect there moves the same overlay along.
    h.advance(1);
    h.desktop->moveScreen(second, {{-1440, 100}, {1440, 900}}, {{-1440, 100}, {1440, 860}});
    // Moving the display leaves the panel where it was; the next play() there brings its frame up
    // to date.
    EXPECT_EQ(stateOf(h, *secondOverlay).frame, (Rect{{1920, 0}, {1280, 800}}));
    ASSERT_TRUE(h.overlay->play(ring, at(-1400, 150), 500, petOnPrimary, nullptr));
    EXPECT_EQ(h.overlay->existingOverlayWindow(std::to_string(second)), secondOverlay);
    EXPECT_EQ(h.overlay->overlayWindowCount(), 2u);
    EXPECT_EQ(stateOf(h, *secondOverlay).frame, (Rect{{-1440, 100}, {1440, 900}}));
    EXPECT_EQ(secondOverlay->rootLayer()->bounds, (Rect{{0, 0}, {1440, 900}}));
    // The earlier rings lasted 0.5 s plus 0.25 s and were gone after the 1 s advance, so front()
    // is a ring of the new effect. Its position is (-1400, 150) less the new origin (-1440, 100).
    EXPECT_EQ(secondOverlay->rootLayer()->sublayers().front()->position, (Point{40, 50}));
}

// Number 0 counts as no number, so the key is built from the frame: x, y, width and height with
// one decimal each, joined by colons.
TEST(DirectorScreenEffectOverlay, DisplayWithoutNumberIsKeyedByItsFrame) {
    ScreenEffectHarness h;
    const Screen numberless{0, {{0, 0}, {1440, 900}}, {{0, 0}, {1440, 900}}, 1};
    LayerBackedPanel& made = h.overlay->overlayWindow(numberless);
    EXPECT_EQ(h.overlay->existingOverlayWindow("0.0:0.0:1440.0:900.0"), &made);
    EXPECT_EQ(&h.overlay->overlayWindow(numberless), &made);
    EXPECT_FALSE(made.panel().isVisible());  // made ordered out; each effect shows it
}

// remove() waits for the larger of the given delay and 0.01 s. Delays of zero, -3 s and 4 ms
// therefore all act after 10 ms, and a zero delay does not detach the layer inside the call.
TEST(DirectorScreenEffectOverlay, RemovalWaitsItsDelayAndAtLeastTenMilliseconds) {
    const struct {
        double delay;
        double waits;
    } cases[] = {{0, 0.01}, {-3, 0.01}, {0.004, 0.01}, {0.5, 0.5}};
    for (const auto& c : cases) {
        ScreenEffectHarness h;
        Layer& root = h.rootOf(h.primary);
        // A new panel starts out hidden and no effect is played here, so it is shown by hand;
        // otherwise the final visibility check would prove nothing.
        h.overlay->overlayWindow(*h.screenOf(h.primary)).panel().orderFront();
        auto layer = Layer::make();
        root.addSublayer(layer);
        h.overlay->remove(layer, c.delay);
        h.advance(c.waits - 0.005);
        EXPECT_EQ(layer->superlayer(), &root) << c.delay;
        EXPECT_TRUE(h.overlayOf(h.primary)->panel().isVisible());
        h.advance(0.006);
        EXPECT_EQ(layer->superlayer(), nullptr) << c.delay;
        EXPECT_FALSE(h.overlayOf(h.primary)->panel().isVisible()) << c.delay;
    }
}

// Removal timers must neither own the controller nor rely on it. The expired weak pointer shows
// that no pending callback holds a strong reference, and the 2 s advance then runs past the
// projectile's last deadline, 0.72 + 0.38 + 0.15 = 1.25 s, with the controller already destroyed.
TEST(DirectorScreenEffectOverlay, PendingRemovalsOutliveTheController) {
    ScreenEffectHarness h;
    ASSERT_TRUE(h.overlay->play(primitiveEffect(Primitive::projectile), at(1500, 800), 1000, petOnPrimary, nullptr));
    std::weak_ptr<DirectorScreenEffectOverlayController> weak = h.overlay;
    h.overlay.reset();
    EXPECT_TRUE(weak.expired());
    h.advance(2);  // the timers fire into a tree that is gone
    EXPECT_EQ(h.main->timerCount(), 0u);
}

// The point (-500, -500) is on neither display, so the choice falls to the pet's display, and with
// the pet at (5000, 5000) to the primary. A target given relative to the pet resolves beside it,
// here on the second display.
TEST(DirectorScreenEffectOverlay, PlayPicksTheTargetsDisplayElseThePetsElseThePrimary) {
    const Rect petOnSecond{{2400, 300}, {200, 200}};
    const Rect petNowhere{{5000, 5000}, {200, 200}};
    const struct {
        Target target;
        Rect pet;
        bool onSecond;
    } cases[] = {
        {at(100, 100), petOnSecond, false},
        {at(-500, -500), petOnSecond, true},
        {at(-500, -500), petNowhere, false},
        {Target{Target::Pet{"right", 0, 0}}, petOnSecond, true},
    };
    for (const auto& c : cases) {
        ScreenEffectHarness h;
        const DisplayId second = h.desktop->addScreen({{1920, 0}, {1280, 800}}, {{1920, 0}, {1280, 760}}, 1);
        ASSERT_TRUE(h.overlay->play(primitiveEffect(Primitive::impactBurst), c.target, 300, c.pet, nullptr));
        ASSERT_EQ(h.overlay->overlayWindowCount(), 1u);
        const LayerBackedPanel* overlay = h.overlayOf(c.onSecond ? second : h.primary);
        ASSERT_NE(overlay, nullptr) << c.onSecond;
        EXPECT_TRUE(overlay->panel().isVisible());
    }
}

// The line is logged once per spell without compositing, not once per declined effect. Two plays
// in the first spell give one line; after a play has succeeded in between, the next decline logs
// again and the count becomes two.
TEST(DirectorScreenEffectOverlay, ADesktopThatDoesNotCompositeGetsNoOverlayAndOneLogLine) {
    ScreenEffectHarness h;
    testing::CapturedLog log;
    const auto skipped = [&] {
        const auto lines = log.lines();
        return std::count(lines.begin(), lines.end(),
                          "Plovtern screen effects skipped: the desktop has no compositing manager");
    };
    // Its clear pixels would be black over the whole display for as long as the effect plays.
    h.desktop->setCompositing(false);
    EXPECT_FALSE(h.overlay->play(primitiveEffect(Primitive::screenFlash), at(100, 100), 1000, petOnPrimary, nullptr));
    EXPECT_FALSE(h.overlay->play(primitiveEffect(Primitive::trail), at(100, 100), 1000, petOnPrimary, nullptr));
    EXPECT_EQ(h.overlay->overlayWindowCount(), 0u);
    for (const auto& panel : h.desktop->panels()) EXPECT_FALSE(panel.visible);
    EXPECT_EQ(skipped(), 1);

    h.desktop->setCompositing(true);
    ASSERT_TRUE(h.overlay->play(primitiveEffect(Primitive::screenFlash), at(100, 100), 1000, petOnPrimary, nullptr));
    EXPECT_TRUE(stateOf(h, *h.overlayOf(h.primary)).visible);
    // A later stop is said again.
    h.desktop->setCompositing(false);
    EXPECT_FALSE(h.overlay->play(primitiveEffect(Primitive::trail), at(100, 100), 1000, petOnPrimary, nullptr));
    EXPECT_EQ(skipped(), 2);
}

// play() returns false in each case here, but how far it gets differs. Without a pet frame or a
// display it stops before making a panel; with nothing to draw it has already made and shown one,
// which is left empty on screen.
TEST(DirectorScreenEffectOverlay, PlayDeclinesWithoutWindowOrDisplayOrDrawing) {
    ScreenEffectHarness h;
    // No pet window: nothing is made.
    EXPECT_FALSE(h.overlay->play(primitiveEffect(Primitive::trail), at(10, 10), 300, std::nullopt, nullptr));
    EXPECT_EQ(h.overlay->overlayWindowCount(), 0u);

    // No displays at all.
    ScreenEffectHarness bare(false);
    EXPECT_FALSE(bare.overlay->play(primitiveEffect(Primitive::trail), at(10, 10), 300, petOnPrimary, nullptr));
    EXPECT_EQ(bare.overlay->overlayWindowCount(), 0u);

    // Neither a primitive nor a sprite atlas; a sprite atlas without prepared frames.
    DirectorScreenEffectDefinition nothing;
    nothing.effectId = "nothing";
    EXPECT_FALSE(h.overlay->play(nothing, at(10, 10), 300, petOnPrimary, nullptr));
    DirectorScreenEffectDefinition atlas;
    atlas.effectId = "atlas";
    atlas.kind = DirectorScreenEffectKind::spriteAtlas;
    atlas.spriteAtlas = DirectorScreenEffectSpriteAtlasDefinition{};
    EXPECT_FALSE(h.overlay->play(atlas, at(10, 10), 300, petOnPrimary, nullptr));
    EXPECT_FALSE(h.overlay->play(atlas, at(10, 10), 300, petOnPrimary,
                                 std::make_shared<DirectorPreparedScreenEffectAtlas>()));

    // The overlay stays shown, empty, until the next pass over empty overlays.
    const LayerBackedPanel* overlay = h.overlayOf(h.primary);
    ASSERT_NE(overlay, nullptr);
    EXPECT_TRUE(overlay->panel().isVisible());
    // No layer was added, so no removal is pending that would hide the panel; the pass has to be
    // called.
    h.overlay->hideEmptyOverlayWindows();
    EXPECT_FALSE(overlay->panel().isVisible());
}

// The fixed tails decide when the last layer goes at this length. The projectile's burst starts at
// 0.00072 s, lasts its minimum of 0.28 s and is removed 0.15 s later, at 0.43072 s. For the radial
// emitter the rings outlast the rays, 0.25085 s against about 0.151 s; with a 2 s effect it is the
// other way round.
TEST(DirectorScreenEffectOverlay, EachPrimitiveDrawsItsLayersForAtLeastOneMillisecond) {
    const struct {
        Primitive primitive;
        std::size_t layers;
        double lastRemoval;  // seconds after play, with 1 ms
    } cases[] = {
        {Primitive::pointerLockRing, 3, 0.001 + 0.25},
        {Primitive::projectile, 1 + 10, 0.72 * 0.001 + 0.28 + 0.15},
        {Primitive::radialEmitter, 12 + 3, 0.25 + 0.85 * 0.001},
        {Primitive::trail, 1, 0.001 + 0.15},
        {Primitive::screenFlash, 1, 0.001 + 0.1},
        {Primitive::impactBurst, 10, 0.001 + 0.15},
    };
    for (const auto& c : cases) {
        ScreenEffectHarness h;
        // A duration of 0 still draws for 1 ms.
        ASSERT_TRUE(h.overlay->play(primitiveEffect(c.primitive), at(600, 600), 0, petOnPrimary, nullptr));
        const Layer& root = *h.overlayOf(h.primary)->rootLayer();
        EXPECT_EQ(root.sublayers().size(), c.layers) << toString(c.primitive);
        h.advance(c.lastRemoval - 0.002);
        EXPECT_FALSE(root.sublayers().empty()) << toString(c.primitive);
        h.advance(0.004);
        EXPECT_TRUE(root.sublayers().empty()) << toString(c.primitive);
        EXPECT_FALSE(h.overlayOf(h.primary)->panel().isVisible());
    }
}

// The primary display starts at (0, 0), so desktop and layer coordinates agree here. The beam is
// the first layer of the first effect and the trail the only layer of the second, hence front()
// and back(). The trail zigzags in between, so only its ends are compared.
TEST(DirectorScreenEffectOverlay, ProjectileAndTrailRunFromThePetCentreToTheTarget) {
    ScreenEffectHarness h;
    ASSERT_TRUE(h.overlay->play(primitiveEffect(Primitive::projectile), at(1500, 800), 1000, petOnPrimary, nullptr));
    ASSERT_TRUE(h.overlay->play(primitiveEffect(Primitive::trail), at(1500, 800), 1000, petOnPrimary, nullptr));
    const auto& layers = h.overlayOf(h.primary)->rootLayer()->sublayers();
    EXPECT_EQ(layers.front()->path, LayerPath::line({900, 500}, {1500, 800}));
    const auto& trail = layers.back()->path.elements();
    EXPECT_EQ(std::get<LayerPath::MoveTo>(trail.front()).point, (Point{900, 500}));
    EXPECT_EQ(std::get<LayerPath::LineTo>(trail.back()).point, (Point{1500, 800}));
}

// The rings centre on the pointer plus the target's offset: (2100 + 20, 300 - 10) is (2120, 290)
// on the desktop and (200, 290) on the second display, which the pointer selects.
TEST(DirectorScreenEffectOverlay, PointerLockRingsPulseAroundThePointer) {
    ScreenEffectHarness h;
    const DisplayId second = h.desktop->addScreen({{1920, 0}, {1280, 800}}, {{1920, 0}, {1280, 760}}, 1);
    h.desktop->movePointer({2100, 300});
    const auto effect = primitiveEffect(Primitive::pointerLockRing,
                                        JSONValue(JSONValue::Object{{"primaryColor", "#ff8800"}}));
    const double start = h.now();
    ASSERT_TRUE(h.overlay->play(effect, Target{Target::Pointer{"locked", 20, -10}}, 2000, petOnPrimary, nullptr));

    const Color orange{1, 0x88 / 255.0, 0, 1};
    // A reference to the layer's own list, not a copy: the size checks after each advance rely on
    // it following removals.
    const auto& rings = h.overlay->existingOverlayWindow(std::to_string(second))->rootLayer()->sublayers();
    ASSERT_EQ(rings.size(), 3u);
    const struct {
        double diameter;
        Color colour;
    } expected[] = {{56, orange}, {80, directorSystemColor::yellow}, {104, orange}};
    for (std::size_t i = 0; i < 3; ++i) {
        const Layer& ring = *rings[i];
        const double d = expected[i].diameter;
        EXPECT_EQ(ring.kind(), Layer::Kind::shape);
        EXPECT_EQ(ring.frame(), (Rect{{200 - d / 2, 290 - d / 2}, {d, d}}));
        EXPECT_EQ(ring.anchorPoint, (Point{0.5, 0.5}));
        EXPECT_EQ(ring.path, LayerPath::ellipseIn({{0, 0}, {d, d}}));
        EXPECT_EQ(ring.fillColor, std::nullopt);
        EXPECT_EQ(ring.strokeColor, expected[i].colour);
        EXPECT_EQ(ring.shadowColor, expected[i].colour);
        EXPECT_EQ(ring.lineWidth, 2.5);
        EXPECT_EQ(ring.shadowOpacity, static_cast<double>(0.75f));
        EXPECT_EQ(ring.shadowRadius, 8);
        // The resting opacity is 0, so a ring stays unseen until its animation begins. For this 2
        // s effect the starts are 0, 0.24 and 0.48 s.
        EXPECT_EQ(ring.opacity, 0);
        ASSERT_NE(ring.animation("directorRingOpacity"), nullptr);
        EXPECT_DOUBLE_EQ(ring.animation("directorRingOpacity")->beginTime, start + i * 0.12 * 2);
        EXPECT_DOUBLE_EQ(ring.animation("directorRingScale")->beginTime, start + i * 0.12 * 2);
    }
    // The three rings go together at 2 + 0.25 s, whatever their staggered starts.
    h.advance(2.249);
    EXPECT_EQ(rings.size(), 3u);
    h.advance(0.002);
    EXPECT_TRUE(rings.empty());
}

}  // namespace
}  // namespace plovtern

#include <gtest/gtest.h>

#include "ScreenEffectTesting.hpp"

// What the overlays show, composed at chosen instants of virtual time.

namespace plovtern {
namespace {

using testing::at;
using testing::primitiveEffect;
using testing::ScreenEffectHarness;
using Primitive = DirectorScreenEffectPrimitive;

const Rect pet{{100, 100}, {100, 100}};

// The straight (unpremultiplied) colour channel of a premultiplied pixel.
double channel(std::uint8_t value, std::uint8_t alpha) { return alpha == 0 ? 0 : double(value) / double(alpha); }

TEST(DirectorScreenEffectPixels, ImpactBurstRayShowsThePrimaryColourMidAnimationAndNothingAfter) {
    ScreenEffectHarness h;
    const auto effect = primitiveEffect(
        Primitive::impactBurst, JSONValue(JSONValue::Object{{"primaryColor", "#ff0000"}, {"secondaryColor", "#0000ff"}}));
    ASSERT_TRUE(h.overlay->play(effect, at(500, 500), 1000, pet, nullptr));

    EXPECT_EQ(h.pixelAt({530, 500}).a, 0);  // nothing before the stroke has begun to show
    h.advance(0.5);
    // Ray 0 runs along +x from 10 to 68 points out; at half time it is drawn past 50 and fully opaque.
    for (const double x : {515.0, 530.0, 555.0}) {
        const RGBA8 pixel = h.pixelAt({x, 500});
        EXPECT_GT(pixel.a, 200) << x;
        EXPECT_GT(pixel.r, 200) << x;
        EXPECT_LT(pixel.b, 40) << x;
    }
    // Ray 5 (pointing left) is secondary; beyond the rays' ends and their glow nothing is drawn.
    const RGBA8 left = h.pixelAt({470, 500});
    EXPECT_GT(left.b, 200);
    EXPECT_LT(left.r, 40);
    EXPECT_EQ(h.pixelAt({500, 600}).a, 0);

    h.advance(0.66);  // 1.16 s: every ray is gone
    EXPECT_EQ(h.pixelAt({530, 500}), RGBA8{});
    EXPECT_FALSE(h.overlayOf(h.primary)->panel().isVisible());
}

TEST(DirectorScreenEffectPixels, ScreenFlashTintsTheWholeDisplayInItsColour) {
    const struct {
        const char* colour;
        Color expected;
    } cases[] = {
        {nullptr, directorSystemColor::cyan},
        {"#ff8800", Color{1, 0x88 / 255.0, 0, 1}},
    };
    for (const auto& c : cases) {
        ScreenEffectHarness h;
        const auto effect = c.colour ? primitiveEffect(Primitive::screenFlash,
                                                       JSONValue(JSONValue::Object{{"primaryColor", c.colour}}))
                                     : primitiveEffect(Primitive::screenFlash);
        ASSERT_TRUE(h.overlay->play(effect, at(500, 500), 1000, pet, nullptr));
        h.advance(0.12);
        for (const Point point : {Point{1, 1}, Point{960, 540}, Point{1918, 1078}, Point{5, 1070}}) {
            const RGBA8 pixel = h.pixelAt(point);
            // 0.22 of the colour at the flash's eased opacity (about 0.44 here).
            EXPECT_GT(pixel.a, 15) << point.x << "," << point.y;
            EXPECT_LT(pixel.a, 40) << point.x << "," << point.y;
            EXPECT_NEAR(channel(pixel.r, pixel.a), c.expected.red, 0.1);
            EXPECT_NEAR(channel(pixel.g, pixel.a), c.expected.green, 0.1);
            EXPECT_NEAR(channel(pixel.b, pixel.a), c.expected.blue, 0.1);
        }
        h.advance(1);
        EXPECT_EQ(h.pixelAt({960, 540}), RGBA8{});
    }
}

TEST(DirectorScreenEffectPixels, PointerLockRingsDrawOnTheDisplayUnderThePointer) {
    ScreenEffectHarness h;
    const DisplayId second = h.desktop->addScreen({{1920, 0}, {1280, 800}}, {{1920, 0}, {1280, 760}}, 1);
    h.desktop->movePointer({2400, 400});
    const auto effect = primitiveEffect(Primitive::pointerLockRing,
                                        JSONValue(JSONValue::Object{{"primaryColor", "#ff0000"}}));
    ASSERT_TRUE(h.overlay->play(effect, std::nullopt, 1000, pet, nullptr));
    h.advance(0.16);  // the inner ring at its brightest, scaled to 0.65 + 0.7 x eased time
    const double scale = 0.65 + 0.7 * layerTiming(LayerTimingFunction::easeOut, 0.16);
    const RGBA8 onRing = h.pixelAt({2400 + 28 * scale, 400}, second);
    EXPECT_GT(onRing.a, 150);
    EXPECT_GT(onRing.r, 150);
    EXPECT_LT(onRing.g, 60);
    EXPECT_EQ(h.pixelAt({2400, 400}, second).a, 0);
    h.advance(1.1);
    EXPECT_EQ(h.pixelAt({2400 + 28 * scale, 400}, second), RGBA8{});
}

}  // namespace
}  // namespace plovtern

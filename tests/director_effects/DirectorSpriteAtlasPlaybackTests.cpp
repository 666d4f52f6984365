/*
 * Checks how the overlay controller plays a sprite atlas, from both ends: the layers and
 * animations it builds, and the pixels that result. The first fixture adds sprites to a detached
 * root layer and reads positions, transforms, key times and presentation values. The second adds
 * them to the harness's root for the primary display and samples one composed pixel. Time in both
 * is the harness's virtual clock, so nothing moves until a test advances it, and begin times can
 * be compared exactly with the current time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "AtlasFixtures.hpp"
#include "ScreenEffectTesting.hpp"
#include "director_effects/DirectorScreenEffectAtlasCache.hpp"
#include "platform/async/Async.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

using testing::cellColour;
using Frames = std::vector<std::shared_ptr<const BitmapImage>>;
using Controller = DirectorScreenEffectOverlayController;

// The asset describes a grid of 4 columns and 2 rows with 8 cells, whatever the number of frames a
// test passes. Playback is expected to follow the frames handed over, so tests with 1, 2, 3 or 4
// frames can share this definition.
DirectorScreenEffectSpriteAtlasDefinition spriteAtlas(std::int64_t cellWidth = 40, std::int64_t cellHeight = 20) {
    DirectorScreenEffectSpriteAtlasDefinition definition;
    definition.asset.assetId = "asset.sparks";
    definition.asset.atlas = {4, 2, 8, cellWidth, cellHeight, std::nullopt};
    definition.fps = 12;
    return definition;
}

// Colours run along rows of four, so frame 5 gets cellColour(1, 1). Callers that take
// frames.front() need a count of at least 1.
Frames solidFrames(std::size_t count, std::uint32_t width = 40, std::uint32_t height = 20) {
    Frames frames;
    for (std::size_t i = 0; i < count; ++i)
        frames.push_back(testing::solidFrame(width, height, cellColour(static_cast<std::uint32_t>(i % 4),
                                                                       static_cast<std::uint32_t>(i / 4))));
    return frames;
}

// The z rotation of a transform in degrees, in [0, 360).
double rotationDegrees(const AffineTransform& transform) {
    // atan2 yields -180 to 180, so a turn of -90 comes out as 270.
    const double degrees = std::atan2(transform.b, transform.a) * 180 / std::numbers::pi;
    return degrees < 0 ? degrees + 360 : degrees;
}

// Brings an expected angle into the range rotationDegrees returns. fmod keeps the sign of its
// argument, so -8.664 stays negative and needs the extra turn to become 351.336.
double normalizedDegrees(double degrees) {
    const double turned = std::fmod(degrees, 360);
    return turned < 0 ? turned + 360 : turned;
}

// Sprites are added to a root layer of their own on the primary display; `remove` of the controller takes
// them out again on the main executor's virtual clock.
class SpriteAtlasPlaybackTest : public ::testing::Test {
protected:
    // Returns just the layers this call added, by noting the sublayer count first and copying the
    // tail, which relies on new sprites being appended. The shared pointers keep the layers alive
    // after they leave the root. The check is EXPECT because ASSERT can't be used in a function
    // that returns a value.
    std::vector<std::shared_ptr<Layer>> play(const DirectorScreenEffectSpriteAtlasDefinition& definition,
                                             const Frames& frames, double duration, Point at = {500, 400}) {
        const std::size_t before = root->sublayers().size();
        EXPECT_TRUE(harness.overlay->addSpriteAtlas(*root, screen, at, definition, frames, frames.front(), duration));
        return {root->sublayers().begin() + static_cast<std::ptrdiff_t>(before), root->sublayers().end()};
    }

    // Must stay the first member: the initializer of screen reads the harness, and members are
    // initialized in declaration order.
    testing::ScreenEffectHarness harness;
    Screen screen = *harness.screenOf(harness.primary);
    std::shared_ptr<Layer> root = [] {
        auto layer = Layer::make();
        layer->bounds = Rect{{0, 0}, {1920, 1080}};
        return layer;
    }();
};

// The times in each row follow from key times j / (n - 1) scaled by the duration. Four frames over
// 1.5 s change at 0.5, 1.0 and 1.5 s, so the last frame appears just as the duration ends and is
// then held. Two frames over 1 s show the first one for the whole second.
TEST_F(SpriteAtlasPlaybackTest, FramesAreSpreadEvenlyOverTheDurationAndTheLastIsHeld) {
    const struct {
        std::size_t frames;
        double duration;
        std::vector<std::pair<double, std::size_t>> shownAt;  // seconds after the start -> frame index
    } cases[] = {
        {1, 1.0, {{0, 0}, {0.5, 0}, {3, 0}}},
        {2, 1.0, {{0, 0}, {0.99, 0}, {1.0, 1}, {3, 1}}},
        {4, 1.5, {{0, 0}, {0.49, 0}, {0.51, 1}, {1.01, 2}, {1.49, 2}, {1.5, 3}, {4, 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames");
        const Frames frames = solidFrames(c.frames);
        const auto layers = play(spriteAtlas(), frames, c.duration);
        ASSERT_EQ(layers.size(), 1u);
        const Layer& sprite = *layers.front();
        EXPECT_EQ(sprite.contents, frames.front());

        const LayerAnimation* contents = sprite.animation("directorSpriteAtlasContents");
        // A single frame needs no contents animation, as the layer's own contents already show it.
        // The branch also keeps the key time formula from dividing by zero.
        if (c.frames < 2) {
            EXPECT_EQ(contents, nullptr);
        } else {
            ASSERT_NE(contents, nullptr);
            EXPECT_EQ(contents->calculationMode, LayerCalculationMode::discrete);
            EXPECT_EQ(contents->beginTime, harness.now());
            EXPECT_EQ(contents->duration, c.duration);
            EXPECT_EQ(contents->fillMode, LayerFillMode::forwards);
            EXPECT_FALSE(contents->removedOnCompletion);
            std::vector<double> keyTimes;
            // The vectors are compared exactly, so the quotient here has to be formed the same way
            // as the controller's.
            for (std::size_t j = 0; j < c.frames; ++j) keyTimes.push_back(double(j) / double(c.frames - 1));
            EXPECT_EQ(contents->keyTimes, keyTimes);
        }
        for (const auto& [after, index] : c.shownAt)
            EXPECT_EQ(sprite.presentationContents(harness.now() + after), frames[index]) << "at " << after << " s";
    }
}

TEST_F(SpriteAtlasPlaybackTest, EachSpriteFadesInHoldsItsOpacityAndFadesOut) {
    auto definition = spriteAtlas();
    definition.opacity = 0.8;
    const auto layers = play(definition, solidFrames(3), 2.0);
    ASSERT_EQ(layers.size(), 1u);
    const Layer& sprite = *layers.front();
    // The layer's own opacity is zero, and the fade animation alone makes the sprite visible. That
    // is why a copy stays hidden before its animation begins.
    EXPECT_EQ(sprite.opacity, 0);
    const LayerAnimation* fade = sprite.animation("directorSpriteAtlasOpacity");
    ASSERT_NE(fade, nullptr);
    EXPECT_EQ(fade->values, (std::vector<LayerAnimationValue>{0.0, 0.8, 0.8, 0.0}));
    // Over 2 s the sprite reaches 0.8 at 0.12 s and starts to fade at 1.84 s. The sample at 0.5 s
    // below therefore lies on the plateau, and the one at 1.99 s in the fade-out.
    EXPECT_EQ(fade->keyTimes, (std::vector<double>{0, 0.06, 0.92, 1}));
    EXPECT_EQ(fade->timingFunction, LayerTimingFunction::easeOut);
    EXPECT_EQ(fade->fillMode, LayerFillMode::forwards);
    EXPECT_FALSE(fade->removedOnCompletion);
    EXPECT_EQ(fade->beginTime, harness.now());
    EXPECT_EQ(fade->duration, 2.0);

    const double start = harness.now();
    EXPECT_EQ(sprite.presentationOpacity(start), 0);
    EXPECT_NEAR(sprite.presentationOpacity(start + 0.5), 0.8, 1e-9);
    EXPECT_NEAR(sprite.presentationOpacity(start + 2.0), 0, 1e-9);
    EXPECT_LT(sprite.presentationOpacity(start + 1.99), 0.8);
}

// Four copies sit near 0, 90, 180 and 270 degrees on radii of 100 and 50, each pulled in by its
// own fixed factor: 91.198 is 0.91198 of 100, and 41.3195 is 0.82639 of 50. Turned copies take
// their angle on the ellipse plus a fixed deviation, such as 90 + 3.924, and the definition's
// rotation is added on top, giving 123.924 for 30 degrees. The variation must be repeatable per
// index for these numbers to hold.
TEST_F(SpriteAtlasPlaybackTest, SpawnsSitOnAnEllipseAroundThePointAndTurnWithIt) {
    const struct {
        const char* name;
        std::int64_t count;
        bool randomizeRotation;
        double rotation;
        std::vector<Point> offsets;
        std::vector<double> angles;
    } cases[] = {
        {"one copy, exactly on the point", 1, true, 0, {{0, 0}}, {0}},
        {"four copies", 4, false, 0, {{91.198, 0}, {0, 41.3195}, {-92.08, 0}, {0, -41.7605}}, {0, 0, 0, 0}},
        {"four turned copies", 4, true, 0, {{91.198, 0}, {0, 41.3195}, {-92.08, 0}, {0, -41.7605}},
         {-8.664, 93.924, 172.512, 275.1}},
        {"four turned copies, all turned further", 4, true, 30, {{91.198, 0}, {0, 41.3195}, {-92.08, 0}, {0, -41.7605}},
         {21.336, 123.924, 202.512, 305.1}},
    };
    const Point at{500, 400};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto definition = spriteAtlas();
        definition.spawn = {c.count, 100, 50, 0, c.randomizeRotation};
        definition.rotationDegrees = c.rotation;
        const auto layers = play(definition, solidFrames(2), 1.0, at);
        ASSERT_EQ(layers.size(), c.offsets.size());
        for (std::size_t i = 0; i < layers.size(); ++i) {
            SCOPED_TRACE("copy " + std::to_string(i));
            // The static helper and the placed layers are checked against the same table, so the
            // two can't drift apart.
            const auto offset = Controller::spriteAtlasSpawnOffset(std::int64_t(i), c.count, definition);
            EXPECT_NEAR(offset.x, c.offsets[i].x, 1e-9);
            EXPECT_NEAR(offset.y, c.offsets[i].y, 1e-9);
            EXPECT_NEAR(layers[i]->position.x, at.x + c.offsets[i].x, 1e-9);
            EXPECT_NEAR(layers[i]->position.y, at.y + c.offsets[i].y, 1e-9);
            EXPECT_EQ(layers[i]->anchorPoint, (Point{0.5, 0.5}));
            // Zero is checked as an exact identity, because a tiny negative angle would be
            // reported as almost 360 and miss a comparison with 0.
            if (c.angles[i] == 0) {
                EXPECT_TRUE(layers[i]->transform.isIdentity());
            } else {
                EXPECT_NEAR(rotationDegrees(layers[i]->transform), normalizedDegrees(c.angles[i]), 1e-9);
            }
            EXPECT_EQ(layers[i]->animation("directorSpriteAtlasOpacity")->beginTime, harness.now());
        }
        // The clock hasn't moved, so the controller's own removal is still pending and the root is
        // cleared by hand for the next case.
        for (const auto& layer : layers) layer->removeFromSuperlayer();
    }
}

TEST_F(SpriteAtlasPlaybackTest, StaggeredCopiesStartAndLeaveOneAfterAnother) {
    auto definition = spriteAtlas();
    // The fourth value is the stagger in milliseconds: 100 makes the copies begin at 0, 0.1 and
    // 0.2 s.
    definition.spawn = {3, 80, 80, 100, false};
    const double start = harness.now();
    const auto layers = play(definition, solidFrames(2), 1.0);
    ASSERT_EQ(layers.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(layers[i]->animation("directorSpriteAtlasContents")->beginTime, start + 0.1 * double(i), 1e-12);
        EXPECT_NEAR(layers[i]->animation("directorSpriteAtlasOpacity")->beginTime, start + 0.1 * double(i), 1e-12);
    }
    // A copy waiting for its turn is invisible.
    EXPECT_EQ(layers[2]->presentationOpacity(start + 0.15), 0);

    // Each copy outlasts its 1 s of playback a little: the first is still there at 1.09 s and gone
    // by 1.11 s, and the others follow 0.1 s apart.
    const std::vector<std::pair<double, std::size_t>> remaining{{1.09, 3}, {1.11, 2}, {1.21, 1}, {1.31, 0}};
    for (const auto& [at, count] : remaining) {
        // The table holds times since the start while advance takes a step, hence the subtraction
        // of the current time.
        harness.advance(start + at - harness.now());
        EXPECT_EQ(root->sublayers().size(), count) << "at " << at << " s";
    }
}

// The anchor moves the position and leaves the layer's own anchor point in the middle. With y
// pointing up, "top" puts the centre half a height below the target, 400 - 20 / 2 = 390, and
// "left" puts it half a width to the right, 500 + 40 / 2 = 520. Names are case-sensitive: "Bottom"
// falls back to the centre.
TEST_F(SpriteAtlasPlaybackTest, TheAnchorNamesThePointOfTheSpriteOnTheTarget) {
    const Point at{500, 400};
    const struct {
        const char* anchor;
        Point unit;
        Point spriteMiddle;  // where the sprite's centre ends up (a 40 x 20 sprite)
    } cases[] = {
        {"center", {0.5, 0.5}, {500, 400}}, {"top", {0.5, 1}, {500, 390}},   {"bottom", {0.5, 0}, {500, 410}},
        {"left", {0, 0.5}, {520, 400}},     {"right", {1, 0.5}, {480, 400}}, {"Bottom", {0.5, 0.5}, {500, 400}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Controller::spriteAnchorPoint(c.anchor), c.unit) << c.anchor;
        auto definition = spriteAtlas();
        definition.anchor = c.anchor;
        const auto layers = play(definition, solidFrames(1), 1.0, at);
        ASSERT_EQ(layers.size(), 1u);
        EXPECT_EQ(layers.front()->position, c.spriteMiddle) << c.anchor;
        EXPECT_EQ(layers.front()->anchorPoint, (Point{0.5, 0.5})) << c.anchor;
        layers.front()->removeFromSuperlayer();
    }
}

// Size is the cell size times the scale, so 128 at 0.5 gives 64. A blend mode that isn't
// recognised falls back to sourceOver. With random rotation off, all three copies must share one
// transform.
TEST_F(SpriteAtlasPlaybackTest, RotationBlendingAndSize) {
    const struct {
        const char* name;
        double rotation;
        const char* blendMode;
        double scale;
        std::int64_t cell;
        AffineTransform transform;
        LayerCompositingFilter filter;
        Size size;
    } cases[] = {
        {"plain", 0, "normal", 1, 40, {}, LayerCompositingFilter::sourceOver, {40, 40}},
        {"quarter turn", 90, "screen", 1, 40, {0, 1, -1, 0, 0, 0}, LayerCompositingFilter::screen, {40, 40}},
        {"half size", -90, "additive", 0.5, 128, {0, -1, 1, 0, 0, 0}, LayerCompositingFilter::plusLighter, {64, 64}},
        {"unknown blend", 0, "multiply", 2, 10, {}, LayerCompositingFilter::sourceOver, {20, 20}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto definition = spriteAtlas(c.cell, c.cell);
        definition.rotationDegrees = c.rotation;
        definition.blendMode = c.blendMode;
        definition.scale = c.scale;
        definition.spawn = {3, 60, 60, 0, false};
        const auto layers = play(definition, solidFrames(2, std::uint32_t(c.cell), std::uint32_t(c.cell)), 1.0);
        ASSERT_EQ(layers.size(), 3u);
        for (const auto& layer : layers) {
            // The matrix entries are compared with a tolerance because the cosine of 90 degrees
            // isn't exactly zero in floating point, while an unrotated sprite must be exactly the
            // identity.
            EXPECT_NEAR(layer->transform.a, c.transform.a, 1e-12);
            EXPECT_NEAR(layer->transform.b, c.transform.b, 1e-12);
            EXPECT_NEAR(layer->transform.c, c.transform.c, 1e-12);
            EXPECT_NEAR(layer->transform.d, c.transform.d, 1e-12);
            EXPECT_EQ(layer->transform.isIdentity(), c.rotation == 0);
            EXPECT_EQ(layer->compositingFilter, c.filter);
            EXPECT_EQ(layer->bounds, (Rect{{0, 0}, c.size}));
            EXPECT_EQ(layer->contentsGravity, LayerContentsGravity::resizeAspect);
            layer->removeFromSuperlayer();
        }
    }
}

TEST_F(SpriteAtlasPlaybackTest, ThePointIsTakenIntoTheDisplaysOwnCoordinates) {
    const DisplayId second = harness.desktop->addScreen({{1920, 200}, {1280, 800}}, {{1920, 200}, {1280, 770}}, 2);
    // play passes this member on, so replacing it is what directs the sprite to the second
    // display. Subtracting that display's origin gives 2020 - 1920 and 300 - 200, which is (100,
    // 100).
    screen = *harness.screenOf(second);
    const auto layers = play(spriteAtlas(), solidFrames(1), 1.0, {2020, 300});
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers.front()->position, (Point{100, 100}));
}

}  // namespace
}  // namespace plovtern

namespace plovtern {
namespace {

// What a person sees: the overlay of the primary display composed at chosen instants of virtual time.
class SpriteAtlasPixelsTest : public ::testing::Test {
protected:
    // ASSERT leaves only this helper, so a calling test carries on after a failure here.
    void play(const DirectorScreenEffectSpriteAtlasDefinition& definition, const Frames& frames, double duration) {
        Layer& root = harness.rootOf(harness.primary);
        ASSERT_TRUE(
            harness.overlay->addSpriteAtlas(root, *harness.screenOf(harness.primary), at, definition, frames,
                                            frames.front(), duration));
    }
    RGBA8 seen() { return harness.pixelAt(at); }

    testing::ScreenEffectHarness harness;
    const Point at{700, 300};
};

RGBA8 opaque(testing::CellColour colour) { return {colour.r, colour.g, colour.b, 255}; }

TEST_F(SpriteAtlasPixelsTest, TheSpriteShowsEachFrameOfTheAtlasInTurn) {
    testing::TempDirectory folder;
    const auto file = testing::writeAtlasPNG(folder / "effects/assets/spin.png", testing::atlasImage(3, 1, 32, 32));
    auto decode = std::make_shared<async::ManualExecutor>();
    DirectorScreenEffectAtlasCache cache(decode, {1 << 20, 1024, 1024});
    auto request = async::spawn(*harness.main, cache.preparedAtlas(file, {3, 1, 3, 32, 32, std::nullopt}));
    // Decoding and the awaiting task run on different executors and can queue work for each other,
    // so both are drained until a full round runs nothing. The sum calls both every time, which ||
    // would not.
    while (harness.main->runUntilIdle() + decode->runUntilIdle() > 0) {
    }
    ASSERT_TRUE(request.isDone());
    const auto atlas = request.result();
    ASSERT_TRUE(atlas);

    auto definition = spriteAtlas(32, 32);
    play(definition, atlas->frames, 2.0);
    const double start = harness.now();
    // Three frames over 2 s: the first from 0 s, the second from 1 s; the last only once the sprite has faded.
    const struct {
        double after;
        RGBA8 expected;
    } instants[] = {
        {0.5, opaque(cellColour(0, 0))},
        {0.99, opaque(cellColour(0, 0))},
        {1.2, opaque(cellColour(1, 0))},
        {2.05, {}},  // faded out
        {2.2, {}},   // and gone
    };
    for (const auto& instant : instants) {
        harness.advance(start + instant.after - harness.now());
        EXPECT_EQ(seen(), instant.expected) << "at " << instant.after << " s";
    }
}

// Both 20-point copies cover the sampled pixel, so its colour shows how they combine. For red 60,
// normal keeps 60, additive gives 60 + 60 = 120, and screen gives 120 - 60 * 60 / 255, about
// 105.9. The tolerance of 1 absorbs rounding.
TEST_F(SpriteAtlasPixelsTest, AdditiveCopiesAddUpWhereTheyOverlap) {
    const testing::CellColour colour{60, 50, 40};
    const struct {
        const char* blendMode;
        RGBA8 expected;
    } cases[] = {
        {"normal", {60, 50, 40, 255}},
        {"screen", {105, 90, 74, 255}},  // 1 - (1 - a)(1 - b)
        {"additive", {120, 100, 80, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blendMode);
        auto definition = spriteAtlas(20, 20);
        definition.blendMode = c.blendMode;
        definition.spawn = {2, 1, 0, 0, false};  // two copies a point apart
        play(definition, {testing::solidFrame(20, 20, colour)}, 1.0);
        // Halfway through the second both copies are at full opacity, so the fades don't affect
        // the sums.
        harness.advance(0.5);
        const RGBA8 pixel = seen();
        EXPECT_NEAR(pixel.r, c.expected.r, 1);
        EXPECT_NEAR(pixel.g, c.expected.g, 1);
        EXPECT_NEAR(pixel.b, c.expected.b, 1);
        EXPECT_EQ(pixel.a, 255);
        // Moves to 1.5 s, past the end of the sprites, so that the next case starts with an empty
        // overlay.
        harness.advance(1.0);
        EXPECT_EQ(seen(), RGBA8{});
    }
}

}  // namespace
}  // namespace plovtern

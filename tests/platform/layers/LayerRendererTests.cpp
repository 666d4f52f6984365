/*
 * Renders small layer trees with LayerRenderer and checks single pixels of the composed picture,
 * covering geometry, opacity, blending, strokes, contents, shadows, transforms and animation. The
 * helpers build a root with given bounds and the layers hung below it; render() takes the root and
 * a time and returns a ComposedLayers, and composedPixel() reads that at a point in the root's
 * coordinates, with y running up. Pixels are premultiplied, and a point outside the picture reads
 * as clear. Strokes can be drawn by two routes, so some tests render one shape both ways and
 * compare the pictures.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "platform/layers/LayerRenderer.hpp"

namespace plovtern {
namespace {

// Sets only the bounds, with the origin at (0, 0), so a sublayer's frame and the points given to
// composedPixel() share one coordinate system.
std::shared_ptr<Layer> rootOfSize(double width, double height) {
    auto root = Layer::make();
    root->bounds = Rect{{0, 0}, {width, height}};
    return root;
}

std::shared_ptr<Layer> filledRect(const Rect& frame, Color color) {
    auto layer = Layer::make();
    layer->setFrame(frame);
    layer->backgroundColor = color;
    return layer;
}

// A stroke-only shape layer in the root's coordinates.
std::shared_ptr<Layer> strokeLayer(const Rect& rootBounds, LayerPath path, double lineWidth, Color color) {
    auto layer = Layer::makeShape();
    // The frame equals the root's bounds, so with a root origin of (0, 0) the path's points can be
    // written directly as root points.
    layer->setFrame(rootBounds);
    layer->path = std::move(path);
    // Without a fill, only the stroke itself lights pixels and the inside of a closed path stays
    // clear.
    layer->fillColor = std::nullopt;
    layer->strokeColor = color;
    layer->lineWidth = lineWidth;
    return layer;
}

const Color white{1, 1, 1, 1};

TEST(LayerRendererTest, FilledRectangleCoversItsFrameWithYUp) {
    auto root = rootOfSize(200, 100);
    root->addSublayer(filledRect({{50, 10}, {40, 20}}, Color{1, 0, 0, 1}));
    LayerRenderer renderer;
    const ComposedLayers composed = renderer.render(*root, 0);
    ASSERT_TRUE(composed.image);
    struct Case {
        Point point;
        RGBA8 expected;
    };
    // The frame runs from x 50 to 90 and y 10 to 30. Points inside must match exactly, since the
    // edges lie on whole pixels and leave no partial coverage. The last point mirrors the first:
    // 100 - 20 = 80.
    const Case cases[] = {
        {{70, 20}, {255, 0, 0, 255}},  // inside
        {{51, 11}, {255, 0, 0, 255}},  // just inside the lower-left corner
        {{89.5, 29.5}, {255, 0, 0, 255}},
        {{70, 31}, {}},  // above
        {{70, 9}, {}},   // below: y runs up from the root's lower edge
        {{48, 20}, {}},
        {{92, 20}, {}},
        {{70, 80}, {}},  // where it would be if y ran down
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.point.x) + ", " + std::to_string(c.point.y));
        EXPECT_EQ(composedPixel(composed, c.point), c.expected);
    }
}

TEST(LayerRendererTest, NothingVisibleComposesToNoImage) {
    struct Case {
        std::string name;
        // Receives both layers because some cases must change the child too: it has a white
        // background of its own and would still show if only its parent lost its colour.
        std::function<void(Layer&, Layer&)> change;  // the layer, its sublayer
    };
    const std::vector<Case> cases{
        {"hidden", [](Layer& l, Layer&) { l.hidden = true; }},
        {"transparent", [](Layer& l, Layer&) { l.opacity = 0; }},
        {"outside the root",
         [](Layer& l, Layer&) {
             l.setFrame({{300, 300}, {10, 10}});
         }},
        {"no appearance",
         [](Layer& l, Layer& child) {
             l.backgroundColor.reset();
             child.backgroundColor.reset();
         }},
    };
    LayerRenderer renderer;
    // A root with no sublayers and no appearance gives a null image as well, so callers must test
    // the image before using it.
    EXPECT_FALSE(renderer.render(*rootOfSize(100, 100), 0).image);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto root = rootOfSize(100, 100);
        auto layer = filledRect({{10, 10}, {20, 20}}, white);
        auto child = filledRect({{0, 0}, {5, 5}}, white);
        layer->addSublayer(child);
        // The child stays untouched when the parent is hidden or fully transparent, so these cases
        // also prove that the whole subtree goes with its parent. Moving the parent to (300, 300)
        // carries the child out of the 100 x 100 root too.
        c.change(*layer, *child);
        root->addSublayer(layer);
        EXPECT_FALSE(renderer.render(*root, 0).image);
    }
}

TEST(LayerRendererTest, SmallLayerOnALargeRootComposesASmallFrame) {
    auto root = rootOfSize(1920, 1080);
    root->addSublayer(filledRect({{1000, 500}, {10, 10}}, white));
    LayerRenderer renderer;
    const ComposedLayers composed = renderer.render(*root, 0);
    ASSERT_TRUE(composed.image);
    // The layer is 10 pixels across, so the picture may add at most 4 in each direction, however
    // large the root is.
    EXPECT_LE(composed.image->width, 14u);
    EXPECT_LE(composed.image->height, 14u);
    // Rows are packed at four bytes a pixel, with no padding between them.
    EXPECT_EQ(composed.image->bytesPerRow, composed.image->width * 4);
    // Whole pixels of the root's grid, holding the layer.
    EXPECT_EQ(composed.frame.origin.x, std::floor(composed.frame.origin.x));
    EXPECT_EQ(composed.frame.origin.y, std::floor(composed.frame.origin.y));
    EXPECT_LE(composed.frame.minX(), 1000);
    EXPECT_GE(composed.frame.maxX(), 1010);
    EXPECT_LE(composed.frame.minY(), 500);
    EXPECT_GE(composed.frame.maxY(), 510);
    EXPECT_EQ(composedPixel(composed, {1005, 505}).a, 255);
    // The picture starts at or below y 500 and is at most 14 high, so 515 lies beyond its top edge
    // and must read as clear instead of running past the pixels.
    EXPECT_EQ(composedPixel(composed, {1005, 515}).a, 0);
}

TEST(LayerRendererTest, PartialStrokeRunsAlongThePathFromItsStart) {
    // Two subpaths of 80 points each: the first half of the length is the whole first one.
    LayerPath twoStrokes = LayerPath::line({20, 50}, {100, 50});
    twoStrokes.moveTo({20, 150});
    twoStrokes.lineTo({100, 150});
    struct Case {
        // A fraction of the length of all subpaths taken together, here 160 points. At 0.25 the
        // stroke is 40 points long and stops at x 60 of the first line; at 0.5 it ends exactly
        // where the second line would begin.
        double strokeEnd;
        bool startLit, quarterLit, middleLit, endLit;
    };
    const Case cases[] = {
        {1, true, true, true, true},
        {0.5, true, true, false, false},
        {0.25, true, false, false, false},
        {0, false, false, false, false},
    };
    LayerRenderer renderer;
    // Butt caps go through cairo, round ones are drawn by hand.
    for (const auto cap : {LayerLineCap::butt, LayerLineCap::round})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.strokeEnd) + (cap == LayerLineCap::round ? " round" : " butt"));
            auto root = rootOfSize(200, 200);
            auto layer = strokeLayer(root->bounds, twoStrokes, 4, white);
            layer->strokeEnd = c.strokeEnd;
            layer->lineCap = cap;
            // The join goes with the cap because both must be round for the stroke to be drawn by
            // hand; a miter join would send it through cairo.
            layer->lineJoin = cap == LayerLineCap::round ? LayerLineJoin::round : LayerLineJoin::miter;
            root->addSublayer(layer);
            const ComposedLayers composed = renderer.render(*root, 0);
            // With strokeEnd 0 there must be no image at all: a round cap on an empty stroke may
            // not leave a dot at the start.
            EXPECT_EQ(composed.image != nullptr, c.startLit);
            const auto lit = [&](Point p) { return composedPixel(composed, p).a > 128; };
            EXPECT_EQ(lit({22, 50}), c.startLit);
            // This point is near the end of the first line, so it is dark at 0.25 even though
            // quarterLit is about the same subpath. It lights once the first 80 points are drawn.
            EXPECT_EQ(lit({98, 50}), c.quarterLit || c.middleLit);
            EXPECT_EQ(lit({22, 150}), c.middleLit);
            EXPECT_EQ(lit({98, 150}), c.endLit);
            // Halfway between the two lines: moveTo starts a new subpath, so no stroke may connect
            // them.
            EXPECT_FALSE(lit({60, 100}));
        }
}

TEST(LayerRendererTest, StrokeEndAnimationIsPresentedAtTheGivenTime) {
    auto root = rootOfSize(200, 100);
    auto layer = strokeLayer(root->bounds, LayerPath::line({0, 50}, {200, 50}), 4, white);
    layer->strokeEnd = 0;
    // Runs from 0 to 1 starting at time 10 and lasting 1. At 9 the model's strokeEnd of 0 applies
    // and nothing shows; at 10.5 half of the 200 points are drawn, so the stroke ends at x 100,
    // between the two points checked.
    layer->addAnimation(LayerAnimation::basic(LayerAnimatableProperty::strokeEnd, 0, 1, 10, 1), "reveal");
    root->addSublayer(layer);
    LayerRenderer renderer;
    EXPECT_FALSE(renderer.render(*root, 9).image);
    const ComposedLayers half = renderer.render(*root, 10.5);
    EXPECT_GT(composedPixel(half, {90, 50}).a, 128);
    EXPECT_EQ(composedPixel(half, {110, 50}).a, 0);
}

TEST(LayerRendererTest, OpacityMultipliesDownTheTree) {
    struct Case {
        double parent, child;
        int expected;
    };
    // Expected alpha is parent x child x 255, rounded: 0.5 x 0.5 x 255 = 63.75, which gives 64.
    // The last case reaches the same value through the parent alone.
    const Case cases[] = {{1, 1, 255}, {0.5, 1, 128}, {1, 0.5, 128}, {0.5, 0.5, 64}, {0.25, 1, 64}};
    LayerRenderer renderer;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.parent) + " x " + std::to_string(c.child));
        auto root = rootOfSize(100, 100);
        auto parent = Layer::make();
        parent->setFrame({{10, 10}, {50, 50}});
        parent->opacity = c.parent;
        // The child's frame is relative to its parent at (10, 10), so it covers 20 to 40 in the
        // root and (30, 30) is its centre.
        auto child = filledRect({{10, 10}, {20, 20}}, white);
        child->opacity = c.child;
        parent->addSublayer(child);
        root->addSublayer(parent);
        const RGBA8 pixel = composedPixel(renderer.render(*root, 0), {30, 30});
        EXPECT_NEAR(pixel.a, c.expected, 1);
        EXPECT_EQ(pixel.r, pixel.a);  // premultiplied white
    }
}

TEST(LayerRendererTest, GroupOpacityFadesOverlappingSublayersAsOnePicture) {
    auto root = rootOfSize(100, 100);
    auto parent = Layer::make();
    parent->setFrame({{0, 0}, {100, 100}});
    // Applied to the sublayers as a finished group. If each were faded on its own, the overlap
    // from 30 to 50 would reach 1 - 0.5 x 0.5 = 0.75, about 191, instead of 128.
    parent->opacity = 0.5;
    parent->addSublayer(filledRect({{10, 10}, {40, 40}}, white));
    parent->addSublayer(filledRect({{30, 30}, {40, 40}}, white));
    root->addSublayer(parent);
    LayerRenderer renderer;
    const ComposedLayers composed = renderer.render(*root, 0);
    // Where they overlap it is no denser than where one lies alone.
    EXPECT_NEAR(composedPixel(composed, {40, 40}).a, 128, 1);
    EXPECT_NEAR(composedPixel(composed, {15, 15}).a, 128, 1);
}

TEST(LayerRendererTest, CompositingFiltersBlendWithWhatLiesBelow) {
    struct Case {
        LayerCompositingFilter filter;
        // For red, screen gives 1 - (1 - 128/255)² = 0.752, about 192, while plusLighter adds 128
        // + 128 and is capped at 255. Green exists only in the upper layer, so it stays 128 under
        // every filter.
        RGBA8 expected;
    };
    // Below: (128, 0, 0); above: (128, 128, 0), both opaque.
    const Case cases[] = {
        {LayerCompositingFilter::sourceOver, {128, 128, 0, 255}},
        {LayerCompositingFilter::screen, {192, 128, 0, 255}},  // 1 - (1 - a)(1 - b)
        {LayerCompositingFilter::plusLighter, {255, 128, 0, 255}},
    };
    LayerRenderer renderer;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.filter));
        auto root = rootOfSize(100, 100);
        root->addSublayer(filledRect({{10, 10}, {50, 50}}, Color{128 / 255.0, 0, 0, 1}));
        auto above = filledRect({{30, 30}, {50, 50}}, Color{128 / 255.0, 128 / 255.0, 0, 1});
        above->compositingFilter = c.filter;
        root->addSublayer(above);
        const ComposedLayers composed = renderer.render(*root, 0);
        // Both squares cover (40, 40): the lower one spans 10 to 60 and the upper one 30 to 80. At
        // (70, 70) only the upper one is left.
        const RGBA8 blended = composedPixel(composed, {40, 40});
        EXPECT_NEAR(blended.r, c.expected.r, 1);
        EXPECT_NEAR(blended.g, c.expected.g, 1);
        EXPECT_EQ(blended.b, 0);
        EXPECT_EQ(blended.a, 255);
        // Over nothing, every filter shows the layer as it is.
        const RGBA8 alone = composedPixel(composed, {70, 70});
        EXPECT_NEAR(alone.r, 128, 1);
        EXPECT_NEAR(alone.g, 128, 1);
    }
}

// Two pixels: red on the left, blue on the right.
std::shared_ptr<const BitmapImage> redBlueImage() {
    auto image = std::make_shared<BitmapImage>();
    image->width = 2;
    image->height = 1;
    // Two pixels of four bytes each, in the order red, green, blue, alpha; it must agree with
    // width and with the length of pixels.
    image->bytesPerRow = 8;
    image->pixels = {255, 0, 0, 255, 0, 0, 255, 255};
    return image;
}

TEST(LayerRendererTest, ContentsStretchOrFitInsideTheBounds) {
    struct Case {
        LayerContentsGravity gravity;
        Point point;
        RGBA8 expected;
    };
    // Bounds 100 x 100 at (0, 0); a 2:1 image fitted fills 100 x 50, centred: y 25...75.
    const Case cases[] = {
        {LayerContentsGravity::resize, {20, 10}, {255, 0, 0, 255}},
        {LayerContentsGravity::resize, {80, 90}, {0, 0, 255, 255}},
        {LayerContentsGravity::resizeAspect, {20, 50}, {255, 0, 0, 255}},
        {LayerContentsGravity::resizeAspect, {80, 50}, {0, 0, 255, 255}},
        {LayerContentsGravity::resizeAspect, {20, 10}, {}},
        {LayerContentsGravity::resizeAspect, {80, 90}, {}},
    };
    LayerRenderer renderer;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.point.x) + ", " + std::to_string(c.point.y));
        auto root = rootOfSize(100, 100);
        auto layer = Layer::make();
        layer->setFrame(root->bounds);
        layer->contents = redBlueImage();
        layer->contentsGravity = c.gravity;
        root->addSublayer(layer);
        EXPECT_EQ(composedPixel(renderer.render(*root, 0), c.point), c.expected);
    }
}

TEST(LayerRendererTest, AnimatedContentsShowTheFrameOfTheMoment) {
    // A copy keeps the size and row length, so only the pixels need replacing. Both are green,
    // which appears nowhere in the model's own contents.
    auto other = std::make_shared<BitmapImage>(*redBlueImage());
    other->pixels = {0, 255, 0, 255, 0, 255, 0, 255};
    auto root = rootOfSize(100, 100);
    auto layer = Layer::make();
    layer->setFrame(root->bounds);
    layer->contents = redBlueImage();
    auto frames = LayerAnimation::keyframes(LayerAnimatableProperty::contents,
                                            {std::shared_ptr<const BitmapImage>(other), redBlueImage()}, {}, 5, 2);
    // Discrete mode switches from one image to the next without blending, so the pixel at 5.5, a
    // quarter of the way through, is pure green.
    frames.calculationMode = LayerCalculationMode::discrete;
    layer->addAnimation(frames, "frames");
    root->addSublayer(layer);
    LayerRenderer renderer;
    EXPECT_EQ(composedPixel(renderer.render(*root, 5.5), {20, 50}), (RGBA8{0, 255, 0, 255}));
    // The animation ran from 5 to 7, so at 8 the model's contents are back and the left half is
    // red.
    EXPECT_EQ(composedPixel(renderer.render(*root, 8), {20, 50}), (RGBA8{255, 0, 0, 255}));
}

TEST(LayerRendererTest, ShadowGlowsBeyondTheShapeAndFadesWithDistance) {
    auto root = rootOfSize(200, 200);
    auto layer = strokeLayer(root->bounds, LayerPath::line({50, 100}, {150, 100}), 4, white);
    layer->shadowColor = Color{0, 1, 1, 1};
    layer->shadowOpacity = 1;
    layer->shadowRadius = 10;
    // Set to zero so that the glow is centred on the stroke; the symmetry checks below depend on
    // it.
    layer->shadowOffset = {0, 0};
    root->addSublayer(layer);
    LayerRenderer renderer;
    const ComposedLayers composed = renderer.render(*root, 0);
    // The stroke itself, drawn over its glow.
    EXPECT_EQ(composedPixel(composed, {100, 100}), (RGBA8{255, 255, 255, 255}));
    // The stroke is 4 wide and ends at y 102, so these three points lie 3, 8 and 16 points outside
    // it. At y 140, 38 points out, the glow must have ended completely, not just become faint.
    const int near = composedPixel(composed, {100, 105}).a;
    const int farther = composedPixel(composed, {100, 110}).a;
    const int farthest = composedPixel(composed, {100, 118}).a;
    EXPECT_GT(near, 20);
    EXPECT_GT(near, farther);
    EXPECT_GT(farther, farthest);
    EXPECT_EQ(composedPixel(composed, {100, 140}).a, 0);
    // The glow is the shadow's colour: no red in it.
    const RGBA8 glow = composedPixel(composed, {100, 106});
    EXPECT_EQ(glow.r, 0);
    // Green equals alpha because the shadow's green is 1 and the pixels are premultiplied; red
    // stays 0 at any strength.
    EXPECT_NEAR(glow.g, glow.a, 1);
    // Symmetric without an offset; an offset moves it.
    EXPECT_NEAR(composedPixel(composed, {100, 94.5}).a, composedPixel(composed, {100, 105.5}).a, 2);
    EXPECT_NEAR(composedPixel(composed, {44.5, 100}).a, composedPixel(composed, {155.5, 100}).a, 2);
    // Negative y moves the shadow down, as y runs up, so the point below the line becomes brighter
    // than the one equally far above it.
    layer->shadowOffset = {0, -8};
    const ComposedLayers moved = renderer.render(*root, 0);
    EXPECT_GT(composedPixel(moved, {100, 92}).a, composedPixel(moved, {100, 108}).a);
}

TEST(LayerRendererTest, RoundStrokesMatchCairosOwnStroker) {
    // Round caps and joins are drawn by hand; a miter join sends the same line through cairo. On a single
    // segment the joins do not show, so the two must agree.
    const LayerPath path = LayerPath::polyline({{20, 30}, {150, 110}});
    const auto compose = [&](LayerLineJoin join, double strokeEnd) {
        auto root = rootOfSize(200, 150);
        // An opaque white ground turns the stroke's coverage into a drop in green, which the
        // comparison below can read at any pixel.
        root->addSublayer(filledRect({{0, 0}, {200, 150}}, white));
        auto layer = strokeLayer(root->bounds, path, 6, Color{1, 0, 0, 0.5});
        layer->lineCap = LayerLineCap::round;
        layer->lineJoin = join;
        layer->strokeEnd = strokeEnd;
        root->addSublayer(layer);
        // A new renderer for each picture, so neither route can profit from anything the other
        // left behind.
        return LayerRenderer().render(*root, 0);
    };
    for (const double strokeEnd : {1.0, 0.6}) {
        SCOPED_TRACE(strokeEnd);
        const ComposedLayers direct = compose(LayerLineJoin::round, strokeEnd);
        const ComposedLayers cairo = compose(LayerLineJoin::miter, strokeEnd);
        double directSum = 0, cairoSum = 0;
        int farApart = 0;
        for (double y = 0.5; y < 150; y += 1) {
            for (double x = 0.5; x < 200; x += 1) {
                // Green is 255 where nothing was drawn and about 128 inside the half-transparent
                // red, so 255 minus green measures how much of the stroke covers the pixel. The
                // sums compare total coverage; farApart counts single pixels that differ by
                // roughly a third of the full range or more.
                const int a = composedPixel(direct, {x, y}).g, b = composedPixel(cairo, {x, y}).g;
                directSum += 255 - a;
                cairoSum += 255 - b;
                if (std::abs(a - b) > 40) ++farApart;
            }
        }
        EXPECT_NEAR(directSum, cairoSum, cairoSum * 0.03);
        EXPECT_LE(farApart, 10);
        // Half-transparent red over white, inside the line.
        const RGBA8 inside = composedPixel(direct, {85, 70});
        EXPECT_EQ(inside.r, 255);
        EXPECT_NEAR(inside.g, 128, 1);
        EXPECT_NEAR(inside.b, 128, 1);
        EXPECT_EQ(inside.a, 255);
    }
}

TEST(LayerRendererTest, WholeEllipseStrokesMatchCairosOwnStroker) {
    // A whole ellipse's stroke is drawn by hand whatever its caps and joins; a stroke a hair short of
    // whole goes through cairo and must look the same, but for cairo's coarser antialiasing.
    struct Case {
        std::string name;
        Rect rect;
        double rotation;
        double lineWidth;
    };
    const Case cases[] = {
        {"circle", {{40, 15}, {120, 120}}, 0, 2.4},
        {"ellipse", {{20, 30}, {160, 90}}, 0, 4},
        {"turned thin ellipse", {{20, 30}, {160, 90}}, 0.7, 1.2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto compose = [&](double strokeEnd) {
            auto root = rootOfSize(200, 150);
            root->addSublayer(filledRect({{0, 0}, {200, 150}}, white));
            auto layer = strokeLayer(root->bounds, LayerPath::ellipseIn(c.rect), c.lineWidth, Color{1, 0, 0, 1});
            // The layer turns about its centre, (100, 75), which is also the centre of each shape
            // listed, so a turned ellipse stays in place.
            layer->transform = AffineTransform{}.rotated(c.rotation);
            layer->strokeEnd = strokeEnd;
            root->addSublayer(layer);
            return LayerRenderer().render(*root, 0);
        };
        // The missing millionth of the length is far below a pixel: on the circle, about 377
        // points around, it is 0.0004. The gap cannot be seen, but the stroke no longer counts as
        // whole.
        const ComposedLayers direct = compose(1), cairo = compose(0.999999);
        double directSum = 0, cairoSum = 0;
        int farApart = 0;
        // In blocks of 3 x 3 pixels, where antialiasing evens out.
        for (double y = 0.5; y < 150; y += 3) {
            for (double x = 0.5; x < 200; x += 3) {
                int a = 0, b = 0;
                for (double dy = 0; dy < 3; ++dy)
                    for (double dx = 0; dx < 3; ++dx) {
                        a += 255 - composedPixel(direct, {x + dx, y + dy}).g;
                        b += 255 - composedPixel(cairo, {x + dx, y + dy}).g;
                    }
                directSum += a;
                cairoSum += b;
                // A block of nine pixels can differ by at most 9 x 255 = 2295, so 400 is a little
                // over one and a half full pixels.
                if (std::abs(a - b) > 400) ++farApart;
            }
        }
        EXPECT_GT(cairoSum, 255 * 100);
        EXPECT_NEAR(directSum, cairoSum, cairoSum * 0.04);
        EXPECT_LE(farApart, 10);
    }
}

TEST(LayerRendererTest, ContentsBlendWithTheirCompositingFilter) {
    LayerRenderer renderer;
    for (const auto filter :
         {LayerCompositingFilter::sourceOver, LayerCompositingFilter::screen, LayerCompositingFilter::plusLighter}) {
        SCOPED_TRACE(static_cast<int>(filter));
        auto root = rootOfSize(100, 100);
        root->addSublayer(filledRect({{0, 0}, {100, 100}}, Color{0, 128 / 255.0, 0, 1}));
        auto image = Layer::make();
        image->setFrame({{0, 0}, {100, 100}});
        image->contents = redBlueImage();
        image->compositingFilter = filter;
        // Halves the image before it is blended, so its red arrives as 128. Its green is 0, so
        // screen and plusLighter leave the ground's 128 alone, while sourceOver keeps only the
        // half that shows through, 64.
        image->opacity = 0.5;
        root->addSublayer(image);
        const RGBA8 left = composedPixel(renderer.render(*root, 0), {20, 50});
        // Half the image's red; the green below kept (screen, add) or halved (over).
        EXPECT_NEAR(left.r, 128, 1);
        EXPECT_NEAR(left.g, filter == LayerCompositingFilter::sourceOver ? 64 : 128, 1);
        EXPECT_EQ(left.a, 255);
    }
}

TEST(LayerRendererTest, ShadowsInsideAFadedGroupAndFarApartAllShow) {
    auto root = rootOfSize(1920, 1080);
    auto group = Layer::make();
    group->setFrame(root->bounds);
    group->opacity = 0.5;
    // The strokes lie in distant parts of a large root, so shadows handled together still have to
    // land at their own places.
    for (const Point at : {Point{100, 100}, Point{1800, 1000}, Point{1000, 500}}) {
        auto stroke = strokeLayer(root->bounds, LayerPath::line(at, {at.x + 30, at.y}), 3, white);
        stroke->lineCap = LayerLineCap::round;
        stroke->lineJoin = LayerLineJoin::round;
        stroke->shadowColor = white;
        stroke->shadowOpacity = 1;
        stroke->shadowRadius = 10;
        stroke->shadowOffset = {0, 0};
        group->addSublayer(stroke);
    }
    root->addSublayer(group);
    LayerRenderer renderer;
    const ComposedLayers faded = renderer.render(*root, 0);
    // The same tree and renderer are used again with only the group's opacity changed, so the
    // second picture must not reuse the faded result.
    group->opacity = 1;
    const ComposedLayers full = renderer.render(*root, 0);
    // Each point is above the middle of its stroke, 6 from the centre line and 4.5 outside the
    // edge, so only glow is measured there. Half the group's opacity must halve it.
    for (const Point at : {Point{115, 106}, Point{1815, 1006}, Point{1015, 506}}) {
        SCOPED_TRACE(std::to_string(at.x));
        const int glow = composedPixel(full, at).a;
        EXPECT_GT(glow, 20);
        EXPECT_NEAR(composedPixel(faded, at).a, glow / 2.0, 2);
    }
    // Empty space between the strokes: joining distant shadows in one picture must not leave
    // anything there.
    EXPECT_EQ(composedPixel(full, {600, 300}).a, 0);
}

// Shadows of very different widths drawn side by side, or near and far from each other, each glow as
// they do alone: a run of them is blurred per width and per cluster, not at one shared resolution.
TEST(LayerRendererTest, ShadowsInOneRunGlowAsEachDoesAlone) {
    // One stroke 60 points long that starts at the given point, with the shadow radius and cap
    // that decide how it is grouped and drawn.
    struct Member {
        Point at;
        double radius;
        LayerLineCap cap;  // round strokes take the renderer's own rasteriser, butt ones cairo's
    };
    struct Case {
        std::string name;
        std::vector<Member> members;
        int tolerance;  // widths close together share a resolution, each a little off its own
    };
    const std::vector<Case> cases{
        {"narrow and wide, far apart",
         {{{200, 300}, 4, LayerLineCap::round}, {{900, 300}, 24, LayerLineCap::round}},
         3},
        {"wide between narrow ones",
         {{{200, 300}, 4, LayerLineCap::butt}, {{600, 300}, 24, LayerLineCap::round}, {{1000, 300}, 4, LayerLineCap::round}},
         3},
        {"close widths", {{{200, 300}, 8, LayerLineCap::round}, {{900, 300}, 10, LayerLineCap::butt}}, 16},
    };
    // Only the radius, cap and place vary between members, so any difference between the shared
    // and the lone picture comes from drawing them together.
    const auto shadowed = [](const Rect& bounds, const Member& m) {
        auto stroke = strokeLayer(bounds, LayerPath::line(m.at, {m.at.x + 60, m.at.y}), 4, Color{1, 0, 0, 1});
        stroke->lineCap = m.cap;
        stroke->lineJoin = LayerLineJoin::round;
        stroke->shadowColor = white;
        stroke->shadowOpacity = 1;
        stroke->shadowRadius = m.radius;
        stroke->shadowOffset = {0, 0};
        return stroke;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto together = rootOfSize(1200, 600);
        for (const Member& m : c.members) together->addSublayer(shadowed(together->bounds, m));
        LayerRenderer renderer;
        const ComposedLayers all = renderer.render(*together, 0);
        for (const Member& m : c.members) {
            SCOPED_TRACE(m.radius);
            auto lone = rootOfSize(1200, 600);
            lone->addSublayer(shadowed(lone->bounds, m));
            // The reference comes from a renderer that has drawn nothing else, in a root of the
            // same size, so that points can be compared one to one.
            const ComposedLayers alone = LayerRenderer{}.render(*lone, 0);
            // Above the stroke's middle, out to where the glow fades.
            for (double d = 3; d < 1.6 * m.radius; d += 1) {
                const Point p{m.at.x + 30, m.at.y + d};
                EXPECT_NEAR(composedPixel(all, p).a, composedPixel(alone, p).a, c.tolerance) << d;
            }
            // A glow as wide as asked for: half its radius out still at half its brightness near the
            // stroke, and gone past twice its radius.
            const int near = composedPixel(all, {m.at.x + 30, m.at.y + 3}).a;
            EXPECT_GT(near, 10);
            // The 2 is the stroke's half width, so the distance counts from its edge. With a
            // radius of 24, this reads 14 above the centre line and the next check 50 above it.
            EXPECT_GE(composedPixel(all, {m.at.x + 30, m.at.y + 2 + m.radius / 2}).a, near / 2);
            EXPECT_LE(composedPixel(all, {m.at.x + 30, m.at.y + 2 + 2 * m.radius}).a, 6);
        }
    }
}

TEST(LayerRendererTest, ShadowFollowsTheLayersOpacity) {
    auto root = rootOfSize(200, 200);
    auto layer = filledRect({{80, 80}, {40, 40}}, white);
    layer->shadowColor = Color{1, 1, 1, 1};
    layer->shadowOpacity = 1;
    layer->shadowRadius = 8;
    layer->shadowOffset = {0, 0};
    root->addSublayer(layer);
    LayerRenderer renderer;
    // The square's top edge is at y 120, so the point is 5 outside it and holds only shadow. The
    // same point is read again after the layer is faded.
    const int full = composedPixel(renderer.render(*root, 0), {100, 125}).a;
    layer->opacity = 0.5;
    const int half = composedPixel(renderer.render(*root, 0), {100, 125}).a;
    EXPECT_GT(full, 30);
    EXPECT_NEAR(half, full / 2.0, 3);
}

TEST(LayerRendererTest, TransformRotatesAboutTheAnchorPoint) {
    // A 100 x 20 bar centred at (100, 100), its right end marked blue; a quarter turn (counter-clockwise,
    // y up) stands it upright with the mark at the top.
    auto root = rootOfSize(200, 200);
    auto bar = filledRect({{50, 90}, {100, 20}}, white);
    // In the bar's own coordinates, so the mark covers root x 140 to 150 before the turn and must
    // follow its superlayer's transform.
    bar->addSublayer(filledRect({{90, 0}, {10, 20}}, Color{0, 0, 1, 1}));
    bar->transform = AffineTransform{}.rotated(std::numbers::pi / 2);
    root->addSublayer(bar);
    LayerRenderer renderer;
    const ComposedLayers composed = renderer.render(*root, 0);
    EXPECT_EQ(composedPixel(composed, {100, 120}), (RGBA8{255, 255, 255, 255}));
    // A quarter turn about (100, 100) takes (145, 100) in the mark to (100, 145), and (55, 100) at
    // the other end to (100, 55).
    EXPECT_EQ(composedPixel(composed, {100, 145}), (RGBA8{0, 0, 255, 255}));
    EXPECT_EQ(composedPixel(composed, {100, 55}), (RGBA8{255, 255, 255, 255}));
    // Both points were inside the bar while it lay flat. Upright it covers only x 90 to 110, so
    // they must be clear.
    EXPECT_EQ(composedPixel(composed, {140, 100}).a, 0);
    EXPECT_EQ(composedPixel(composed, {60, 100}).a, 0);
}

TEST(LayerRendererTest, ScaleAnimationGrowsAboutTheAnchorPoint) {
    auto root = rootOfSize(200, 200);
    auto square = filledRect({{90, 90}, {20, 20}}, white);
    square->addAnimation(LayerAnimation::basic(LayerAnimatableProperty::transformScale, 1, 3, 0, 1), "grow");
    root->addSublayer(square);
    LayerRenderer renderer;
    // At time 0 the scale is still 1 and the square covers 90 to 110. The point would be covered
    // only near the end, when scale 3 reaches from 70 to 130.
    EXPECT_EQ(composedPixel(renderer.render(*root, 0), {75, 125}).a, 0);
    // Scale 2 at the midpoint: 40 x 40 about the centre.
    const ComposedLayers grown = renderer.render(*root, 0.5);
    // Scaled by 2, the square spans 80 to 120 on both axes, so these two points lie 2 inside and 2
    // outside its upper-left corner.
    EXPECT_EQ(composedPixel(grown, {82, 118}).a, 255);
    EXPECT_EQ(composedPixel(grown, {78, 122}).a, 0);
}

TEST(LayerRendererTest, SublayersArePlacedInTheirSuperlayersBounds) {
    auto root = rootOfSize(200, 200);
    auto parent = Layer::make();
    parent->bounds = Rect{{-50, -50}, {100, 100}};  // its own origin at its centre
    // Places the centre of the bounds, which is local (0, 0), at root (100, 100). The sublayer
    // therefore covers 100 to 110.
    parent->position = {100, 100};
    parent->addSublayer(filledRect({{0, 0}, {10, 10}}, white));
    root->addSublayer(parent);
    LayerRenderer renderer;
    const ComposedLayers composed = renderer.render(*root, 0);
    EXPECT_EQ(composedPixel(composed, {105, 105}).a, 255);
    // The child would be here if the bounds' origin were ignored and its frame counted from the
    // parent's lower-left corner at (50, 50).
    EXPECT_EQ(composedPixel(composed, {55, 55}).a, 0);
}

TEST(LayerRendererTest, ReusedRendererDoesNotChangeAPictureItHandedOut) {
    auto root = rootOfSize(100, 100);
    auto layer = filledRect({{10, 10}, {20, 20}}, white);
    root->addSublayer(layer);
    LayerRenderer renderer;
    const ComposedLayers first = renderer.render(*root, 0);
    // A copy by value, so the last check compares the pixels with what they were and not the
    // picture with itself.
    const BitmapImage copy = *first.image;
    layer->backgroundColor = Color{1, 0, 0, 1};
    // Several renders while first still holds its image: if the renderer reuses buffers between
    // calls, it must not draw into one that a caller still has.
    for (int i = 0; i < 6; ++i) {
        const ComposedLayers later = renderer.render(*root, 0);
        EXPECT_EQ(composedPixel(later, {20, 20}), (RGBA8{255, 0, 0, 255}));
    }
    EXPECT_EQ(*first.image, copy);
}

}  // namespace
}  // namespace plovtern

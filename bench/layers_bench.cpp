// Cost of composing one frame of a busy screen effect on a 1920 x 1080 overlay: 200 glowing darts (two
// short strokes each), 200 glowing trails (seven-point polylines) and two 256 x 256 images blended with
// screen, spread over about 800 x 600 points, with their reveal and fade animations running.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "platform/layers/LayerRenderer.hpp"

using namespace plovtern;

namespace {

// A fixed pseudo-random sequence: every run draws the same scene.
struct Sequence {
    // Each effectScene call starts its own Sequence from this seed, so repeated runs and every
    // benchmark argument begin with the same numbers.
    std::uint32_t state = 12345;
    double next() {
        // Unsigned arithmetic wraps modulo 2^32, which the sequence relies on; a signed type would
        // overflow here.
        state = state * 1664525u + 1013904223u;
        // Keeps the upper 24 bits and divides by 2^24, so the result is at least 0 and stays below
        // 1. The seed 12345 gives state 87628868, then 342300 / 16777216, about 0.0204.
        return (state >> 8) / double(1 << 24);
    }
    double between(double low, double high) { return low + (high - low) * next(); }
};

// A round glow, opaque in the middle and fading linearly to nothing at the inscribed circle.
// Colour bytes are scaled by alpha, so none of them exceeds it.
std::shared_ptr<const BitmapImage> glowImage(int size) {
    auto image = std::make_shared<BitmapImage>();
    image->width = image->height = static_cast<std::uint32_t>(size);
    image->bytesPerRow = std::size_t(size) * 4;
    image->pixels.resize(image->bytesPerRow * std::size_t(size));
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const double d = std::hypot(x - size / 2.0, y - size / 2.0) / (size / 2.0);
            // Corner pixels lie farther out than the radius, where 1 - d is negative; the clamp
            // keeps them at 0 instead of wrapping in the byte cast. For size 256, the pixel (192,
            // 128) has d = 0.5 and alpha 128, giving 51, 115, 128, 128.
            const auto alpha = static_cast<std::uint8_t>(std::lround(255 * std::max(0.0, 1 - d)));
            std::uint8_t* p = &image->pixels[std::size_t(y) * image->bytesPerRow + std::size_t(x) * 4];
            p[0] = static_cast<std::uint8_t>(alpha * 0.4);
            p[1] = static_cast<std::uint8_t>(alpha * 0.9);
            p[2] = alpha;
            p[3] = alpha;
        }
    return image;
}

struct Scene {
    std::shared_ptr<Layer> root;
    double time = 0;
};

// Which parts of the scene to build.
enum Part : std::int64_t { darts = 1, trails = 2, images = 4, glows = 8, everything = 15 };

Scene effectScene(std::int64_t parts) {
    // Glows only modify darts and trails; the images ignore this bit. Setting them draws no random
    // numbers, so positions match with and without glows.
    const bool glows = parts & Part::glows;
    constexpr double begin = 100;
    Sequence random;
    auto root = Layer::make();
    root->bounds = Rect{{0, 0}, {1920, 1080}};
    const Rect area{{560, 240}, {800, 600}};
    // Braced initialisation evaluates left to right, so x is always drawn before y. The first
    // dart's x is 560 + 800 * 0.0204, about 576.
    const auto somewhere = [&] {
        return Point{random.between(area.minX(), area.maxX()), random.between(area.minY(), area.maxY())};
    };
    // Each dart takes three random numbers: x, y and angle. Leaving the darts out therefore moves
    // the trails to other places than in the whole scene.
    for (int i = 0; i < 200 && (parts & Part::darts); ++i) {
        auto dart = Layer::makeShape();
        dart->bounds = Rect{{0, 0}, {24, 24}};
        dart->position = somewhere();
        LayerPath path = LayerPath::line({2, 12}, {22, 12});
        // Moving to the point already reached starts a second subpath, so the two strokes get
        // round caps of their own instead of a join.
        path.moveTo({22, 12});
        path.lineTo({15, 17});
        dart->path = path;
        dart->fillColor = std::nullopt;
        dart->strokeColor = Color{0.2, 0.9, 1, 1};
        dart->lineWidth = 3.2;
        dart->lineCap = LayerLineCap::round;
        dart->lineJoin = LayerLineJoin::round;
        dart->transform = AffineTransform{}.rotated(random.between(0, 2 * std::numbers::pi));
        if (glows) {
            dart->shadowColor = dart->strokeColor;
            dart->shadowOpacity = double(0.95f);
            dart->shadowRadius = 10;
            dart->shadowOffset = {0, 0};
        }
        // Both resting values are zero, so a dart shows only through the two animations below.
        dart->opacity = 0;
        dart->strokeEnd = 0;
        dart->addAnimation(LayerAnimation::basic(LayerAnimatableProperty::strokeEnd, 0, 1, begin, 0.4), "reveal");
        dart->addAnimation(
            LayerAnimation::keyframes(LayerAnimatableProperty::opacity, {0.0, 1.0, 1.0, 0.0}, {}, begin, 1), "fade");
        root->addSublayer(dart);
    }
    for (int i = 0; i < 200 && (parts & Part::trails); ++i) {
        auto trail = Layer::makeShape();
        // The layer covers the whole root, so the points can be given in root coordinates.
        trail->setFrame(root->bounds);
        std::vector<Point> points{somewhere()};
        const double heading = random.between(0, 2 * std::numbers::pi);
        for (int k = 1; k < 7; ++k) {
            // The deviation is taken from the fixed heading, not from the previous segment, so a
            // trail wobbles without curling. Six steps of 9 points reach at most 54 points from
            // the start.
            const double turn = heading + random.between(-0.4, 0.4);
            points.push_back({points.back().x + 9 * std::cos(turn), points.back().y + 9 * std::sin(turn)});
        }
        trail->path = LayerPath::polyline(points);
        trail->fillColor = std::nullopt;
        trail->strokeColor = Color{1, 0.85, 0.3, 0.8};
        trail->lineWidth = 2;
        trail->lineCap = LayerLineCap::round;
        trail->lineJoin = LayerLineJoin::round;
        if (glows) {
            trail->shadowColor = trail->strokeColor;
            trail->shadowOpacity = double(0.75f);
            trail->shadowRadius = 8;
            trail->shadowOffset = {0, 0};
        }
        trail->addAnimation(LayerAnimation::basic(LayerAnimatableProperty::opacity, 1, 0, begin, 1), "fade");
        root->addSublayer(trail);
    }
    const auto image = glowImage(256);
    for (const Point centre : {Point{800, 500}, Point{1100, 600}}) {
        if (!(parts & Part::images)) break;
        auto sprite = Layer::make();
        sprite->bounds = Rect{{0, 0}, {256, 256}};
        sprite->position = centre;
        sprite->contents = image;
        sprite->compositingFilter = LayerCompositingFilter::screen;
        sprite->addAnimation(LayerAnimation::basic(LayerAnimatableProperty::transformScale, 0.8, 1.2, begin, 1),
                             "pulse");
        root->addSublayer(sprite);
    }
    // Time 100.3 lies inside every animation, including the shortest, the 0.4 second reveal.
    return {root, begin + 0.3};
}

void BM_ComposeEffectFrame(benchmark::State& state) {
    // Scene and renderer are built once outside the timed loop, and each iteration composes the
    // same instant.
    const Scene scene = effectScene(state.range(0));
    LayerRenderer renderer;
    std::size_t pixels = 0;
    for (auto _ : state) {
        const ComposedLayers composed = renderer.render(*scene.root, scene.time);
        pixels = std::size_t(composed.image->width) * composed.image->height;
        benchmark::DoNotOptimize(composed.image.get());
    }
    state.counters["composedPixels"] = static_cast<double>(pixels);
}
// The whole scene, then its parts alone (1 darts, 2 trails, 4 images, 8 with glows).
BENCHMARK(BM_ComposeEffectFrame)
    ->ArgName("parts")
    ->Arg(Part::everything)
    ->Arg(Part::darts | Part::trails | Part::images)
    ->Arg(Part::darts | Part::glows)
    ->Arg(Part::trails | Part::glows)
    ->Arg(Part::darts)
    ->Arg(Part::trails)
    ->Arg(Part::images)
    ->Unit(benchmark::kMillisecond);

// The same frame on a small effect: one dart alone on the full-screen root.
void BM_ComposeOneDart(benchmark::State& state) {
    Scene scene = effectScene(Part::everything);
    // This pointer keeps the dart alive while the root is emptied.
    auto dart = scene.root->sublayers().front();
    // Iterates over a copy, because removing a layer changes the root's own list.
    for (const auto& layer : std::vector(scene.root->sublayers())) layer->removeFromSuperlayer();
    scene.root->addSublayer(dart);
    LayerRenderer renderer;
    for (auto _ : state) benchmark::DoNotOptimize(renderer.render(*scene.root, scene.time).image.get());
}
BENCHMARK(BM_ComposeOneDart)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

/*
 * Pins down what each effect primitive draws: its layers, their paths and colours, and the
 * instants at which they animate and go. The checks run from the metadata readers, through the
 * shared stroke and pulse animations, to the single primitives, which are mostly called directly
 * rather than through play(). Those draw on a second display whose origin is not zero, so a point
 * left in desktop coordinates shows up as a wrong path. Time is virtual, so begin times are
 * compared with a start noted beforehand, and removals are checked just before and just after they
 * are due.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "ScreenEffectTesting.hpp"

namespace plovtern {
namespace {

using testing::primitiveEffect;
using testing::ScreenEffectHarness;
using Primitive = DirectorScreenEffectPrimitive;
using Overlay = DirectorScreenEffectOverlayController;

const Color cyan = directorSystemColor::cyan;
const Color yellow = directorSystemColor::yellow;
const Color orange{1, 0x88 / 255.0, 0, 1};
// The opacity is a float widened to double. 0.95 has no exact binary form, so 0.95f differs from
// the double 0.95, and the exact comparison below needs the same widening.
const double glow = static_cast<double>(0.95f);

JSONValue object(JSONValue::Object members) { return JSONValue(std::move(members)); }

std::vector<double> numbers(const LayerAnimation& animation) {
    std::vector<double> out;
    for (const auto& value : animation.values) out.push_back(std::get<double>(value));
    return out;
}

// Lists the move and line points in path order and leaves out other elements. A ray gives two
// points, its start and its end, and its stroke is revealed from the first to the second.
std::vector<Point> pathPoints(const Layer& layer) {
    std::vector<Point> points;
    for (const auto& element : layer.path.elements()) {
        if (const auto* move = std::get_if<LayerPath::MoveTo>(&element)) points.push_back(move->point);
        if (const auto* line = std::get_if<LayerPath::LineTo>(&element)) points.push_back(line->point);
    }
    return points;
}

void expectNear(Point actual, Point expected, const std::string& what = {}) {
    EXPECT_NEAR(actual.x, expected.x, 1e-9) << what;
    EXPECT_NEAR(actual.y, expected.y, 1e-9) << what;
}

// ---- metadata

TEST(DirectorScreenEffectPrimitives, HexColourTexts) {
    // White space and # are trimmed from both ends, then exactly six characters must remain and be
    // read as one hexadecimal number. A sign uses up one of the six: -ff880 is minus 0x0ff880,
    // whose low 24 bits are f00780, giving the channels f0, 07 and 80. Three-digit and eight-digit
    // forms are refused, not expanded or cut.
    const struct {
        const char* text;
        std::optional<Color> expected;
    } cases[] = {
        {"#ff8800", orange},
        {"ff8800", orange},
        {"FF8800", orange},
        {" #ff8800\n", orange},
        {"\t##ff8800#\r\n", orange},
        {"\u00a0#ff8800\u2028", orange},  // Unicode spaces and line separators trim too
        {"#000000", Color{0, 0, 0, 1}},
        // One leading sign is taken by the integer reader: "+" and five digits, or a negated value's bits.
        {"+f8800", Color{0x0f / 255.0, 0x88 / 255.0, 0, 1}},
        {"-00001", Color{1, 1, 1, 1}},
        {"-ff880", Color{0xf0 / 255.0, 0x07 / 255.0, 0x80 / 255.0, 1}},
        {"#F80", std::nullopt},
        {"FF880080", std::nullopt},
        {"ff 880", std::nullopt},
        {"gg8800", std::nullopt},
        {"+-1234", std::nullopt},
        {"++1234", std::nullopt},
        {"\uff26\uff268800", std::nullopt},  // full-width letters
        {"rgb(255, 136, 0)", std::nullopt},
        {"", std::nullopt},
        {"######", std::nullopt},
        {"\xff\xff\xff\xff\xff\xff", std::nullopt},  // not UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(Overlay::directorHex(c.text), c.expected) << c.text;
}

// The readers neither convert nor clamp. A value of the wrong type, or a number outside the
// inclusive range 60 to 480, gives the fallback: 59 yields 150, not 60. Each row is read all three
// ways, so absent members must yield their fallbacks too.
TEST(DirectorScreenEffectPrimitives, MetadataIsReadOnlyFromANonEmptyObject) {
    const struct {
        const char* name;
        std::optional<JSONValue> metadata;
        Color colour;
        bool flag;
        double number;
    } cases[] = {
        {"all set", object({{"primaryColor", "#ff8800"}, {"flag", true}, {"n", 200}}), orange, true, 200},
        {"padded colour", object({{"primaryColor", " #ff8800\n"}}), orange, false, 150},
        {"short colour", object({{"primaryColor", "#F80"}}), cyan, false, 150},
        {"long colour", object({{"primaryColor", "FF880080"}}), cyan, false, 150},
        {"number colour, text flag and number", object({{"primaryColor", 0xff8800}, {"flag", "true"}, {"n", "200"}}),
         cyan, false, 150},
        {"null values", object({{"primaryColor", nullptr}, {"flag", nullptr}, {"n", nullptr}}), cyan, false, 150},
        {"other keys", object({{"secondaryColor", "#ff8800"}}), cyan, false, 150},
        {"lower bound", object({{"n", 60}}), cyan, false, 60},
        {"upper bound", object({{"n", 480}}), cyan, false, 480},
        {"under", object({{"n", 59}}), cyan, false, 150},
        {"over", object({{"n", 481}}), cyan, false, 150},
        {"infinite", object({{"n", std::numeric_limits<double>::infinity()}}), cyan, false, 150},
        {"empty object", object({}), cyan, false, 150},
        {"string", JSONValue("#ff8800"), cyan, false, 150},
        {"array", JSONValue(JSONValue::Array{"#ff8800"}), cyan, false, 150},
        {"absent", std::nullopt, cyan, false, 150},
    };
    for (const auto& c : cases) {
        const auto effect = primitiveEffect(Primitive::impactBurst, c.metadata);
        EXPECT_EQ(Overlay::color(effect, "primaryColor", cyan), c.colour) << c.name;
        EXPECT_EQ(Overlay::metadataBool(effect, "flag", false), c.flag) << c.name;
        EXPECT_EQ(Overlay::metadataNumber(effect, "n", 60, 480, 150), c.number) << c.name;
    }
}

// ---- the stroke reveal

TEST(DirectorScreenEffectPrimitives, StrokeRevealDrawsOverMostOfTheDurationWhileFadingInAndOut) {
    // The stroke takes 0.68 of the duration but at least 0.12 s, and the layer goes 0.15 s after
    // the fade ends. For 2 s with a 0.5 s delay that is 1.36 s of stroke and removal at 0.5 + 2 +
    // 0.15 = 2.65 s.
    const struct {
        double duration, delay;
        double strokeDuration, removedAfter;
    } cases[] = {
        {1, 0, 0.68, 1.15},
        {2, 0.5, 1.36, 2.65},
        {0.001, 0, 0.12, 0.151},  // the stroke still takes 0.12 s though the fade lasts 1 ms
    };
    for (const auto& c : cases) {
        ScreenEffectHarness h;
        Layer& root = h.rootOf(h.primary);
        auto layer = Layer::makeShape();
        root.addSublayer(layer);
        const double begin = h.now() + c.delay;
        h.overlay->strokeReveal(layer, c.duration, c.delay);

        EXPECT_EQ(layer->animationKeys(), (std::vector<std::string>{"directorStroke", "directorOpacity"}));
        const LayerAnimation& stroke = *layer->animation("directorStroke");
        EXPECT_EQ(stroke.property, LayerAnimatableProperty::strokeEnd);
        EXPECT_EQ(numbers(stroke), (std::vector<double>{0, 1}));
        EXPECT_DOUBLE_EQ(stroke.beginTime, begin);
        EXPECT_DOUBLE_EQ(stroke.duration, c.strokeDuration);
        // Filling forwards and staying attached keep the line fully drawn from the stroke's end to
        // the fade's end. The primitives' stroke layers rest at strokeEnd 0, so without this their
        // lines would vanish at 0.68 of the duration.
        EXPECT_EQ(stroke.fillMode, LayerFillMode::forwards);
        EXPECT_FALSE(stroke.removedOnCompletion);
        EXPECT_EQ(stroke.timingFunction, LayerTimingFunction::easeOut);

        const LayerAnimation& fade = *layer->animation("directorOpacity");
        EXPECT_EQ(fade.property, LayerAnimatableProperty::opacity);
        EXPECT_EQ(numbers(fade), (std::vector<double>{0, 1, 1, 0}));
        EXPECT_EQ(fade.keyTimes, (std::vector<double>{0, 0.1, 0.76, 1}));
        EXPECT_DOUBLE_EQ(fade.beginTime, begin);
        EXPECT_DOUBLE_EQ(fade.duration, c.duration);
        EXPECT_EQ(fade.fillMode, LayerFillMode::forwards);
        EXPECT_FALSE(fade.removedOnCompletion);
        EXPECT_EQ(fade.timingFunction, LayerTimingFunction::easeOut);

        // Fully drawn once the stroke ends, and kept invisible after the fade until it goes.
        EXPECT_DOUBLE_EQ(layer->presentationStrokeEnd(begin + c.strokeDuration), 1);
        // This instant lies inside the 0.15 s wait before removal, when the layer is still in the
        // tree and must not flash back.
        EXPECT_DOUBLE_EQ(layer->presentationOpacity(begin + c.duration + 0.1), 0);
        h.advance(c.removedAfter - 0.0005);
        EXPECT_EQ(layer->superlayer(), &root) << c.duration;
        h.advance(0.001);
        EXPECT_EQ(layer->superlayer(), nullptr) << c.duration;
    }
}

// Looks at the first layer of each primitive, which is a beam, ray or trail. Its resting strokeEnd
// and opacity are both 0, so a layer with a delayed start shows nothing before its animations
// begin. The burst ray glows in its own stroke colour, the other three in the secondary one.
TEST(DirectorScreenEffectPrimitives, StrokeLayersShareOneStyleAndStartInvisible) {
    const struct {
        Primitive primitive;
        double lineWidth, shadowRadius;
        Color stroke, shadow;
    } cases[] = {
        {Primitive::projectile, 4, 10, cyan, yellow},
        {Primitive::impactBurst, 2.5, 6, cyan, cyan},
        {Primitive::trail, 5, 14, cyan, yellow},
        {Primitive::radialEmitter, 3, 7, cyan, yellow},
    };
    for (const auto& c : cases) {
        ScreenEffectHarness h;
        ASSERT_TRUE(h.overlay->play(primitiveEffect(c.primitive), DirectorScreenEffectTarget{
            DirectorScreenEffectTarget::ScreenPoint{1500, 800}}, 1000, Rect{{800, 400}, {200, 200}}, nullptr));
        const Layer& first = *h.rootOf(h.primary).sublayers().front();
        const std::string name(toString(c.primitive));
        EXPECT_EQ(first.kind(), Layer::Kind::shape) << name;
        EXPECT_EQ(first.fillColor, std::nullopt) << name;
        EXPECT_EQ(first.lineCap, LayerLineCap::round) << name;
        EXPECT_EQ(first.lineJoin, LayerLineJoin::round) << name;
        EXPECT_EQ(first.lineWidth, c.lineWidth) << name;
        EXPECT_EQ(first.strokeColor, c.stroke) << name;
        EXPECT_EQ(first.shadowColor, c.shadow) << name;
        EXPECT_EQ(first.shadowOpacity, glow) << name;
        EXPECT_EQ(first.shadowRadius, c.shadowRadius) << name;
        EXPECT_EQ(first.shadowOffset, (Point{0, -3})) << name;
        EXPECT_EQ(first.strokeEnd, 0) << name;
        EXPECT_EQ(first.opacity, 0) << name;
    }
}

// ---- the primitives

struct Drawing {
    // The members are initialised in declaration order and build on each other: the display is
    // added to the harness, then looked up, then its root layer is taken. Reordering them would
    // read members not yet set.
    ScreenEffectHarness h;
    // The origin (-1000, 200) is subtracted from desktop points: (-500, 600) becomes (500, 400),
    // the centre of this 1000 by 800 display.
    DisplayId second = h.desktop->addScreen({{-1000, 200}, {1000, 800}}, {{-1000, 200}, {1000, 760}}, 1);
    Screen screen = *h.screenOf(second);
    Layer& root = h.rootOf(second);
    const std::vector<std::shared_ptr<Layer>>& layers() const { return root.sublayers(); }
};

// The beam is added first and the burst's ten rays after it. The burst starts at 0.72 of the
// duration and lasts 0.38 s here, so the beam goes at 1 + 0.15 = 1.15 s and the rays at 0.72 +
// 0.38 + 0.15 = 1.25 s.
TEST(DirectorScreenEffectPrimitives, ProjectileBeamThenBurstWhileItFades) {
    Drawing d;
    const double start = d.h.now();
    d.h.overlay->addProjectile(d.root, d.screen, {-900, 300}, {-400, 500}, primitiveEffect(Primitive::projectile), 1);
    ASSERT_EQ(d.layers().size(), 11u);
    const Layer& beam = *d.layers().front();
    EXPECT_EQ(beam.path, LayerPath::line({100, 100}, {600, 300}));
    EXPECT_DOUBLE_EQ(beam.animation("directorOpacity")->beginTime, start);

    const Layer& ray = *d.layers()[1];
    expectNear(pathPoints(ray).front(), {610, 300});
    EXPECT_DOUBLE_EQ(ray.animation("directorOpacity")->beginTime, start + 0.72);
    EXPECT_DOUBLE_EQ(ray.animation("directorOpacity")->duration, 0.38);

    d.h.advance(1.149);
    EXPECT_EQ(d.layers().size(), 11u);
    d.h.advance(0.002);  // 1.151: the beam is gone
    EXPECT_EQ(d.layers().size(), 10u);
    d.h.advance(0.098);  // 1.249
    EXPECT_EQ(d.layers().size(), 10u);
    d.h.advance(0.002);  // 1.251
    EXPECT_TRUE(d.layers().empty());
}

// The burst starts at 0.72 x 0.5 = 0.36 s, but its length does not shrink in proportion: it stays
// at the minimum of 0.28 s and so ends at 0.64 s, after the beam has faded at 0.5 s.
TEST(DirectorScreenEffectPrimitives, ShortProjectileBurstLastsAtLeastTwentyEightHundredths) {
    Drawing d;
    const double start = d.h.now();
    d.h.overlay->addProjectile(d.root, d.screen, {-900, 300}, {-400, 500}, primitiveEffect(Primitive::projectile), 0.5);
    const LayerAnimation& fade = *d.layers()[1]->animation("directorOpacity");
    EXPECT_DOUBLE_EQ(fade.beginTime, start + 0.36);
    EXPECT_DOUBLE_EQ(fade.duration, 0.28);
}

// frameCount is clamped, not refused. Bursts take 8 to 20 rays (10 if unset), radial emitters 8 to
// 24 (12 if unset), and a negative count ends at the lower bound. A trail has 5 to 18 segments (9
// if unset) and one more point than segments, so 7 gives 8 points.
TEST(DirectorScreenEffectPrimitives, RayAndBendCountsFollowFrameCountWithinBounds) {
    const struct {
        Primitive primitive;
        std::optional<std::int64_t> frameCount;
        std::size_t expected;  // burst and radial rays; trail path points
    } cases[] = {
        {Primitive::impactBurst, std::nullopt, 10}, {Primitive::impactBurst, 3, 8},
        {Primitive::impactBurst, 100, 20},          {Primitive::impactBurst, 13, 13},
        {Primitive::radialEmitter, std::nullopt, 12}, {Primitive::radialEmitter, 30, 24},
        {Primitive::radialEmitter, -4, 8},          {Primitive::radialEmitter, 17, 17},
        {Primitive::trail, std::nullopt, 10},       {Primitive::trail, 2, 6},
        {Primitive::trail, 100, 19},                {Primitive::trail, 7, 8},
    };
    for (const auto& c : cases) {
        Drawing d;
        const auto effect = primitiveEffect(c.primitive, std::nullopt, c.frameCount);
        switch (c.primitive) {
        case Primitive::impactBurst:
            d.h.overlay->addImpactBurst(d.root, d.screen, {-500, 600}, effect, 1, 0);
            EXPECT_EQ(d.layers().size(), c.expected);
            break;
        case Primitive::radialEmitter:
            d.h.overlay->addRadialEmitter(d.root, d.screen, {-500, 600}, effect, 1);
            EXPECT_EQ(d.layers().size(), c.expected + 3);
            break;
        default:
            d.h.overlay->addTrail(d.root, d.screen, {-900, 300}, {-100, 900}, effect, 1);
            ASSERT_EQ(d.layers().size(), 1u);
            EXPECT_EQ(pathPoints(*d.layers().front()).size(), c.expected);
        }
    }
}

// Ray i points at 2 pi i / 8 and runs from 10 to 68 points out; ray 2, for example, goes from
// (500, 410) to (500, 468). Even rays take the primary colour and odd ones the secondary. They
// start together at the given delay, unlike the staggered rays of the radial emitter.
TEST(DirectorScreenEffectPrimitives, ImpactBurstRaysRunOutwardsInAlternatingColours) {
    Drawing d;
    const double start = d.h.now();
    const auto effect = primitiveEffect(Primitive::impactBurst, object({{"secondaryColor", "#ff8800"}}), 8);
    d.h.overlay->addImpactBurst(d.root, d.screen, {-500, 600}, effect, 0.6, 0.25);
    ASSERT_EQ(d.layers().size(), 8u);
    const Point c{500, 400};
    for (std::size_t i = 0; i < 8; ++i) {
        const Layer& ray = *d.layers()[i];
        const double angle = 2 * std::numbers::pi * static_cast<double>(i) / 8;
        const auto points = pathPoints(ray);
        ASSERT_EQ(points.size(), 2u);
        expectNear(points[0], {c.x + 10 * std::cos(angle), c.y + 10 * std::sin(angle)}, std::to_string(i));
        expectNear(points[1], {c.x + 68 * std::cos(angle), c.y + 68 * std::sin(angle)}, std::to_string(i));
        const Color expected = i % 2 == 0 ? cyan : orange;
        EXPECT_EQ(ray.strokeColor, expected);
        EXPECT_EQ(ray.shadowColor, expected);
        EXPECT_DOUBLE_EQ(ray.animation("directorStroke")->beginTime, start + 0.25);
    }
    d.h.advance(1.0 - 0.001);  // removed after 0.25 + 0.6 + 0.15
    EXPECT_EQ(d.layers().size(), 8u);
    d.h.advance(0.002);
    EXPECT_TRUE(d.layers().empty());
}

// Nine segments of 100 points each. At inner point i the size of the offset is 18 + 10 x (i mod
// 3), negative for odd i and positive for even: i = 4 gives +28, i = 5 gives -38. The two ends
// have no offset, so the trail meets its start and target exactly.
TEST(DirectorScreenEffectPrimitives, TrailZigzagsSidewaysAlongTheLine) {
    Drawing d;
    d.h.overlay->addTrail(d.root, d.screen, {-900, 300}, {0, 300}, primitiveEffect(Primitive::trail), 1);
    const auto points = pathPoints(*d.layers().front());
    ASSERT_EQ(points.size(), 10u);
    // From (100, 100) to (1000, 100): the normal points up, the offsets run -28, +38, -18, +28, ...
    const double offsets[] = {0, -28, 38, -18, 28, -38, 18, -28, 38, 0};
    for (std::size_t i = 0; i < points.size(); ++i)
        expectNear(points[i], {100 + 100.0 * static_cast<double>(i), 100 + offsets[i]}, std::to_string(i));
}

// With start and target equal the line has no direction and so no normal. The offsets must drop
// out rather than come from a division by zero length; a NaN would fail the exact comparison,
// since it equals nothing.
TEST(DirectorScreenEffectPrimitives, TrailBetweenOnePointDrawsCoincidentPoints) {
    Drawing d;
    d.h.overlay->addTrail(d.root, d.screen, {-500, 600}, {-500, 600}, primitiveEffect(Primitive::trail), 1);
    const auto points = pathPoints(*d.layers().front());
    ASSERT_EQ(points.size(), 10u);
    for (const Point& point : points) EXPECT_EQ(point, (Point{500, 400}));
}

// These rays run inwards: the path starts at the radius and ends 22 points from the centre, so the
// reveal moves towards the target. radiusPx counts only as a number from 60 to 480; the other rows
// fall back to 150.
TEST(DirectorScreenEffectPrimitives, RadialRaysConvergeFromTheRadiusWithStaggeredStarts) {
    const struct {
        std::optional<JSONValue> metadata;
        double radius;
    } cases[] = {
        {std::nullopt, 150},
        {object({{"radiusPx", 60}}), 60},
        {object({{"radiusPx", 480}}), 480},
        {object({{"radiusPx", 59}}), 150},
        {object({{"radiusPx", 481}}), 150},
        {object({{"radiusPx", "200"}}), 150},
    };
    for (const auto& c : cases) {
        Drawing d;
        const double start = d.h.now();
        d.h.overlay->addRadialEmitter(d.root, d.screen, {-500, 600}, primitiveEffect(Primitive::radialEmitter, c.metadata),
                                      2);
        ASSERT_EQ(d.layers().size(), 15u);
        const Point centre{500, 400};
        for (std::size_t i = 0; i < 12; ++i) {
            const Layer& ray = *d.layers()[i];
            const double angle = 2 * std::numbers::pi * static_cast<double>(i) / 12;
            const auto points = pathPoints(ray);
            expectNear(points[0], {centre.x + c.radius * std::cos(angle), centre.y + c.radius * std::sin(angle)},
                       std::to_string(c.radius));
            expectNear(points[1], {centre.x + 22 * std::cos(angle), centre.y + 22 * std::sin(angle)});
            // Stroke and glow swap colours from ray to ray, where a burst ray uses one colour for
            // both.
            EXPECT_EQ(ray.strokeColor, i % 2 == 0 ? cyan : yellow);
            EXPECT_EQ(ray.shadowColor, i % 2 == 0 ? yellow : cyan);
            // Starts repeat every five rays in steps of 0.02 of the duration: with 2 s, ray 4
            // starts 0.16 s late and ray 5 at once.
            EXPECT_DOUBLE_EQ(ray.animation("directorStroke")->beginTime,
                             start + static_cast<double>(i % 5) * 0.02 * 2);
        }
    }
}

// The rings follow the twelve rays in the list. Each runs for 0.85 of the duration, 1.7 s here,
// and starts 0.12 of that (0.204 s) after the one before. They go together, 0.25 s after the 1.7 s
// are over.
TEST(DirectorScreenEffectPrimitives, RadialRingsPulseOverMostOfTheDuration) {
    Drawing d;
    const double start = d.h.now();
    d.h.overlay->addRadialEmitter(d.root, d.screen, {-500, 600}, primitiveEffect(Primitive::radialEmitter), 2);
    const double ringDuration = 0.85 * 2;
    for (std::size_t k = 0; k < 3; ++k) {
        const Layer& ring = *d.layers()[12 + k];
        const double diameter = 56 + 24.0 * static_cast<double>(k);
        EXPECT_EQ(ring.frame(), (Rect{{500 - diameter / 2, 400 - diameter / 2}, {diameter, diameter}}));
        EXPECT_EQ(ring.strokeColor, k == 1 ? yellow : cyan);
        EXPECT_DOUBLE_EQ(ring.animation("directorRingOpacity")->duration, ringDuration);
        EXPECT_DOUBLE_EQ(ring.animation("directorRingScale")->beginTime,
                         start + static_cast<double>(k) * 0.12 * ringDuration);
    }
    // The last ray (i = 9, 4 x 0.04 s late) goes at 2.31 s, the rings at 1.95 s.
    d.h.advance(1.949);
    EXPECT_EQ(d.layers().size(), 15u);
    d.h.advance(0.002);
    EXPECT_EQ(d.layers().size(), 12u);
    // This reaches 2.309 s. Rays without a delay went at 2.15 s; only the two that started 0.16 s
    // late, rays 4 and 9, are left until 2.31 s.
    d.h.advance(0.358);
    EXPECT_FALSE(d.layers().empty());
    d.h.advance(0.002);
    EXPECT_TRUE(d.layers().empty());
}

TEST(DirectorScreenEffectPrimitives, PulseFadesAndGrowsTheRing) {
    ScreenEffectHarness h;
    auto ring = Layer::makeShape();
    const double begin = h.now() + 0.3;
    h.overlay->animatePulse(*ring, 1, 0.3);

    const LayerAnimation& opacity = *ring->animation("directorRingOpacity");
    EXPECT_EQ(opacity.property, LayerAnimatableProperty::opacity);
    EXPECT_EQ(numbers(opacity), (std::vector<double>{0, 0.9, 0.45, 0}));
    EXPECT_EQ(opacity.keyTimes, (std::vector<double>{0, 0.16, 0.65, 1}));
    EXPECT_EQ(opacity.timingFunction, LayerTimingFunction::linear);
    EXPECT_EQ(opacity.fillMode, LayerFillMode::forwards);
    EXPECT_FALSE(opacity.removedOnCompletion);
    EXPECT_DOUBLE_EQ(opacity.beginTime, begin);
    EXPECT_DOUBLE_EQ(opacity.duration, 1);

    const LayerAnimation& scale = *ring->animation("directorRingScale");
    EXPECT_EQ(scale.property, LayerAnimatableProperty::transformScale);
    EXPECT_EQ(numbers(scale), (std::vector<double>{0.65, 1.35}));
    EXPECT_EQ(scale.timingFunction, LayerTimingFunction::easeOut);
    EXPECT_EQ(scale.fillMode, LayerFillMode::forwards);
    EXPECT_FALSE(scale.removedOnCompletion);
    EXPECT_DOUBLE_EQ(scale.beginTime, begin);

    // Linear opacity: at 16 % the peak, halfway between the middle keys the mean.
    EXPECT_NEAR(ring->presentationOpacity(begin + 0.16), 0.9, 1e-9);
    // 0.405 lies midway between the keys 0.16 and 0.65, and the mean of 0.9 and 0.45 is 0.675.
    // With an easing curve the value would differ.
    EXPECT_NEAR(ring->presentationOpacity(begin + 0.405), 0.675, 1e-9);
    EXPECT_NEAR(ring->presentationTransform(begin + 1).a, 1.35, 1e-9);
}

TEST(DirectorScreenEffectPrimitives, ScreenFlashTintsTheWholeOverlayBriefly) {
    Drawing d;
    const double start = d.h.now();
    const auto effect = primitiveEffect(Primitive::screenFlash, object({{"primaryColor", "#ff8800"}}));
    d.h.overlay->addScreenFlash(d.root, d.root.bounds, effect, 2);
    ASSERT_EQ(d.layers().size(), 1u);
    const Layer& flash = *d.layers().front();
    EXPECT_EQ(flash.kind(), Layer::Kind::plain);
    EXPECT_EQ(flash.frame(), (Rect{{0, 0}, {1000, 800}}));
    EXPECT_EQ(flash.backgroundColor, (Color{1, 0x88 / 255.0, 0, 0.22}));
    EXPECT_EQ(flash.opacity, 0);

    const LayerAnimation& pulse = *flash.animation("directorScreenFlash");
    EXPECT_EQ(numbers(pulse), (std::vector<double>{0, 0.55, 0.08, 0}));
    EXPECT_EQ(pulse.keyTimes, (std::vector<double>{0, 0.12, 0.45, 1}));
    EXPECT_EQ(pulse.timingFunction, LayerTimingFunction::easeOut);
    // Unlike the strokes and rings, this animation is dropped when it ends. The layer then falls
    // back to its resting opacity of 0, so it is unseen during the last 0.1 s before removal.
    EXPECT_EQ(pulse.fillMode, LayerFillMode::removed);
    EXPECT_TRUE(pulse.removedOnCompletion);
    EXPECT_DOUBLE_EQ(pulse.beginTime, start);
    EXPECT_DOUBLE_EQ(pulse.duration, 2);
    // Eased over the whole duration: at 12 % of the time it is already past the peak.
    const double eased = layerTiming(LayerTimingFunction::easeOut, 0.12);
    // The formula below holds for the stretch between the keys 0.12 and 0.45, which is 0.33 wide
    // and takes the opacity from 0.55 down to 0.08. Eased progress must already be past 0.12 for
    // it to apply.
    ASSERT_GT(eased, 0.12);
    EXPECT_NEAR(flash.presentationOpacity(start + 0.24), 0.55 + (0.08 - 0.55) * (eased - 0.12) / 0.33, 1e-9);
    EXPECT_EQ(flash.presentationOpacity(start + 2.05), 0);

    d.h.advance(2.099);
    EXPECT_EQ(d.layers().size(), 1u);
    d.h.advance(0.002);
    EXPECT_TRUE(d.layers().empty());
}

// The cases are a bare string, an array and an object whose members have the wrong types. Each
// leaves both colours at their fallbacks, which shows on the first two rays: ray 0 takes the
// primary and ray 1 the secondary.
TEST(DirectorScreenEffectPrimitives, MetadataThatIsNotAnObjectKeepsTheSystemColours) {
    for (const JSONValue& metadata : {JSONValue("#ff8800"), JSONValue(JSONValue::Array{"#ff8800", "#ff8800"}),
                                      object({{"primaryColor", 12}, {"secondaryColor", true}})}) {
        Drawing d;
        d.h.overlay->addImpactBurst(d.root, d.screen, {-500, 600}, primitiveEffect(Primitive::impactBurst, metadata),
                                    1, 0);
        EXPECT_EQ(d.layers()[0]->strokeColor, cyan);
        EXPECT_EQ(d.layers()[1]->strokeColor, yellow);
    }
}

}  // namespace
}  // namespace plovtern

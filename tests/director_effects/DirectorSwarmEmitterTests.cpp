/*
 * Runs the overlay controller's swarm emitter in virtual time on a headless desktop and reads the
 * result from the layer tree, the panel state and composed pixels. The layers are told apart by
 * line width or animation key, and a trail's path doubles as the record of where its dart has
 * been. Tests of overlay visibility and pixels use the fixture's launch and runTo, while
 * table-driven tests build a new harness for each case. Where motion matters, time is advanced and
 * the executor settled before a path is read. Several tests rely on the order of the sublayers:
 * formation first, then a trail and its dart by turns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <variant>
#include <vector>

#include "director_effects/ScreenEffectTesting.hpp"

namespace plovtern {
namespace {

using testing::ScreenEffectHarness;
using testing::primitiveEffect;

// Simulation step the expectations rest on, and also the divisor that turns the gap between two
// neighbouring trail points into a speed.
constexpr double tick = 1.0 / 60.0;

JSONValue metadata(JSONValue::Object object) { return JSONValue(std::move(object)); }

DirectorScreenEffectDefinition swarm(std::optional<JSONValue> meta = std::nullopt) {
    return primitiveEffect(DirectorScreenEffectPrimitive::swarmEmitter, std::move(meta));
}

DirectorScreenEffectTarget pointerTarget(std::string tracking, double offsetX = 0, double offsetY = 0) {
    return {DirectorScreenEffectTarget::Pointer{std::move(tracking), offsetX, offsetY}};
}

// Collects the end points of moves and straight lines in drawing order and skips any other
// element, so the result is complete for polylines only. In a trail, front() is the oldest point
// kept and back() the dart's newest position.
std::vector<Point> pathPoints(const LayerPath& path) {
    std::vector<Point> points;
    for (const auto& element : path.elements()) {
        if (const auto* move = std::get_if<LayerPath::MoveTo>(&element)) points.push_back(move->point);
        if (const auto* line = std::get_if<LayerPath::LineTo>(&element)) points.push_back(line->point);
    }
    return points;
}

double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

// A ring is recognised by its opacity animation, so this holds only while that animation is
// attached to the layer.
bool isFormationRing(const Layer& layer) { return layer.animation("directorSwarmEmitterFormationOpacity") != nullptr; }
// The line widths are compared exactly, here and in the next two predicates. If the emitter's
// widths change, these must change with them, or the lists come back empty and loops over them
// check nothing.
bool isDart(const Layer& layer) { return layer.kind() == Layer::Kind::shape && layer.lineWidth == 3.2; }
bool isTrail(const Layer& layer) { return layer.kind() == Layer::Kind::shape && layer.lineWidth == 2.2; }
bool isSpoke(const Layer& layer) { return layer.kind() == Layer::Kind::shape && layer.lineWidth == 1.2; }

struct SwarmEmitter : ::testing::Test {
    ScreenEffectHarness h;
    Point from{400, 300};
    Point to{1200, 700};
    // Virtual time of the latest launch. runTo and the expected animation begin times count from
    // here.
    double startedAt = 0;

    Screen primary() const { return *h.screenOf(h.primary); }
    Layer& root() { return h.rootOf(h.primary); }

    // Starts a swarm on the primary display's overlay, shown as the host shows it.
    void launch(const DirectorScreenEffectDefinition& effect, double duration,
                const std::optional<DirectorScreenEffectTarget>& target = std::nullopt) {
        LayerBackedPanel& overlay = h.overlay->overlayWindow(primary());
        // The emitter is handed only a root layer, so the panel has to be brought forward here.
        // Without that, the later checks that the panel is hidden would say nothing.
        overlay.panel().orderFront();
        // No virtual time passes between this reading and the call below, so it can stand for the
        // start of the effect.
        startedAt = h.now();
        h.overlay->addSwarmEmitter(*overlay.rootLayer(), primary(), from, to, target, effect, duration);
    }
    // Runs to `seconds` after the launch; a half tick past a tick boundary keeps the sample off its edge.
    void runTo(double seconds) {
        // The time is absolute from the launch, not relative to the previous call, so a test has
        // to call runTo with growing values.
        h.main->advanceTo(startedAt + seconds);
        h.settle();
    }

    // Returns a snapshot in sublayer order, so entry i of the trails belongs to entry i of the
    // darts. The shared pointers keep the layers alive even after the effect has removed them from
    // the root.
    std::vector<std::shared_ptr<Layer>> layers(bool (*which)(const Layer&)) {
        std::vector<std::shared_ptr<Layer>> found;
        for (const auto& layer : root().sublayers())
            if (which(*layer)) found.push_back(layer);
        return found;
    }
};

TEST_F(SwarmEmitter, DefaultSwarmLaunchesThirtySixDartsAroundThePetWithItsFormation) {
    launch(swarm(), 2.0);

    const auto darts = layers(isDart);
    const auto trails = layers(isTrail);
    ASSERT_EQ(darts.size(), 36u);
    ASSERT_EQ(trails.size(), 36u);
    EXPECT_EQ(layers(isFormationRing).size(), 3u);
    EXPECT_EQ(layers(isSpoke).size(), 18u);
    // The sum of 93 also shows that the emitter adds no layer beyond those the predicates
    // recognise.
    EXPECT_EQ(root().sublayers().size(), 3u + 18u + 72u);
    // The formation lies below the darts, and each trail below its dart.
    EXPECT_TRUE(isFormationRing(*root().sublayers().front()));
    // Index 21 is the first layer after 3 rings and 18 spokes. From there on trails and darts
    // alternate.
    EXPECT_TRUE(isTrail(*root().sublayers()[21]));
    EXPECT_TRUE(isDart(*root().sublayers()[22]));
    EXPECT_EQ(h.overlay->runningSwarmCount(), 1u);

    // Nothing shows before the first tick.
    for (const auto& dart : darts) {
        EXPECT_TRUE(dart->path.isEmpty());
        EXPECT_EQ(dart->opacity, 0);
        EXPECT_FALSE(dart->fillColor);
        EXPECT_EQ(dart->shadowColor, directorSystemColor::teal);
        // The expected value goes through float because 0.96f widened to double is not the double
        // 0.96, and the difference is too large for EXPECT_DOUBLE_EQ.
        EXPECT_DOUBLE_EQ(dart->shadowOpacity, double(0.96f));
    }

    // The largest ring spans the formation's diameter (2 x 96) around the launch point; the middle one
    // turns the other way.
    const auto rings = layers(isFormationRing);
    // With the launch point at (400, 300) and R = 96, the frame starts at (304, 204) and is 192 on
    // each side.
    EXPECT_EQ(rings[0]->frame(), (Rect{{from.x - 96, from.y - 96}, {192, 192}}));
    EXPECT_NEAR(rings[1]->frame().size.width, 1.64 * 96, 1e-9);
    EXPECT_EQ(rings[1]->strokeColor, directorSystemColor::yellow);
    const auto* turn = rings[1]->animation("directorSwarmEmitterFormationRotation");
    ASSERT_NE(turn, nullptr);
    // The negative end value is what makes this ring turn the other way. It covers 0.675 of a full
    // turn.
    EXPECT_NEAR(std::get<double>(turn->values.back()), -1.35 * std::numbers::pi, 1e-12);
    // Formation delays are shares of the duration: 0.08 of 2 s lets the third ring start 0.16 s
    // after the launch.
    EXPECT_NEAR(rings[2]->animation("directorSwarmEmitterFormationOpacity")->beginTime, startedAt + 0.08 * 2.0, 1e-9);
    // Spokes reach from 0.42 R to 1.05 R and draw themselves over 82 % of the effect, staggered by sixes.
    const auto spokes = layers(isSpoke);
    // The first spoke points straight to the right, so only x changes: from 440.32 to 500.8 at y =
    // 300.
    EXPECT_EQ(pathPoints(spokes[0]->path), (std::vector<Point>{{from.x + 0.42 * 96, from.y}, {from.x + 1.05 * 96, from.y}}));
    EXPECT_EQ(spokes[1]->strokeColor, directorSystemColor::yellow);
    const auto* reveal = spokes[5]->animation("directorOpacity");
    ASSERT_NE(reveal, nullptr);
    // Spoke 5 waits 5 x 0.012 of the 2 s, which is 0.12 s.
    EXPECT_NEAR(reveal->beginTime, startedAt + 5 * 0.012 * 2.0, 1e-9);
    EXPECT_NEAR(reveal->duration, 0.82 * 2.0, 1e-9);
    // Spoke 6 starts without a delay again, because the stagger repeats after six spokes.
    EXPECT_NEAR(spokes[6]->animation("directorOpacity")->beginTime, startedAt, 1e-9);

    // The first tick puts every dart on the launch ellipse (flattened to 72 %) and makes it visible.
    runTo(1.5 * tick);
    for (const auto& trail : layers(isTrail)) {
        const Point start = pathPoints(trail->path).front();
        // Dividing by the ellipse's half axes, 96 and 69.12, maps it onto the unit circle. k is
        // then the share of the radius at which the dart started: a dart 48 points to the right of
        // the launch point gives 0.5.
        const double dx = (start.x - from.x) / 96, dy = (start.y - from.y) / (0.72 * 96);
        const double k = std::hypot(dx, dy);
        EXPECT_GE(k, 0.45 - 1e-9);
        EXPECT_LT(k, 1.0);
    }
    for (const auto& dart : layers(isDart)) {
        EXPECT_FALSE(dart->path.isEmpty());
        EXPECT_GT(dart->opacity, 0);
    }
}

TEST_F(SwarmEmitter, DartCountFollowsEmitterCountRoundedAndClamped) {
    struct Case {
        JSONValue value;
        std::size_t darts;
    };
    // The accepted metadata range is wider than the range of dart counts. 90 is accepted and then
    // clamped to 72, whereas 97 is discarded as a whole and gives the default 36, not 72.
    const std::vector<Case> cases = {
        {JSONValue(8.0), 12},    // rounded 8, at least 12
        {JSONValue(90.0), 72},   // at most 72
        {JSONValue(97.0), 36},   // out of range: the default
        {JSONValue(20.5), 21},   // halves round away from zero
        {JSONValue(12.4), 12},
        {JSONValue(std::string("40")), 36},  // not a number
    };
    for (const auto& c : cases) {
        ScreenEffectHarness fresh;
        const Screen screen = *fresh.screenOf(fresh.primary);
        auto& overlay = fresh.overlay->overlayWindow(screen);
        fresh.overlay->addSwarmEmitter(*overlay.rootLayer(), screen, from, to, std::nullopt,
                                       swarm(metadata({{"emitterCount", c.value}})), 1.0);
        // The count is taken without advancing time, since the dart layers exist as soon as the
        // call returns.
        std::size_t darts = 0;
        for (const auto& layer : overlay.rootLayer()->sublayers()) darts += isDart(*layer) ? 1 : 0;
        // The loop variable is a reference into the vector, so the difference of addresses is the
        // index of the case. Iterating by value would break this.
        EXPECT_EQ(darts, c.darts) << "case " << (&c - cases.data());
    }
}

TEST_F(SwarmEmitter, DartsTakeTheSecondaryColourEveryThirdAndAllGlowInThePrimary) {
    struct Case {
        std::optional<JSONValue> meta;
        Color primary, secondary;
    };
    const Color red{1, 0, 0, 1}, green{0, 1, 0, 1};
    const std::vector<Case> cases = {
        {std::nullopt, directorSystemColor::teal, directorSystemColor::yellow},
        {metadata({{"primaryColor", "#ff0000"}, {"secondaryColor", "00ff00"}}), red, green},
    };
    for (const auto& c : cases) {
        ScreenEffectHarness fresh;
        const Screen screen = *fresh.screenOf(fresh.primary);
        auto& overlay = fresh.overlay->overlayWindow(screen);
        fresh.overlay->addSwarmEmitter(*overlay.rootLayer(), screen, from, to, std::nullopt, swarm(c.meta), 1.0);
        // Advances only after a dart. Its trail comes just before it in the sublayers and
        // therefore sees the same index.
        std::size_t index = 0;
        for (const auto& layer : overlay.rootLayer()->sublayers()) {
            if (isTrail(*layer)) {
                // Indices 0, 3, 6 and so on take the secondary colour, which makes 12 of the 36
                // darts.
                const Color expected = index % 3 == 0 ? c.secondary : c.primary;
                EXPECT_EQ(layer->shadowColor, expected) << index;
                // The trail's stroke is the dart's colour at 0.82 alpha, while its shadow keeps
                // the full colour.
                EXPECT_EQ(layer->strokeColor, (Color{expected.red, expected.green, expected.blue, 0.82})) << index;
            }
            if (isDart(*layer)) {
                EXPECT_EQ(layer->strokeColor, index % 3 == 0 ? c.secondary : c.primary) << index;
                EXPECT_EQ(layer->shadowColor, c.primary) << index;
                ++index;
            }
        }
        // Fails when the loop above recognised no layers and so compared nothing.
        EXPECT_EQ(index, 36u);
    }
}

TEST_F(SwarmEmitter, HiddenFormationLeavesOnlyTheDarts) {
    launch(swarm(metadata({{"formationVisible", false}})), 1.0);
    EXPECT_EQ(root().sublayers().size(), 72u);
    EXPECT_TRUE(layers(isFormationRing).empty());
    EXPECT_TRUE(layers(isSpoke).empty());
}

TEST_F(SwarmEmitter, SeparationKeepsNeighbouringDartsApartAndZeroSwitchesItOff) {
    // Without an orbit every dart heads for the same point; only the neighbour repulsion spreads them.
    auto meanNeighbourGap = [&](double separation) {
        ScreenEffectHarness fresh;
        const Screen screen = *fresh.screenOf(fresh.primary);
        // A root of its own, outside any overlay: only the simulation runs, nothing is composed.
        const auto overlayRoot = Layer::make();
        const double start = fresh.now();
        fresh.overlay->addSwarmEmitter(
            *overlayRoot, screen, from, to, std::nullopt,
            swarm(metadata({{"orbitStrengthPx", 0.0}, {"separationDistancePx", separation}, {"formationVisible", false}})),
            2.0);
        // At 1.6 s of 2 s the darts have had time to gather, and the swarm is still running. After
        // its end there would be no trails left to read.
        fresh.main->advanceTo(start + 1.6 + tick / 2);
        fresh.settle();
        std::vector<Point> points;
        for (const auto& layer : overlayRoot->sublayers())
            if (isTrail(*layer)) points.push_back(pathPoints(layer->path).back());
        double sum = 0;
        // Measures the gap between darts that follow each other in launch order, not between
        // nearest ones. With 36 darts that makes 35 gaps, a simple measure of how far the swarm is
        // spread.
        for (std::size_t i = 1; i < points.size(); ++i) sum += distance(points[i - 1], points[i]);
        return sum / static_cast<double>(points.size() - 1);
    };
    const double off = meanNeighbourGap(0);
    const double wide = meanNeighbourGap(80);
    // Comparing against the run without separation avoids a fixed distance. The factor 1.5 demands
    // a clear spread, not just a small difference between two runs.
    EXPECT_GT(wide, off * 1.5) << "off " << off << ", wide " << wide;
}

TEST_F(SwarmEmitter, NoDartOutrunsItsSpeedCap) {
    struct Case {
        JSONValue maxSpeed;
        double cruising;  // points per second; the hard cap is 1.35 times this
    };
    // 3000 is out of range: the default 980 applies.
    const std::vector<Case> cases = {{JSONValue(240.0), 240}, {JSONValue(3000.0), 980}};
    for (const auto& c : cases) {
        ScreenEffectHarness fresh;
        const Screen screen = *fresh.screenOf(fresh.primary);
        // A root of its own, outside any overlay: only the simulation runs, nothing is composed.
        const auto overlayRoot = Layer::make();
        const double start = fresh.now();
        // The target is about 1655 points away. Even at the hard cap of 1.35 x 980 = 1323 points
        // per second no dart gets there within the 1 s duration, so the swarm has no reason to
        // slow down for its arrival.
        fresh.overlay->addSwarmEmitter(*overlayRoot, screen, from, {1900, 1000}, std::nullopt,
                                       swarm(metadata({{"maxSpeedPxPerSec", c.maxSpeed}})), 1.0);
        double fastest = 0;
        // The last sample is at 54.5 ticks, before the swarm ends at tick 60 and its trails go.
        for (int k = 1; k < 55; ++k) {
            fresh.main->advanceTo(start + (k + 0.5) * tick);
            fresh.settle();
            for (const auto& layer : overlayRoot->sublayers()) {
                if (!isTrail(*layer)) continue;
                const auto points = pathPoints(layer->path);
                // The last two trail points are one tick apart, so their distance divided by the
                // tick is the speed over that step. From the first sample on there are two points:
                // the start and the first tick.
                fastest = std::max(fastest, distance(points[points.size() - 2], points.back()) / tick);
            }
        }
        EXPECT_LE(fastest, 1.35 * c.cruising + 1e-6) << "case " << (&c - cases.data());
        // The lower bound shows which limit is in force. For 240 the fastest step lies between 216
        // and 324 points per second, for the default 980 between 882 and 1323.
        EXPECT_GT(fastest, 0.9 * c.cruising) << "case " << (&c - cases.data());
    }
}

TEST_F(SwarmEmitter, TrailsKeepTheLastSevenPositions) {
    launch(swarm(), 1.0);
    runTo(2.5 * tick);
    EXPECT_EQ(pathPoints(layers(isTrail).front()->path).size(), 3u);  // the start and two ticks
    runTo(20.5 * tick);
    // After 20 ticks there have been 21 positions, so the older 14 must have been dropped.
    for (const auto& trail : layers(isTrail)) EXPECT_EQ(pathPoints(trail->path).size(), 7u);
}

TEST_F(SwarmEmitter, TheSameEffectTwiceStartsAtTheSamePlaces) {
    launch(swarm(), 1.0);
    // The second swarm starts at the same virtual instant in the same root, so both have run the
    // same ticks whenever they are compared.
    h.overlay->addSwarmEmitter(root(), primary(), from, to, std::nullopt, swarm(), 1.0);
    EXPECT_EQ(h.overlay->runningSwarmCount(), 2u);
    runTo(3.5 * tick);
    const auto trails = layers(isTrail);
    ASSERT_EQ(trails.size(), 72u);
    // The second launch adds its layers after those of the first, so trail i of one swarm is
    // matched by trail 36 + i of the other.
    for (std::size_t i = 0; i < 36; ++i) EXPECT_EQ(trails[i]->path, trails[36 + i]->path) << i;
    // Darts of one swarm differ from each other.
    EXPECT_NE(trails[0]->path, trails[1]->path);
}

TEST_F(SwarmEmitter, LivePointerBendsTheSwarmWhileOtherTargetsKeepTheFirstPoint) {
    // The swarm sets off to the right; the pointer then jumps to the left of the launch point.
    const Point launchAt{960, 540}, firstPoint{1260, 540}, moved{660, 540};
    struct Case {
        const char* name;
        std::optional<DirectorScreenEffectTarget> target;
        Point pointerMovesTo;
        Point expectedCentre;
    };
    const std::vector<Case> cases = {
        {"live", pointerTarget("live"), moved, moved},
        {"live with offset", pointerTarget("live", 0, 200), moved, {660, 740}},
        {"locked", pointerTarget("locked"), moved, firstPoint},
        {"pet", DirectorScreenEffectTarget{DirectorScreenEffectTarget::Pet{"center", 0, 0}}, moved, firstPoint},
        {"screen point", DirectorScreenEffectTarget{DirectorScreenEffectTarget::ScreenPoint{1260, 540}}, moved,
         firstPoint},
        {"no target", std::nullopt, moved, firstPoint},
        // The pointer left for the second display: the swarm stays on its own and keeps the first point.
        {"live on another display", pointerTarget("live"), {2500, 540}, firstPoint},
    };
    for (const auto& c : cases) {
        ScreenEffectHarness fresh;
        fresh.desktop->addScreen({{1920, 0}, {1920, 1080}}, {{1920, 0}, {1920, 1050}}, 1);
        // The pointer starts on the launch target, so a live target and a fixed one aim at the
        // same place until the pointer moves.
        fresh.desktop->movePointer(firstPoint);
        const Screen screen = *fresh.screenOf(fresh.primary);
        // A root of its own, outside any overlay: only the simulation runs, nothing is composed.
        const auto overlayRoot = Layer::make();
        const double start = fresh.now();
        fresh.overlay->addSwarmEmitter(*overlayRoot, screen, launchAt, firstPoint, c.target, swarm(), 3.0);
        fresh.main->advanceTo(start + 0.2);
        fresh.settle();
        fresh.desktop->movePointer(c.pointerMovesTo);
        // Two seconds after the pointer moved, with 0.8 s left to run.
        fresh.main->advanceTo(start + 2.2 + tick / 2);
        fresh.settle();

        Point sum;
        std::size_t count = 0;
        for (const auto& layer : overlayRoot->sublayers()) {
            if (!isTrail(*layer)) continue;
            const Point p = pathPoints(layer->path).back();
            sum = {sum.x + p.x, sum.y + p.y};
            ++count;
        }
        // Averaging over the darts evens out their orbits and leaves the point the swarm circles.
        const Point centre{sum.x / static_cast<double>(count), sum.y / static_cast<double>(count)};
        // The tolerance of 150 still tells the rows apart: the first point and the moved pointer
        // are 600 points apart, and a swarm that ignored the offset of 200 would miss its centre
        // by about that much.
        EXPECT_LT(distance(centre, c.expectedCentre), 150) << c.name << ": " << centre.x << ", " << centre.y;
    }
}

TEST_F(SwarmEmitter, EndsAtItsDurationTakingEveryDartAwayAtOnce) {
    launch(swarm(), 0.5);
    runTo(0.5 - tick / 2);
    EXPECT_EQ(layers(isDart).size(), 36u);
    for (const auto& dart : layers(isDart)) EXPECT_LT(dart->opacity, 0.2);  // fading out at the end

    runTo(0.5 + tick / 2);
    EXPECT_TRUE(layers(isDart).empty());
    EXPECT_TRUE(layers(isTrail).empty());
    // The count covers the simulation only. It drops to zero here although the formation's layers
    // are still on the overlay.
    EXPECT_EQ(h.overlay->runningSwarmCount(), 0u);
    // The formation goes by its own delays; the overlay stays up for it.
    EXPECT_EQ(layers(isFormationRing).size(), 3u);
    // Hiding the panel together with the swarm would cut the formation short.
    EXPECT_TRUE(h.overlayOf(h.primary)->panel().isVisible());

    runTo(0.5 + 0.2 + 0.01);
    EXPECT_TRUE(root().sublayers().empty());
    EXPECT_FALSE(h.overlayOf(h.primary)->panel().isVisible());
    // Nothing ticks any more once the last picture is taken down: no swarm, no composition, no removal.
    runTo(0.5 + 0.2 + 0.05);
    EXPECT_EQ(h.main->timerCount(), 0u);
    EXPECT_FALSE(h.overlayOf(h.primary)->isTicking());
}

TEST_F(SwarmEmitter, DartsShowOnTheOverlayInTheirColourAndLeaveItClear) {
    // Both colours are red, so the pixel check below holds for each dart, whatever its index.
    launch(swarm(metadata({{"primaryColor", "#ff0000"}, {"secondaryColor", "#ff0000"}, {"formationVisible", false}})),
           1.0);
    runTo(0.5 + tick / 2);  // fully opaque half way
    std::vector<Point> darts;
    // The newest trail point is where the dart is now. The positions are copied because the trails
    // are gone when the same points are probed again after the end.
    for (const auto& trail : layers(isTrail)) darts.push_back(pathPoints(trail->path).back());
    ASSERT_EQ(darts.size(), 36u);
    for (const Point& dart : darts) {
        const RGBA8 pixel = h.pixelAt(dart);
        EXPECT_GT(pixel.a, 200) << dart.x << ", " << dart.y;
        EXPECT_GT(pixel.r, 200) << dart.x << ", " << dart.y;
        EXPECT_LT(pixel.g, 40) << dart.x << ", " << dart.y;
    }
    // A control point far from the swarm's way, showing that the overlay is not simply filled.
    EXPECT_EQ(h.pixelAt({30, 1050}).a, 0);

    runTo(1.0 + tick / 2);
    for (const Point& dart : darts) EXPECT_EQ(h.pixelAt(dart), RGBA8{}) << dart.x << ", " << dart.y;
}

TEST_F(SwarmEmitter, WithoutFormationTheOverlayIsHiddenRightAtTheEnd) {
    launch(swarm(metadata({{"formationVisible", false}})), 0.5);
    runTo(0.5 + tick / 2);
    EXPECT_TRUE(root().sublayers().empty());
    // With no formation to wait for, the panel goes at the same tick as the swarm, unlike in the
    // test above with the same duration.
    EXPECT_FALSE(h.overlayOf(h.primary)->panel().isVisible());
}

TEST_F(SwarmEmitter, ADurationBelowOneTickEndsAtTheFirstTickWhileTheFormationPlays) {
    // 0.01 s is less than one tick of about 0.0167 s. The end is acted on at a tick, so the darts
    // still exist at half a tick and are gone at the first one, without having been visible in
    // between.
    launch(swarm(), 0.01);
    runTo(tick / 2);
    for (const auto& dart : layers(isDart)) EXPECT_EQ(dart->opacity, 0);
    runTo(1.5 * tick);
    EXPECT_TRUE(layers(isDart).empty());
    EXPECT_TRUE(layers(isTrail).empty());
    EXPECT_EQ(layers(isFormationRing).size(), 3u);
    EXPECT_EQ(h.overlay->runningSwarmCount(), 0u);
    runTo(1.0);
    EXPECT_TRUE(root().sublayers().empty());
    EXPECT_EQ(h.main->timerCount(), 0u);
}

TEST_F(SwarmEmitter, AControllerGoneMidwayEndsTheSwarmAndLeavesNothingPending) {
    launch(swarm(), 1.0);
    runTo(0.3);
    // The vector returned by layers() dies at the end of this statement, so the test itself keeps
    // no dart alive. A shared pointer here would stop the layer from expiring.
    const std::weak_ptr<Layer> dart = layers(isDart).front();
    h.overlay.reset();
    // Runs well past the planned end at 1 s, so a timer left behind by the controller would come
    // due.
    runTo(2.0);
    EXPECT_TRUE(dart.expired());
    EXPECT_EQ(h.main->timerCount(), 0u);
}

}  // namespace
}  // namespace plovtern

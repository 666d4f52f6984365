/*
 * Checks how layers and their animations turn a point in time into a value, and how a tree of
 * layers keeps its links straight. Each test passes plain numbers as times, so no clock or waiting
 * is involved and results repeat. Animations are built by factory calls, adjusted through their
 * fields, then sampled either directly or through a layer, which lays them over its stored model
 * value. The tree tests follow ownership: a parent holds shared pointers to its sublayers, while
 * the link back up keeps nothing alive. Paths and frames are checked last with small hand-computed
 * geometry.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "platform/layers/Layer.hpp"

namespace plovtern {
namespace {

// Keeps "no value at this time" apart from a value of 0 by passing the empty optional through.
// std::get throws if the sampled value holds another type, so use this only for animations of
// plain numbers.
std::optional<double> numberAt(const LayerAnimation& animation, double time) {
    const auto value = animation.valueAt(time);
    if (!value) return std::nullopt;
    return std::get<double>(*value);
}

TEST(LayerAnimationTest, ValueAtFollowsTimeFillAndCalculation) {
    // Runs from 0 to 1 over 2 seconds beginning at 10, so 11.5 is three quarters through and gives
    // 0.75, and anything past 12 depends on the two settings changed here.
    const auto basic = [](LayerFillMode fill, bool removed) {
        auto animation = LayerAnimation::basic(LayerAnimatableProperty::opacity, 0, 1, 10, 2);
        animation.fillMode = fill;
        animation.removedOnCompletion = removed;
        return animation;
    };
    // Key times are fractions of the 4 second duration: 0, 0.25 and 1 fall at 0, 1 and 4 seconds.
    // Discrete mode jumps instead of blending, so 5 holds from second 1 until just before second
    // 4.
    auto discrete = LayerAnimation::keyframes(LayerAnimatableProperty::opacity, {0.0, 5.0, 9.0}, {0, 0.25, 1}, 0, 4);
    discrete.calculationMode = LayerCalculationMode::discrete;
    // Without key times the three values are spread evenly, at 0, 2 and 4 seconds. Second 3 is
    // halfway from 10 to 40, which gives 25.
    const auto evenly = LayerAnimation::keyframes(LayerAnimatableProperty::opacity, {0.0, 10.0, 40.0}, {}, 0, 4);
    // The middle value now arrives at 0.8 * 4 = 3.2 seconds, so second 1.6 is halfway from 0 to 10
    // and gives 5. Even spacing would have given 8.
    const auto placed =
        LayerAnimation::keyframes(LayerAnimatableProperty::opacity, {0.0, 10.0, 40.0}, {0, 0.8, 1}, 0, 4);
    auto easedOut = LayerAnimation::basic(LayerAnimatableProperty::opacity, 0, 1, 0, 1);
    easedOut.timingFunction = LayerTimingFunction::easeOut;

    struct Case {
        std::string name;
        LayerAnimation animation;
        double time;
        // Empty means the animation has no effect at that time, which is different from an effect
        // of 0.
        std::optional<double> expected;
    };
    const std::vector<Case> cases{
        {"before its begin", basic(LayerFillMode::removed, true), 9.99, std::nullopt},
        {"at its begin", basic(LayerFillMode::removed, true), 10, 0},
        {"inside", basic(LayerFillMode::removed, true), 11.5, 0.75},
        {"after its end, removed", basic(LayerFillMode::removed, true), 12.5, std::nullopt},
        {"after its end, forwards but removed on completion", basic(LayerFillMode::forwards, true), 12.5, std::nullopt},
        {"after its end, forwards and kept", basic(LayerFillMode::forwards, false), 99, 1},
        {"discrete before the second key time", discrete, 0.99, 0},
        {"discrete at the second key time", discrete, 1, 5},
        {"discrete held until the last", discrete, 3.99, 5},
        {"evenly spaced, between the second and third", evenly, 3, 25},
        {"key times place the values", placed, 1.6, 5},
        {"ease out at the midpoint", easedOut, 0.5, 0.6846},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto value = numberAt(c.animation, c.time);
        // Must be ASSERT, not EXPECT: a mismatch ends the test before an empty optional is
        // dereferenced below. The remaining cases are then not run.
        ASSERT_EQ(value.has_value(), c.expected.has_value());
        if (value) {
            // The tolerance leaves room for expected values written to four decimals, such as
            // 0.6846.
            EXPECT_NEAR(*value, *c.expected, 1e-3);
        }
    }
}

TEST(LayerAnimationTest, TimingCurvesRunFromZeroToOneAndBendTheRightWay) {
    for (auto function : {LayerTimingFunction::linear, LayerTimingFunction::easeIn, LayerTimingFunction::easeOut,
                          LayerTimingFunction::easeInEaseOut}) {
        EXPECT_NEAR(layerTiming(function, 0), 0, 1e-6);
        EXPECT_NEAR(layerTiming(function, 1), 1, 1e-6);
        // Progress outside 0 to 1 is clamped to the nearer end, so -3 acts like 0 and 7 like 1.
        EXPECT_NEAR(layerTiming(function, -3), 0, 1e-6);
        EXPECT_NEAR(layerTiming(function, 7), 1, 1e-6);
    }
    // At half time ease in still lags behind linear and ease out is ahead, while the symmetric
    // curve crosses exactly at the middle.
    EXPECT_LT(layerTiming(LayerTimingFunction::easeIn, 0.5), 0.5);
    EXPECT_GT(layerTiming(LayerTimingFunction::easeOut, 0.5), 0.5);
    EXPECT_NEAR(layerTiming(LayerTimingFunction::easeInEaseOut, 0.5), 0.5, 1e-6);
}

TEST(LayerTest, PresentationValuesApplyAnimationsOverTheModel) {
    auto layer = Layer::makeShape();
    // The model value differs from both ends of the fade, so the checks can tell whether a result
    // came from the model or from the animation.
    layer->opacity = 0.3;
    layer->strokeEnd = 0;
    layer->addAnimation(LayerAnimation::basic(LayerAnimatableProperty::opacity, 1, 0, 10, 1), "fade");
    layer->addAnimation(LayerAnimation::basic(LayerAnimatableProperty::strokeEnd, 0, 1, 10, 2), "reveal");
    layer->addAnimation(LayerAnimation::basic(LayerAnimatableProperty::transformScale, 1, 3, 10, 1), "grow");
    EXPECT_DOUBLE_EQ(layer->presentationOpacity(9), 0.3);
    // A quarter of the way from 1 to 0 gives 0.75. Before 10 and after 11 the fade adds nothing
    // and the model's 0.3 shows again.
    EXPECT_DOUBLE_EQ(layer->presentationOpacity(10.25), 0.75);
    EXPECT_DOUBLE_EQ(layer->presentationStrokeEnd(11), 0.5);
    // Halfway from scale 1 to 3 is 2, read from the matrix's a entry.
    EXPECT_DOUBLE_EQ(layer->presentationTransform(10.5).a, 2);
    EXPECT_TRUE(layer->presentationTransform(12).isIdentity());
    EXPECT_DOUBLE_EQ(layer->presentationOpacity(12), 0.3);
    // A later key on the same property applies over an earlier one.
    layer->addAnimation(LayerAnimation::basic(LayerAnimatableProperty::opacity, 0.5, 0.5, 10, 1), "hold");
    // Both animations are active here: "fade" alone would give 0.75, but "hold" was added later
    // and replaces that result.
    EXPECT_DOUBLE_EQ(layer->presentationOpacity(10.25), 0.5);
    // A new animation under a used key replaces it and moves to the end.
    layer->addAnimation(LayerAnimation::basic(LayerAnimatableProperty::opacity, 0, 0, 10, 1), "fade");
    EXPECT_EQ(layer->animationKeys(), (std::vector<std::string>{"reveal", "grow", "hold", "fade"}));
    // Having moved behind "hold", the new "fade" is applied last, so its 0 wins over 0.5.
    EXPECT_DOUBLE_EQ(layer->presentationOpacity(10.25), 0);
}

TEST(LayerTest, FinishedAnimationsArePrunedThroughTheSubtree) {
    auto root = Layer::make();
    auto child = Layer::make();
    root->addSublayer(child);
    child->addAnimation(LayerAnimation::basic(LayerAnimatableProperty::opacity, 0, 1, 0, 1), "short");
    // Finished at second 1 like "short", but filling forwards and not removed on completion, so
    // pruning must leave it: its end value is still on show.
    auto kept = LayerAnimation::basic(LayerAnimatableProperty::opacity, 0, 1, 0, 1);
    kept.fillMode = LayerFillMode::forwards;
    kept.removedOnCompletion = false;
    child->addAnimation(kept, "kept");
    child->addAnimation(LayerAnimation::basic(LayerAnimatableProperty::strokeEnd, 0, 1, 0, 5), "long");
    // Asked of the root, though only the child has animations, and "long" is the one still running
    // at second 2.
    EXPECT_TRUE(root->hasRunningAnimations(2));
    root->pruneFinishedAnimations(2);
    EXPECT_EQ(child->animationKeys(), (std::vector<std::string>{"kept", "long"}));
    // "long" ends exactly at 5 and no longer counts as running there. "kept" is still attached but
    // does not count either, as it has nothing left to play.
    EXPECT_FALSE(root->hasRunningAnimations(5));
    EXPECT_DOUBLE_EQ(child->presentationOpacity(100), 1);
}

TEST(LayerTest, SublayersAreAddedMovedAndRemoved) {
    auto root = Layer::make();
    auto a = Layer::make(), b = Layer::make(), c = Layer::make();
    root->addSublayer(a);
    root->addSublayer(b);
    root->addSublayer(c);
    EXPECT_EQ(root->sublayers(), (std::vector<std::shared_ptr<Layer>>{a, b, c}));
    EXPECT_EQ(b->superlayer(), root.get());
    // Adding again moves it on top; adding elsewhere moves it there.
    root->addSublayer(a);
    EXPECT_EQ(root->sublayers(), (std::vector<std::shared_ptr<Layer>>{b, c, a}));
    // A layer has one parent at a time, so this also takes b out of the root's list.
    a->addSublayer(b);
    EXPECT_EQ(root->sublayers(), (std::vector<std::shared_ptr<Layer>>{c, a}));
    EXPECT_EQ(a->sublayers(), (std::vector<std::shared_ptr<Layer>>{b}));
    EXPECT_EQ(b->superlayer(), a.get());
    c->removeFromSuperlayer();
    EXPECT_EQ(c->superlayer(), nullptr);
    EXPECT_EQ(root->sublayers(), (std::vector<std::shared_ptr<Layer>>{a}));
    c->removeFromSuperlayer();  // not in a tree: nothing
    // A layer cannot go under itself or its own sublayers.
    b->addSublayer(a);
    a->addSublayer(a);
    EXPECT_EQ(a->superlayer(), root.get());
    EXPECT_EQ(b->sublayers().size(), 0u);
    EXPECT_EQ(a->sublayers().size(), 1u);
}

TEST(LayerTest, RemovingTheLastOwnerFromItsSuperlayerIsSafe) {
    auto root = Layer::make();
    std::weak_ptr<Layer> watched;
    {
        auto only = Layer::make();
        // Gives the layer a sublayer of its own, so its destruction also has to let go of a child.
        only->addSublayer(Layer::make());
        watched = only;
        root->addSublayer(only);
    }
    // Only the root's list still owns this layer, so the call takes away the reference that keeps
    // its own object alive.
    root->sublayers().front()->removeFromSuperlayer();
    EXPECT_TRUE(root->sublayers().empty());
    // Expiry shows that no other strong reference remained, for instance through a parent link.
    EXPECT_TRUE(watched.expired());
    // A sublayer that outlives its superlayer is left without one.
    auto orphan = Layer::make();
    {
        auto parent = Layer::make();
        parent->addSublayer(orphan);
    }
    EXPECT_EQ(orphan->superlayer(), nullptr);
}

TEST(LayerTest, TreeObserverHearsEveryChangeOfStructureAndAnimations) {
    auto root = Layer::make();
    int changes = 0;
    root->setTreeObserver([&] { ++changes; });
    auto parent = Layer::make(), child = Layer::make();
    parent->addSublayer(child);  // not in the observed tree yet
    EXPECT_EQ(changes, 0);
    // Attaching a subtree of two layers counts as one change, not one per layer.
    root->addSublayer(parent);
    EXPECT_EQ(changes, 1);
    // The observer sits on the root, two levels above, so changes travel up through the parents.
    child->addAnimation(LayerAnimation::basic(LayerAnimatableProperty::opacity, 0, 1, 0, 1), "a");
    EXPECT_EQ(changes, 2);
    child->removeAnimation("a");
    EXPECT_EQ(changes, 3);
    child->removeAnimation("a");  // nothing to remove
    EXPECT_EQ(changes, 3);
    child->addAnimation(LayerAnimation::basic(LayerAnimatableProperty::opacity, 0, 1, 0, 1), "b");
    child->removeAllAnimations();
    // Adding and clearing count one each, taking 3 to 5.
    EXPECT_EQ(changes, 5);
    child->removeFromSuperlayer();
    EXPECT_EQ(changes, 6);
    // Moving a layer out of the tree tells it too.
    auto elsewhere = Layer::make();
    // The call is made on a layer outside the observed tree, yet the root hears of its loss.
    elsewhere->addSublayer(parent);
    EXPECT_EQ(changes, 7);
}

TEST(LayerTest, FrameMovesPositionAndSizesBounds) {
    auto layer = Layer::make();
    layer->anchorPoint = {0, 1};
    layer->bounds.origin = {5, 5};
    layer->setFrame({{10, 20}, {30, 40}});
    // Position is where the anchor point lands: x = 10 + 0 * 30 and y = 20 + 1 * 40 = 60. The
    // bounds take the new size but keep their own origin.
    EXPECT_EQ(layer->position, (Point{10, 60}));
    EXPECT_EQ(layer->bounds, (Rect{{5, 5}, {30, 40}}));
    EXPECT_EQ(layer->frame(), (Rect{{10, 20}, {30, 40}}));
}

TEST(LayerPathTest, LengthAndBoundingBox) {
    LayerPath path = LayerPath::polyline({{0, 0}, {3, 4}, {3, 10}});
    path.addEllipse({{20, 20}, {10, 10}});
    // The segments measure 5 and 6, and the circle of diameter 10 adds pi * 10. The gap between
    // the line and the circle adds nothing.
    EXPECT_NEAR(path.length(), 5 + 6 + std::numbers::pi * 10, 1e-6);
    EXPECT_EQ(path.boundingBox(), (Rect{{0, 0}, {30, 30}}));
    EXPECT_EQ(LayerPath{}.boundingBox(), Rect{});
    EXPECT_EQ(LayerPath::polyline({}).length(), 0);
}

}  // namespace
}  // namespace plovtern

/*
 * Plays a sprite-sheet effect as a group of layers on one screen's overlay. addSpriteAtlas works
 * out the values common to the whole effect once, then gives each copy its own place, angle and
 * start delay from the spawn helpers. Those helpers depend on nothing but index, count and
 * definition, so they hold no state between calls. Each layer starts invisible, is driven by timed
 * animations and is handed to remove with a delay that outlasts them.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "director_effects/DirectorScreenEffectOverlayController.hpp"

namespace plovtern {

namespace {

// The spawn count's upper bound: an effect never adds more layers than this.
constexpr std::int64_t maximumSpawnCount = 256;

// A fixed pseudo-random sample in 0 ..< 10000 for a spawn: placement needs no random source, so the same
// effect always lands the same way. Wraps rather than overflows for any index.
std::int64_t spawnSample(std::int64_t index, std::int64_t salt) {
    const auto h = static_cast<std::uint64_t>(index + 1) * std::uint64_t{1103515245} + static_cast<std::uint64_t>(salt);
    const auto value = static_cast<std::int64_t>(h);
    // Negating in unsigned arithmetic gives the absolute value even for the lowest signed value,
    // whose signed negation would overflow.
    const std::uint64_t magnitude = value < 0 ? std::uint64_t{0} - h : h;
    return static_cast<std::int64_t>(magnitude % 10000);
}

// An unrecognised blend mode falls back to ordinary source-over drawing.
LayerCompositingFilter compositingFilter(const std::string& blendMode) {
    if (blendMode == "screen") return LayerCompositingFilter::screen;
    if (blendMode == "additive") return LayerCompositingFilter::plusLighter;
    return LayerCompositingFilter::sourceOver;
}

}  // namespace

// Spaces the copies evenly by angle around an ellipse, using one jitter for both axes so a copy
// moves straight inwards. With four copies and spreadX 100, index 0 samples 5110, giving jitter
// 0.91198 and an offset of about (91.2, 0). A lone copy stays on the target.
Point DirectorScreenEffectOverlayController::spriteAtlasSpawnOffset(
    std::int64_t index, std::int64_t count, const DirectorScreenEffectSpriteAtlasDefinition& spriteAtlas) {
    if (count < 2) return {0, 0};
    // Pulled in by up to 18 % so the ring of copies does not look drawn with a compass.
    const double jitter = 0.82 + 0.18 * static_cast<double>(spawnSample(index, 209865)) / 10000.0;
    const double angle = 2 * std::numbers::pi * static_cast<double>(index) / static_cast<double>(count);
    return {jitter * spriteAtlas.spawn.spreadX * std::cos(angle), jitter * spriteAtlas.spawn.spreadY * std::sin(angle)};
}

// Degrees: an even share of the full turn plus a wobble from -12 to just under 12. For index 1 of
// 4 the sample is 6635, so the result is 15.924 + 90 - 12 = 93.924.
double DirectorScreenEffectOverlayController::spriteAtlasSpawnRotation(
    std::int64_t index, std::int64_t count, const DirectorScreenEffectSpriteAtlasDefinition& spriteAtlas) {
    if (count < 2 || !spriteAtlas.spawn.randomizeRotation) return 0;
    const double sample = static_cast<double>(spawnSample(index, 506145));
    return 24 * sample / 10000.0 + 360 * static_cast<double>(index) / static_cast<double>(count) - 12;
}

// Unit coordinates within the sprite, with y growing towards the top; an unknown name means the
// centre.
Point DirectorScreenEffectOverlayController::spriteAnchorPoint(std::string_view anchor) {
    if (anchor == "top") return {0.5, 1};
    if (anchor == "bottom") return {0.5, 0};
    if (anchor == "left") return {0, 0.5};
    if (anchor == "right") return {1, 0.5};
    return {0.5, 0.5};
}

bool DirectorScreenEffectOverlayController::addSpriteAtlas(Layer& root, const Screen& screen, Point at,
                                                           const DirectorScreenEffectSpriteAtlasDefinition& spriteAtlas,
                                                           const std::vector<std::shared_ptr<const BitmapImage>>& frames,
                                                           std::shared_ptr<const BitmapImage> firstFrame,
                                                           double duration) {
    const Point center{at.x - screen.frame.minX(), at.y - screen.frame.minY()};
    const std::size_t frameCount = frames.size();
    // A count of zero or less still yields one copy. The helpers below get this clamped count, so
    // the ring closes evenly over the copies really made.
    const std::int64_t spawnCount = std::clamp<std::int64_t>(spriteAtlas.spawn.count, 1, maximumSpawnCount);

    // Every spawn's contents animation refers to the same decoded frames.
    const bool flipsFrames = frameCount >= 2;
    std::vector<LayerAnimationValue> frameValues;
    std::vector<double> frameKeyTimes;
    if (flipsFrames) {
        frameValues.assign(frames.begin(), frames.end());
        // Five frames get key times 0, 0.25, 0.5, 0.75 and 1. The two-frame minimum keeps the
        // divisor above zero.
        for (std::size_t j = 0; j < frameCount; ++j)
            frameKeyTimes.push_back(static_cast<double>(j) / static_cast<double>(frameCount - 1));
    }

    const double width = static_cast<double>(spriteAtlas.asset.atlas.cellWidthPx) * spriteAtlas.scale;
    const double height = static_cast<double>(spriteAtlas.asset.atlas.cellHeightPx) * spriteAtlas.scale;
    const Point anchor = spriteAnchorPoint(spriteAtlas.anchor);
    const LayerCompositingFilter filter = compositingFilter(spriteAtlas.blendMode);
    // Read once, so every stagger is measured from the same instant.
    const double now = mediaTime();

    for (std::int64_t i = 0; i < spawnCount; ++i) {
        const Point offset = spriteAtlasSpawnOffset(i, spawnCount, spriteAtlas);
        const double delay = static_cast<double>(i) * static_cast<double>(spriteAtlas.spawn.staggerMs) / 1000.0;
        const double angle = spriteAtlasSpawnRotation(i, spawnCount, spriteAtlas) + spriteAtlas.rotationDegrees;
        const Point point{center.x + offset.x, center.y + offset.y};

        // The sprite's anchor sits on the point; it still turns about its centre.
        auto layer = Layer::make();
        layer->bounds = Rect{{0, 0}, {width, height}};
        // For an 80-point-high sprite anchored at "bottom", the centre goes 40 points above the
        // point, which puts the bottom edge on it.
        layer->position = {point.x + (0.5 - anchor.x) * width, point.y + (0.5 - anchor.y) * height};
        layer->contents = firstFrame;
        layer->contentsGravity = LayerContentsGravity::resizeAspect;
        // Keeps a staggered copy hidden until its own fade begins.
        layer->opacity = 0;
        layer->compositingFilter = filter;
        if (angle != 0) layer->transform = AffineTransform{}.rotated(angle * std::numbers::pi / 180);
        root.addSublayer(layer);

        if (flipsFrames) {
            auto contents =
                LayerAnimation::keyframes(LayerAnimatableProperty::contents, frameValues, frameKeyTimes, now + delay, duration);
            // Frames switch outright instead of blending into each other.
            contents.calculationMode = LayerCalculationMode::discrete;
            contents.fillMode = LayerFillMode::forwards;
            contents.removedOnCompletion = false;
            layer->addAnimation(std::move(contents), "directorSpriteAtlasContents");
        }
        // Over 2 seconds the copy fades in by 0.12 s, holds until 1.84 s and is gone at 2 s; the
        // forwards fill then holds it at zero until removal.
        auto fade = LayerAnimation::keyframes(LayerAnimatableProperty::opacity,
                                              {0.0, spriteAtlas.opacity, spriteAtlas.opacity, 0.0},
                                              {0, 0.06, 0.92, 1}, now + delay, duration);
        fade.fillMode = LayerFillMode::forwards;
        fade.removedOnCompletion = false;
        fade.timingFunction = LayerTimingFunction::easeOut;
        layer->addAnimation(std::move(fade), "directorSpriteAtlasOpacity");

        // The stagger delay must be included, or late copies would be removed before their
        // animations finish.
        remove(layer, delay + duration + 0.1);
    }
    return true;
}

}  // namespace plovtern

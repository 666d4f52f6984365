/*
 * Draws the built-in effects out of shape layers and reads their colours and numbers from the
 * effect's metadata. A primitive converts global points into overlay coordinates, builds layers
 * that start fully transparent, adds them to the root, and then gives them timed animations and a
 * scheduled removal. Strokes get both from strokeReveal; rings come from addPulseRings, which
 * pairs animatePulse with its own removal. A missing or unusable metadata value does not stop an
 * effect, since the readers return the caller's fallback.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "director_effects/DirectorScreenEffectOverlayController.hpp"
#include "director_effects/DirectorScreenEffectShapes.hpp"

namespace plovtern {

namespace {

using directorShapes::makeStrokeLayer;
using directorShapes::overlayPoint;
using directorShapes::StrokeStyle;

// The shadow opacities are single-precision values where they come from.
const double glowOpacity = static_cast<double>(0.95f);
// 0.75 is exact in single precision, so the cast changes nothing here, whereas 0.95f widens to
// about 0.94999999.
const double ringGlowOpacity = static_cast<double>(0.75f);

// White space and line breaks as the platform's trimming set has them (Unicode Z*, tab to carriage
// return, next line), and "#".
bool isTrimmedCodePoint(char32_t c) {
    return c == U'#' || (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The offsets let directorHex trim by character and then cut the original text by byte.
struct CodePoint {
    char32_t value;
    std::size_t begin, end;  // byte offsets
};

// Nothing for text that is not UTF-8.
std::optional<std::vector<CodePoint>> decodeUTF8(std::string_view text) {
    std::vector<CodePoint> points;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t value = 0;
        if (lead < 0x80) {
            length = 1;
            value = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            value = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            value = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            value = lead & 0x07;
        } else {
            // A continuation byte, or a byte of 0xF8 and above, cannot start a character.
            return std::nullopt;
        }
        // Checked before the continuation bytes are read, so a sequence cut off at the end of the
        // text is not read past.
        if (i + length > text.size()) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            // Each continuation byte adds six bits. For C2 A0 the lead gives 0x02, and 0x02 << 6 |
            // 0x20 is 0xA0, the no-break space, which isTrimmedCodePoint accepts.
            value = (value << 6) | (next & 0x3F);
        }
        points.push_back({value, i, i + length});
        i += length;
    }
    return points;
}

std::optional<int> hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// Gives a pointer into the effect's own metadata, so the effect has to outlive its use. Null
// stands alike for absent metadata, a value that is not an object, an empty object and an unknown
// key.
const JSONValue* metadataValue(const DirectorScreenEffectDefinition& effect, std::string_view key) {
    if (!effect.metadata) return nullptr;
    const JSONValue::Object* object = effect.metadata->object();
    if (!object || object->empty()) return nullptr;
    const auto it = object->find(std::string(key));
    return it == object->end() ? nullptr : &it->second;
}

Color primaryColor(const DirectorScreenEffectDefinition& effect) {
    return DirectorScreenEffectOverlayController::color(effect, "primaryColor", directorSystemColor::cyan);
}
Color secondaryColor(const DirectorScreenEffectDefinition& effect) {
    return DirectorScreenEffectOverlayController::color(effect, "secondaryColor", directorSystemColor::yellow);
}

// A count outside the range is pulled to the nearest limit, unlike metadataNumber, which drops
// such a value. With addImpactBurst's limits 50 becomes 20, while an absent count gives 10. The
// fallback itself is not clamped.
std::int64_t countOr(const std::optional<std::int64_t>& frameCount, std::int64_t fallback, std::int64_t low,
                     std::int64_t high) {
    return frameCount ? std::clamp(*frameCount, low, high) : fallback;
}

// Direction i of n evenly spaced ones, counter-clockwise from the positive x axis: of 8, number 0
// is (1, 0) and number 2 is (0, 1), straight up. n must not be zero; the callers pass at least 8.
Point unitAt(std::int64_t i, std::int64_t n) {
    const double angle = 2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
    return {std::cos(angle), std::sin(angle)};
}

Point along(Point centre, Point unit, double distance) {
    return {centre.x + unit.x * distance, centre.y + unit.y * distance};
}

}  // namespace

// ---- shared drawing pieces

std::shared_ptr<Layer> directorShapes::makeStrokeLayer(LayerPath path, const StrokeStyle& style) {
    auto layer = Layer::makeShape();
    layer->path = std::move(path);
    layer->fillColor = std::nullopt;
    layer->lineCap = LayerLineCap::round;
    layer->lineJoin = LayerLineJoin::round;
    layer->strokeColor = style.stroke;
    layer->lineWidth = style.lineWidth;
    layer->shadowColor = style.shadow;
    layer->shadowOpacity = style.shadowOpacity;
    layer->shadowRadius = style.shadowRadius;
    // Nothing of the path shows until strokeReveal animates both values. This matters for delayed
    // strokes, which are in the tree before their animation begins.
    layer->strokeEnd = 0;
    layer->opacity = 0;
    return layer;
}

void directorShapes::addPulseRings(DirectorScreenEffectOverlayController& overlay, Layer& root, Point centre,
                                   const Color& primary, const Color& secondary, double duration) {
    for (int k = 0; k < 3; ++k) {
        // The diameters are 56, 80 and 104, and the middle ring takes the secondary colour.
        const double diameter = 56.0 + 24.0 * k;
        const Color& colour = k == 1 ? secondary : primary;
        auto ring = Layer::makeShape();
        // The frame is centred on the point, so animatePulse's scaling grows the ring evenly
        // around it.
        ring->setFrame({{centre.x - diameter / 2, centre.y - diameter / 2}, {diameter, diameter}});
        ring->path = LayerPath::ellipseIn({{0, 0}, {diameter, diameter}});
        ring->fillColor = std::nullopt;
        ring->strokeColor = colour;
        ring->lineWidth = 2.5;
        ring->shadowColor = colour;
        ring->shadowOpacity = ringGlowOpacity;
        ring->shadowRadius = 8;
        ring->opacity = 0;
        root.addSublayer(ring);
        // Each ring starts 0.12 of the duration after the one before: for 2 s the starts are 0,
        // 0.24 and 0.48 s.
        overlay.animatePulse(*ring, duration, k * 0.12 * duration);
        overlay.remove(ring, 0.25 + duration);
    }
}

// ---- metadata

std::optional<Color> DirectorScreenEffectOverlayController::directorHex(std::string_view text) {
    const auto points = decodeUTF8(text);
    if (!points) return std::nullopt;
    // Trimming goes by code point, so a space of several bytes is dropped whole. Text made up only
    // of trimmed characters ends with first equal to last and is rejected below, before either
    // index is used.
    std::size_t first = 0, last = points->size();
    while (first < last && isTrimmedCodePoint((*points)[first].value)) ++first;
    while (last > first && isTrimmedCodePoint((*points)[last - 1].value)) --last;
    if (last - first != 6) return std::nullopt;
    const std::string_view rest = text.substr((*points)[first].begin, (*points)[last - 1].end - (*points)[first].begin);
    if (rest.size() != 6) return std::nullopt;  // six characters, and only hexadecimal ones are one byte each

    // The integer reader takes one leading sign: "+" then five digits is those digits; "-" negates and
    // the two's-complement bits give the channels.
    std::size_t start = 0;
    bool negative = false;
    if (rest[0] == '+' || rest[0] == '-') {
        negative = rest[0] == '-';
        start = 1;
    }
    std::int64_t value = 0;
    for (std::size_t i = start; i < rest.size(); ++i) {
        const auto digit = hexDigit(rest[i]);
        if (!digit) return std::nullopt;
        // At most six digits arrive, so the value stays within 24 bits.
        value = value * 16 + *digit;
    }
    const auto bits = static_cast<std::uint64_t>(negative ? -value : value);
    // "#ff8000" gives the channels 255, 128 and 0. "+12345" is read as 0x012345, giving 1, 35 and
    // 69. "-00001" becomes -1, whose bits are all set, so it gives white.
    return Color{static_cast<double>((bits >> 16) & 0xFF) / 255.0, static_cast<double>((bits >> 8) & 0xFF) / 255.0,
                 static_cast<double>(bits & 0xFF) / 255.0, 1};
}

Color DirectorScreenEffectOverlayController::color(const DirectorScreenEffectDefinition& effect, std::string_view key,
                                                   const Color& fallback) {
    const JSONValue* value = metadataValue(effect, key);
    if (!value || !value->string()) return fallback;
    return directorHex(*value->string()).value_or(fallback);
}

bool DirectorScreenEffectOverlayController::metadataBool(const DirectorScreenEffectDefinition& effect,
                                                         std::string_view key, bool fallback) {
    const JSONValue* value = metadataValue(effect, key);
    // The test is whether a boolean is present, so a stored false is returned and does not turn
    // into the fallback.
    return value && value->boolean() ? *value->boolean() : fallback;
}

double DirectorScreenEffectOverlayController::metadataNumber(const DirectorScreenEffectDefinition& effect,
                                                             std::string_view key, double minimum, double maximum,
                                                             double fallback) {
    const JSONValue* value = metadataValue(effect, key);
    if (!value || !value->number()) return fallback;
    const double number = *value->number();
    // Both limits are themselves accepted. With addRadialEmitter's range of 60 to 480 and fallback
    // of 150, a radius of 480 is used, but 500 gives 150.
    return std::isfinite(number) && number >= minimum && number <= maximum ? number : fallback;
}

// ---- animations

void DirectorScreenEffectOverlayController::strokeReveal(const std::shared_ptr<Layer>& layer, double duration,
                                                         double delay) {
    // One begin time serves both animations, which keeps the drawing and the fade in step.
    const double begin = mediaTime() + delay;

    // For 1 s the path is complete at 0.68 s, before the fade-out starts at 0.76 s. The 0.12 s
    // floor applies to durations below about 0.18 s.
    auto stroke = LayerAnimation::basic(LayerAnimatableProperty::strokeEnd, 0, 1, begin, std::max(0.68 * duration, 0.12));
    // The end value has to be held. Otherwise strokeEnd would drop back to the layer's own 0 once
    // the path is drawn, and the line would vanish instead of fading out.
    stroke.fillMode = LayerFillMode::forwards;
    stroke.removedOnCompletion = false;
    stroke.timingFunction = LayerTimingFunction::easeOut;
    layer->addAnimation(std::move(stroke), "directorStroke");

    auto fade = LayerAnimation::keyframes(LayerAnimatableProperty::opacity, {0.0, 1.0, 1.0, 0.0}, {0, 0.1, 0.76, 1},
                                          begin, duration);
    fade.fillMode = LayerFillMode::forwards;
    fade.removedOnCompletion = false;
    fade.timingFunction = LayerTimingFunction::easeOut;
    layer->addAnimation(std::move(fade), "directorOpacity");

    // The removal counts from now, so it includes the delay. The extra 0.15 s falls after the fade
    // has ended, when the layer is already held at opacity 0.
    remove(layer, delay + duration + 0.15);
}

// Only animates: the caller has to schedule the ring's removal itself, as addPulseRings does.
void DirectorScreenEffectOverlayController::animatePulse(Layer& ring, double duration, double beginDelay) {
    const double begin = mediaTime() + beginDelay;

    auto opacity = LayerAnimation::keyframes(LayerAnimatableProperty::opacity, {0.0, 0.9, 0.45, 0.0},
                                             {0, 0.16, 0.65, 1}, begin, duration);
    opacity.fillMode = LayerFillMode::forwards;
    opacity.removedOnCompletion = false;
    ring.addAnimation(std::move(opacity), "directorRingOpacity");

    // A ring of diameter 56 grows from 36.4 to 75.6 while the opacity above rises to 0.9 and falls
    // back to 0.
    auto scale = LayerAnimation::basic(LayerAnimatableProperty::transformScale, 0.65, 1.35, begin, duration);
    scale.fillMode = LayerFillMode::forwards;
    scale.removedOnCompletion = false;
    scale.timingFunction = LayerTimingFunction::easeOut;
    ring.addAnimation(std::move(scale), "directorRingScale");
}

// ---- primitives

void DirectorScreenEffectOverlayController::addProjectile(Layer& root, const Screen& screen, Point from, Point to,
                                                          const DirectorScreenEffectDefinition& effect,
                                                          double duration) {
    // For 1 s the beam is drawn by 0.68 s, and the burst starts at 0.72 s and lasts 0.38 s, so it
    // ends at 1.1 s, a little after the requested duration. The burst reads the same effect, so
    // frameCount sets its number of rays.
    const Color primary = primaryColor(effect), secondary = secondaryColor(effect);
    auto beam = makeStrokeLayer(LayerPath::line(overlayPoint(screen, from), overlayPoint(screen, to)),
                                {primary, 4, secondary, glowOpacity, 10});
    root.addSublayer(beam);
    strokeReveal(beam, duration, 0);
    // The burst starts while the beam is still fading out.
    addImpactBurst(root, screen, to, effect, std::max(0.38 * duration, 0.28), 0.72 * duration);
}

void DirectorScreenEffectOverlayController::addImpactBurst(Layer& root, const Screen& screen, Point at,
                                                           const DirectorScreenEffectDefinition& effect,
                                                           double duration, double delay) {
    const Color primary = primaryColor(effect), secondary = secondaryColor(effect);
    const Point centre = overlayPoint(screen, at);
    const std::int64_t rays = countOr(effect.frameCount, 10, 8, 20);
    for (std::int64_t i = 0; i < rays; ++i) {
        const Point unit = unitAt(i, rays);
        // The colours alternate; with an odd count the first and last rays, which are neighbours,
        // are both primary.
        const Color& colour = i % 2 == 0 ? primary : secondary;
        // The path starts at the inner end, so the reveal shoots each ray outwards, from 10 to 68
        // points from the centre.
        auto ray = makeStrokeLayer(LayerPath::line(along(centre, unit, 10), along(centre, unit, 68)),
                                   {colour, 2.5, colour, glowOpacity, 6});
        root.addSublayer(ray);
        strokeReveal(ray, duration, delay);
    }
}

void DirectorScreenEffectOverlayController::addTrail(Layer& root, const Screen& screen, Point from, Point to,
                                                     const DirectorScreenEffectDefinition& effect, double duration) {
    const Color primary = primaryColor(effect), secondary = secondaryColor(effect);
    const Point a = overlayPoint(screen, from), b = overlayPoint(screen, to);
    const Point v{b.x - a.x, b.y - a.y};
    // The floor of 1 avoids a division by zero when both ends coincide; the normal is then zero
    // and the trail collapses onto the point.
    const double length = std::max(std::hypot(v.x, v.y), 1.0);
    // The direction turned a quarter counter-clockwise, used to push the bends off the straight
    // line.
    const Point normal{-v.y / length, v.x / length};
    const std::int64_t bends = countOr(effect.frameCount, 9, 5, 18);

    std::vector<Point> points{a};
    // The two ends are added outside the loop, so that they lie exactly on the given points: 9
    // bends make 8 inner points and 9 segments.
    for (std::int64_t i = 1; i < bends; ++i) {
        const double fraction = static_cast<double>(i) / static_cast<double>(bends);
        // The size cycles through three steps and the sign flips each time, which makes the zigzag
        // look irregular: the first offsets are -28, 38, -18 and 28.
        const double magnitude = 18.0 + 10.0 * static_cast<double>(i % 3);
        const double side = i % 2 == 0 ? magnitude : -magnitude;
        points.push_back({a.x + fraction * v.x + side * normal.x, a.y + fraction * v.y + side * normal.y});
    }
    points.push_back(b);

    auto trail = makeStrokeLayer(LayerPath::polyline(points), {primary, 5, secondary, glowOpacity, 14});
    root.addSublayer(trail);
    strokeReveal(trail, duration, 0);
}

void DirectorScreenEffectOverlayController::addRadialEmitter(Layer& root, const Screen& screen, Point at,
                                                             const DirectorScreenEffectDefinition& effect,
                                                             double duration) {
    const Color primary = primaryColor(effect), secondary = secondaryColor(effect);
    const Point centre = overlayPoint(screen, at);
    const std::int64_t rays = countOr(effect.frameCount, 12, 8, 24);
    // The lower limit of 60 keeps the rim outside the inner end at 22, so the rays cannot turn
    // round.
    const double radius = metadataNumber(effect, "radiusPx", 60, 480, 150);
    for (std::int64_t i = 0; i < rays; ++i) {
        const Point unit = unitAt(i, rays);
        const bool even = i % 2 == 0;
        // Drawn from the rim inwards, so the rays converge on the point.
        auto ray = makeStrokeLayer(LayerPath::line(along(centre, unit, radius), along(centre, unit, 22)),
                                   {even ? primary : secondary, 3, even ? secondary : primary, glowOpacity, 7});
        root.addSublayer(ray);
        // The starts repeat in groups of five, at 0 to 0.08 of the duration, so neighbouring rays
        // do not move in lockstep.
        strokeReveal(ray, duration, static_cast<double>(i % 5) * 0.02 * duration);
    }
    directorShapes::addPulseRings(*this, root, centre, primary, secondary, 0.85 * duration);
}

void DirectorScreenEffectOverlayController::addScreenFlash(Layer& root, const Rect& bounds,
                                                           const DirectorScreenEffectDefinition& effect,
                                                           double duration) {
    // The colour readers return an opaque colour, so the alpha is set here. Together with the peak
    // opacity of 0.55 below, the tint covers at most about 12 % (0.22 x 0.55 = 0.121).
    Color tint = primaryColor(effect);
    tint.alpha = 0.22;
    auto flash = Layer::make();
    // The bounds are used as given, without overlayPoint, so they must already be in the overlay's
    // coordinates; play passes the root layer's own bounds.
    flash->setFrame(bounds);
    flash->backgroundColor = tint;
    flash->opacity = 0;
    root.addSublayer(flash);

    // Not kept after its end: the model opacity 0 shows until the layer goes.
    auto pulse = LayerAnimation::keyframes(LayerAnimatableProperty::opacity, {0.0, 0.55, 0.08, 0.0},
                                           {0, 0.12, 0.45, 1}, mediaTime(), duration);
    pulse.timingFunction = LayerTimingFunction::easeOut;
    flash->addAnimation(std::move(pulse), "directorScreenFlash");
    remove(flash, duration + 0.1);
}

}  // namespace plovtern

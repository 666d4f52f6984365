/*
 * Keeps a tree of layers with their paths and animations, and works out how a layer looks at a
 * given time. Plain fields hold the resting state, and animations lie on top without writing to
 * it. The presentation methods ask animatedValue(), which asks each matching animation's
 * valueAt(); that shapes the elapsed fraction with layerTiming() and picks or blends key values.
 * Parents own sublayers through shared pointers, while the link upward is a raw pointer that
 * adding, removing and destruction must keep right. Tree and animation changes reach the observer
 * at the root, except for pruning.
 */
#include "platform/layers/Layer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace plovtern {

// ---- paths

LayerPath LayerPath::polyline(const std::vector<Point>& points) {
    LayerPath path;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (i == 0)
            path.moveTo(points[i]);
        else
            path.lineTo(points[i]);
    }
    return path;
}

LayerPath LayerPath::line(Point from, Point to) {
    LayerPath path;
    path.moveTo(from);
    path.lineTo(to);
    return path;
}

LayerPath LayerPath::ellipseIn(const Rect& rect) {
    LayerPath path;
    path.addEllipse(rect);
    return path;
}

Rect LayerPath::boundingBox() const {
    // The limits start inverted, so the first point sets all four. If nothing was included, the
    // minimum is still above the maximum and the result is the empty Rect.
    double minX = std::numeric_limits<double>::infinity(), minY = minX;
    double maxX = -minX, maxY = -minX;
    const auto include = [&](Point p) {
        minX = std::min(minX, p.x);
        minY = std::min(minY, p.y);
        maxX = std::max(maxX, p.x);
        maxY = std::max(maxY, p.y);
    };
    for (const Element& element : elements_) {
        if (const auto* move = std::get_if<MoveTo>(&element)) include(move->point);
        if (const auto* line = std::get_if<LineTo>(&element)) include(line->point);
        if (const auto* ellipse = std::get_if<Ellipse>(&element)) {
            include(ellipse->rect.origin);
            include({ellipse->rect.maxX(), ellipse->rect.maxY()});
        }
    }
    if (!(minX <= maxX)) return Rect{};
    return Rect{{minX, minY}, {maxX - minX, maxY - minY}};
}

double LayerPath::length() const {
    double total = 0;
    std::optional<Point> current;
    for (const Element& element : elements_) {
        if (const auto* move = std::get_if<MoveTo>(&element)) current = move->point;
        if (const auto* line = std::get_if<LineTo>(&element)) {
            // A line with no current point adds no length and only sets where the next one starts.
            if (current) total += std::hypot(line->point.x - current->x, line->point.y - current->y);
            current = line->point;
        }
        if (const auto* ellipse = std::get_if<Ellipse>(&element)) {
            // Ramanujan's approximation of the perimeter.
            const double a = std::abs(ellipse->rect.size.width) / 2, b = std::abs(ellipse->rect.size.height) / 2;
            // For a circle this is exact: a = b = 10 gives pi * (60 - 40) = 20 pi.
            total += std::numbers::pi * (3 * (a + b) - std::sqrt((3 * a + b) * (a + 3 * b)));
            // An ellipse leaves no current point, so a line straight after it is not measured from
            // an earlier position.
            current.reset();
        }
    }
    return total;
}

// ---- timing

namespace {

// A cubic Bézier from (0, 0) to (1, 1) with control points (x1, y1), (x2, y2): y for a given x.
double cubicBezier(double x1, double y1, double x2, double y2, double x) {
    // The curve gives x and y as functions of t, so t is first solved for the wanted x and then
    // put into the y polynomial. With easeInEaseOut and x = 0.5, t = 0.5 already fits: 0.1575 +
    // 0.2175 + 0.125 = 0.5, and y is 0.375 + 0.125 = 0.5.
    const auto coordinate = [](double p1, double p2, double t) {
        const double u = 1 - t;
        return 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t;
    };
    const auto slope = [](double p1, double p2, double t) {
        const double u = 1 - t;
        return 3 * u * u * p1 + 6 * u * t * (p2 - p1) + 3 * t * t * (1 - p2);
    };
    double t = x;
    for (int i = 0; i < 8; ++i) {
        const double error = coordinate(x1, x2, t) - x;
        // Tested before the slope, because at x = 0 easeOut has slope 0 but the answer is already
        // exact.
        if (std::abs(error) < 1e-7) return coordinate(y1, y2, t);
        const double d = slope(x1, x2, t);
        // Dividing by a slope this small would throw t far outside 0 to 1.
        if (std::abs(d) < 1e-6) break;
        t -= error / d;
    }
    // Bisection where Newton's method stalls.
    double low = 0, high = 1;
    t = x;
    for (int i = 0; i < 40; ++i) {
        const double value = coordinate(x1, x2, t);
        if (std::abs(value - x) < 1e-7) break;
        // Halving this way relies on x growing with t, which holds while x1 and x2 lie within 0 to
        // 1.
        if (value < x)
            low = t;
        else
            high = t;
        t = (low + high) / 2;
    }
    return coordinate(y1, y2, t);
}

}  // namespace

double layerTiming(LayerTimingFunction function, double fraction) {
    // A non-finite fraction, infinity included, counts as 0; clamp alone would let NaN through.
    const double x = std::clamp(std::isfinite(fraction) ? fraction : 0.0, 0.0, 1.0);
    switch (function) {
        case LayerTimingFunction::linear: return x;
        case LayerTimingFunction::easeIn: return cubicBezier(0.42, 0, 1, 1, x);
        case LayerTimingFunction::easeOut: return cubicBezier(0, 0, 0.58, 1, x);
        case LayerTimingFunction::easeInEaseOut: return cubicBezier(0.42, 0, 0.58, 1, x);
    }
    return x;
}

// ---- animations

std::string_view toString(LayerAnimatableProperty property) {
    switch (property) {
        case LayerAnimatableProperty::opacity: return "opacity";
        case LayerAnimatableProperty::strokeEnd: return "strokeEnd";
        case LayerAnimatableProperty::transformScale: return "transform.scale";
        case LayerAnimatableProperty::transformRotationZ: return "transform.rotation.z";
        case LayerAnimatableProperty::contents: return "contents";
    }
    return "opacity";
}

LayerAnimation LayerAnimation::basic(LayerAnimatableProperty property, double from, double to, double beginTime,
                                     double duration) {
    LayerAnimation animation;
    animation.property = property;
    animation.values = {from, to};
    animation.beginTime = beginTime;
    animation.duration = duration;
    return animation;
}

LayerAnimation LayerAnimation::keyframes(LayerAnimatableProperty property, std::vector<LayerAnimationValue> values,
                                         std::vector<double> keyTimes, double beginTime, double duration) {
    LayerAnimation animation;
    animation.property = property;
    animation.values = std::move(values);
    animation.keyTimes = std::move(keyTimes);
    animation.beginTime = beginTime;
    animation.duration = duration;
    return animation;
}

// Gives no value before the start, or after the end unless the animation both fills forwards and
// is kept on completion; then it holds the value for fraction 1. With linear timing, begin 2,
// duration 4 and evenly spaced, interpolated values 0, 10, 20, time 3 gives fraction 0.25, halfway
// between the first two keys, so 5.
std::optional<LayerAnimationValue> LayerAnimation::valueAt(double time) const {
    // Written as a negation so that a NaN time is turned away too.
    if (values.empty() || !(time >= beginTime)) return std::nullopt;
    const bool holdsAfterEnd = fillMode == LayerFillMode::forwards && !removedOnCompletion;
    double local = 1;
    // A duration of zero or less skips the division and counts as already ended.
    if (duration > 0 && time < endTime()) {
        local = (time - beginTime) / duration;
    } else if (!holdsAfterEnd) {
        return std::nullopt;
    }
    const double fraction = layerTiming(timingFunction, local);
    const std::size_t count = values.size();
    const auto keyTime = [&](std::size_t i) {
        // Key times are used only when there is one per value; otherwise the values are spread
        // evenly from 0 to 1.
        if (keyTimes.size() == count) return keyTimes[i];
        return count < 2 ? 0.0 : static_cast<double>(i) / static_cast<double>(count - 1);
    };
    // The last key time at or before the fraction.
    std::size_t j = 0;
    while (j + 1 < count && keyTime(j + 1) <= fraction) ++j;
    if (calculationMode == LayerCalculationMode::discrete || j + 1 >= count) return values[j];
    const auto* from = std::get_if<double>(&values[j]);
    const auto* to = std::get_if<double>(&values[j + 1]);
    // Values that are not both numbers, such as images, cannot be blended, so the earlier one
    // holds until the next key time.
    if (!from || !to) return values[j];
    const double span = keyTime(j + 1) - keyTime(j);
    const double t = span > 0 ? std::clamp((fraction - keyTime(j)) / span, 0.0, 1.0) : 1.0;
    return *from + (*to - *from) * t;
}

// ---- layers

std::shared_ptr<Layer> Layer::make() { return std::shared_ptr<Layer>(new Layer(Kind::plain)); }

std::shared_ptr<Layer> Layer::makeShape() {
    auto layer = std::shared_ptr<Layer>(new Layer(Kind::shape));
    // A shape layer fills black unless told otherwise, as the platform's does.
    layer->fillColor = Color{0, 0, 0, 1};
    return layer;
}

Layer::~Layer() {
    // Sublayers may have other owners and outlive this layer, so their raw upward pointers must be
    // cleared.
    for (const auto& sublayer : sublayers_) sublayer->superlayer_ = nullptr;
}

Rect Layer::frame() const {
    return Rect{{position.x - anchorPoint.x * bounds.size.width, position.y - anchorPoint.y * bounds.size.height},
                bounds.size};
}

void Layer::setFrame(const Rect& frame) {
    bounds.size = frame.size;
    position = {frame.origin.x + anchorPoint.x * frame.size.width, frame.origin.y + anchorPoint.y * frame.size.height};
}

void Layer::addSublayer(const std::shared_ptr<Layer>& layer) {
    if (!layer) return;
    // A layer under itself would make the tree a loop.
    for (const Layer* ancestor = this; ancestor; ancestor = ancestor->superlayer_)
        if (ancestor == layer.get()) return;
    // A layer has one parent at most. Moving it notifies the old tree here and the new one below.
    if (layer->superlayer_) layer->removeFromSuperlayer();
    layer->superlayer_ = this;
    sublayers_.push_back(layer);
    treeChanged();
}

void Layer::removeFromSuperlayer() {
    Layer* parent = superlayer_;
    if (!parent) return;
    // The parent's list may hold the last reference; without this one, the erase could destroy the
    // layer while it is still being used below.
    const auto keepAlive = shared_from_this();
    auto& siblings = parent->sublayers_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), keepAlive), siblings.end());
    superlayer_ = nullptr;
    parent->treeChanged();
}

void Layer::addAnimation(LayerAnimation animation, const std::string& key) {
    // Reusing a key replaces the animation and moves it to the end, where animatedValue() gives it
    // precedence.
    std::erase_if(animations_, [&](const auto& entry) { return entry.first == key; });
    animations_.emplace_back(key, std::move(animation));
    treeChanged();
}

const LayerAnimation* Layer::animation(std::string_view key) const {
    for (const auto& [name, animation] : animations_)
        if (name == key) return &animation;
    return nullptr;
}

std::vector<std::string> Layer::animationKeys() const {
    std::vector<std::string> keys;
    for (const auto& entry : animations_) keys.push_back(entry.first);
    return keys;
}

void Layer::removeAnimation(std::string_view key) {
    if (std::erase_if(animations_, [&](const auto& entry) { return entry.first == key; }) > 0) treeChanged();
}

void Layer::removeAllAnimations() {
    if (animations_.empty()) return;
    animations_.clear();
    treeChanged();
}

void Layer::pruneFinishedAnimations(double time) {
    std::erase_if(animations_, [&](const auto& entry) {
        // The end itself counts as finished, as in valueAt(). These animations no longer give a
        // value at this time, so pruning leaves the presentation unchanged, and the observer is
        // not called.
        return entry.second.removedOnCompletion && entry.second.endTime() <= time;
    });
    for (const auto& sublayer : sublayers_) sublayer->pruneFinishedAnimations(time);
}

bool Layer::hasRunningAnimations(double time) const {
    for (const auto& entry : animations_)
        if (time < entry.second.endTime()) return true;
    for (const auto& sublayer : sublayers_)
        if (sublayer->hasRunningAnimations(time)) return true;
    return false;
}

std::optional<LayerAnimationValue> Layer::animatedValue(LayerAnimatableProperty property, double time) const {
    std::optional<LayerAnimationValue> value;
    for (const auto& entry : animations_) {
        if (entry.second.property != property) continue;
        // The last added animation with a value wins; one that gives none at this time does not
        // hide an earlier one.
        if (auto current = entry.second.valueAt(time)) value = std::move(current);
    }
    return value;
}

namespace {

std::optional<double> number(const std::optional<LayerAnimationValue>& value) {
    if (!value) return std::nullopt;
    if (const auto* number = std::get_if<double>(&*value)) return *number;
    return std::nullopt;
}

}  // namespace

double Layer::presentationOpacity(double time) const {
    return number(animatedValue(LayerAnimatableProperty::opacity, time)).value_or(opacity);
}

double Layer::presentationStrokeEnd(double time) const {
    return number(animatedValue(LayerAnimatableProperty::strokeEnd, time)).value_or(strokeEnd);
}

// Scale and rotation are separate properties, so one animation of each can apply together, on top
// of the resting transform.
AffineTransform Layer::presentationTransform(double time) const {
    AffineTransform result = transform;
    if (const auto scale = number(animatedValue(LayerAnimatableProperty::transformScale, time)))
        result = result.scaled(*scale, *scale);
    if (const auto rotation = number(animatedValue(LayerAnimatableProperty::transformRotationZ, time)))
        result = result.rotated(*rotation);
    return result;
}

std::shared_ptr<const BitmapImage> Layer::presentationContents(double time) const {
    const auto value = animatedValue(LayerAnimatableProperty::contents, time);
    if (value) {
        // An animated null image is returned as null and does not fall back to the resting
        // contents.
        if (const auto* image = std::get_if<std::shared_ptr<const BitmapImage>>(&*value)) return *image;
    }
    return contents;
}

// Only the root's observer is called, so one set on a sublayer stays silent while that layer has a
// parent.
void Layer::treeChanged() {
    Layer* root = this;
    while (root->superlayer_) root = root->superlayer_;
    if (root->treeObserver_) root->treeObserver_();
}

}  // namespace plovtern

#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/Canvas.hpp"
#include "platform/Geometry.hpp"
#include "platform/ImageDecoder.hpp"

namespace plovtern {

// A small retained layer tree with timed keyframe animations, in the manner of the platform's layer
// compositing: layers carry model values, animations override them between their begin and end, and a
// renderer (LayerRenderer) draws the tree as it presents at a given media time. Coordinates are points,
// origin at the lower left of the superlayer's bounds, y up. Times are media time: the main executor's
// now() in seconds. Main thread only.

// A shape's outline: straight segments and ellipses, in the layer's own coordinates.
class LayerPath {
public:
    struct MoveTo {
        Point point;
        bool operator==(const MoveTo&) const = default;
    };
    struct LineTo {
        Point point;
        bool operator==(const LineTo&) const = default;
    };
    // A closed ellipse inscribed in the rectangle, as its own subpath.
    struct Ellipse {
        Rect rect;
        bool operator==(const Ellipse&) const = default;
    };
    using Element = std::variant<MoveTo, LineTo, Ellipse>;

    void moveTo(Point p) { elements_.push_back(MoveTo{p}); }
    void lineTo(Point p) { elements_.push_back(LineTo{p}); }
    void addEllipse(const Rect& rect) { elements_.push_back(Ellipse{rect}); }
    // A polyline through the points; nothing for an empty list.
    static LayerPath polyline(const std::vector<Point>& points);
    static LayerPath line(Point from, Point to);
    static LayerPath ellipseIn(const Rect& rect);

    const std::vector<Element>& elements() const { return elements_; }
    bool isEmpty() const { return elements_.empty(); }
    // The smallest rectangle holding every point and ellipse; empty rect at the origin when empty.
    Rect boundingBox() const;
    // Total length of the drawn segments (an ellipse counts its perimeter), for partial strokes.
    double length() const;
    bool operator==(const LayerPath&) const = default;

private:
    std::vector<Element> elements_;
};

enum class LayerTimingFunction { linear, easeIn, easeOut, easeInEaseOut };
// Whether a finished animation keeps its last value (forwards) or lets the model value show (removed).
enum class LayerFillMode { removed, forwards };
// How keyframe values between key times are found: interpolated, or held until the next key time.
enum class LayerCalculationMode { linear, discrete };
enum class LayerLineCap { butt, round, square };
enum class LayerLineJoin { miter, round, bevel };
enum class LayerContentsGravity { resize, resizeAspect };
// How a layer is blended onto what lies below it. The platform's names: none (source over),
// "screenBlendMode", "plusLighter".
enum class LayerCompositingFilter { sourceOver, screen, plusLighter };

// The model properties an animation can drive: "opacity", "strokeEnd", "transform.scale",
// "transform.rotation.z" (radians) and "contents".
enum class LayerAnimatableProperty { opacity, strokeEnd, transformScale, transformRotationZ, contents };
std::string_view toString(LayerAnimatableProperty property);  // the key path

using LayerAnimationValue = std::variant<double, std::shared_ptr<const BitmapImage>>;

// A basic (two values) or keyframe (any number of values) animation of one property. Local time runs
// from beginTime for `duration` seconds; the timing function maps the fraction of the whole duration;
// key times (empty: evenly spaced) place the values on that fraction. Before beginTime and, unless it
// fills forwards, after its end the animation does not apply.
struct LayerAnimation {
    LayerAnimatableProperty property = LayerAnimatableProperty::opacity;
    std::vector<LayerAnimationValue> values;
    std::vector<double> keyTimes;
    double beginTime = 0;  // absolute media time
    double duration = 0;   // seconds; 0 or less ends at once
    LayerFillMode fillMode = LayerFillMode::removed;
    bool removedOnCompletion = true;
    LayerTimingFunction timingFunction = LayerTimingFunction::linear;
    LayerCalculationMode calculationMode = LayerCalculationMode::linear;

    static LayerAnimation basic(LayerAnimatableProperty property, double from, double to, double beginTime,
                                double duration);
    static LayerAnimation keyframes(LayerAnimatableProperty property, std::vector<LayerAnimationValue> values,
                                    std::vector<double> keyTimes, double beginTime, double duration);
    double endTime() const { return beginTime + std::max(duration, 0.0); }
    // The value at media time `time`, or none when the animation does not apply then.
    std::optional<LayerAnimationValue> valueAt(double time) const;
};

// One layer. Model values are plain fields; set them directly. Structure (sublayers) and animations go
// through the methods, which tell the tree's observer (the panel that shows it) that something changed.
class Layer : public std::enable_shared_from_this<Layer> {
public:
    enum class Kind { plain, shape };
    static std::shared_ptr<Layer> make();       // a plain layer: background colour and contents
    static std::shared_ptr<Layer> makeShape();  // a shape layer: a path stroked and filled

    Kind kind() const { return kind_; }

    // ---- geometry: `bounds` is the layer's own coordinate space (its origin is normally 0, 0);
    // `position` is where `anchorPoint` (unit coordinates of the bounds) sits in the superlayer;
    // `transform` applies about the anchor point.
    Rect bounds;
    Point position;
    Point anchorPoint{0.5, 0.5};
    AffineTransform transform;
    // The rectangle in the superlayer's coordinates that the untransformed layer covers; setting it moves
    // `position` and sizes `bounds` (bounds origin kept).
    Rect frame() const;
    void setFrame(const Rect& frame);

    // ---- appearance
    double opacity = 1;
    bool hidden = false;
    std::optional<Color> backgroundColor;  // none: clear
    std::shared_ptr<const BitmapImage> contents;
    LayerContentsGravity contentsGravity = LayerContentsGravity::resize;
    LayerCompositingFilter compositingFilter = LayerCompositingFilter::sourceOver;

    // ---- shape layers
    LayerPath path;
    std::optional<Color> fillColor;  // none: not filled
    std::optional<Color> strokeColor;
    double lineWidth = 1;
    LayerLineCap lineCap = LayerLineCap::butt;
    LayerLineJoin lineJoin = LayerLineJoin::miter;
    double strokeEnd = 1;  // the stroked fraction of the path's length, from its start

    // ---- shadow: the shape's (or the plain layer's) coverage, blurred by `shadowRadius` points and
    // moved by `shadowOffset`, painted under the layer in `shadowColor` at `shadowOpacity`.
    std::optional<Color> shadowColor;
    double shadowOpacity = 0;
    double shadowRadius = 3;
    Point shadowOffset{0, -3};

    // ---- tree
    const std::vector<std::shared_ptr<Layer>>& sublayers() const { return sublayers_; }
    Layer* superlayer() const { return superlayer_; }
    // Appends on top; a layer already elsewhere is moved.
    void addSublayer(const std::shared_ptr<Layer>& layer);
    void removeFromSuperlayer();

    // ---- animations: one per key, a new one under a used key replaces it; later keys apply over
    // earlier ones on the same property.
    void addAnimation(LayerAnimation animation, const std::string& key);
    const LayerAnimation* animation(std::string_view key) const;
    std::vector<std::string> animationKeys() const;  // in the order added
    void removeAnimation(std::string_view key);
    void removeAllAnimations();
    // Drops the animations with removedOnCompletion whose end lies at or before `time` (the renderer
    // does it each frame), through the whole subtree.
    void pruneFinishedAnimations(double time);
    // Whether an animation of this subtree still changes what is presented after `time`.
    bool hasRunningAnimations(double time) const;

    // ---- what presents at media time `time`: the model values with the applying animations over them.
    double presentationOpacity(double time) const;
    double presentationStrokeEnd(double time) const;
    // The model transform with an animated scale and z rotation applied on top of it.
    AffineTransform presentationTransform(double time) const;
    std::shared_ptr<const BitmapImage> presentationContents(double time) const;

    // The root's observer is told, synchronously, after each change of structure or animations anywhere
    // in its tree. One per tree.
    void setTreeObserver(std::function<void()> observer) { treeObserver_ = std::move(observer); }

    ~Layer();
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

private:
    explicit Layer(Kind kind) : kind_(kind) {}
    void treeChanged();
    std::optional<LayerAnimationValue> animatedValue(LayerAnimatableProperty property, double time) const;

    Kind kind_;
    Layer* superlayer_ = nullptr;
    std::vector<std::shared_ptr<Layer>> sublayers_;
    std::vector<std::pair<std::string, LayerAnimation>> animations_;
    std::function<void()> treeObserver_;
};

// The platform's timing curves: cubic Béziers from (0, 0) to (1, 1) (ease out: control points (0, 0) and
// (0.58, 1)). `fraction` is clamped to 0...1.
double layerTiming(LayerTimingFunction function, double fraction);

}  // namespace plovtern

#pragma once

#include <memory>
#include <optional>

#include "platform/Geometry.hpp"
#include "platform/ImageDecoder.hpp"

namespace plovtern {

struct Color {
    double red = 0, green = 0, blue = 0, alpha = 1;
    bool operator==(const Color&) const = default;
};

struct CanvasShadow {
    Point offset;     // points, y up
    double blur = 0;  // points
    Color color;
};

// A transparent bitmap to draw shapes into (cursor images, overlay shapes): coordinates in points, origin at
// the lower left, y up; `scale` pixels per point. The current path is cleared by fill and stroke unless kept.
class Canvas {
public:
    Canvas(double widthPoints, double heightPoints, double scale = 1);
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    void moveTo(Point p);
    void lineTo(Point p);
    void curveTo(Point control1, Point control2, Point end);
    void closePath();
    void addEllipse(const Rect& rect);

    void setLineWidth(double width);
    void setRoundLineCaps();
    // Painted under every later fill and stroke: the shape's coverage moved by the offset, blurred, in the colour.
    void setShadow(std::optional<CanvasShadow> shadow);

    void fill(const Color& color, bool keepPath = false);
    void stroke(const Color& color, bool keepPath = false);

    // Premultiplied RGBA, rows top first.
    BitmapImage makeImage() const;

private:
    struct State;
    void paint(const Color& color, bool keepPath, bool stroking);
    std::unique_ptr<State> state_;
};

}  // namespace plovtern

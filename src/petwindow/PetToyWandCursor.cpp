#include "petwindow/PetToyWandCursor.hpp"

#include <memory>
#include <vector>

#include "platform/Canvas.hpp"

namespace plovtern {

namespace {

constexpr double cursorSizePoints = 42;

// The system's pink, orange and teal; we have no platform palette to ask.
constexpr Color pink{1.0, 0.176, 0.333, 0.92};
constexpr Color orange{1.0, 0.584, 0.0, 0.92};
constexpr Color teal{0.188, 0.690, 0.780, 0.92};

Color white(double level, double alpha) { return {level, level, level, alpha}; }

void drawFeather(Canvas& canvas, const std::vector<Point>& points, const Color& color) {
    if (points.empty()) return;
    canvas.moveTo(points.front());
    for (std::size_t i = 1; i < points.size(); ++i) canvas.lineTo(points[i]);
    canvas.closePath();
    canvas.fill(color, true);
    canvas.setLineWidth(0.65);
    canvas.stroke(white(1, 0.82));
}

}  // namespace

BitmapImage PetToyWandCursor::makeImage(double scale) {
    Canvas canvas(cursorSizePoints, cursorSizePoints, scale);
    canvas.setShadow(CanvasShadow{{0, -1}, 2, {0, 0, 0, 0.28}});
    canvas.setRoundLineCaps();

    // The stick, from the handle at the upper left down to the knot.
    canvas.moveTo({7, 35});
    canvas.curveTo({12, 31}, {18, 24}, {24, 19});
    canvas.setLineWidth(2.4);
    canvas.stroke(white(0.08, 0.92));

    // The string the feathers hang from.
    canvas.moveTo({24, 19});
    canvas.curveTo({28, 17}, {31, 14}, {30, 10});
    canvas.setLineWidth(1.25);
    canvas.stroke(white(0.12, 0.66));

    drawFeather(canvas, {{29, 10}, {35, 15}, {37, 9}, {31, 7}}, pink);
    drawFeather(canvas, {{29, 10}, {34, 6}, {30, 2}, {26, 7}}, orange);
    drawFeather(canvas, {{29, 10}, {24, 14}, {22, 8}, {27, 6}}, teal);

    canvas.addEllipse({{27.2, 7.5}, {4.2, 4.2}});
    canvas.fill(white(0.08, 0.9));
    return canvas.makeImage();
}

const Cursor& PetToyWandCursor::cachedCursor() {
    // Drawn on first use, once per process, whichever thread asks first.
    static const Cursor cursor = [] {
        auto image = std::make_shared<const BitmapImage>(makeImage(1));
        auto cursorImage = std::make_shared<const CursorImage>(CursorImage{std::move(image), 1, {30, 30}});
        return Cursor{SystemCursor::arrow, std::move(cursorImage)};
    }();
    return cursor;
}

}  // namespace plovtern

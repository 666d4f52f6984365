/*
 * Draws vector shapes with cairo into an in-memory bitmap and exports the result as RGBA bytes.
 * The constructor sets a transform that turns points with y up into pixels with y down, so path
 * calls pass their coordinates straight to cairo. Path calls build up one current path, which fill
 * and stroke both hand to paint. When a shadow is set, paint first renders it through a separate
 * blurred mask and then draws the shape over it. Line settings and the shadow stay in force until
 * changed.
 */
#include "platform/Canvas.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace plovtern {

namespace {

// Points, lower left, y up, onto the surface's pixels, top left, y down.
void applyOrientation(cairo_t* cr, double heightPixels, double scale) {
    // cairo applies the later call to a point first, so y is flipped and scaled, then shifted
    // down. With a height of 20 pixels and scale 2, the point (3, 4) lands at (6, 12).
    cairo_translate(cr, 0, heightPixels);
    cairo_scale(cr, scale, -scale);
}

// One box-blur pass of the given radius along rows (step 1) or columns (step = stride); zero outside.
void boxBlurLine(std::uint8_t* data, int count, int step, int radius, std::vector<int>& scratch) {
    // The line is overwritten in place while the window still needs the original values, so they
    // are copied first. The caller's vector is reused to avoid an allocation per line.
    scratch.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) scratch[static_cast<std::size_t>(i)] = data[i * step];
    const int window = 2 * radius + 1;
    int sum = 0;
    // Starts with the half of the window at and after element 0; the limit covers lines shorter
    // than the radius.
    for (int i = 0; i <= std::min(radius, count - 1); ++i) sum += scratch[static_cast<std::size_t>(i)];
    for (int i = 0; i < count; ++i) {
        // Half the window is added to round to nearest. Dividing by the full window even at the
        // ends lets the edges fade. With radius 1, the values 0, 90, 0 become 30, 30, 30, each
        // from (90 + 1) / 3. The result cannot exceed 255.
        data[i * step] = static_cast<std::uint8_t>((sum + window / 2) / window);
        const int entering = i + radius + 1;
        const int leaving = i - radius;
        if (entering < count) sum += scratch[static_cast<std::size_t>(entering)];
        if (leaving >= 0) sum -= scratch[static_cast<std::size_t>(leaving)];
    }
}

// Works on a one-byte-per-pixel mask, as the byte steps assume. A radius of zero leaves it
// unchanged.
void boxBlur(cairo_surface_t* mask, int radius) {
    if (radius <= 0) return;
    cairo_surface_flush(mask);
    std::uint8_t* data = cairo_image_surface_get_data(mask);
    const int width = cairo_image_surface_get_width(mask);
    const int height = cairo_image_surface_get_height(mask);
    const int stride = cairo_image_surface_get_stride(mask);
    std::vector<int> scratch;
    // Repeated box blurs approach a Gaussian, and the running sum makes the cost independent of
    // the radius. Rows and columns can be blurred separately because a box is separable.
    for (int pass = 0; pass < 3; ++pass) {
        for (int y = 0; y < height; ++y) boxBlurLine(data + y * stride, width, 1, radius, scratch);
        for (int x = 0; x < width; ++x) boxBlurLine(data + x, height, stride, radius, scratch);
    }
    cairo_surface_mark_dirty(mask);
}

}  // namespace

// Keeps cairo types out of the header. The context and surface are owned here as raw pointers,
// which the Canvas destructor releases.
struct Canvas::State {
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    int widthPixels = 0;
    int heightPixels = 0;
    double scale = 1;
    std::optional<CanvasShadow> shadow;
};

Canvas::Canvas(double widthPoints, double heightPoints, double scale) : state_(std::make_unique<State>()) {
    // Written as a negated comparison so that NaN also falls back to 1.
    if (!(scale > 0) || !std::isfinite(scale)) scale = 1;
    state_->scale = scale;
    const auto pixels = [&](double points) {
        // Rounds up so that a partly covered pixel is kept: 10.3 points at scale 2 need 21 pixels.
        // Sizes that are not positive and finite become 0.
        return std::isfinite(points) && points > 0 ? static_cast<int>(std::ceil(points * scale)) : 0;
    };
    state_->widthPixels = pixels(widthPoints);
    state_->heightPixels = pixels(heightPoints);
    state_->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, state_->widthPixels, state_->heightPixels);
    state_->cr = cairo_create(state_->surface);
    // A context created on a failed surface carries the error too, so one check covers both. The
    // destructor does not run when a constructor throws, so both are released by hand.
    if (cairo_status(state_->cr) != CAIRO_STATUS_SUCCESS) {
        cairo_destroy(state_->cr);
        cairo_surface_destroy(state_->surface);
        throw std::runtime_error("cannot create a drawing surface");
    }
    applyOrientation(state_->cr, state_->heightPixels, scale);
}

Canvas::~Canvas() {
    cairo_destroy(state_->cr);
    cairo_surface_destroy(state_->surface);
}

void Canvas::moveTo(Point p) { cairo_move_to(state_->cr, p.x, p.y); }
void Canvas::lineTo(Point p) { cairo_line_to(state_->cr, p.x, p.y); }
void Canvas::curveTo(Point c1, Point c2, Point end) {
    cairo_curve_to(state_->cr, c1.x, c1.y, c2.x, c2.y, end.x, end.y);
}
void Canvas::closePath() { cairo_close_path(state_->cr); }

// Adds the ellipse as a closed subpath of its own. An empty rectangle adds nothing; a zero scale
// would put the context into a lasting error state.
void Canvas::addEllipse(const Rect& rect) {
    if (rect.isEmpty()) return;
    cairo_t* cr = state_->cr;
    // Without this, cairo would join the current point to the start of the arc with a line.
    cairo_new_sub_path(cr);
    cairo_save(cr);
    cairo_translate(cr, rect.midX(), rect.midY());
    cairo_scale(cr, std::abs(rect.size.width) / 2, std::abs(rect.size.height) / 2);
    cairo_arc(cr, 0, 0, 1, 0, 2 * std::numbers::pi);
    // The path keeps its shape after the restore, while a later stroke uses the normal scale and
    // so has an even width.
    cairo_restore(cr);
    cairo_close_path(cr);
}

void Canvas::setLineWidth(double width) { cairo_set_line_width(state_->cr, width); }
void Canvas::setRoundLineCaps() {
    cairo_set_line_cap(state_->cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(state_->cr, CAIRO_LINE_JOIN_ROUND);
}
// Only stored here; paint reads it on every call, and nullopt turns the shadow off.
void Canvas::setShadow(std::optional<CanvasShadow> shadow) { state_->shadow = shadow; }

void Canvas::fill(const Color& color, bool keepPath) { paint(color, keepPath, false); }
void Canvas::stroke(const Color& color, bool keepPath) { paint(color, keepPath, true); }

// Common to fill and stroke. The shadow goes first so that the shape covers it, and it leaves the
// current path in place for the drawing that follows.
void Canvas::paint(const Color& color, bool keepPath, bool stroking) {
    cairo_t* cr = state_->cr;
    if (state_->shadow) {
        // The shape's coverage, drawn moved into a mask, blurred, then painted in the shadow colour.
        const CanvasShadow& shadow = *state_->shadow;
        cairo_path_t* path = cairo_copy_path(cr);
        cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, state_->widthPixels, state_->heightPixels);
        cairo_t* mc = cairo_create(mask);
        // The same transform comes before the offset, so the offset counts in points with y up and
        // the copied path lines up with the original.
        applyOrientation(mc, state_->heightPixels, state_->scale);
        cairo_translate(mc, shadow.offset.x, shadow.offset.y);
        // A new context starts with cairo's default line settings; without these copies a stroked
        // shadow would differ from its stroke.
        cairo_set_line_width(mc, cairo_get_line_width(cr));
        cairo_set_line_cap(mc, cairo_get_line_cap(cr));
        cairo_set_line_join(mc, cairo_get_line_join(cr));
        cairo_append_path(mc, path);
        cairo_set_source_rgba(mc, 0, 0, 0, 1);
        if (stroking) cairo_stroke(mc); else cairo_fill(mc);
        cairo_destroy(mc);
        cairo_path_destroy(path);
        // The box radius is half the blur, in pixels: a blur of 6 points at scale 2 gives 6.
        // Negative or non-finite values give no blur.
        const double radiusPixels = std::isfinite(shadow.blur) ? std::max(0.0, shadow.blur) / 2 * state_->scale : 0;
        boxBlur(mask, static_cast<int>(std::lround(radiusPixels)));
        cairo_save(cr);
        // The mask is already in surface pixels; the usual transform would flip and scale it a
        // second time.
        cairo_identity_matrix(cr);
        cairo_set_source_rgba(cr, shadow.color.red, shadow.color.green, shadow.color.blue, shadow.color.alpha);
        cairo_mask_surface(cr, mask, 0, 0);
        // cairo's save and restore do not cover the path, so it is still there to draw.
        cairo_restore(cr);
        cairo_surface_destroy(mask);
    }
    cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.alpha);
    if (stroking) {
        keepPath ? cairo_stroke_preserve(cr) : cairo_stroke(cr);
    } else {
        keepPath ? cairo_fill_preserve(cr) : cairo_fill(cr);
    }
}

// Copies the pixels, so later drawing does not change an image already returned. A canvas with a
// zero dimension gives an empty pixel buffer.
BitmapImage Canvas::makeImage() const {
    cairo_surface_flush(state_->surface);
    BitmapImage image;
    image.width = static_cast<std::uint32_t>(state_->widthPixels);
    image.height = static_cast<std::uint32_t>(state_->heightPixels);
    image.bytesPerRow = static_cast<std::size_t>(image.width) * 4;
    image.pixels.resize(image.bytesPerRow * image.height);
    const std::uint8_t* data = cairo_image_surface_get_data(state_->surface);
    // cairo's row length is read rather than assumed, while the output rows are packed without
    // gaps.
    const int stride = cairo_image_surface_get_stride(state_->surface);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        std::uint8_t* out = image.pixels.data() + y * image.bytesPerRow;
        for (std::uint32_t x = 0; x < image.width; ++x) {
            // cairo keeps premultiplied ARGB in one native-endian word.
            const std::uint32_t argb = row[x];
            // Shifts pick the channels by value, so the byte order of the machine does not matter:
            // 0x80402010 becomes the bytes 40 20 10 80.
            out[x * 4 + 0] = static_cast<std::uint8_t>(argb >> 16);
            out[x * 4 + 1] = static_cast<std::uint8_t>(argb >> 8);
            out[x * 4 + 2] = static_cast<std::uint8_t>(argb);
            out[x * 4 + 3] = static_cast<std::uint8_t>(argb >> 24);
        }
    }
    return image;
}

}  // namespace plovtern

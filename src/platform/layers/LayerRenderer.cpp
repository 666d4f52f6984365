#include "platform/layers/LayerRenderer.hpp"

#include <cairo.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <list>
#include <numbers>
#include <utility>
#include <vector>

#include "platform/CairoImage.hpp"

namespace plovtern {

namespace {

// An axis-aligned box in device pixels of the whole root (x right, y down); empty when x0 >= x1.
struct Box {
    double x0 = std::numeric_limits<double>::infinity(), y0 = x0;
    double x1 = -x0, y1 = -x0;
    bool isEmpty() const { return !(x0 < x1) || !(y0 < y1); }
    // A box of a point or a straight level line is empty but still has a place.
    bool hasPoints() const { return x0 <= x1 && y0 <= y1; }
    void add(double x, double y) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
    }
    void add(const Box& other) {
        if (other.isEmpty()) return;
        add(other.x0, other.y0);
        add(other.x1, other.y1);
    }
    Box grown(double dx, double dy) const {
        if (!hasPoints()) return *this;
        return {x0 - dx, y0 - dy, x1 + dx, y1 + dy};
    }
    Box moved(double dx, double dy) const {
        if (!hasPoints()) return *this;
        return {x0 + dx, y0 + dy, x1 + dx, y1 + dy};
    }
    Box intersected(const Box& other) const {
        Box result{std::max(x0, other.x0), std::max(y0, other.y0), std::min(x1, other.x1), std::min(y1, other.y1)};
        return result.isEmpty() ? Box{} : result;
    }
};

bool isFinite(const cairo_matrix_t& m) {
    return std::isfinite(m.xx) && std::isfinite(m.yx) && std::isfinite(m.xy) && std::isfinite(m.yy) &&
           std::isfinite(m.x0) && std::isfinite(m.y0);
}

bool isInvertible(const cairo_matrix_t& m) {
    const double det = m.xx * m.yy - m.xy * m.yx;
    return isFinite(m) && std::isfinite(det) && std::abs(det) > 1e-12;
}

// A rectangle of layer coordinates, as the device box holding its four transformed corners.
Box deviceBox(const cairo_matrix_t& m, const Rect& rect) {
    Box box;
    for (const Point p : {rect.origin, Point{rect.maxX(), rect.minY()}, Point{rect.minX(), rect.maxY()},
                          Point{rect.maxX(), rect.maxY()}}) {
        double x = p.x, y = p.y;
        cairo_matrix_transform_point(&m, &x, &y);
        box.add(x, y);
    }
    return box;
}

Rect outset(const Rect& rect, double by) {
    return {{rect.origin.x - by, rect.origin.y - by}, {rect.size.width + 2 * by, rect.size.height + 2 * by}};
}

bool visibleColor(const std::optional<Color>& color) { return color && color->alpha > 0; }

cairo_operator_t cairoOperator(LayerCompositingFilter filter) {
    switch (filter) {
        case LayerCompositingFilter::sourceOver:
            return CAIRO_OPERATOR_OVER;
        case LayerCompositingFilter::screen:
            return CAIRO_OPERATOR_SCREEN;
        case LayerCompositingFilter::plusLighter:
            return CAIRO_OPERATOR_ADD;
    }
    return CAIRO_OPERATOR_OVER;
}

cairo_line_cap_t cairoCap(LayerLineCap cap) {
    switch (cap) {
        case LayerLineCap::butt:
            return CAIRO_LINE_CAP_BUTT;
        case LayerLineCap::round:
            return CAIRO_LINE_CAP_ROUND;
        case LayerLineCap::square:
            return CAIRO_LINE_CAP_SQUARE;
    }
    return CAIRO_LINE_CAP_BUTT;
}

cairo_line_join_t cairoJoin(LayerLineJoin join) {
    switch (join) {
        case LayerLineJoin::miter:
            return CAIRO_LINE_JOIN_MITER;
        case LayerLineJoin::round:
            return CAIRO_LINE_JOIN_ROUND;
        case LayerLineJoin::bevel:
            return CAIRO_LINE_JOIN_BEVEL;
    }
    return CAIRO_LINE_JOIN_MITER;
}

// Where the contents go inside the bounds.
Rect contentsRect(const Rect& bounds, LayerContentsGravity gravity, const BitmapImage& image) {
    if (gravity == LayerContentsGravity::resize) return bounds;
    const double scale = std::min(bounds.size.width / image.width, bounds.size.height / image.height);
    const Size size{image.width * scale, image.height * scale};
    return {{bounds.midX() - size.width / 2, bounds.midY() - size.height / 2}, size};
}

// Adds an ellipse, or its first `fraction` of it, to the path. Ellipses start at their rightmost
// point and run clockwise (in y-up coordinates), as the platform's do.
void appendEllipse(cairo_t* cr, const Rect& rect, double fraction) {
    const double rx = std::abs(rect.size.width) / 2, ry = std::abs(rect.size.height) / 2;
    if (!(rx > 0) || !(ry > 0) || !std::isfinite(rx) || !std::isfinite(ry)) return;
    cairo_matrix_t saved;
    cairo_get_matrix(cr, &saved);
    cairo_new_sub_path(cr);
    cairo_translate(cr, rect.midX(), rect.midY());
    cairo_scale(cr, rx, ry);
    cairo_arc_negative(cr, 0, 0, 1, 0, -2 * std::numbers::pi * std::min(fraction, 1.0));
    cairo_set_matrix(cr, &saved);
    if (fraction >= 1) cairo_close_path(cr);
}

// Adds the path to cairo's, up to `maxLength` of its drawn length (as LayerPath::length measures it).
void appendPath(cairo_t* cr, const LayerPath& path, double maxLength) {
    cairo_new_path(cr);
    double remaining = maxLength;
    std::optional<Point> current;
    for (const LayerPath::Element& element : path.elements()) {
        if (const auto* move = std::get_if<LayerPath::MoveTo>(&element)) {
            cairo_move_to(cr, move->point.x, move->point.y);
            current = move->point;
        } else if (const auto* line = std::get_if<LayerPath::LineTo>(&element)) {
            if (!current) {
                cairo_move_to(cr, line->point.x, line->point.y);
                current = line->point;
                continue;
            }
            const double length = std::hypot(line->point.x - current->x, line->point.y - current->y);
            if (length <= remaining) {
                cairo_line_to(cr, line->point.x, line->point.y);
                remaining -= length;
                current = line->point;
            } else {
                if (remaining <= 0) return;  // used up exactly at a subpath's start: not even a dot
                const double t = remaining / length;
                cairo_line_to(cr, current->x + (line->point.x - current->x) * t,
                              current->y + (line->point.y - current->y) * t);
                return;
            }
        } else if (const auto* ellipse = std::get_if<LayerPath::Ellipse>(&element)) {
            LayerPath single;
            single.addEllipse(ellipse->rect);
            const double perimeter = single.length();
            current.reset();
            if (perimeter <= remaining) {
                appendEllipse(cr, ellipse->rect, 1);
                remaining -= perimeter;
            } else {
                if (perimeter > 0) appendEllipse(cr, ellipse->rect, remaining / perimeter);
                return;
            }
        }
    }
}

// ---- direct pixel work: cairo's premultiplied ARGB words, one per pixel

// Each byte of `p` times a / 255, rounded.
inline std::uint32_t scaleBytes(std::uint32_t p, std::uint32_t a) {
    std::uint32_t rb = (p & 0x00ff00ffu) * a + 0x00800080u;
    rb = ((rb + ((rb >> 8) & 0x00ff00ffu)) >> 8) & 0x00ff00ffu;
    std::uint32_t ag = ((p >> 8) & 0x00ff00ffu) * a + 0x00800080u;
    ag = (ag + ((ag >> 8) & 0x00ff00ffu)) & 0xff00ff00u;
    return rb | ag;
}

inline std::uint32_t div255(std::uint32_t x) {
    x += 128;
    return (x + (x >> 8)) >> 8;
}

// The colour at `alpha`, premultiplied, as a cairo word.
std::uint32_t premultipliedWord(const Color& color, double alpha) {
    const double a = std::clamp(color.alpha * alpha, 0.0, 1.0);
    const auto byte = [&](double channel) {
        return static_cast<std::uint32_t>(std::lround(std::clamp(channel, 0.0, 1.0) * a * 255));
    };
    return static_cast<std::uint32_t>(std::lround(a * 255)) << 24 | byte(color.red) << 16 | byte(color.green) << 8 |
           byte(color.blue);
}

// Blends `color` (a premultiplied word) at each pixel's coverage onto a row of the target.
#if defined(__SSE2__)
// x / 255 in each 16-bit lane, for x up to 255 * 255.
inline __m128i div255x8(__m128i x) {
    const __m128i t = _mm_add_epi16(x, _mm_set1_epi16(128));
    return _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
}

// Source over for pixels i, i + 1, ... while four at a time remain; returns where it stopped.
int blendOverFour(std::uint32_t* target, const std::uint8_t* coverage, int count, std::uint32_t color) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i color16 = _mm_unpacklo_epi8(_mm_set1_epi32(static_cast<int>(color)), zero);  // two pixels
    const __m128i full = _mm_set1_epi16(255);
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        std::int32_t four;
        std::memcpy(&four, coverage + i, 4);
        if (four == 0) continue;
        const __m128i destination = _mm_loadu_si128(reinterpret_cast<const __m128i*>(target + i));
        // Each pixel's coverage in its four 16-bit lanes.
        const __m128i c16 = _mm_unpacklo_epi8(_mm_cvtsi32_si128(four), zero);
        const __m128i c32 = _mm_unpacklo_epi16(c16, c16);  // c0 c0 c1 c1 c2 c2 c3 c3
        const __m128i lowCoverage = _mm_unpacklo_epi32(c32, c32), highCoverage = _mm_unpackhi_epi32(c32, c32);
        const __m128i lowSource = div255x8(_mm_mullo_epi16(color16, lowCoverage));
        const __m128i highSource = div255x8(_mm_mullo_epi16(color16, highCoverage));
        // 255 - source alpha, in every lane of its pixel.
        const __m128i lowKeep = _mm_sub_epi16(full, _mm_shufflehi_epi16(_mm_shufflelo_epi16(lowSource, 0xff), 0xff));
        const __m128i highKeep = _mm_sub_epi16(full, _mm_shufflehi_epi16(_mm_shufflelo_epi16(highSource, 0xff), 0xff));
        const __m128i low =
            _mm_add_epi16(lowSource, div255x8(_mm_mullo_epi16(_mm_unpacklo_epi8(destination, zero), lowKeep)));
        const __m128i high =
            _mm_add_epi16(highSource, div255x8(_mm_mullo_epi16(_mm_unpackhi_epi8(destination, zero), highKeep)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target + i), _mm_packus_epi16(low, high));
    }
    return i;
}
#endif

template <cairo_operator_t op>
void blendSpanWith(std::uint32_t* target, const std::uint8_t* coverage, int count, std::uint32_t color) {
    int start = 0;
#if defined(__SSE2__)
    if constexpr (op == CAIRO_OPERATOR_OVER) start = blendOverFour(target, coverage, count, color);
#endif
    for (int i = start; i < count; ++i) {
        const std::uint32_t c = coverage[i];
        if (c == 0) continue;
        const std::uint32_t s = c == 255 ? color : scaleBytes(color, c);
        const std::uint32_t d = target[i];
        if constexpr (op == CAIRO_OPERATOR_OVER) {
            target[i] = s + scaleBytes(d, 255 - (s >> 24));
        } else {
            std::uint32_t out = 0;
            for (int shift = 0; shift < 32; shift += 8) {
                const std::uint32_t sc = (s >> shift) & 255, dc = (d >> shift) & 255;
                const std::uint32_t value =
                    op == CAIRO_OPERATOR_ADD ? std::min<std::uint32_t>(255, sc + dc) : sc + dc - div255(sc * dc);
                out |= value << shift;
            }
            target[i] = out;
        }
    }
}

void blendSpan(std::uint32_t* target, const std::uint8_t* coverage, int count, std::uint32_t color,
               cairo_operator_t op) {
    switch (op) {
        case CAIRO_OPERATOR_ADD:
            return blendSpanWith<CAIRO_OPERATOR_ADD>(target, coverage, count, color);
        case CAIRO_OPERATOR_SCREEN:
            return blendSpanWith<CAIRO_OPERATOR_SCREEN>(target, coverage, count, color);
        default:
            return blendSpanWith<CAIRO_OPERATOR_OVER>(target, coverage, count, color);
    }
}

// Blends a row of premultiplied source pixels onto the target's with screen or add, byte by byte (the
// four channels blend alike), in a form that vectorises; pixman's own screen is several times slower.
void blendRow(std::uint8_t* __restrict target, const std::uint8_t* __restrict source, int bytes, cairo_operator_t op) {
    if (op == CAIRO_OPERATOR_ADD) {
        for (int i = 0; i < bytes; ++i) {
            const std::uint16_t sum = std::uint16_t(target[i] + source[i]);
            target[i] = static_cast<std::uint8_t>(sum > 255 ? 255 : sum);
        }
        return;
    }
    for (int i = 0; i < bytes; ++i) {
        const std::uint16_t product = std::uint16_t(std::uint16_t(target[i]) * source[i] + 128);
        const std::uint16_t scaled = std::uint16_t((product + (product >> 8)) >> 8);
        target[i] = static_cast<std::uint8_t>(target[i] + source[i] - scaled);
    }
}

// A line segment in pixels of some buffer.
struct Segment {
    float ax, ay, bx, by;
};

// Adds the stroked segments of a path of moves and lines, up to `maxLength` of it, mapped by `m`.
// A subpath of one point is not drawn; a segment of no length is a dot.
void appendSegments(const LayerPath& path, double maxLength, const cairo_matrix_t& m, std::vector<Segment>& out) {
    double remaining = maxLength;
    std::optional<Point> current;
    const auto add = [&](Point a, Point b) {
        double ax = a.x, ay = a.y, bx = b.x, by = b.y;
        cairo_matrix_transform_point(&m, &ax, &ay);
        cairo_matrix_transform_point(&m, &bx, &by);
        out.push_back({float(ax), float(ay), float(bx), float(by)});
    };
    for (const LayerPath::Element& element : path.elements()) {
        if (const auto* move = std::get_if<LayerPath::MoveTo>(&element)) {
            current = move->point;
        } else if (const auto* line = std::get_if<LayerPath::LineTo>(&element)) {
            if (!current) {
                current = line->point;
                continue;
            }
            const double length = std::hypot(line->point.x - current->x, line->point.y - current->y);
            if (length <= remaining) {
                add(*current, line->point);
                remaining -= length;
                current = line->point;
            } else {
                if (remaining <= 0) return;  // used up exactly at a subpath's start: not even a dot
                const double t = remaining / length;
                add(*current,
                    {current->x + (line->point.x - current->x) * t, current->y + (line->point.y - current->y) * t});
                return;
            }
        } else if (const auto* ellipse = std::get_if<LayerPath::Ellipse>(&element)) {
            // Only whole strokes come here with ellipses: a closed curve, chords a tenth of a pixel
            // inside it, with round joins that differ from a smooth stroke's edge by less than that.
            current.reset();
            const Rect& r = ellipse->rect;
            const double rx = std::abs(r.size.width) / 2, ry = std::abs(r.size.height) / 2;
            if (!(rx > 0) || !(ry > 0) || !std::isfinite(rx) || !std::isfinite(ry)) continue;
            const double reach = std::max(rx, ry) * std::sqrt(std::abs(m.xx * m.yy - m.xy * m.yx));
            const int steps = std::clamp(static_cast<int>(std::ceil(std::numbers::pi * std::sqrt(reach / 0.2))), 8, 1024);
            Point previous{r.midX() + rx, r.midY()};
            for (int i = 1; i <= steps; ++i) {
                // Clockwise in y-up coordinates, as cairo's own ellipses run.
                const double angle = -2 * std::numbers::pi * i / steps;
                const Point next = i == steps ? Point{r.midX() + rx, r.midY()}
                                              : Point{r.midX() + rx * std::cos(angle), r.midY() + ry * std::sin(angle)};
                add(previous, next);
                previous = next;
            }
        }
    }
}

// The antialiased union of round-capped segments `halfWidth` pixels either side, as the largest coverage
// of any segment, into an 8-bit buffer whose pixel (0, 0) has its top left corner at (originX, originY).
// Round caps and joins make a polyline's stroke exactly this union. With `rowExtents` (two ints a row,
// start and end, an empty range to begin with), the columns written in each row are added to it.
void rasterizeCapsules(const std::vector<Segment>& segments, float halfWidth, std::uint8_t* buffer, int stride,
                       int width, int height, float originX, float originY, int* rowExtents = nullptr) {
    // Thinner than a pixel: drawn a pixel wide, fainter.
    const float strength = std::min(1.f, 2 * halfWidth);
    const float reach = std::max(halfWidth, 0.5f) + 0.5f;
    for (const Segment& s : segments) {
        const float ex = s.bx - s.ax, ey = s.by - s.ay;
        const float lengthSquared = ex * ex + ey * ey;
        const float inverse = lengthSquared > 1e-12f ? 1 / lengthSquared : 0;
        const int y0 = std::max(0, static_cast<int>(std::floor(std::min(s.ay, s.by) - reach - originY)));
        const int y1 = std::min(height, static_cast<int>(std::ceil(std::max(s.ay, s.by) + reach - originY)));
        const int columnsFrom = std::max(0, static_cast<int>(std::floor(std::min(s.ax, s.bx) - reach - originX)));
        const int columnsTo = std::min(width, static_cast<int>(std::ceil(std::max(s.ax, s.bx) + reach - originX)));
        if (columnsFrom >= columnsTo) continue;
        const auto pixel = [&](float dx, float dy) {
            const float t = std::min(std::max((dx * ex + dy * ey) * inverse, 0.f), 1.f);
            const float qx = dx - t * ex, qy = dy - t * ey;
            const float coverage = std::min(std::max(reach - std::sqrt(qx * qx + qy * qy), 0.f), 1.f) * strength;
            return static_cast<int>(coverage * 255 + 0.5f);
        };
        for (int y = y0; y < y1; ++y) {
            const float dy = originY + y + 0.5f - s.ay;
            std::uint8_t* row = buffer + static_cast<std::ptrdiff_t>(y) * stride;
            int x = columnsFrom;
            const int x1 = columnsTo;
            if (rowExtents) {
                rowExtents[2 * y] = std::min(rowExtents[2 * y], x);
                rowExtents[2 * y + 1] = std::max(rowExtents[2 * y + 1], x1);
            }
#if defined(__SSE2__)
            // Four pixels at a time.
            const __m128 vex = _mm_set1_ps(ex), vey = _mm_set1_ps(ey), vinverse = _mm_set1_ps(inverse);
            const __m128 vdy = _mm_set1_ps(dy), vdyey = _mm_set1_ps(dy * ey), vreach = _mm_set1_ps(reach);
            const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.f);
            const __m128 vscale = _mm_set1_ps(strength * 255), half = _mm_set1_ps(0.5f);
            const __m128 steps = _mm_set_ps(3.f, 2.f, 1.f, 0.f);
            for (; x + 4 <= x1; x += 4) {
                const __m128 dx = _mm_add_ps(_mm_set1_ps(originX + x + 0.5f - s.ax), steps);
                __m128 t = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(dx, vex), vdyey), vinverse);
                t = _mm_min_ps(_mm_max_ps(t, zero), one);
                const __m128 qx = _mm_sub_ps(dx, _mm_mul_ps(t, vex));
                const __m128 qy = _mm_sub_ps(vdy, _mm_mul_ps(t, vey));
                const __m128 distance = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(qx, qx), _mm_mul_ps(qy, qy)));
                const __m128 coverage = _mm_min_ps(_mm_max_ps(_mm_sub_ps(vreach, distance), zero), one);
                const __m128i values = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(coverage, vscale), half));
                const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(values, values), _mm_setzero_si128());
                std::int32_t old;
                std::memcpy(&old, row + x, 4);
                const std::int32_t merged = _mm_cvtsi128_si32(_mm_max_epu8(bytes, _mm_cvtsi32_si128(old)));
                std::memcpy(row + x, &merged, 4);
            }
#endif
            for (; x < x1; ++x) {
                const int value = pixel(originX + x + 0.5f - s.ax, dy);
                row[x] = static_cast<std::uint8_t>(std::max<int>(row[x], value));
            }
        }
    }
}

// Three box blurs of `radius` along rows then columns, zero outside: close to a Gaussian of about that
// standard deviation. `scratch` holds a copy of the buffer between passes.
void boxBlur(std::uint8_t* data, int stride, int width, int height, int radius, std::vector<std::uint8_t>& scratch,
             std::vector<std::uint32_t>& sums) {
    if (radius <= 0 || width <= 0 || height <= 0) return;
    const std::uint32_t window = 2 * std::uint32_t(radius) + 1;
    const std::uint32_t inverse = (1u << 16) / window + 1;  // x / window as (x * inverse) >> 16, near enough
    scratch.resize(std::size_t(stride) * std::size_t(height));
    sums.resize(std::size_t(width));
    for (int pass = 0; pass < 3; ++pass) {
        // Rows, each through its own running sum.
        for (int y = 0; y < height; ++y) {
            std::uint8_t* row = data + static_cast<std::ptrdiff_t>(y) * stride;
            std::uint8_t* copy = scratch.data();
            std::memcpy(copy, row, std::size_t(width));
            std::uint32_t sum = 0;
            for (int i = 0; i <= std::min(radius, width - 1); ++i) sum += copy[i];
            for (int x = 0; x < width; ++x) {
                row[x] = static_cast<std::uint8_t>((sum * inverse) >> 16);
                if (x + radius + 1 < width) sum += copy[x + radius + 1];
                if (x - radius >= 0) sum -= copy[x - radius];
            }
        }
        // Columns, all at once row by row, from a copy.
        std::memcpy(scratch.data(), data, std::size_t(stride) * std::size_t(height));
        std::fill(sums.begin(), sums.end(), 0u);
        for (int y = 0; y <= std::min(radius, height - 1); ++y) {
            const std::uint8_t* row = scratch.data() + static_cast<std::ptrdiff_t>(y) * stride;
            for (int x = 0; x < width; ++x) sums[std::size_t(x)] += row[x];
        }
        for (int y = 0; y < height; ++y) {
            std::uint8_t* out = data + static_cast<std::ptrdiff_t>(y) * stride;
            for (int x = 0; x < width; ++x) out[x] = static_cast<std::uint8_t>((sums[std::size_t(x)] * inverse) >> 16);
            if (y + radius + 1 < height) {
                const std::uint8_t* entering = scratch.data() + static_cast<std::ptrdiff_t>(y + radius + 1) * stride;
                for (int x = 0; x < width; ++x) sums[std::size_t(x)] += entering[x];
            }
            if (y - radius >= 0) {
                const std::uint8_t* leaving = scratch.data() + static_cast<std::ptrdiff_t>(y - radius) * stride;
                for (int x = 0; x < width; ++x) sums[std::size_t(x)] -= leaving[x];
            }
        }
    }
}

// Three box blurs of radius 1 at once, as one kernel of seven taps (1 3 6 7 6 3 1) / 27 along rows then
// columns, from a buffer with three zero pixels around `width` x `height` into `out` (width x height).
void blurSeven(const std::uint8_t* in, int stride, int width, int height, std::vector<std::uint16_t>& rows,
               std::vector<std::uint8_t>& out) {
    const int paddedHeight = height + 6;
    rows.resize(std::size_t(width) * std::size_t(paddedHeight));
    out.resize(std::size_t(width) * std::size_t(height));
    for (int y = 0; y < paddedHeight; ++y) {
        const std::uint8_t* __restrict p = in + static_cast<std::ptrdiff_t>(y) * stride;
        std::uint16_t* __restrict r = rows.data() + std::size_t(y) * std::size_t(width);
        for (int x = 0; x < width; ++x) {
            const std::uint16_t sum =
                std::uint16_t(p[x] + p[x + 6] + 3 * (p[x + 1] + p[x + 5]) + 6 * (p[x + 2] + p[x + 4]) + 7 * p[x + 3]);
            r[x] = std::uint16_t((std::uint32_t(sum + 13) * 2427u) >> 16);  // / 27, vectorisable
        }
    }
    for (int y = 0; y < height; ++y) {
        const std::uint16_t* __restrict r = rows.data() + std::size_t(y) * std::size_t(width);
        std::uint8_t* __restrict o = out.data() + std::size_t(y) * std::size_t(width);
        const std::size_t w = std::size_t(width);
        for (int x = 0; x < width; ++x) {
            const std::uint16_t sum = std::uint16_t(r[x] + r[x + 6 * w] + 3 * (r[x + w] + r[x + 5 * w]) +
                                                    6 * (r[x + 2 * w] + r[x + 4 * w]) + 7 * r[x + 3 * w]);
            o[x] = static_cast<std::uint8_t>((std::uint32_t(sum + 13) * 2427u) >> 16);
        }
    }
}

// The pixels cairo is drawing into at the moment (the frame, or a group's surface), for direct work.
struct DirectTarget {
    cairo_surface_t* surface = nullptr;
    std::uint32_t* data = nullptr;
    int strideWords = 0, width = 0, height = 0;
    int offsetX = 0, offsetY = 0;  // target pixel = device pixel + offset

    static std::optional<DirectTarget> of(cairo_t* cr) {
        cairo_surface_t* surface = cairo_get_group_target(cr);
        if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE ||
            cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32)
            return std::nullopt;
        cairo_surface_flush(surface);
        double ox = 0, oy = 0;
        cairo_surface_get_device_offset(surface, &ox, &oy);
        DirectTarget target;
        target.surface = surface;
        target.data = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(surface));
        target.strideWords = cairo_image_surface_get_stride(surface) / 4;
        target.width = cairo_image_surface_get_width(surface);
        target.height = cairo_image_surface_get_height(surface);
        target.offsetX = static_cast<int>(std::lround(ox));
        target.offsetY = static_cast<int>(std::lround(oy));
        if (!target.data) return std::nullopt;
        return target;
    }
    // Its extent in device pixels.
    Box deviceBox() const {
        return {double(-offsetX), double(-offsetY), double(width - offsetX), double(height - offsetY)};
    }
    std::uint32_t* row(int deviceY) const {
        return data + static_cast<std::ptrdiff_t>(deviceY + offsetY) * strideWords + offsetX;
    }
    void done() const { cairo_surface_mark_dirty(surface); }
};

// How much a matrix scales lengths when it only rotates, reflects and scales evenly; none otherwise.
std::optional<double> similarityScale(const cairo_matrix_t& m) {
    const double size = std::sqrt(std::abs(m.xx * m.yy - m.xy * m.yx));
    const double tolerance = 1e-6 * std::max(1.0, size);
    const bool rotates = std::abs(m.xx - m.yy) <= tolerance && std::abs(m.xy + m.yx) <= tolerance;
    const bool reflects = std::abs(m.xx + m.yy) <= tolerance && std::abs(m.xy - m.yx) <= tolerance;
    if (!(rotates || reflects) || !(size > 0)) return std::nullopt;
    return size;
}

// One layer of a run whose shadows are drawn together.
struct ShadowMember {
    std::size_t index;
    int blur;       // low-resolution pixels
    double dx, dy;  // the shadow's offset, device pixels
    Box area;       // device pixels its blurred shadow may cover
    int level;      // members of one level share a resolution
    double k;       // low-resolution pixels per device pixel
    std::size_t cluster = 0;
};

struct ContentsSurface {
    std::weak_ptr<const BitmapImage> image;
    const BitmapImage* address = nullptr;
    cairo_surface_t* surface = nullptr;
    std::size_t bytes = 0;
    std::uint64_t lastUsedFrame = 0;
};

// Converted contents kept for reuse: an atlas's frames come back again and again.
constexpr std::size_t contentsCacheBytes = 32 * 1024 * 1024;
// Past this (in device pixels) shadows are blurred at reduced resolution, where the blur is three box
// passes of radius 1: a Gaussian of about this standard deviation.
const double maskSigma = std::numbers::sqrt2;
// Shadows blur no wider than this many points: the cost of a glow stays bounded.
constexpr double maxShadowRadius = 128;
// Shadows are scaled up in tiles of this many device pixels square, only where one reaches.
constexpr int glowTile = 64;
// Shadow widths within this factor of each other are blurred at one resolution.
constexpr double levelSpan = 1.5;
// Shadows closer than this many device pixels share a picture: a picture has a cost of its own.
constexpr double clusterSlack = 32;
// The miter limit cairo and the platform both use.
constexpr double miterLimit = 10;

}  // namespace

struct LayerRenderer::State {
    // One layer of the frame, in drawing order (preorder); `end` is one past its subtree.
    struct Node {
        const Layer* layer = nullptr;
        cairo_matrix_t matrix{};  // the layer's coordinates -> device pixels of the whole root
        double opacity = 1;
        double strokeEnd = 1;
        std::shared_ptr<const BitmapImage> contents;
        Box coverage;  // what the layer itself paints (shadow aside)
        Box subtree;   // everything it and its sublayers paint, shadows included
        bool shadowed = false;
        bool drawable = false;  // its matrix can be drawn with
        // A stroke of moves and lines with round caps and joins under an even scale, drawn here rather
        // than by cairo: segments[segmentsBegin, segmentsEnd) in device pixels, halfWidth pixels wide.
        bool capsules = false;
        std::size_t segmentsBegin = 0, segmentsEnd = 0;
        float halfWidth = 0;
        std::size_t end = 0;
    };

    ~State() {
        for (ContentsSurface& entry : contentsCache) cairo_surface_destroy(entry.surface);
    }

    std::size_t collect(const Layer& layer, const cairo_matrix_t& parent, double time);
    void drawNode(cairo_t* cr, std::size_t index, double alpha);
    void drawSublayers(cairo_t* cr, std::size_t begin, std::size_t end, double alpha);
    // `alpha` multiplies each member's shadow opacity, and so does its own opacity unless a group applies it.
    void drawShadows(cairo_t* cr, const std::vector<std::size_t>& members, double alpha, cairo_operator_t op,
                     bool ownOpacity);
    // Shadows of one resolution within `all`, in one picture.
    void drawGlow(cairo_t* cr, const DirectTarget& target, const std::vector<ShadowMember>& placed, double k,
                  const Box& all, double alpha, cairo_operator_t op, bool ownOpacity);
    void paintOwn(cairo_t* cr, const Node& node, double alpha, cairo_operator_t op, bool coverageOnly);
    void paintCapsules(cairo_t* cr, const Node& node, const Color& color, double alpha, cairo_operator_t op);
    void paintContentsBlended(const DirectTarget& target, const Node& node, cairo_surface_t* image, const Rect& rect,
                              double alpha, cairo_operator_t op);
    cairo_surface_t* contentsSurface(const std::shared_ptr<const BitmapImage>& image);
    void trimContentsCache();

    double scale = 1;
    Box rootBox;
    std::vector<Node> nodes;
    std::vector<Segment> segments;  // every capsule node's, device pixels
    std::vector<Segment> maskSegments;
    std::vector<std::uint32_t> argb;                   // the frame's cairo pixels
    std::vector<std::shared_ptr<BitmapImage>> images;  // output buffers, reused once nobody holds them
    std::vector<std::uint8_t> mask, blurScratch, coverageRow;
    std::vector<std::uint32_t> blurSums;
    std::vector<std::uint16_t> blurScratch16;
    std::vector<std::uint8_t> blurOut;
    std::vector<std::uint32_t> glow;  // a run's shadows at reduced resolution
    std::vector<ShadowMember> shadowMembers, shadowGroup;
    std::vector<Box> clusterBoxes;
    std::vector<double> levelWidths, levelStarts, levelScales;
    std::vector<std::uint8_t> clusterAlive;
    std::vector<std::size_t> clusterMerged;
    std::vector<std::size_t> shadowRun;
    std::vector<std::uint8_t> tiles;
    std::vector<std::uint8_t> bodyCoverage;
    std::vector<int> rowExtents;
    std::vector<std::uint32_t> contentsScratch;
    std::list<ContentsSurface> contentsCache;
    std::size_t contentsBytes = 0;
    std::uint64_t frame = 0;
};

std::size_t LayerRenderer::State::collect(const Layer& layer, const cairo_matrix_t& parent, double time) {
    const double opacity = layer.presentationOpacity(time);
    if (layer.hidden || !(opacity > 0)) return 0;
    const std::size_t index = nodes.size();
    nodes.emplace_back();
    {
        Node& node = nodes.back();
        node.layer = &layer;
        node.opacity = std::min(opacity, 1.0);
        // Layer coordinates -> the superlayer's: about the anchor point, then to the position.
        const Rect& b = layer.bounds;
        const AffineTransform t = layer.presentationTransform(time);
        cairo_matrix_t local, step;
        cairo_matrix_init_translate(&local, -(b.origin.x + layer.anchorPoint.x * b.size.width),
                                    -(b.origin.y + layer.anchorPoint.y * b.size.height));
        cairo_matrix_init(&step, t.a, t.b, t.c, t.d, t.tx, t.ty);
        cairo_matrix_multiply(&local, &local, &step);
        cairo_matrix_init_translate(&step, layer.position.x, layer.position.y);
        cairo_matrix_multiply(&local, &local, &step);
        cairo_matrix_multiply(&node.matrix, &local, &parent);
        node.drawable = isInvertible(node.matrix);
        if (node.drawable) {
            const bool hasBackground = visibleColor(layer.backgroundColor);
            if (hasBackground || (node.contents = layer.presentationContents(time)))
                node.coverage.add(deviceBox(node.matrix, layer.bounds));
            if (layer.kind() == Layer::Kind::shape && !layer.path.isEmpty()) {
                const Rect pathBox = layer.path.boundingBox();
                const bool fills = visibleColor(layer.fillColor);
                if (fills) node.coverage.add(deviceBox(node.matrix, pathBox));
                node.strokeEnd = layer.presentationStrokeEnd(time);
                if (visibleColor(layer.strokeColor) && node.strokeEnd > 0 && layer.lineWidth > 0 &&
                    std::isfinite(layer.lineWidth)) {
                    const auto even = similarityScale(node.matrix);
                    const bool linesOnly = std::none_of(
                        layer.path.elements().begin(), layer.path.elements().end(),
                        [](const LayerPath::Element& e) { return std::holds_alternative<LayerPath::Ellipse>(e); });
                    const bool roundEnds =
                        layer.lineCap == LayerLineCap::round && layer.lineJoin == LayerLineJoin::round;
                    // A whole stroke of ellipses only has no ends and no corners: its caps and joins
                    // do not show.
                    const bool ellipsesOnly = std::all_of(
                        layer.path.elements().begin(), layer.path.elements().end(),
                        [](const LayerPath::Element& e) { return std::holds_alternative<LayerPath::Ellipse>(e); });
                    node.capsules = even && !fills &&
                                    ((linesOnly && roundEnds) || (node.strokeEnd >= 1 && (roundEnds || ellipsesOnly)));
                    if (node.capsules) {
                        node.halfWidth = static_cast<float>(layer.lineWidth / 2 * *even);
                        node.segmentsBegin = segments.size();
                        appendSegments(layer.path,
                                       node.strokeEnd >= 1 ? std::numeric_limits<double>::infinity()
                                                           : node.strokeEnd * layer.path.length(),
                                       node.matrix, segments);
                        node.segmentsEnd = segments.size();
                        Box stroke;
                        for (std::size_t i = node.segmentsBegin; i < node.segmentsEnd; ++i) {
                            stroke.add(segments[i].ax, segments[i].ay);
                            stroke.add(segments[i].bx, segments[i].by);
                        }
                        const double reach = std::max(node.halfWidth, 0.5f) + 0.5;
                        node.coverage.add(stroke.grown(reach, reach));
                    } else {
                        double reach = layer.lineWidth / 2;
                        if (layer.lineJoin == LayerLineJoin::miter) reach *= miterLimit;
                        if (layer.lineCap == LayerLineCap::square) reach *= std::numbers::sqrt2;
                        node.coverage.add(deviceBox(node.matrix, outset(pathBox, reach)));
                    }
                }
            }
            node.subtree = node.coverage;
            node.shadowed = visibleColor(layer.shadowColor) && layer.shadowOpacity > 0 && !node.coverage.isEmpty() &&
                            std::isfinite(layer.shadowOffset.x) && std::isfinite(layer.shadowOffset.y);
            if (node.shadowed) {
                // Three box passes reach three blur radii out; the blur radius is about half the shadow
                // radius, a little more where widths are rounded to their level.
                const double radius =
                    std::clamp(std::isfinite(layer.shadowRadius) ? layer.shadowRadius : 0.0, 0.0, maxShadowRadius);
                const double reach = 1.8 * radius * scale + 4;
                node.subtree.add(node.coverage.moved(layer.shadowOffset.x * scale, -layer.shadowOffset.y * scale)
                                     .grown(reach, reach));
            }
        }
    }
    const cairo_matrix_t matrix = nodes[index].matrix;
    const bool drawable = nodes[index].drawable;
    for (const auto& sublayer : layer.sublayers()) {
        if (!drawable) break;
        const std::size_t child = collect(*sublayer, matrix, time);
        if (child) nodes[index].subtree.add(nodes[child - 1].subtree);
    }
    nodes[index].end = nodes.size();
    // Edges are antialiased half a pixel out.
    nodes[index].subtree = nodes[index].subtree.grown(1, 1);
    return index + 1;
}

cairo_surface_t* LayerRenderer::State::contentsSurface(const std::shared_ptr<const BitmapImage>& image) {
    for (auto it = contentsCache.begin(); it != contentsCache.end(); ++it) {
        // The address alone could be a new image at a freed one's place.
        if (it->address != image.get() || it->image.owner_before(image) || image.owner_before(it->image) ||
            it->image.expired())
            continue;
        it->lastUsedFrame = frame;
        contentsCache.splice(contentsCache.begin(), contentsCache, it);
        return it->surface;
    }
    const BitmapImage& bitmap = *image;
    cairo_surface_t* surface = cairoSurfaceFromBitmap(bitmap);
    if (!surface) return nullptr;
    const int stride = cairo_image_surface_get_stride(surface);
    const std::size_t bytes = std::size_t(stride) * bitmap.height;
    contentsCache.push_front({image, image.get(), surface, bytes, frame});
    contentsBytes += bytes;
    return surface;
}

void LayerRenderer::State::trimContentsCache() {
    // Gone images first, then the least recently used beyond the budget; this frame's stay.
    for (auto it = contentsCache.begin(); it != contentsCache.end();) {
        if (it->image.expired()) {
            contentsBytes -= it->bytes;
            cairo_surface_destroy(it->surface);
            it = contentsCache.erase(it);
        } else {
            ++it;
        }
    }
    while (contentsBytes > contentsCacheBytes && !contentsCache.empty() &&
           contentsCache.back().lastUsedFrame != frame) {
        contentsBytes -= contentsCache.back().bytes;
        cairo_surface_destroy(contentsCache.back().surface);
        contentsCache.pop_back();
    }
}

// The layer's own appearance into `cr`, already set to its matrix: background, contents, fill, stroke, at
// `alpha` blended by `op`; or, for a shadow's mask, only their coverage.
void LayerRenderer::State::paintOwn(cairo_t* cr, const Node& node, double alpha, cairo_operator_t op,
                                    bool coverageOnly) {
    const Layer& layer = *node.layer;
    cairo_set_operator(cr, coverageOnly ? CAIRO_OPERATOR_OVER : op);
    const auto setColor = [&](const Color& color) {
        if (coverageOnly)
            cairo_set_source_rgba(cr, 0, 0, 0, 1);
        else
            cairo_set_source_rgba(cr, color.red, color.green, color.blue, std::clamp(color.alpha * alpha, 0.0, 1.0));
    };
    if (visibleColor(layer.backgroundColor)) {
        setColor(*layer.backgroundColor);
        cairo_new_path(cr);
        cairo_rectangle(cr, layer.bounds.origin.x, layer.bounds.origin.y, layer.bounds.size.width,
                        layer.bounds.size.height);
        cairo_fill(cr);
    }
    if (node.contents) {
        cairo_surface_t* surface = contentsSurface(node.contents);
        const BitmapImage& image = *node.contents;
        const Rect r = surface ? contentsRect(layer.bounds, layer.contentsGravity, image) : Rect{};
        const auto target = coverageOnly || op == CAIRO_OPERATOR_OVER ? std::nullopt : DirectTarget::of(cr);
        if (target && !r.isEmpty()) {
            paintContentsBlended(*target, node, surface, r, alpha, op);
        } else if (!r.isEmpty() && std::isfinite(r.size.width) && std::isfinite(r.size.height)) {
            // The image's first row is its top.
            cairo_translate(cr, r.minX(), r.maxY());
            cairo_scale(cr, r.size.width / image.width, -r.size.height / image.height);
            cairo_set_source_surface(cr, surface, 0, 0);
            cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
            cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
            cairo_new_path(cr);
            cairo_rectangle(cr, 0, 0, image.width, image.height);
            if (coverageOnly || alpha >= 1) {
                cairo_fill(cr);
            } else {
                cairo_save(cr);
                cairo_clip(cr);
                cairo_paint_with_alpha(cr, alpha);
                cairo_restore(cr);
            }
            cairo_set_matrix(cr, &node.matrix);
        }
    }
    if (layer.kind() != Layer::Kind::shape || layer.path.isEmpty()) return;
    const bool fills = visibleColor(layer.fillColor);
    const bool strokes =
        visibleColor(layer.strokeColor) && node.strokeEnd > 0 && layer.lineWidth > 0 && std::isfinite(layer.lineWidth);
    if (!fills && !strokes) return;
    if (node.capsules && !coverageOnly) {
        paintCapsules(cr, node, *layer.strokeColor, alpha, op);
        return;
    }
    const bool fullStroke = node.strokeEnd >= 1;
    appendPath(cr, layer.path, std::numeric_limits<double>::infinity());
    if (fills) {
        setColor(*layer.fillColor);
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
        if (strokes && fullStroke)
            cairo_fill_preserve(cr);
        else
            cairo_fill(cr);
    }
    if (!strokes) return;
    // A partial stroke runs along the path's length from its start, across subpaths.
    if (!fullStroke) appendPath(cr, layer.path, node.strokeEnd * layer.path.length());
    setColor(*layer.strokeColor);
    cairo_set_line_width(cr, layer.lineWidth);
    cairo_set_line_cap(cr, cairoCap(layer.lineCap));
    cairo_set_line_join(cr, cairoJoin(layer.lineJoin));
    cairo_stroke(cr);
}

// A round-capped, round-joined stroke drawn straight into the target: for short strokes cairo's own
// stroker costs several times more.
void LayerRenderer::State::paintCapsules(cairo_t* cr, const Node& node, const Color& color, double alpha,
                                         cairo_operator_t op) {
    const auto target = DirectTarget::of(cr);
    if (!target) return;
    const Box area = node.coverage.intersected(target->deviceBox());
    if (area.isEmpty()) return;
    const int x0 = static_cast<int>(std::floor(area.x0)), y0 = static_cast<int>(std::floor(area.y0));
    const int width = static_cast<int>(std::ceil(area.x1)) - x0, height = static_cast<int>(std::ceil(area.y1)) - y0;
    // Zero everywhere between uses: only the columns drawn are blended, then cleared again.
    if (bodyCoverage.size() < std::size_t(width) * std::size_t(height))
        bodyCoverage.resize(std::size_t(width) * std::size_t(height), 0);
    rowExtents.assign(2 * std::size_t(height), 0);
    for (int y = 0; y < height; ++y) rowExtents[2 * std::size_t(y)] = width;
    maskSegments.assign(segments.begin() + std::ptrdiff_t(node.segmentsBegin),
                        segments.begin() + std::ptrdiff_t(node.segmentsEnd));
    rasterizeCapsules(maskSegments, node.halfWidth, bodyCoverage.data(), width, width, height, float(x0), float(y0),
                      rowExtents.data());
    const std::uint32_t word = premultipliedWord(color, alpha);
    for (int y = 0; y < height; ++y) {
        const int first = rowExtents[2 * std::size_t(y)], last = rowExtents[2 * std::size_t(y) + 1];
        if (first >= last) continue;
        std::uint8_t* coverage = bodyCoverage.data() + std::size_t(y) * std::size_t(width) + std::size_t(first);
        blendSpan(target->row(y0 + y) + x0 + first, coverage, last - first, word, op);
        std::memset(coverage, 0, std::size_t(last - first));
    }
    target->done();
}

// Contents blended by screen or add: drawn over nothing first, then blended by hand.
void LayerRenderer::State::paintContentsBlended(const DirectTarget& target, const Node& node, cairo_surface_t* image,
                                                const Rect& rect, double alpha, cairo_operator_t op) {
    const Box area = deviceBox(node.matrix, rect).grown(1, 1).intersected(target.deviceBox());
    if (area.isEmpty() || !std::isfinite(rect.size.width) || !std::isfinite(rect.size.height)) return;
    const int x0 = static_cast<int>(std::floor(area.x0)), y0 = static_cast<int>(std::floor(area.y0));
    const int width = static_cast<int>(std::ceil(area.x1)) - x0, height = static_cast<int>(std::ceil(area.y1)) - y0;
    contentsScratch.assign(std::size_t(width) * std::size_t(height), 0);
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(contentsScratch.data()), CAIRO_FORMAT_ARGB32, width, height, width * 4);
    cairo_surface_set_device_offset(surface, -x0, -y0);
    cairo_t* cr = cairo_create(surface);
    cairo_set_matrix(cr, &node.matrix);
    const double imageWidth = cairo_image_surface_get_width(image), imageHeight = cairo_image_surface_get_height(image);
    cairo_translate(cr, rect.minX(), rect.maxY());
    cairo_scale(cr, rect.size.width / imageWidth, -rect.size.height / imageHeight);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_rectangle(cr, 0, 0, imageWidth, imageHeight);
    if (alpha >= 1) {
        cairo_fill(cr);
    } else {
        cairo_clip(cr);
        cairo_paint_with_alpha(cr, alpha);
    }
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
    for (int y = 0; y < height; ++y)
        blendRow(reinterpret_cast<std::uint8_t*>(target.row(y0 + y) + x0),
                 reinterpret_cast<const std::uint8_t*>(contentsScratch.data() + std::size_t(y) * std::size_t(width)),
                 width * 4, op);
    target.done();
}

void LayerRenderer::State::drawShadows(cairo_t* cr, const std::vector<std::size_t>& members, double alpha,
                                       cairo_operator_t op, bool ownOpacity) {
    const auto target = DirectTarget::of(cr);
    if (!target || members.empty()) return;
    const auto radiusOf = [](const Layer& layer) {
        return std::clamp(std::isfinite(layer.shadowRadius) ? layer.shadowRadius : 0.0, 0.0, maxShadowRadius);
    };
    // Wide blurs are done at reduced resolution, k low-resolution pixels per device pixel, where three box
    // passes of radius 1 give the width asked for. Widths close together share a level and a resolution
    // (and so one picture), each blurred within about 22 % of its width; widths further apart would need
    // the slow wide box blur at a shared resolution, so they get levels of their own.
    levelWidths.clear();
    for (const std::size_t index : members) {
        const double sigma = radiusOf(*nodes[index].layer) / 2 * scale;  // device pixels
        if (sigma > maskSigma) levelWidths.push_back(sigma);
    }
    std::sort(levelWidths.begin(), levelWidths.end());
    levelWidths.erase(std::unique(levelWidths.begin(), levelWidths.end()), levelWidths.end());
    levelStarts.clear();
    levelScales.clear();
    for (std::size_t i = 0; i < levelWidths.size();) {
        const double start = levelWidths[i];
        std::size_t j = i;
        while (j + 1 < levelWidths.size() && levelWidths[j + 1] <= start * levelSpan) ++j;
        levelStarts.push_back(start);
        levelScales.push_back(maskSigma / std::sqrt(start * levelWidths[j]));
        i = j + 1;
    }
    std::vector<ShadowMember>& placed = shadowMembers;
    placed.clear();
    for (const std::size_t index : members) {
        const Node& node = nodes[index];
        const Layer& layer = *node.layer;
        const double sigma = radiusOf(layer) / 2 * scale;
        int level = -1;
        double k = 1;
        if (sigma > maskSigma) {
            level = static_cast<int>(std::upper_bound(levelStarts.begin(), levelStarts.end(), sigma) -
                                     levelStarts.begin()) - 1;
            k = levelScales[std::size_t(level)];
        }
        // Three box passes of radius r spread like a Gaussian of variance r (r + 1).
        const double lowSigma = sigma * k;
        const int blur = static_cast<int>(std::lround((std::sqrt(1 + 4 * lowSigma * lowSigma) - 1) / 2));
        const double dx = layer.shadowOffset.x * scale, dy = -layer.shadowOffset.y * scale;
        const double pad = (3.0 * blur + 1) / k;
        const Box area = node.coverage.moved(dx, dy).grown(pad, pad).intersected(target->deviceBox().grown(pad, pad));
        if (area.isEmpty()) continue;
        placed.push_back({index, blur, dx, dy, area, level, k});
    }
    // Each level's shadows in pictures of the clusters they form, members in drawing order.
    std::vector<ShadowMember>& group = shadowGroup;
    for (std::size_t first = 0; first < placed.size(); ++first) {
        const int level = placed[first].level;
        if (std::any_of(placed.begin(), placed.begin() + std::ptrdiff_t(first),
                        [&](const ShadowMember& m) { return m.level == level; }))
            continue;
        clusterBoxes.clear();
        clusterAlive.clear();
        clusterMerged.clear();
        for (std::size_t i = first; i < placed.size(); ++i) {
            ShadowMember& member = placed[i];
            if (member.level != level) continue;
            Box box = member.area;
            std::size_t into = clusterBoxes.size();
            for (std::size_t c = 0; c < clusterBoxes.size(); ++c) {
                if (!clusterAlive[c] || box.grown(clusterSlack, clusterSlack).intersected(clusterBoxes[c]).isEmpty())
                    continue;
                box.add(clusterBoxes[c]);
                if (into == clusterBoxes.size()) {
                    into = c;
                } else {
                    clusterAlive[c] = 0;
                    clusterMerged[c] = into;
                }
                clusterBoxes[into] = box;
            }
            if (into == clusterBoxes.size()) {
                clusterBoxes.push_back(box);
                clusterAlive.push_back(1);
                clusterMerged.push_back(into);
            }
            member.cluster = into;
        }
        // A grown cluster may now reach one it was tested against before it grew.
        for (bool merged = true; merged;) {
            merged = false;
            for (std::size_t a = 0; a < clusterBoxes.size(); ++a) {
                if (!clusterAlive[a]) continue;
                for (std::size_t b = a + 1; b < clusterBoxes.size(); ++b) {
                    if (!clusterAlive[b] ||
                        clusterBoxes[a].grown(clusterSlack, clusterSlack).intersected(clusterBoxes[b]).isEmpty())
                        continue;
                    clusterBoxes[a].add(clusterBoxes[b]);
                    clusterAlive[b] = 0;
                    clusterMerged[b] = a;
                    merged = true;
                }
            }
        }
        const auto clusterOf = [&](std::size_t c) {
            while (clusterMerged[c] != c) c = clusterMerged[c];
            return c;
        };
        for (std::size_t c = 0; c < clusterBoxes.size(); ++c) {
            if (!clusterAlive[c]) continue;
            group.clear();
            for (std::size_t i = first; i < placed.size(); ++i)
                if (placed[i].level == level && clusterOf(placed[i].cluster) == c) group.push_back(placed[i]);
            drawGlow(cr, *target, group, placed[first].k, clusterBoxes[c], alpha, op, ownOpacity);
        }
    }
}

void LayerRenderer::State::drawGlow(cairo_t* cr, const DirectTarget& targetPixels,
                                    const std::vector<ShadowMember>& placed, double k, const Box& all, double alpha,
                                    cairo_operator_t op, bool ownOpacity) {
    const DirectTarget* target = &targetPixels;
    // Glows that reach no pixel of the target cost nothing (and have no tiles to count).
    const Box drawn = all.intersected(target->deviceBox());
    if (drawn.isEmpty()) return;
    // The glows' picture: low-resolution pixel (i, j) covers device pixels from origin + (i, j) / k.
    const double originX = std::floor(all.x0), originY = std::floor(all.y0);
    const int glowWidth = static_cast<int>(std::ceil((all.x1 - originX) * k)) + 1;
    const int glowHeight = static_cast<int>(std::ceil((all.y1 - originY) * k)) + 1;
    glow.assign(std::size_t(glowWidth) * std::size_t(glowHeight), 0);

    for (const ShadowMember& member : placed) {
        const Node& node = nodes[member.index];
        const Layer& layer = *node.layer;
        const double shadowAlpha = layer.shadowOpacity * alpha * (ownOpacity ? node.opacity : 1);
        // The member's own mask, aligned to the glows' pixels.
        const int mi = std::max(0, static_cast<int>(std::floor((member.area.x0 - originX) * k)));
        const int mj = std::max(0, static_cast<int>(std::floor((member.area.y0 - originY) * k)));
        const int mw = std::min(glowWidth, static_cast<int>(std::ceil((member.area.x1 - originX) * k)) + 1) - mi;
        const int mh = std::min(glowHeight, static_cast<int>(std::ceil((member.area.y1 - originY) * k)) + 1) - mj;
        if (mw <= 0 || mh <= 0) continue;
        // Drawn with a margin of zeros as wide as the blur reaches, so that blurring needs no edge cases.
        const int margin = 3 * member.blur;
        const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_A8, mw + 2 * margin);
        const int paddedHeight = mh + 2 * margin;
        mask.assign(std::size_t(stride) * std::size_t(paddedHeight), 0);
        // Device pixels -> this mask's pixels.
        const double shiftX = member.dx - originX, shiftY = member.dy - originY;
        if (node.capsules && !visibleColor(layer.backgroundColor) && !node.contents) {
            maskSegments.clear();
            for (std::size_t i = node.segmentsBegin; i < node.segmentsEnd; ++i) {
                const Segment& s = segments[i];
                maskSegments.push_back({float((s.ax + shiftX) * k), float((s.ay + shiftY) * k),
                                        float((s.bx + shiftX) * k), float((s.by + shiftY) * k)});
            }
            rasterizeCapsules(maskSegments, static_cast<float>(node.halfWidth * k), mask.data(), stride,
                              mw + 2 * margin, paddedHeight, float(mi - margin), float(mj - margin));
        } else {
            cairo_surface_t* surface = cairo_image_surface_create_for_data(mask.data(), CAIRO_FORMAT_A8,
                                                                           mw + 2 * margin, paddedHeight, stride);
            cairo_t* mc = cairo_create(surface);
            cairo_matrix_t toMask, step;
            cairo_matrix_init_translate(&toMask, shiftX, shiftY);
            cairo_matrix_init_scale(&step, k, k);
            cairo_matrix_multiply(&toMask, &toMask, &step);
            cairo_matrix_init_translate(&step, margin - mi, margin - mj);
            cairo_matrix_multiply(&toMask, &toMask, &step);
            cairo_matrix_multiply(&step, &node.matrix, &toMask);
            cairo_set_matrix(mc, &step);
            paintOwn(mc, node, 1, CAIRO_OPERATOR_OVER, true);
            cairo_destroy(mc);
            cairo_surface_flush(surface);
            cairo_surface_destroy(surface);
        }
        const std::uint8_t* blurred = mask.data();
        int blurredStride = stride;
        if (member.blur == 1) {
            blurSeven(mask.data(), stride, mw, mh, blurScratch16, blurOut);
            blurred = blurOut.data();
            blurredStride = mw;
        } else {
            boxBlur(mask.data(), stride, mw + 2 * margin, paddedHeight, member.blur, blurScratch, blurSums);
            blurred = mask.data() + std::size_t(margin) * std::size_t(stride) + std::size_t(margin);
        }
        const std::uint32_t word = premultipliedWord(*layer.shadowColor, shadowAlpha);
        for (int y = 0; y < mh; ++y)
            blendSpan(glow.data() + std::size_t(mj + y) * std::size_t(glowWidth) + std::size_t(mi),
                      blurred + std::size_t(y) * std::size_t(blurredStride), mw, word, CAIRO_OPERATOR_OVER);
    }

    // Scaled up onto the target, bilinear.
    cairo_surface_t* picture = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(glow.data()), CAIRO_FORMAT_ARGB32, glowWidth, glowHeight, glowWidth * 4);
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(picture);
    cairo_matrix_t toGlow, step;
    cairo_matrix_init_translate(&toGlow, -originX, -originY);
    cairo_matrix_init_scale(&step, k, k);
    cairo_matrix_multiply(&toGlow, &toGlow, &step);
    cairo_pattern_set_matrix(pattern, &toGlow);
    cairo_pattern_set_filter(pattern, k < 1 ? CAIRO_FILTER_BILINEAR : CAIRO_FILTER_NEAREST);
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_set_source(cr, pattern);
    cairo_set_operator(cr, op);
    // Only the tiles some shadow reaches: shadows far apart do not pay for the space between them.
    const int tilesX0 = static_cast<int>(std::floor(drawn.x0)), tilesY0 = static_cast<int>(std::floor(drawn.y0));
    const int columns = (static_cast<int>(std::ceil(drawn.x1)) - tilesX0 + glowTile - 1) / glowTile;
    const int rows = (static_cast<int>(std::ceil(drawn.y1)) - tilesY0 + glowTile - 1) / glowTile;
    tiles.assign(std::size_t(columns) * std::size_t(rows), 0);
    for (const ShadowMember& member : placed) {
        const Box box = member.area.intersected(drawn);
        if (box.isEmpty()) continue;
        const int c0 = (static_cast<int>(std::floor(box.x0)) - tilesX0) / glowTile;
        const int c1 = (static_cast<int>(std::ceil(box.x1)) - 1 - tilesX0) / glowTile;
        const int r0 = (static_cast<int>(std::floor(box.y0)) - tilesY0) / glowTile;
        const int r1 = (static_cast<int>(std::ceil(box.y1)) - 1 - tilesY0) / glowTile;
        for (int r = std::max(r0, 0); r <= std::min(r1, rows - 1); ++r)
            for (int c = std::max(c0, 0); c <= std::min(c1, columns - 1); ++c)
                tiles[std::size_t(r) * std::size_t(columns) + std::size_t(c)] = 1;
    }
    cairo_new_path(cr);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns;) {
            if (!tiles[std::size_t(r) * std::size_t(columns) + std::size_t(c)]) {
                ++c;
                continue;
            }
            const int start = c;
            while (c < columns && tiles[std::size_t(r) * std::size_t(columns) + std::size_t(c)]) ++c;
            const Box span = Box{double(tilesX0 + start * glowTile), double(tilesY0 + r * glowTile),
                                 double(tilesX0 + c * glowTile), double(tilesY0 + (r + 1) * glowTile)}
                                 .intersected(drawn);
            if (!span.isEmpty())
                cairo_rectangle(cr, std::floor(span.x0), std::floor(span.y0), std::ceil(span.x1) - std::floor(span.x0),
                                std::ceil(span.y1) - std::floor(span.y0));
        }
    }
    cairo_fill(cr);
    cairo_restore(cr);
    cairo_pattern_destroy(pattern);
    cairo_surface_finish(picture);
    cairo_surface_destroy(picture);
}

void LayerRenderer::State::drawNode(cairo_t* cr, std::size_t index, double alpha) {
    const Node& node = nodes[index];
    if (!node.drawable || node.subtree.intersected(rootBox).isEmpty()) return;
    const bool hasSublayers = node.end > index + 1;
    const cairo_operator_t op = cairoOperator(node.layer->compositingFilter);
    const double ownAlpha = alpha * node.opacity;
    // A layer with sublayers fades and blends as one picture; a lone layer paints directly.
    const bool group = hasSublayers && (ownAlpha < 1 || op != CAIRO_OPERATOR_OVER);
    if (group) {
        const Box visible = node.subtree.intersected(rootBox);
        cairo_save(cr);
        cairo_identity_matrix(cr);
        const double x0 = std::floor(visible.x0), y0 = std::floor(visible.y0);
        cairo_new_path(cr);
        cairo_rectangle(cr, x0, y0, std::ceil(visible.x1) - x0, std::ceil(visible.y1) - y0);
        cairo_clip(cr);
        cairo_push_group(cr);
    }
    const double paintAlpha = group ? 1 : ownAlpha;
    const cairo_operator_t paintOp = group ? CAIRO_OPERATOR_OVER : op;
    if (!node.coverage.isEmpty()) {
        if (node.shadowed) {
            std::vector<std::size_t> self{index};
            drawShadows(cr, self, alpha, paintOp, !group);
        }
        cairo_set_matrix(cr, &node.matrix);
        paintOwn(cr, node, paintAlpha, paintOp, false);
    }
    drawSublayers(cr, index + 1, node.end, paintAlpha);
    if (group) {
        cairo_pop_group_to_source(cr);
        cairo_set_operator(cr, op);
        cairo_paint_with_alpha(cr, ownAlpha);
        cairo_restore(cr);
    }
}

void LayerRenderer::State::drawSublayers(cairo_t* cr, std::size_t begin, std::size_t end, double alpha) {
    // Lone shadowed layers side by side share one pass for their shadows.
    const auto joins = [&](std::size_t index) {
        const Node& node = nodes[index];
        return node.drawable && node.end == index + 1 && node.shadowed && !node.subtree.intersected(rootBox).isEmpty();
    };
    for (std::size_t index = begin; index < end;) {
        if (!joins(index)) {
            drawNode(cr, index, alpha);
            index = nodes[index].end;
            continue;
        }
        std::vector<std::size_t>& run = shadowRun;
        run.clear();
        const Layer* first = nodes[index].layer;
        for (; index < end && joins(index) && nodes[index].layer->compositingFilter == first->compositingFilter;
             ++index)
            run.push_back(index);
        drawShadows(cr, run, alpha, cairoOperator(first->compositingFilter), true);
        for (const std::size_t member : run) {
            const Node& node = nodes[member];
            cairo_set_matrix(cr, &node.matrix);
            paintOwn(cr, node, alpha * node.opacity, cairoOperator(node.layer->compositingFilter), false);
        }
    }
}

LayerRenderer::LayerRenderer() : state_(std::make_unique<State>()) {}
LayerRenderer::~LayerRenderer() = default;

ComposedLayers LayerRenderer::render(const Layer& root, double time, double scale) {
    State& s = *state_;
    if (!(scale > 0) || !std::isfinite(scale)) scale = 1;
    ++s.frame;
    s.scale = scale;
    s.nodes.clear();
    s.segments.clear();
    ComposedLayers composed{nullptr, {}, scale};
    const Rect& b = root.bounds;
    const double widthPixels = std::ceil(b.size.width * scale), heightPixels = std::ceil(b.size.height * scale);
    if (!(widthPixels >= 1) || !(heightPixels >= 1) || widthPixels > 32767 || heightPixels > 32767 ||
        !std::isfinite(b.origin.x) || !std::isfinite(b.origin.y)) {
        s.trimContentsCache();
        return composed;
    }
    s.rootBox = Box{0, 0, widthPixels, heightPixels};
    // Root points (y up) -> device pixels of the whole root (y down): the one flip.
    cairo_matrix_t rootMatrix;
    cairo_matrix_init(&rootMatrix, scale, 0, 0, -scale, -b.origin.x * scale, (b.origin.y + b.size.height) * scale);
    Box drawn;
    for (const auto& sublayer : root.sublayers())
        if (const std::size_t node = s.collect(*sublayer, rootMatrix, time)) drawn.add(s.nodes[node - 1].subtree);
    drawn = drawn.intersected(s.rootBox);
    if (drawn.isEmpty()) {
        s.trimContentsCache();
        return composed;
    }
    // Only the drawn part, in whole pixels of the root's grid.
    const int x0 = static_cast<int>(std::floor(drawn.x0)), y0 = static_cast<int>(std::floor(drawn.y0));
    const int width = static_cast<int>(std::ceil(drawn.x1)) - x0, height = static_cast<int>(std::ceil(drawn.y1)) - y0;
    // Buffers grow with room to spare (up to the whole root): a picture that grows frame by frame would
    // otherwise take fresh memory, and its page faults, every frame.
    const std::size_t rootPixels = std::size_t(widthPixels) * std::size_t(heightPixels);
    const std::size_t pixels = std::size_t(width) * std::size_t(height);
    const auto roomFor = [&](auto& buffer, std::size_t perPixel) {
        if (buffer.capacity() < pixels * perPixel)
            buffer.reserve(std::min(rootPixels, pixels + pixels / 4) * perPixel);
    };
    roomFor(s.argb, 1);
    s.argb.assign(pixels, 0);
    cairo_surface_t* surface = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(s.argb.data()),
                                                                   CAIRO_FORMAT_ARGB32, width, height, width * 4);
    cairo_surface_set_device_offset(surface, -x0, -y0);
    cairo_t* cr = cairo_create(surface);
    cairo_set_tolerance(cr, 0.5);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_FAST);
    s.drawSublayers(cr, 0, s.nodes.size(), 1);
    const bool drewWell = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
    s.trimContentsCache();
    if (!drewWell) return composed;

    // An output buffer nobody holds any more, else a new one.
    std::shared_ptr<BitmapImage> image;
    for (const auto& candidate : s.images)
        if (candidate.use_count() == 1) {
            image = candidate;
            break;
        }
    if (!image) {
        image = std::make_shared<BitmapImage>();
        if (s.images.size() < 4) s.images.push_back(image);
    }
    image->width = static_cast<std::uint32_t>(width);
    image->height = static_cast<std::uint32_t>(height);
    image->bytesPerRow = std::size_t(width) * 4;
    roomFor(image->pixels, 4);
    image->pixels.resize(image->bytesPerRow * image->height);
    // cairo's native-endian ARGB words -> R, G, B, A bytes: swap the first and third byte of each word.
    static_assert(std::endian::native == std::endian::little);
    std::uint32_t* __restrict out = reinterpret_cast<std::uint32_t*>(image->pixels.data());
    const std::uint32_t* __restrict in = s.argb.data();
    const std::size_t count = s.argb.size();
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i alphaGreen = _mm_set1_epi32(static_cast<int>(0xff00ff00u));
    const __m128i redBlue = _mm_set1_epi32(0x00ff00ff);
    for (; i + 4 <= count; i += 4) {
        const __m128i argb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        // Red and blue sit in the low bytes of the two 16-bit halves of each word: swap the halves.
        __m128i swapped = _mm_and_si128(argb, redBlue);
        swapped = _mm_shufflehi_epi16(_mm_shufflelo_epi16(swapped, 0xb1), 0xb1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_or_si128(_mm_and_si128(argb, alphaGreen), swapped));
    }
#endif
    for (; i < count; ++i) {
        const std::uint32_t argb = in[i];
        out[i] = (argb & 0xff00ff00u) | ((argb >> 16) & 0xffu) | ((argb & 0xffu) << 16);
    }
    composed.image = std::move(image);
    composed.frame = Rect{{b.origin.x + x0 / scale, b.origin.y + b.size.height - (y0 + height) / scale},
                          {width / scale, height / scale}};
    return composed;
}

RGBA8 composedPixel(const ComposedLayers& composed, Point point) {
    const BitmapImage* image = composed.image.get();
    if (!image || !(composed.scale > 0)) return {};
    const double column = std::floor((point.x - composed.frame.minX()) * composed.scale);
    const double row = std::floor((composed.frame.maxY() - point.y) * composed.scale);
    if (!(column >= 0) || !(row >= 0) || column >= image->width || row >= image->height) return {};
    const std::uint8_t* p = image->pixels.data() + std::size_t(row) * image->bytesPerRow + std::size_t(column) * 4;
    return {p[0], p[1], p[2], p[3]};
}

}  // namespace plovtern

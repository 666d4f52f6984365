#include "platform/layers/LayerRenderer.hpp"

#include <cairo.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <list>
#include <numbers>
#include <vector>

namespace plovtern {

namespace {

// An axis-aligned box in device pixels of the whole root (x right, y down); empty when x0 >= x1.
struct Box {
    double x0 = std::numeric_limits<double>::infinity(), y0 = x0;
    double x1 = -x0, y1 = -x0;
    bool isEmpty() const { return !(x0 < x1) || !(y0 < y1); }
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
        if (isEmpty()) return *this;
        return {x0 - dx, y0 - dy, x1 + dx, y1 + dy};
    }
    Box moved(double dx, double dy) const {
        if (isEmpty()) return *this;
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
        case LayerCompositingFilter::sourceOver: return CAIRO_OPERATOR_OVER;
        case LayerCompositingFilter::screen: return CAIRO_OPERATOR_SCREEN;
        case LayerCompositingFilter::plusLighter: return CAIRO_OPERATOR_ADD;
    }
    return CAIRO_OPERATOR_OVER;
}

cairo_line_cap_t cairoCap(LayerLineCap cap) {
    switch (cap) {
        case LayerLineCap::butt: return CAIRO_LINE_CAP_BUTT;
        case LayerLineCap::round: return CAIRO_LINE_CAP_ROUND;
        case LayerLineCap::square: return CAIRO_LINE_CAP_SQUARE;
    }
    return CAIRO_LINE_CAP_BUTT;
}

cairo_line_join_t cairoJoin(LayerLineJoin join) {
    switch (join) {
        case LayerLineJoin::miter: return CAIRO_LINE_JOIN_MITER;
        case LayerLineJoin::round: return CAIRO_LINE_JOIN_ROUND;
        case LayerLineJoin::bevel: return CAIRO_LINE_JOIN_BEVEL;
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

// x / 255, rounded, for 0 <= x <= 255 * 255.
inline std::uint32_t div255(std::uint32_t x) {
    x += 128;
    return (x + (x >> 8)) >> 8;
}

// One box-blur pass of the given radius along `count` samples `step` apart; zero outside.
void boxBlurLine(std::uint8_t* data, int count, int step, int radius, std::vector<int>& scratch) {
    scratch.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) scratch[static_cast<std::size_t>(i)] = data[i * step];
    const int window = 2 * radius + 1;
    int sum = 0;
    for (int i = 0; i <= std::min(radius, count - 1); ++i) sum += scratch[static_cast<std::size_t>(i)];
    for (int i = 0; i < count; ++i) {
        data[i * step] = static_cast<std::uint8_t>((sum + window / 2) / window);
        const int entering = i + radius + 1;
        const int leaving = i - radius;
        if (entering < count) sum += scratch[static_cast<std::size_t>(entering)];
        if (leaving >= 0) sum -= scratch[static_cast<std::size_t>(leaving)];
    }
}

struct ContentsSurface {
    std::weak_ptr<const BitmapImage> image;
    const BitmapImage* address = nullptr;
    cairo_surface_t* surface = nullptr;
    std::size_t bytes = 0;
    std::uint64_t lastUsedFrame = 0;
};

// Converted contents kept for reuse: an atlas's frames come back again and again.
constexpr std::size_t contentsCacheBytes = 32 * 1024 * 1024;
// Past this the blur is done at reduced resolution: the mask's blur radius stays near this many pixels.
constexpr double maskBlurPixels = 2;
// Shadows blur no wider than this many points: the cost of a glow stays bounded.
constexpr double maxShadowRadius = 128;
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
        std::size_t end = 0;
    };

    ~State() {
        if (maskContext) cairo_destroy(maskContext);
        if (maskSurface) cairo_surface_destroy(maskSurface);
        for (ContentsSurface& entry : contentsCache) cairo_surface_destroy(entry.surface);
    }

    std::size_t collect(const Layer& layer, const cairo_matrix_t& parent, double time);
    void drawNode(cairo_t* cr, std::size_t index, double alpha);
    void drawShadow(cairo_t* cr, const Node& node, double alpha, cairo_operator_t op);
    void paintOwn(cairo_t* cr, const Node& node, double alpha, cairo_operator_t op, bool coverageOnly);
    cairo_surface_t* contentsSurface(const std::shared_ptr<const BitmapImage>& image);
    cairo_t* mask(int width, int height);
    void trimContentsCache();

    double scale = 1;
    Box rootBox;
    std::vector<Node> nodes;
    std::vector<std::uint32_t> argb;  // the frame's cairo pixels
    std::vector<std::shared_ptr<BitmapImage>> images;  // output buffers, reused once nobody holds them
    cairo_surface_t* maskSurface = nullptr;
    cairo_t* maskContext = nullptr;
    int maskWidth = 0, maskHeight = 0;
    std::vector<int> blurScratch;
    std::vector<float> rowScratch;
    std::vector<int> columnIndex;
    std::vector<float> columnWeight;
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
                if (visibleColor(layer.fillColor)) node.coverage.add(deviceBox(node.matrix, pathBox));
                node.strokeEnd = layer.presentationStrokeEnd(time);
                if (visibleColor(layer.strokeColor) && node.strokeEnd > 0 && layer.lineWidth > 0 &&
                    std::isfinite(layer.lineWidth)) {
                    double reach = layer.lineWidth / 2;
                    if (layer.lineJoin == LayerLineJoin::miter) reach *= miterLimit;
                    if (layer.lineCap == LayerLineCap::square) reach *= std::numbers::sqrt2;
                    node.coverage.add(deviceBox(node.matrix, outset(pathBox, reach)));
                }
            }
            node.subtree = node.coverage;
            node.shadowed = visibleColor(layer.shadowColor) && layer.shadowOpacity > 0 && !node.coverage.isEmpty() &&
                            std::isfinite(layer.shadowOffset.x) && std::isfinite(layer.shadowOffset.y);
            if (node.shadowed) {
                // Three box passes reach three blur radii out; the blur radius is about half the shadow radius.
                const double radius = std::clamp(std::isfinite(layer.shadowRadius) ? layer.shadowRadius : 0.0, 0.0,
                                                 maxShadowRadius);
                const double reach = 1.5 * radius * scale + 4;
                node.subtree.add(
                    node.coverage.moved(layer.shadowOffset.x * scale, -layer.shadowOffset.y * scale).grown(reach, reach));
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
    if (bitmap.width == 0 || bitmap.height == 0 || bitmap.width > 32767 || bitmap.height > 32767 ||
        bitmap.bytesPerRow / 4 < bitmap.width || bitmap.pixels.size() / bitmap.bytesPerRow < bitmap.height)
        return nullptr;
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(bitmap.width), static_cast<int>(bitmap.height));
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    // Premultiplied RGBA bytes -> cairo's native-endian premultiplied ARGB words.
    for (std::uint32_t row = 0; row < bitmap.height; ++row) {
        const std::uint8_t* in = bitmap.pixels.data() + row * bitmap.bytesPerRow;
        auto* out = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(row) * stride);
        for (std::uint32_t column = 0; column < bitmap.width; ++column, in += 4)
            out[column] = std::uint32_t(in[3]) << 24 | std::uint32_t(in[0]) << 16 | std::uint32_t(in[1]) << 8 | in[2];
    }
    cairo_surface_mark_dirty(surface);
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

cairo_t* LayerRenderer::State::mask(int width, int height) {
    if (!maskContext || width > maskWidth || height > maskHeight) {
        if (maskContext) cairo_destroy(maskContext);
        if (maskSurface) cairo_surface_destroy(maskSurface);
        maskWidth = std::max({width, maskWidth, 64});
        maskHeight = std::max({height, maskHeight, 64});
        maskSurface = cairo_image_surface_create(CAIRO_FORMAT_A8, maskWidth, maskHeight);
        maskContext = cairo_create(maskSurface);
        if (cairo_status(maskContext) != CAIRO_STATUS_SUCCESS) {
            cairo_destroy(maskContext);
            cairo_surface_destroy(maskSurface);
            maskContext = nullptr;
            maskSurface = nullptr;
            maskWidth = maskHeight = 0;
            return nullptr;
        }
    }
    cairo_surface_flush(maskSurface);
    unsigned char* data = cairo_image_surface_get_data(maskSurface);
    const int stride = cairo_image_surface_get_stride(maskSurface);
    for (int y = 0; y < height; ++y) std::memset(data + static_cast<std::ptrdiff_t>(y) * stride, 0, std::size_t(width));
    cairo_surface_mark_dirty(maskSurface);
    cairo_t* cr = maskContext;
    cairo_reset_clip(cr);
    cairo_identity_matrix(cr);
    cairo_rectangle(cr, 0, 0, width, height);
    cairo_clip(cr);
    return cr;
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
        if (!r.isEmpty() && std::isfinite(r.size.width) && std::isfinite(r.size.height)) {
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
    const bool strokes = visibleColor(layer.strokeColor) && node.strokeEnd > 0 && layer.lineWidth > 0 &&
                         std::isfinite(layer.lineWidth);
    if (!fills && !strokes) return;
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

void LayerRenderer::State::drawNode(cairo_t* cr, std::size_t index, double alpha) {
    const Node& node = nodes[index];
    if (!node.drawable) return;
    const Box visible = node.subtree.intersected(rootBox);
    if (visible.isEmpty()) return;
    const bool hasSublayers = node.end > index + 1;
    const cairo_operator_t op = cairoOperator(node.layer->compositingFilter);
    const double ownAlpha = alpha * node.opacity;
    // A layer with sublayers fades and blends as one picture; a lone layer paints directly.
    const bool group = hasSublayers && (ownAlpha < 1 || op != CAIRO_OPERATOR_OVER);
    if (group) {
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
        if (node.shadowed) drawShadow(cr, node, paintAlpha, paintOp);
        cairo_set_matrix(cr, &node.matrix);
        paintOwn(cr, node, paintAlpha, paintOp, false);
    }
    for (std::size_t child = index + 1; child < node.end; child = nodes[child].end) drawNode(cr, child, paintAlpha);
    if (group) {
        cairo_pop_group_to_source(cr);
        cairo_set_operator(cr, op);
        cairo_paint_with_alpha(cr, ownAlpha);
        cairo_restore(cr);
    }
}

void LayerRenderer::State::drawShadow(cairo_t* cr, const Node& node, double alpha, cairo_operator_t op) {
    const Layer& layer = *node.layer;
    const Color& color = *layer.shadowColor;
    const double shadowAlpha = std::clamp(color.alpha * layer.shadowOpacity * alpha, 0.0, 1.0);
    if (!(shadowAlpha > 0)) return;
    const double radius =
        std::clamp(std::isfinite(layer.shadowRadius) ? layer.shadowRadius : 0.0, 0.0, maxShadowRadius);
    const double sigma = radius / 2 * scale;  // device pixels
    const double k = sigma > maskBlurPixels ? maskBlurPixels / sigma : 1.0;
    const int blur = sigma > maskBlurPixels ? static_cast<int>(maskBlurPixels) : static_cast<int>(std::lround(sigma));
    const double dx = layer.shadowOffset.x * scale, dy = -layer.shadowOffset.y * scale;

    // Only the part whose blur can reach the picture is drawn.
    const double pad = (3.0 * blur + 2) / k;
    const Box area = node.coverage.intersected(rootBox.moved(-dx, -dy).grown(pad, pad)).grown(pad, pad);
    if (area.isEmpty()) return;
    const double mx0 = std::floor(area.x0), my0 = std::floor(area.y0);
    const int mw = static_cast<int>(std::ceil((area.x1 - mx0) * k)) + 1;
    const int mh = static_cast<int>(std::ceil((area.y1 - my0) * k)) + 1;
    cairo_t* mc = mask(mw, mh);
    if (!mc) return;

    // Device pixels -> mask pixels.
    cairo_matrix_t toMask, m;
    cairo_matrix_init_translate(&toMask, -mx0, -my0);
    cairo_matrix_init_scale(&m, k, k);
    cairo_matrix_multiply(&toMask, &toMask, &m);
    cairo_matrix_multiply(&m, &node.matrix, &toMask);
    cairo_set_matrix(mc, &m);
    paintOwn(mc, node, 1, CAIRO_OPERATOR_OVER, true);
    cairo_surface_flush(maskSurface);
    unsigned char* maskData = cairo_image_surface_get_data(maskSurface);
    const int maskStride = cairo_image_surface_get_stride(maskSurface);
    if (blur > 0) {
        for (int pass = 0; pass < 3; ++pass) {
            for (int y = 0; y < mh; ++y) boxBlurLine(maskData + y * maskStride, mw, 1, blur, blurScratch);
            for (int x = 0; x < mw; ++x) boxBlurLine(maskData + x, mh, maskStride, blur, blurScratch);
        }
    }

    // Painted by hand: scaling a small mask up through cairo costs several times more.
    cairo_surface_t* target = cairo_get_group_target(cr);
    if (cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE ||
        cairo_image_surface_get_format(target) != CAIRO_FORMAT_ARGB32)
        return;
    cairo_surface_flush(target);
    double ox = 0, oy = 0;
    cairo_surface_get_device_offset(target, &ox, &oy);
    const int tw = cairo_image_surface_get_width(target), th = cairo_image_surface_get_height(target);
    const int tstride = cairo_image_surface_get_stride(target);
    unsigned char* tdata = cairo_image_surface_get_data(target);
    // Target pixel (px, py) is device pixel (px - ox, py - oy); it samples the mask at
    // ((device + 0.5 - shift - m0) * k - 0.5).
    const double sx0 = mx0 + dx, sy0 = my0 + dy;
    const int px0 = std::max(0, static_cast<int>(std::floor(sx0 + ox)));
    const int py0 = std::max(0, static_cast<int>(std::floor(sy0 + oy)));
    const int px1 = std::min(tw, static_cast<int>(std::ceil(sx0 + ox + (mw + 1) / k)));
    const int py1 = std::min(th, static_cast<int>(std::ceil(sy0 + oy + (mh + 1) / k)));
    if (px0 >= px1 || py0 >= py1) return;

    const auto sampleIndex = [&](double position, int count, int& i0, float& w) {
        const double u = std::clamp(position, -1.0, static_cast<double>(count));
        const double f = std::floor(u);
        i0 = static_cast<int>(f);
        w = static_cast<float>(u - f);
    };
    columnIndex.resize(std::size_t(px1 - px0));
    columnWeight.resize(std::size_t(px1 - px0));
    for (int px = px0; px < px1; ++px)
        sampleIndex((px - ox + 0.5 - sx0) * k - 0.5, mw, columnIndex[std::size_t(px - px0)],
                    columnWeight[std::size_t(px - px0)]);
    // Mask rows padded by one zero each side, so that sampling needs no bounds checks.
    rowScratch.assign(std::size_t(mw) + 2, 0.f);
    const auto maskAt = [&](int x, int y) -> float {
        if (y < 0 || y >= mh || x < 0 || x >= mw) return 0.f;
        return maskData[y * maskStride + x];
    };
    const float scaleAlpha = static_cast<float>(shadowAlpha / 255.0);
    const float cr8 = static_cast<float>(std::clamp(color.red, 0.0, 1.0) * 255);
    const float cg8 = static_cast<float>(std::clamp(color.green, 0.0, 1.0) * 255);
    const float cb8 = static_cast<float>(std::clamp(color.blue, 0.0, 1.0) * 255);
    for (int py = py0; py < py1; ++py) {
        int j0;
        float wy;
        sampleIndex((py - oy + 0.5 - sy0) * k - 0.5, mh, j0, wy);
        bool any = false;
        for (int x = -1; x <= mw; ++x) {
            const float v = maskAt(x, j0) * (1 - wy) + maskAt(x, j0 + 1) * wy;
            rowScratch[std::size_t(x + 1)] = v;
            any = any || v > 0;
        }
        if (!any) continue;
        auto* row = reinterpret_cast<std::uint32_t*>(tdata + static_cast<std::ptrdiff_t>(py) * tstride);
        for (int px = px0; px < px1; ++px) {
            const std::size_t c = std::size_t(px - px0);
            const std::size_t i = std::size_t(columnIndex[c] + 1);
            const float w = columnWeight[c];
            const float coverage = (rowScratch[i] * (1 - w) + rowScratch[i + 1] * w) * scaleAlpha;
            if (coverage <= 0.5f / 255) continue;
            const std::uint32_t sa = static_cast<std::uint32_t>(coverage * 255 + 0.5f);
            const std::uint32_t sr = static_cast<std::uint32_t>(coverage * cr8 + 0.5f);
            const std::uint32_t sg = static_cast<std::uint32_t>(coverage * cg8 + 0.5f);
            const std::uint32_t sb = static_cast<std::uint32_t>(coverage * cb8 + 0.5f);
            const std::uint32_t d = row[px];
            std::uint32_t da = d >> 24, dr = (d >> 16) & 255, dg = (d >> 8) & 255, db = d & 255;
            switch (op) {
                case CAIRO_OPERATOR_ADD:
                    da = std::min<std::uint32_t>(255, da + sa);
                    dr = std::min<std::uint32_t>(255, dr + sr);
                    dg = std::min<std::uint32_t>(255, dg + sg);
                    db = std::min<std::uint32_t>(255, db + sb);
                    break;
                case CAIRO_OPERATOR_SCREEN:
                    da = sa + da - div255(sa * da);
                    dr = sr + dr - div255(sr * dr);
                    dg = sg + dg - div255(sg * dg);
                    db = sb + db - div255(sb * db);
                    break;
                default:
                    da = sa + div255(da * (255 - sa));
                    dr = sr + div255(dr * (255 - sa));
                    dg = sg + div255(dg * (255 - sa));
                    db = sb + div255(db * (255 - sa));
                    break;
            }
            row[px] = da << 24 | dr << 16 | dg << 8 | db;
        }
    }
    cairo_surface_mark_dirty(target);
}

LayerRenderer::LayerRenderer() : state_(std::make_unique<State>()) {}
LayerRenderer::~LayerRenderer() = default;

ComposedLayers LayerRenderer::render(const Layer& root, double time, double scale) {
    State& s = *state_;
    if (!(scale > 0) || !std::isfinite(scale)) scale = 1;
    ++s.frame;
    s.scale = scale;
    s.nodes.clear();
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
    s.argb.assign(std::size_t(width) * std::size_t(height), 0);
    cairo_surface_t* surface = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(s.argb.data()),
                                                                   CAIRO_FORMAT_ARGB32, width, height, width * 4);
    cairo_surface_set_device_offset(surface, -x0, -y0);
    cairo_t* cr = cairo_create(surface);
    for (std::size_t node = 0; node < s.nodes.size(); node = s.nodes[node].end) s.drawNode(cr, node, 1);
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
    image->pixels.resize(image->bytesPerRow * image->height);
    // cairo's native-endian ARGB words -> R, G, B, A bytes: swap the first and third byte of each word.
    static_assert(std::endian::native == std::endian::little);
    auto* out = reinterpret_cast<std::uint32_t*>(image->pixels.data());
    const std::size_t count = s.argb.size();
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t argb = s.argb[i];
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

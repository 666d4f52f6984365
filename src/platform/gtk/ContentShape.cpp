/*
 * Turns an image's alpha channel into a cairo region of window pixels and keeps the results per
 * image, so a repeated geometry needs no new scan. The cache finds the image's entry, empties it
 * if the address now belongs to another image, then returns a stored region or builds one. It owns
 * the regions it hands out: callers must not destroy them, and a later call may.
 */
#include "platform/gtk/ContentShape.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

namespace plovtern::gtk {

namespace {

// A panel-local y-up point -> the point of the untransformed frame it shows (NaN when none does).
Point untransformedContentPoint(const PanelContent& content, const std::optional<AffineTransform>& inverse,
                                Point point) {
    if (content.transform.isIdentity()) return point;
    // NaN fails the range tests of columnAt and rowAt, so without an inverse no pixel takes part.
    if (!inverse) return {NAN, NAN};
    // The transform works on offsets from the centre: with centre (50, 50) and scale 2, point (70,
    // 50) has offset 20, maps to 10 and gives (60, 50).
    const Point centre{content.frame.midX(), content.frame.midY()};
    const Point mapped = inverse->apply({point.x - centre.x, point.y - centre.y});
    return {centre.x + mapped.x, centre.y + mapped.y};
}

}  // namespace

// The caller owns the returned region and must destroy it.
cairo_region_t* buildContentShape(const PanelContent& content, Size panelSize, int width, int height,
                                  std::uint8_t alphaThreshold) {
    if (!content.image) return cairo_region_create();
    const BitmapImage& image = *content.image;
    const Rect& f = content.frame;
    // The order matters: with width at least 1, the stride test rejects rows under 4 bytes, so the
    // next division is never by zero. Together the tests keep the alpha read below inside the
    // buffer.
    if (image.width == 0 || image.height == 0 || image.bytesPerRow / 4 < image.width ||
        image.pixels.size() / image.bytesPerRow < image.height || f.isEmpty())
        return cairo_region_create();
    std::vector<cairo_rectangle_int_t> runs;
    const std::optional<AffineTransform> inverse = content.transform.inverted();
    const bool plain = content.transform.isIdentity();
    // The image column and row a point shows (-1: none); untransformed, each window column and row shows one
    // throughout, found once instead of at every pixel.
    const auto columnAt = [&](double x) -> std::ptrdiff_t {
        // Negated as a whole so that NaN ends here too; converting it to an integer would be
        // undefined.
        if (!(x >= f.minX() && x < f.maxX())) return -1;
        return std::min<std::ptrdiff_t>(image.width - 1,
                                        static_cast<std::ptrdiff_t>((x - f.minX()) / f.size.width * image.width));
    };
    const auto rowAt = [&](double y) -> std::ptrdiff_t {
        if (!(y >= f.minY() && y < f.maxY())) return -1;
        // Image rows count from the top while y grows upward. At y == minY the quotient reaches
        // image.height, which the clamp turns into the last row.
        return std::min<std::ptrdiff_t>(image.height - 1,
                                        static_cast<std::ptrdiff_t>((f.maxY() - y) / f.size.height * image.height));
    };
    std::vector<std::ptrdiff_t> plainColumns;
    if (plain)
        for (int x = 0; x < width; ++x) plainColumns.push_back(columnAt(x + 0.5));
    for (int y = 0; y < height; ++y) {
        int runStart = -1;
        // Sampled at the pixel's centre and flipped: in a panel 100 points high, window row 0 is y
        // 99.5.
        const std::ptrdiff_t plainRow = plain ? rowAt(panelSize.height - (y + 0.5)) : -1;
        if (plain && plainRow < 0) continue;
        // Goes one step past the last column, where takes stays false, so a run touching the right
        // edge is still closed: columns 3 to 9 of width 10 give a run of 7.
        for (int x = 0; x <= width; ++x) {
            bool takes = false;
            if (x < width) {
                std::ptrdiff_t column = -1, row = -1;
                if (plain) {
                    column = plainColumns[static_cast<std::size_t>(x)];
                    row = plainRow;
                } else {
                    const Point p = untransformedContentPoint(content, inverse, {x + 0.5, panelSize.height - (y + 0.5)});
                    column = columnAt(p.x);
                    row = rowAt(p.y);
                }
                // Alpha is the fourth byte of a pixel, and the comparison is strict: threshold 0
                // accepts alpha 1, and 255 accepts nothing.
                if (column >= 0 && row >= 0)
                    takes = image.pixels[static_cast<std::size_t>(row) * image.bytesPerRow +
                                         static_cast<std::size_t>(column) * 4 + 3] > alphaThreshold;
            }
            if (takes && runStart < 0) runStart = x;
            if (!takes && runStart >= 0) {
                runs.push_back({runStart, y, x - runStart, 1});
                runStart = -1;
            }
        }
    }
    return cairo_region_create_rectangles(runs.data(), static_cast<int>(runs.size()));
}

namespace {

// Shapes an image keeps: one per threshold (input and bounding) at one size, and room for a resize.
constexpr std::size_t shapesPerImage = 4;

}  // namespace

ContentShapeCache::~ContentShapeCache() {
    for (auto& [address, entry] : entries_)
        for (auto& [geometry, region] : entry.shapes) cairo_region_destroy(region);
}

const cairo_region_t* ContentShapeCache::shape(const PanelContent& content, Size panelSize, const Geometry& geometry) {
    Entry& entry = entries_[content.image.get()];
    // The address alone could be a new image at a freed one's place.
    const bool sameImage = !entry.image.owner_before(content.image) && !content.image.owner_before(entry.image) &&
                           !entry.image.expired();
    // Neither owner ordering before the other means one control block, which the entry's weak
    // reference keeps from being reused.
    if (!sameImage) {
        for (auto& [kept, region] : entry.shapes) cairo_region_destroy(region);
        entry.shapes.clear();
        entry.image = content.image;
    }
    for (auto it = entry.shapes.begin(); it != entry.shapes.end(); ++it) {
        if (it->first != geometry) continue;
        // Moves the hit to the front and keeps the order of the rest, [a, b, c] becoming [c, a,
        // b], so the back is the least recently used.
        std::rotate(entry.shapes.begin(), it, it + 1);
        return entry.shapes.front().second;
    }
    const auto start = std::chrono::steady_clock::now();
    cairo_region_t* region = buildContentShape(content, panelSize, geometry.width, geometry.height, geometry.threshold);
    buildSeconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++builds_;
    if (entry.shapes.size() >= shapesPerImage) {
        // Pointers returned earlier for this region dangle from here on.
        cairo_region_destroy(entry.shapes.back().second);
        entry.shapes.pop_back();
    }
    entry.shapes.insert(entry.shapes.begin(), {geometry, region});
    if (entries_.size() >= sweepAt_) dropExpired();
    return region;
}

std::size_t ContentShapeCache::imageCount() {
    // Sweeps first, so that only images still alive are counted.
    dropExpired();
    return entries_.size();
}

void ContentShapeCache::dropExpired() {
    std::erase_if(entries_, [](auto& item) {
        if (!item.second.image.expired()) return false;
        // Erasing the entry would drop just the raw pointers, so the regions are released before
        // it goes.
        for (auto& [geometry, region] : item.second.shapes) cairo_region_destroy(region);
        return true;
    });
    // Swept again once the live entries have doubled: the work stays proportional to what is added.
    sweepAt_ = std::max<std::size_t>(64, entries_.size() * 2);
}

}  // namespace plovtern::gtk

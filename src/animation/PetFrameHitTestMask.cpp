/*
 * Turns a decoded image or a ready-made bitset into a mask with one visibility bit per pixel,
 * answers point queries against it, and unites the occupied rectangles of several masks. Both ways
 * in check the dimensions with pixelCount first and gather the bounding box through Bounds. Bits
 * run from the top row down while rectangles and query points count rows from the bottom, so each
 * crossing flips the row. A change to the bit order has to be made in fromImage, makeOccupiedRect
 * and isVisible together.
 */
#include "animation/PetFrameHitTestMask.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace plovtern {

namespace {

// width x height, or nullopt when either is below 1 or the product does not fit.
std::optional<std::uint64_t> pixelCount(std::int64_t width, std::int64_t height) {
    if (width < 1 || height < 1) return std::nullopt;
    const auto w = static_cast<std::uint64_t>(width);
    const auto h = static_cast<std::uint64_t>(height);
    // Leaves room for the "+ 7" of the byte count.
    if (w > (std::numeric_limits<std::uint64_t>::max() - 7) / h) return std::nullopt;
    return w * h;
}

// Bounding box of visible pixels, kept in pixel units while scanning.
struct Bounds {
    std::uint64_t minColumn = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t maxColumn = 0;
    std::uint64_t minRowFromBottom = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t maxRowFromBottom = 0;
    bool any = false;

    void include(std::uint64_t column, std::uint64_t rowFromBottom) {
        minColumn = std::min(minColumn, column);
        maxColumn = std::max(maxColumn, column);
        minRowFromBottom = std::min(minRowFromBottom, rowFromBottom);
        maxRowFromBottom = std::max(maxRowFromBottom, rowFromBottom);
        any = true;
    }

    std::optional<Rect> rect() const {
        if (!any) return std::nullopt;
        // Both ends are included, hence the + 1: visible columns 2 to 5 give an origin x of 2 and
        // a width of 4.
        return Rect{{static_cast<double>(minColumn), static_cast<double>(minRowFromBottom)},
                    {static_cast<double>(maxColumn - minColumn + 1),
                     static_cast<double>(maxRowFromBottom - minRowFromBottom + 1)}};
    }
};

// floor(fraction x extent) clamped into 0 ... extent - 1; non-finite fractions read the nearer edge.
std::int64_t clampedIndex(double fraction, std::int64_t extent) {
    if (std::isnan(fraction)) return 0;
    const double scaled = std::floor(fraction * static_cast<double>(extent));
    // Comparing as doubles before the cast keeps infinities and huge values away from it, where
    // the conversion would be undefined. With an extent of 5, a fraction of 0.5 gives floor(2.5) =
    // 2, while 1.0 gives 5 and is clamped to 4.
    if (!(scaled > 0)) return 0;
    if (scaled >= static_cast<double>(extent - 1)) return extent - 1;
    return static_cast<std::int64_t>(scaled);
}

}  // namespace

std::optional<PetFrameHitTestMask> PetFrameHitTestMask::fromImage(const BitmapImage& image,
                                                                  const DesktopPolicyProvider& policyProvider) {
    const auto count = pixelCount(image.width, image.height);
    if (!count) return std::nullopt;
    // The width is at least 1 here, so a bytesPerRow of 0 fails the first half of the check below
    // and the division by it is never reached.
    const std::size_t width = image.width;
    const std::size_t height = image.height;
    // The bitmap must really hold the rows it claims, else there is nothing to read alpha from.
    if (image.bytesPerRow / 4 < width || image.pixels.size() / image.bytesPerRow < height) return std::nullopt;

    const std::uint8_t threshold = policyProvider.policy.frameGeometry.alphaThreshold;
    PetFrameHitTestMask mask;
    mask.width = image.width;
    mask.height = image.height;
    // Rounds up to whole bytes and starts with every pixel invisible: 10 x 3 pixels need (30 + 7)
    // / 8 = 4 bytes, whose last 2 bits stay 0.
    mask.visibilityBitsetStorage.assign(static_cast<std::size_t>((*count + 7) / 8), 0);

    Bounds bounds;
    std::size_t index = 0;
    for (std::size_t row = 0; row < height; ++row) {
        const std::uint8_t* pixel = image.pixels.data() + row * image.bytesPerRow;
        for (std::size_t column = 0; column < width; ++column, ++index, pixel += 4) {
            if (pixel[3] > threshold) {
                mask.visibilityBitsetStorage[index / 8] |= static_cast<std::uint8_t>(1u << (index % 8));
                bounds.include(column, height - 1 - row);
            }
        }
    }
    mask.occupiedRect = bounds.rect();
    return mask;
}

std::optional<PetFrameHitTestMask> PetFrameHitTestMask::fromBitset(std::int64_t width, std::int64_t height,
                                                                   std::vector<std::uint8_t> bitset) {
    const auto count = pixelCount(width, height);
    if (!count || bitset.size() != (*count + 7) / 8) return std::nullopt;
    PetFrameHitTestMask mask;
    mask.width = width;
    mask.height = height;
    // Computed before the move below, which takes the contents out of bitset.
    mask.occupiedRect = makeOccupiedRect(bitset, width, height);
    mask.visibilityBitsetStorage = std::move(bitset);
    return mask;
}

std::optional<Rect> PetFrameHitTestMask::makeOccupiedRect(const std::vector<std::uint8_t>& bitset, std::int64_t width,
                                                          std::int64_t height) {
    const auto count = pixelCount(width, height);
    if (!count || bitset.empty()) return std::nullopt;
    const auto w = static_cast<std::uint64_t>(width);
    const auto h = static_cast<std::uint64_t>(height);
    // Only bits that stand for a pixel count; a short bitset covers fewer pixels.
    const std::uint64_t bitCount = std::min<std::uint64_t>(*count, static_cast<std::uint64_t>(bitset.size()) * 8);

    Bounds bounds;
    for (std::size_t byteIndex = 0; byteIndex < bitset.size(); ++byteIndex) {
        const std::uint8_t byte = bitset[byteIndex];
        if (byte == 0) continue;  // masks are mostly empty space
        for (unsigned bit = 0; bit < 8; ++bit) {
            const std::uint64_t i = static_cast<std::uint64_t>(byteIndex) * 8 + bit;
            // The last byte may hold padding bits past the final pixel: for 10 x 3 pixels, bits 30
            // and 31 are ignored even when set.
            if (i >= bitCount) break;
            if (byte & (1u << bit)) bounds.include(i % w, h - 1 - i / w);
        }
    }
    return bounds.rect();
}

bool PetFrameHitTestMask::isVisible(double normalizedX, double normalizedY) const {
    // The fields are public, so the dimensions are checked again here; past this point both
    // extents are at least 1 and the index product cannot overflow.
    if (!pixelCount(width, height)) return false;
    const std::int64_t column = clampedIndex(normalizedX, width);
    const std::int64_t rowFromBottom = clampedIndex(normalizedY, height);
    // The row is flipped because the bitset starts at the top. In a 10 x 3 mask the point (0.35,
    // 0) is column 3 of the bottom row, so i = 10 x 2 + 3 = 23, which is bit 7 of byte 2.
    const auto i = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height - 1 - rowFromBottom) +
                   static_cast<std::uint64_t>(column);
    const std::uint64_t byteIndex = i / 8;
    if (byteIndex >= visibilityBitsetStorage.size()) return false;
    return (visibilityBitsetStorage[static_cast<std::size_t>(byteIndex)] >> (i % 8)) & 1u;
}

std::optional<PetFrameVisibleMask> PetFrameVisibleMask::fromFrameMasks(
    const std::vector<PetFrameHitTestMask>& frameMasks) {
    std::vector<const PetFrameHitTestMask*> pointers;
    pointers.reserve(frameMasks.size());
    for (const auto& mask : frameMasks) pointers.push_back(&mask);
    return fromFrameMaskPointers(pointers);
}

std::optional<PetFrameVisibleMask> PetFrameVisibleMask::fromFrameMaskPointers(
    const std::vector<const PetFrameHitTestMask*>& frameMasks) {
    if (frameMasks.empty()) return std::nullopt;
    const auto width = frameMasks.front()->width;
    const auto height = frameMasks.front()->height;

    std::optional<Rect> united;
    for (const auto* pointer : frameMasks) {
        const auto& mask = *pointer;
        // The first mask fixes the size even when nothing in it is visible. Masks of another size
        // are skipped because their pixel units would not match.
        if (mask.width != width || mask.height != height || !mask.occupiedRect) continue;
        const Rect& rect = *mask.occupiedRect;
        if (!united) {
            united = rect;
            continue;
        }
        const double minX = std::min(united->minX(), rect.minX());
        const double minY = std::min(united->minY(), rect.minY());
        const double maxX = std::max(united->maxX(), rect.maxX());
        const double maxY = std::max(united->maxY(), rect.maxY());
        // Far edges are compared, then turned back into a size: x from 0 to 4 united with x from 6
        // to 8 gives origin 0 and width 8, gap included.
        united = Rect{{minX, minY}, {maxX - minX, maxY - minY}};
    }
    if (!united) return std::nullopt;
    return PetFrameVisibleMask{width, height, *united};
}

}  // namespace plovtern

/*
 * Makes cairo surfaces from decoded bitmaps, by copying the pixels or by lending them. Both entry
 * points first check the dimensions and buffer with cairoDrawable. The sharing one lends the
 * pixels only when byte order and row length already match cairo's, and otherwise falls back to
 * the copying one. A lent surface carries its own reference to the image, released when cairo
 * destroys the surface.
 */
#include "platform/CairoImage.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace plovtern {

namespace {

// bgra bytes are cairo's ARGB32 words only where the lowest byte comes first.
static_assert(std::endian::native == std::endian::little);

// The order of the tests matters: a positive width makes the row test fail for a zero bytesPerRow
// before it is used as a divisor. Dividing instead of multiplying keeps huge sizes from
// overflowing.
bool cairoDrawable(const BitmapImage& image) {
    return image.width > 0 && image.height > 0 && image.width <= 32767 && image.height <= 32767 &&
           image.bytesPerRow / 4 >= image.width && image.pixels.size() / image.bytesPerRow >= image.height;
}

// cairo tells user data apart by the key's address, so the contents do not matter.
const cairo_user_data_key_t sharedBitmapKey{};

}  // namespace

cairo_surface_t* cairoSurfaceFromBitmap(const BitmapImage& image) {
    if (!cairoDrawable(image)) return nullptr;
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(image.width), static_cast<int>(image.height));
    // cairo reports failure through the status of a non-null surface, so a null check would miss
    // it.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    // Direct pixel access must sit between this flush and the mark_dirty below, so that cairo
    // neither holds back drawing nor uses stale contents.
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (std::uint32_t row = 0; row < image.height; ++row) {
        // Source and surface may have different row lengths, so each row start is computed
        // separately.
        const std::uint8_t* in = image.pixels.data() + row * image.bytesPerRow;
        auto* out = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(row) * stride);
        // The bytes 30 20 10 FF already read as the word 0xFF102030 here, so the row is copied
        // whole.
        if (image.byteOrder == PixelByteOrder::bgra) {
            std::memcpy(out, in, std::size_t{image.width} * 4);
            continue;
        }
        // Premultiplied RGBA bytes -> cairo's native-endian premultiplied ARGB words.
        for (std::uint32_t column = 0; column < image.width; ++column, in += 4)
            out[column] = std::uint32_t(in[3]) << 24 | std::uint32_t(in[0]) << 16 | std::uint32_t(in[1]) << 8 | in[2];
    }
    cairo_surface_mark_dirty(surface);
    return surface;
}

cairo_surface_t* cairoSurfaceSharingBitmap(const std::shared_ptr<const BitmapImage>& image) {
    if (!image || !cairoDrawable(*image)) return nullptr;
    const int width = static_cast<int>(image->width), height = static_cast<int>(image->height);
    // The row length must match too: at width 10, bgra rows of 40 bytes are shared, while rows of
    // 64 are copied.
    if (image->byteOrder != PixelByteOrder::bgra ||
        image->bytesPerRow != static_cast<std::size_t>(cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width)))
        return cairoSurfaceFromBitmap(*image);
    // cairo asks for writable pixels; a surface used only as a source never writes them.
    auto* pixels = const_cast<unsigned char*>(image->pixels.data());
    cairo_surface_t* surface = cairo_image_surface_create_for_data(pixels, CAIRO_FORMAT_ARGB32, width, height,
                                                                   static_cast<int>(image->bytesPerRow));
    // A heap copy of the shared pointer, because cairo's user data holds only a raw pointer; the
    // callback deletes it with the surface.
    auto* held = new std::shared_ptr<const BitmapImage>(image);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS ||
        cairo_surface_set_user_data(surface, &sharedBitmapKey, held,
                                    [](void* data) { delete static_cast<std::shared_ptr<const BitmapImage>*>(data); }) !=
            CAIRO_STATUS_SUCCESS) {
        // On failure cairo has not taken the holder, so it is released here and the callback does
        // not run.
        delete held;
        cairo_surface_destroy(surface);
        return nullptr;
    }
    return surface;
}

}  // namespace plovtern

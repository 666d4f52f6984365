#include "platform/CairoImage.hpp"

#include <cstddef>
#include <cstdint>

namespace plovtern {

cairo_surface_t* cairoSurfaceFromBitmap(const BitmapImage& image) {
    if (image.width == 0 || image.height == 0 || image.width > 32767 || image.height > 32767 ||
        image.bytesPerRow / 4 < image.width || image.pixels.size() / image.bytesPerRow < image.height)
        return nullptr;
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(image.width), static_cast<int>(image.height));
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    // Premultiplied RGBA bytes -> cairo's native-endian premultiplied ARGB words.
    for (std::uint32_t row = 0; row < image.height; ++row) {
        const std::uint8_t* in = image.pixels.data() + row * image.bytesPerRow;
        auto* out = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(row) * stride);
        for (std::uint32_t column = 0; column < image.width; ++column, in += 4)
            out[column] = std::uint32_t(in[3]) << 24 | std::uint32_t(in[0]) << 16 | std::uint32_t(in[1]) << 8 | in[2];
    }
    cairo_surface_mark_dirty(surface);
    return surface;
}

}  // namespace plovtern

/*
 * Draws small RGBA images in memory, encodes them losslessly and writes them to disk in the layout
 * of an installed action version. Tests paint an RGBAImage, and writeInstalledVersion turns a list
 * of them into a manifest and numbered WebP files; writePNGFrame can then replace single files.
 * Encoding errors are thrown, so a broken fixture stops the test before it can compare anything.
 */
#pragma once

// Real frame files for the animation tests: RGBA pixels encoded as lossless WebP or PNG, and
// installed action version folders made of them.

#include <png.h>
#include <webp/encode.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/LocalCacheTesting.hpp"

namespace plovtern::testing {

// Straight (not premultiplied) RGBA, rows top first.
struct RGBAImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;

    // Starts out black and, by default, fully transparent. The width is widened before the
    // multiplication so that the byte count is not computed in 32 bits.
    RGBAImage(std::uint32_t w, std::uint32_t h, std::uint8_t alpha = 0)
        : width(w), height(h), pixels(static_cast<std::size_t>(w) * h * 4, 0) {
        for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = alpha;
    }

    // Column from the left, row from the top.
    RGBAImage& set(std::uint32_t column, std::uint32_t row, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                   std::uint8_t a) {
        // Nothing checks the position, so the caller must keep it inside the image. In an image 40
        // wide, column 40 of row 0 would address column 0 of row 1.
        auto* pixel = &pixels[(static_cast<std::size_t>(row) * width + column) * 4];
        pixel[0] = r;
        pixel[1] = g;
        pixel[2] = b;
        pixel[3] = a;
        return *this;
    }
    // Replaces the colour with white as well, even when the alpha is 0.
    RGBAImage& setAlpha(std::uint32_t column, std::uint32_t row, std::uint8_t a) {
        return set(column, row, 255, 255, 255, a);
    }
    // Opaque white over the rectangle given by its top-left pixel.
    RGBAImage& fill(std::uint32_t left, std::uint32_t top, std::uint32_t w, std::uint32_t h, std::uint8_t a = 255) {
        for (std::uint32_t row = top; row < top + h; ++row) {
            for (std::uint32_t column = left; column < left + w; ++column) setAlpha(column, row, a);
        }
        // Allows RGBAImage(40, 30).fill(...) in one expression. The reference refers to that
        // temporary, so the image must be copied before the full expression ends, as push_back
        // does.
        return *this;
    }
};

inline std::string encodeLosslessWebP(const RGBAImage& image) {
    std::uint8_t* output = nullptr;
    const std::size_t size =
        WebPEncodeLosslessRGBA(image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                               static_cast<int>(image.width * 4), &output);
    // The encoder reports failure only by a size of 0.
    if (size == 0) throw std::runtime_error("WebP encoding failed");
    std::string bytes(reinterpret_cast<const char*>(output), size);
    // The buffer belongs to the WebP library and has to go back through its own function, after
    // the bytes have been copied out.
    WebPFree(output);
    return bytes;
}

inline std::string encodePNG(const RGBAImage& image) {
    png_image description{};
    description.version = PNG_IMAGE_VERSION;
    description.width = image.width;
    description.height = image.height;
    description.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // Given no buffer, libpng only works out the size needed; the second call does the writing.
    // The row stride of 0 stands for tightly packed rows, which is how RGBAImage stores them.
    if (!png_image_write_to_memory(&description, nullptr, &size, 0, image.pixels.data(), 0, nullptr)) {
        throw std::runtime_error("PNG sizing failed");
    }
    std::string bytes(size, '\0');
    if (!png_image_write_to_memory(&description, bytes.data(), &size, 0, image.pixels.data(), 0, nullptr)) {
        throw std::runtime_error("PNG encoding failed");
    }
    // The second call sets `size` to the bytes really written, so this drops any unused tail.
    bytes.resize(size);
    return bytes;
}

inline void writeWebPFrame(const std::filesystem::path& file, const RGBAImage& image) {
    writeFile(file, encodeLosslessWebP(image));
}
inline void writePNGFrame(const std::filesystem::path& file, const RGBAImage& image) {
    writeFile(file, encodePNG(image));
}

// An installed version folder: manifest.json (frameSize from the first frame unless given) and
// frames/frame_0001.webp ... in order.
inline std::filesystem::path writeInstalledVersion(const std::filesystem::path& versionDirectory,
                                                   const std::string& actionId, const std::string& versionId,
                                                   const std::vector<RGBAImage>& frames,
                                                   std::optional<std::array<std::int64_t, 2>> frameSize = {}) {
    auto manifest = versionManifest(actionId, versionId, static_cast<int>(frames.size()));
    // The argument of value_or is evaluated even when a frame size is given, so `frames` must
    // never be empty. Passing a size of one's own makes the manifest differ from the pixels on
    // purpose.
    const auto size = frameSize.value_or(std::array<std::int64_t, 2>{frames.front().width, frames.front().height});
    manifest["frameSize"] = {size[0], size[1]};
    writeFile(versionDirectory / "manifest.json", manifest.dump());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        char name[64];
        // File numbers start at 1, so frames[7] becomes frame_0008.webp.
        std::snprintf(name, sizeof name, "frames/frame_%04zu.webp", i + 1);
        writeWebPFrame(versionDirectory / name, frames[i]);
    }
    return versionDirectory;
}

}  // namespace plovtern::testing

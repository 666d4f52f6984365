#pragma once

// Sprite-atlas images for the effect tests: a grid of cells, each one solid colour that names its column
// and row, so a frame's pixels say which cell it was cut from.

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "animation/FrameFixtures.hpp"
#include "platform/ImageDecoder.hpp"

namespace plovtern::testing {

struct CellColour {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const CellColour&) const = default;
};
inline void PrintTo(const CellColour& colour, std::ostream* out) {
    *out << "rgb(" << int{colour.r} << ", " << int{colour.g} << ", " << int{colour.b} << ")";
}

inline CellColour cellColour(std::uint32_t column, std::uint32_t row) {
    return {static_cast<std::uint8_t>(20 + 50 * column), static_cast<std::uint8_t>(30 + 90 * row), 180};
}

// An opaque image of `imageWidth` x `imageHeight` (0: just the grid) whose cell at (column, row) of the
// grid is cellColour(column, row); pixels beyond the grid are white.
inline RGBAImage atlasImage(std::uint32_t columns, std::uint32_t rows, std::uint32_t cellWidth,
                            std::uint32_t cellHeight, std::uint32_t imageWidth = 0, std::uint32_t imageHeight = 0) {
    RGBAImage image(imageWidth ? imageWidth : columns * cellWidth, imageHeight ? imageHeight : rows * cellHeight, 255);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const std::uint32_t column = x / cellWidth, row = y / cellHeight;
            if (column >= columns || row >= rows) {
                image.set(x, y, 255, 255, 255, 255);
                continue;
            }
            const CellColour colour = cellColour(column, row);
            image.set(x, y, colour.r, colour.g, colour.b, 255);
        }
    }
    return image;
}

inline std::filesystem::path writeAtlasPNG(const std::filesystem::path& file, const RGBAImage& image) {
    std::filesystem::create_directories(file.parent_path());
    writePNGFrame(file, image);
    return file;
}

// A large white image, quick to write: one bit of grey per pixel.
inline std::filesystem::path writeLargeWhitePNG(const std::filesystem::path& file, std::uint32_t width,
                                                std::uint32_t height) {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (!out) throw std::runtime_error("cannot write " + file.string());
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(out);
        throw std::runtime_error("PNG encoding failed");
    }
    png_init_io(png, out);
    png_set_IHDR(png, info, width, height, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_byte> row((width + 7) / 8, 0xff);
    for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, row.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(out);
    return file;
}

// The one colour of an opaque frame; none when its pixels differ or are not opaque.
inline std::optional<CellColour> solidColour(const BitmapImage& frame) {
    if (frame.pixels.size() < 4) return std::nullopt;
    const CellColour first{frame.pixels[0], frame.pixels[1], frame.pixels[2]};
    for (std::size_t i = 0; i + 3 < frame.pixels.size(); i += 4) {
        if (CellColour{frame.pixels[i], frame.pixels[i + 1], frame.pixels[i + 2]} != first || frame.pixels[i + 3] != 255)
            return std::nullopt;
    }
    return first;
}

// An opaque frame of one colour, made in memory.
inline std::shared_ptr<const BitmapImage> solidFrame(std::uint32_t width, std::uint32_t height, CellColour colour) {
    auto frame = std::make_shared<BitmapImage>();
    frame->width = width;
    frame->height = height;
    frame->bytesPerRow = std::size_t{width} * 4;
    frame->pixels.resize(frame->bytesPerRow * height);
    for (std::size_t i = 0; i < frame->pixels.size(); i += 4) {
        frame->pixels[i] = colour.r;
        frame->pixels[i + 1] = colour.g;
        frame->pixels[i + 2] = colour.b;
        frame->pixels[i + 3] = 255;
    }
    return frame;
}

}  // namespace plovtern::testing

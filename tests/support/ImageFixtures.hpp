#pragma once

// Pictures for the image tests: a bitmap with one coloured corner quadrant, so that any turn or mirror shows,
// and the Exif blocks that tell a JPEG, PNG or WebP how to turn it.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ImageDecoder.hpp"

namespace plovtern::testing {

enum class Corner { topLeft, topRight, bottomLeft, bottomRight };

using Colour = std::array<std::uint8_t, 3>;

inline constexpr Colour markerColour{220, 30, 30};
inline constexpr Colour groundColour{30, 60, 200};

// Decode limits far above every test picture; the limit tests state their own.
inline const ImageDecodeLimits roomy(4096, 4096 * 4096);

// Opaque, width x height, groundColour with the quadrant at `marker` in markerColour.
inline BitmapImage markedBitmap(std::uint32_t width, std::uint32_t height, Corner marker) {
    BitmapImage image;
    image.width = width;
    image.height = height;
    image.bytesPerRow = static_cast<std::size_t>(width) * 4;
    image.pixels.resize(image.bytesPerRow * height);
    const bool right = marker == Corner::topRight || marker == Corner::bottomRight;
    const bool bottom = marker == Corner::bottomLeft || marker == Corner::bottomRight;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const bool inMarker = ((x >= width / 2) == right) && ((y >= height / 2) == bottom);
            const Colour& colour = inMarker ? markerColour : groundColour;
            std::uint8_t* pixel = image.pixels.data() + y * image.bytesPerRow + x * 4;
            pixel[0] = colour[0];
            pixel[1] = colour[1];
            pixel[2] = colour[2];
            pixel[3] = 255;
        }
    }
    return image;
}

// The mean colour (and alpha) of the middle of a quadrant, away from its edges where JPEG blurs.
inline std::array<int, 4> quadrantMean(const BitmapImage& image, Corner corner) {
    const bool right = corner == Corner::topRight || corner == Corner::bottomRight;
    const bool bottom = corner == Corner::bottomLeft || corner == Corner::bottomRight;
    const std::uint32_t x0 = (right ? image.width / 2 : 0) + image.width / 8;
    const std::uint32_t y0 = (bottom ? image.height / 2 : 0) + image.height / 8;
    std::array<long, 4> sums{};
    long count = 0;
    for (std::uint32_t y = y0; y < y0 + image.height / 4; ++y) {
        for (std::uint32_t x = x0; x < x0 + image.width / 4; ++x) {
            const std::uint8_t* pixel = image.pixels.data() + y * image.bytesPerRow + x * 4;
            for (int channel = 0; channel < 4; ++channel) sums[static_cast<std::size_t>(channel)] += pixel[channel];
            ++count;
        }
    }
    std::array<int, 4> mean{};
    for (std::size_t channel = 0; channel < 4; ++channel) {
        mean[channel] = count == 0 ? -1 : static_cast<int>(sums[channel] / count);
    }
    return mean;
}

// Within a JPEG's tolerance of the colour, opaque.
inline bool looksLike(const std::array<int, 4>& mean, const Colour& colour, int tolerance = 12) {
    for (std::size_t channel = 0; channel < 3; ++channel) {
        const int difference = mean[channel] - colour[channel];
        if (difference > tolerance || difference < -tolerance) return false;
    }
    return mean[3] == 255;
}

// The corner whose quadrant carries the marker; "none" when no quadrant alone does.
inline std::string markedCorner(const BitmapImage& image) {
    const std::pair<Corner, const char*> corners[] = {{Corner::topLeft, "top left"},
                                                      {Corner::topRight, "top right"},
                                                      {Corner::bottomLeft, "bottom left"},
                                                      {Corner::bottomRight, "bottom right"}};
    std::string found = "none";
    int marked = 0;
    for (const auto& [corner, name] : corners) {
        const auto mean = quadrantMean(image, corner);
        if (looksLike(mean, markerColour)) {
            found = name;
            ++marked;
        } else if (!looksLike(mean, groundColour)) {
            return "unclear";
        }
    }
    return marked == 1 ? found : "none";
}

// A TIFF structure as Exif carries it: byte order, 42, one directory with the given entries (tag, type, count,
// four value bytes as the file stores them), no next directory.
struct TIFFEntry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::uint32_t value;  // a short sits in the first two bytes of the field
};

inline std::string exifTIFF(const std::vector<TIFFEntry>& entries, bool bigEndian) {
    std::string bytes;
    const auto put = [&](std::uint32_t value, int length) {
        for (int index = 0; index < length; ++index) {
            const int shift = bigEndian ? 8 * (length - 1 - index) : 8 * index;
            bytes += static_cast<char>((value >> shift) & 0xFF);
        }
    };
    bytes += bigEndian ? "MM" : "II";
    put(42, 2);
    put(8, 4);
    put(static_cast<std::uint32_t>(entries.size()), 2);
    for (const TIFFEntry& entry : entries) {
        put(entry.tag, 2);
        put(entry.type, 2);
        put(entry.count, 4);
        if (entry.type == 3 && entry.count == 1) {
            put(entry.value, 2);
            put(0, 2);
        } else {
            put(entry.value, 4);
        }
    }
    put(0, 4);
    return bytes;
}

inline std::string orientationTIFF(int orientation, bool bigEndian = false) {
    return exifTIFF({{0x010F, 2, 4, 0x00414141},  // a make ahead of it, as cameras write
                     {0x0112, 3, 1, static_cast<std::uint32_t>(orientation)}},
                    bigEndian);
}

// The JPEG with an APP1 "Exif" segment carrying `tiff` right after its start of image. `declaredLength`
// overrides the segment's length field (to make a broken one).
inline std::string withExifSegment(const std::string& jpeg, const std::string& tiff, int declaredLength = -1) {
    const std::string payload = std::string("Exif\0\0", 6) + tiff;
    const int length = declaredLength >= 0 ? declaredLength : static_cast<int>(payload.size() + 2);
    std::string segment("\xFF\xE1", 2);
    segment += static_cast<char>((length >> 8) & 0xFF);
    segment += static_cast<char>(length & 0xFF);
    segment += payload;
    return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

// Where the stored marker sits, and whether the stored picture is on its side, for an upright landscape
// picture with its marker at the top left shown through each Exif orientation.
struct OrientationCase {
    int orientation;
    Corner storedMarker;
    bool storedSideways;
};

inline const std::vector<OrientationCase>& orientationCases() {
    static const std::vector<OrientationCase> cases = {
        {1, Corner::topLeft, false},    {2, Corner::topRight, false},   {3, Corner::bottomRight, false},
        {4, Corner::bottomLeft, false}, {5, Corner::topLeft, true},     {6, Corner::bottomLeft, true},
        {7, Corner::bottomRight, true}, {8, Corner::topRight, true},
    };
    return cases;
}

}  // namespace plovtern::testing

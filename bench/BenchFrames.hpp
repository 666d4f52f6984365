#pragma once

#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace plovtern::bench {

// A lossy WebP frame (quality 85) of a soft-edged disc with some texture that drifts and breathes
// from frame to frame on a transparent background: decoding cost close to a real pet's.
inline std::string driftingDiscWebP(int size, int frame) {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4, 0);
    const double phase = frame * 0.26;
    const double centerX = size / 2.0 + size / 12.8 * std::sin(phase);
    const double centerY = size / 2.0 + size / 25.6 * std::cos(phase);
    const double radius = size * 0.29 + size / 42.0 * std::sin(2 * phase);
    const double edge = std::max(4.0, size / 85.0);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const double alpha = std::clamp((radius - std::hypot(x - centerX, y - centerY)) / edge, 0.0, 1.0);
            auto* pixel = &rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x)) * 4];
            pixel[0] = static_cast<std::uint8_t>(200 - x / 4 + frame);
            pixel[1] = static_cast<std::uint8_t>(90 + y / 5);
            pixel[2] = static_cast<std::uint8_t>(((x * 7) ^ (y * 3) ^ frame) & 0x3f);
            pixel[3] = static_cast<std::uint8_t>(std::lround(alpha * 255));
        }
    }
    std::uint8_t* output = nullptr;
    const auto length = WebPEncodeRGBA(rgba.data(), size, size, size * 4, 85, &output);
    std::string bytes(reinterpret_cast<const char*>(output), length);
    WebPFree(output);
    if (length == 0) throw std::runtime_error("WebP encoding failed");
    return bytes;
}

}  // namespace plovtern::bench

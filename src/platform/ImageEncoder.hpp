#pragma once

#include <stdexcept>
#include <string>

#include "platform/ImageDecoder.hpp"

namespace plovtern {

class ImageEncodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bitmaps back to files. Stateless and safe to call from any number of threads at once.
class ImageEncoder {
public:
    // libjpeg's quality scale; 82 is a compression factor of 0.82.
    static constexpr int defaultJPEGQuality = 82;

    // A baseline JPEG (JFIF, YCbCr 4:2:0) of the premultiplied RGBA bitmap drawn over white, as JPEG has no
    // alpha: a transparent picture comes out on a white page, never a black one. quality is 1 to 100, else
    // std::invalid_argument; an empty or inconsistent bitmap is refused the same way. Encoding failures throw
    // ImageEncodeError; running out of memory std::bad_alloc.
    static std::string encodeJPEG(const BitmapImage& image, int quality = defaultJPEGQuality);
};

}  // namespace plovtern

/*
 * Turns a four-byte-per-pixel premultiplied bitmap into a JPEG held in memory. encodeJPEG checks
 * its input, flattens one row at a time onto white and feeds the rows to JPEGWriter, which wraps
 * libjpeg's C state. The writer must be driven in order: start, writeRow for each row from the
 * top, finish, and only then output. A libjpeg error makes a step return false, and encodeJPEG
 * then calls fail to throw, so no C++ exception passes through libjpeg's own frames.
 */
#include "platform/ImageEncoder.hpp"

// jpeglib.h needs the size_t and FILE that it does not include itself.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

namespace plovtern {
namespace {

// libjpeg reports errors through error_exit, which must not return: it longjmps back to the function
// that called setjmp, and each such function below holds no object with a destructor.
struct JPEGWriteFailure {
    jpeg_error_mgr manager;  // first: libjpeg hands back a pointer to it
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void onJPEGWriteError(j_common_ptr info) {
    auto* failure = reinterpret_cast<JPEGWriteFailure*>(info->err);
    (*info->err->format_message)(info, failure->message);
    std::longjmp(failure->jump, 1);
}

// Takes the place of libjpeg's default handler, which would print warnings to stderr.
void quietJPEGMessage(j_common_ptr, int) {}

class JPEGWriter {
public:
    JPEGWriter() : info_{}, failure_{} {
        info_.err = jpeg_std_error(&failure_.manager);
        failure_.manager.error_exit = onJPEGWriteError;
        failure_.manager.emit_message = quietJPEGMessage;
    }

    ~JPEGWriter() {
        jpeg_destroy_compress(&info_);
        std::free(output_);
    }

    // Not copyable: info_ holds pointers to this object's failure_, output_ and outputSize_, which
    // a copy would still aim at the original.
    JPEGWriter(const JPEGWriter&) = delete;
    JPEGWriter& operator=(const JPEGWriter&) = delete;

    bool start(std::uint32_t width, std::uint32_t height, int quality) {
        // A jump target is valid only while the function that called setjmp is still running, so
        // each method that enters libjpeg sets its own.
        if (setjmp(failure_.jump)) {
            return false;
        }
        jpeg_create_compress(&info_);
        jpeg_mem_dest(&info_, &output_, &outputSize_);
        info_.image_width = width;
        info_.image_height = height;
        info_.input_components = 3;
        info_.in_color_space = JCS_RGB;
        // Needs in_color_space to be set already, and resets the quality, DCT method and Huffman
        // choice, so those must follow it.
        jpeg_set_defaults(&info_);
        jpeg_set_quality(&info_, quality, TRUE);
        info_.dct_method = JDCT_ISLOW;
        info_.optimize_coding = TRUE;
        jpeg_start_compress(&info_, TRUE);
        return true;
    }

    bool writeRow(std::uint8_t* row) {
        if (setjmp(failure_.jump)) {
            return false;
        }
        JSAMPROW rows[1] = {row};
        return jpeg_write_scanlines(&info_, rows, 1) == 1;
    }

    bool finish() {
        if (setjmp(failure_.jump)) {
            return false;
        }
        // Raises an error if fewer rows than image_height were written; on success it stores the
        // final buffer and length in output_ and outputSize_.
        jpeg_finish_compress(&info_);
        return true;
    }

    std::string output() const { return std::string(reinterpret_cast<const char*>(output_), outputSize_); }

    [[noreturn]] void fail() const {
        // libjpeg's own out-of-memory code becomes std::bad_alloc, so callers can tell it from an
        // encoding failure.
        if (failure_.manager.msg_code == JERR_OUT_OF_MEMORY) {
            throw std::bad_alloc();
        }
        throw ImageEncodeError(std::string("JPEG encoding failed: ") + failure_.message);
    }

private:
    jpeg_compress_struct info_;
    JPEGWriteFailure failure_;
    unsigned char* output_ = nullptr;
    unsigned long outputSize_ = 0;
};

}  // namespace

std::string ImageEncoder::encodeJPEG(const BitmapImage& image, int quality) {
    if (quality < 1 || quality > 100) {
        throw std::invalid_argument("JPEG quality must be 1 to 100");
    }
    // libjpeg's own bound on either side.
    if (image.width == 0 || image.height == 0 || image.width > JPEG_MAX_DIMENSION ||
        image.height > JPEG_MAX_DIMENSION || image.bytesPerRow != static_cast<std::size_t>(image.width) * 4 ||
        image.pixels.size() != image.bytesPerRow * image.height) {
        throw std::invalid_argument("JPEG encoding needs a non-empty, consistent bitmap");
    }
    JPEGWriter writer;
    if (!writer.start(image.width, image.height, quality)) {
        writer.fail();
    }
    std::vector<std::uint8_t> row(static_cast<std::size_t>(image.width) * 3);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* in = image.pixels.data() + static_cast<std::size_t>(y) * image.bytesPerRow;
        std::uint8_t* out = row.data();
        for (std::uint32_t x = 0; x < image.width; ++x, in += 4, out += 3) {
            // Premultiplied colour over white: c + (1 - a) x 255, never above 255 while c <= a.
            const unsigned uncovered = 255u - in[3];
            for (int channel = 0; channel < 3; ++channel) {
                // Half-covered red stored as (128, 0, 0, 128) has uncovered = 127 and becomes
                // (255, 127, 127); a fully transparent pixel of zeros becomes 255 in each channel.
                const unsigned value = in[channel] + uncovered;
                out[channel] = static_cast<std::uint8_t>(value > 255 ? 255 : value);
            }
        }
        if (!writer.writeRow(row.data())) {
            writer.fail();
        }
    }
    if (!writer.finish()) {
        writer.fail();
    }
    return writer.output();
}

}  // namespace plovtern

// Any bytes as Base64 text, decoded as property lists, the user defaults file, credential envelopes and director
// pack signatures decode it. The decoder is strict, so what it accepts is exactly what the encoder writes; and
// any bytes come back through the encoder and the decoder unchanged.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "FuzzSupport.hpp"
#include "platform/Base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plovtern;
    const auto text = fuzz::bytesOf(data, size);
    if (const auto decoded = base64Decode(text)) {
        if (base64Encode(std::span<const std::uint8_t>(*decoded)) != text) fuzz::contractBroken();
    }
    const auto encoded = base64Encode(std::span<const std::uint8_t>(data, size));
    const auto back = base64Decode(encoded);
    if (!back || *back != std::vector<std::uint8_t>(data, data + size)) fuzz::contractBroken();
    return 0;
}

// Any bytes as the body of the generation-task event stream, cut into chunks at bytes the input picks. Every
// line must be valid UTF-8 and every message must carry an object or array payload.
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.hpp"
#include "cloud/DesktopGenerationTaskEventStream.hpp"
#include "platform/Text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plovtern;
    const std::string_view body = fuzz::bytesOf(data, size);
    DesktopSSELineSplitter splitter;
    DesktopSSEParser parser;
    const auto take = [&](const std::string& line) {
        if (replacingInvalidUTF8(line) != line) fuzz::contractBroken();
        if (auto message = parser.parse(line)) {
            if (message->payload.object() == nullptr && message->payload.array() == nullptr) fuzz::contractBroken();
        }
    };
    // Chunk lengths come from the input itself, so lines and CR LF pairs fall across chunk ends.
    std::size_t at = 0;
    while (at < body.size()) {
        const std::size_t length = 1 + static_cast<unsigned char>(body[at]) % 64;
        for (const auto& line : splitter.push(body.substr(at, length))) take(line);
        at += length;
    }
    if (auto last = splitter.finish()) take(*last);
    if (auto message = parser.flush()) {
        if (message->payload.object() == nullptr && message->payload.array() == nullptr) fuzz::contractBroken();
    }
    return 0;
}

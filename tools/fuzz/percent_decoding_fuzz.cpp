// Any bytes as percent-encoded text, decoded by each decoder of outside URLs: a desktop API path segment (the
// cloud client and the bridge), the control panel's URL text, a preview URL's token. Whatever is encoded with
// every byte escaped decodes back; the plain decoders agree; an id read out of an API path is one non-empty
// segment of UTF-8 text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.hpp"
#include "cloud/DesktopAPIPathIds.hpp"
#include "controlpanel/ControlPanelSource.hpp"
#include "platform/PercentEncoding.hpp"
#include "platform/Text.hpp"
#include "preview/PreviewPercentDecoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plovtern;
    const auto text = fuzz::bytesOf(data, size);
    const bool isUTF8 = replacingInvalidUTF8(std::string(text)) == text;

    const auto segment = percentDecodedPathSegment(text);
    const auto urlText = percentDecodedURLText(text);
    const auto preview = previewPercentDecoded(text);
    if (urlText != preview) fuzz::contractBroken();
    if (segment && (!urlText || *segment != *urlText)) fuzz::contractBroken();

    const auto escaped = percentEncode(text, "");
    if (percentDecodedURLText(escaped) != std::string(text)) fuzz::contractBroken();
    if (previewPercentDecoded(escaped) != std::string(text)) fuzz::contractBroken();
    if (percentDecodedPathSegment(escaped) != (isUTF8 ? std::optional<std::string>(text) : std::nullopt)) {
        fuzz::contractBroken();
    }

    for (const auto& path : {std::string(text), std::string(desktopAPIPetsPathPrefix) + std::string(text)}) {
        for (const char* suffix : {"", "config", "actions"}) {
            const auto id = desktopAPIPathPetId(path, suffix);
            if (!id) continue;
            if (id->empty() || id->find('/') != std::string::npos) fuzz::contractBroken();
            if (replacingInvalidUTF8(*id) != *id) fuzz::contractBroken();
        }
    }
    (void)filePathOfFileURL(text);
    return 0;
}

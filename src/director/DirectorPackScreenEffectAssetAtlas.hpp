#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/JSONValue.hpp"

namespace plovtern {

// The grid of frames in a sprite-atlas image of a director pack: `frameCount` cells of `cellWidthPx` x
// `cellHeightPx`, read row by row unless `readingOrder` says "columnMajor".
struct DirectorPackScreenEffectAssetAtlasPayload {
    std::int64_t columns = 1;
    std::int64_t rows = 1;
    std::int64_t frameCount = 1;
    std::int64_t cellWidthPx = 1;
    std::int64_t cellHeightPx = 1;
    std::optional<std::string> readingOrder;  // "rowMajor" or "columnMajor"; none when the key is absent
    bool operator==(const DirectorPackScreenEffectAssetAtlasPayload&) const = default;

    // Throws DesktopBridgeFailure "cache_manifest_schema_invalid" at the first failed check.
    static DirectorPackScreenEffectAssetAtlasPayload read(const JSONValue& json);
};

}  // namespace plovtern

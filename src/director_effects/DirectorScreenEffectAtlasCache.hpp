#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "director/DirectorPackScreenEffectAssetAtlas.hpp"
#include "platform/ImageDecoder.hpp"
#include "platform/async/Spawn.hpp"
#include "platform/async/Task.hpp"
#include "policy/DesktopPolicy.hpp"

namespace plovtern {

// The frames of one sprite-atlas image, cut in playing order. Shared by every effect that plays them.
struct DirectorPreparedScreenEffectAtlas {
    std::vector<std::shared_ptr<const BitmapImage>> frames;
    // Sum of width x height x 4 over the frames, saturating at the largest 64-bit value.
    std::int64_t estimatedCost() const;
};

// What an atlas image may be before anything of it is decoded: the file's size and the image's
// declared dimensions.
struct DirectorScreenEffectAtlasLimits {
    std::uint64_t maxFileBytes = 0;
    std::uint32_t maxWidthPx = 0;
    std::uint32_t maxHeightPx = 0;
    // The archive entry limit for the file and the frame size limits for the image.
    static DirectorScreenEffectAtlasLimits fromPolicy(const DesktopPolicy& policy);
};

// Process-wide memory cache of prepared atlases, keyed by file and layout, bounded by count and by
// decoded bytes; concurrent requests for one key share one decode, which runs on the decode executor.
// A failed load is not cached. Thread safe.
class DirectorScreenEffectAtlasCache {
public:
    static constexpr std::size_t countLimit = 8;
    static constexpr std::int64_t totalCostLimit = 64 * 1024 * 1024;

    DirectorScreenEffectAtlasCache(std::shared_ptr<async::Executor> decodeExecutor,
                                   DirectorScreenEffectAtlasLimits limits);
    // The one cache of the process: the compiled-in policy's limits, its own decoding pool.
    static const std::shared_ptr<DirectorScreenEffectAtlasCache>& shared();

    // The prepared frames, or nullptr when the image cannot be read, is over the limits or cannot be cut.
    // Only the caller's cancellation ends it early (TaskCancelled); the shared decode goes on.
    async::Task<std::shared_ptr<const DirectorPreparedScreenEffectAtlas>> preparedAtlas(
        std::filesystem::path fileURL, DirectorPackScreenEffectAssetAtlasPayload layout);

    // "<standardized path>:<columns>:<rows>:<frameCount>:<cellWidthPx>:<cellHeightPx>:<readingOrder|rowMajor>"
    static std::string cacheKey(const std::filesystem::path& fileURL,
                                const DirectorPackScreenEffectAssetAtlasPayload& layout);
    // Reads, checks against the limits, decodes and cuts; nullptr on any failure or once `stop` is set.
    static std::shared_ptr<const DirectorPreparedScreenEffectAtlas> loadAtlas(
        const std::filesystem::path& fileURL, const DirectorPackScreenEffectAssetAtlasPayload& layout,
        const DirectorScreenEffectAtlasLimits& limits, std::stop_token stop = {});

    // For tests and figures.
    std::size_t loadCount() const;    // decodes started
    std::size_t cachedCount() const;  // entries held
    std::int64_t cachedCost() const;

private:
    using Atlas = std::shared_ptr<const DirectorPreparedScreenEffectAtlas>;
    struct Entry {
        Atlas atlas;
        std::int64_t cost = 0;
    };
    void store(const std::string& key, const Atlas& atlas);  // mutex_ held

    const std::shared_ptr<async::Executor> decodeExecutor_;
    const DirectorScreenEffectAtlasLimits limits_;
    mutable std::mutex mutex_;
    std::list<std::string> recency_;  // most recently used first
    std::map<std::string, std::pair<Entry, std::list<std::string>::iterator>> cache_;
    std::int64_t totalCost_ = 0;
    std::map<std::string, async::SharedTask<Atlas>> inFlightByKey_;
    std::size_t loads_ = 0;
};

}  // namespace plovtern

#include "director_effects/DirectorScreenEffectAtlasCache.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <optional>
#include <utility>

#include "platform/async/Async.hpp"

namespace plovtern {

namespace fs = std::filesystem;

// ---- the prepared atlas

std::int64_t DirectorPreparedScreenEffectAtlas::estimatedCost() const {
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    std::int64_t sum = 0;
    for (const auto& frame : frames) {
        if (!frame) continue;
        std::int64_t product = 0;
        if (__builtin_mul_overflow(static_cast<std::int64_t>(frame->width), static_cast<std::int64_t>(frame->height),
                                   &product) ||
            __builtin_mul_overflow(product, std::int64_t{4}, &product) ||
            __builtin_add_overflow(sum, product, &sum)) {
            return largest;
        }
    }
    return sum;
}

DirectorScreenEffectAtlasLimits DirectorScreenEffectAtlasLimits::fromPolicy(const DesktopPolicy& policy) {
    const auto pixels = [](std::int64_t value) {
        return static_cast<std::uint32_t>(
            std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::uint32_t>::max()));
    };
    const auto& frameLimits = policy.manifestCompatibility.actionVersion.limits;
    DirectorScreenEffectAtlasLimits limits;
    limits.maxFileBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(policy.installSafety.archive.maxEntryBytes, 0));
    limits.maxWidthPx = pixels(frameLimits.maxFrameWidthPx);
    limits.maxHeightPx = pixels(frameLimits.maxFrameHeightPx);
    return limits;
}

// ---- the shared cache

namespace {

// Never destroyed: a decode that ends on its thread may release the last reference to anything, and a pool
// cannot be joined from its own thread. It takes no work once the program is ending.
async::ThreadPool& atlasPool() {
    static auto* const pool = [] {
        auto* created = new async::ThreadPool("Plovtern.DirectorAtlas", 1);
        std::atexit([] { atlasPool().shutDown(); });
        return created;
    }();
    return *pool;
}

using Atlas = std::shared_ptr<const DirectorPreparedScreenEffectAtlas>;

// The decode runs on `pool` under its own task's stop token: no requester can cancel it.
async::Task<Atlas> decodeAtlas(async::Executor& pool, fs::path fileURL, DirectorPackScreenEffectAssetAtlasPayload layout,
                               DirectorScreenEffectAtlasLimits limits) {
    auto load = [fileURL = std::move(fileURL), layout = std::move(layout), limits](std::stop_token stop) {
        return DirectorScreenEffectAtlasCache::loadAtlas(fileURL, layout, limits, std::move(stop));
    };
    co_return co_await async::runBlocking(pool, std::move(load));
}

// At most `maxBytes` of the file; none when it is longer, so a file that grew after its size was read is
// still refused.
std::optional<std::string> readFileAtMost(const fs::path& path, std::uint64_t maxBytes) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) return std::nullopt;
    std::string bytes;
    char buffer[64 * 1024];
    while (stream) {
        stream.read(buffer, sizeof buffer);
        const auto got = static_cast<std::size_t>(stream.gcount());
        if (got == 0) break;
        if (bytes.size() + got > maxBytes) return std::nullopt;
        bytes.append(buffer, got);
    }
    if (stream.bad()) return std::nullopt;
    return bytes;
}

bool admits(const DirectorScreenEffectAtlasLimits& limits, ImagePixelSize size) {
    return size.width <= limits.maxWidthPx && size.height <= limits.maxHeightPx;
}

// The cell's top-left pixel when the whole cell lies inside an image of `width` x `height`.
std::optional<std::pair<std::uint32_t, std::uint32_t>> cellOrigin(std::int64_t column, std::int64_t row,
                                                                   std::int64_t cellWidth, std::int64_t cellHeight,
                                                                   std::uint32_t width, std::uint32_t height) {
    if (cellWidth > width || cellHeight > height) return std::nullopt;
    // (column + 1) x cellWidth <= width, without the product overflowing.
    if (column > (width - cellWidth) / cellWidth || row > (height - cellHeight) / cellHeight) return std::nullopt;
    return std::pair{static_cast<std::uint32_t>(column * cellWidth), static_cast<std::uint32_t>(row * cellHeight)};
}

}  // namespace

DirectorScreenEffectAtlasCache::DirectorScreenEffectAtlasCache(std::shared_ptr<async::Executor> decodeExecutor,
                                                               DirectorScreenEffectAtlasLimits limits)
    : decodeExecutor_(std::move(decodeExecutor)), limits_(limits) {}

const std::shared_ptr<DirectorScreenEffectAtlasCache>& DirectorScreenEffectAtlasCache::shared() {
    static const std::shared_ptr<DirectorScreenEffectAtlasCache> cache = std::make_shared<DirectorScreenEffectAtlasCache>(
        // Borrowed: the pool outlives the cache.
        std::shared_ptr<async::Executor>(std::shared_ptr<async::Executor>(), &atlasPool()),
        DirectorScreenEffectAtlasLimits::fromPolicy(DesktopPolicy::fallback()));
    return cache;
}

std::string DirectorScreenEffectAtlasCache::cacheKey(const fs::path& fileURL,
                                                     const DirectorPackScreenEffectAssetAtlasPayload& layout) {
    std::string key = fileURL.lexically_normal().generic_string();
    for (const std::int64_t part :
         {layout.columns, layout.rows, layout.frameCount, layout.cellWidthPx, layout.cellHeightPx}) {
        key += ':';
        key += std::to_string(part);
    }
    key += ':';
    key += layout.readingOrder.value_or("rowMajor");
    return key;
}

async::Task<std::shared_ptr<const DirectorPreparedScreenEffectAtlas>> DirectorScreenEffectAtlasCache::preparedAtlas(
    fs::path fileURL, DirectorPackScreenEffectAssetAtlasPayload layout) {
    const std::string key = cacheKey(fileURL, layout);

    // Takes the outcome of the key's load once it is done: whichever requester resumes first stores it, and
    // a load whose requesters all went away is settled by the next request for its key.
    const auto settleFinishedLoad = [this, &key] {
        const auto running = inFlightByKey_.find(key);
        if (running == inFlightByKey_.end() || !running->second.isDone()) return;
        Atlas atlas;
        try {
            atlas = running->second.result();
        } catch (...) {
            // The decode was dropped with its pool: nothing to keep.
        }
        inFlightByKey_.erase(running);
        if (atlas && !cache_.contains(key)) store(key, atlas);
    };

    async::SharedTask<Atlas> load;
    {
        std::lock_guard lock(mutex_);
        settleFinishedLoad();
        if (const auto cached = cache_.find(key); cached != cache_.end()) {
            recency_.splice(recency_.begin(), recency_, cached->second.second);
            co_return cached->second.first.atlas;
        }
        if (const auto running = inFlightByKey_.find(key); running != inFlightByKey_.end()) {
            load = running->second;
        } else {
            ++loads_;
            load = async::SharedTask<Atlas>(*decodeExecutor_, decodeAtlas(*decodeExecutor_, fileURL, layout, limits_));
            inFlightByKey_.emplace(key, load);
        }
    }

    // Our own cancellation ends the wait (the load goes on); a load dropped with its pool is a failure.
    std::optional<Atlas> atlas = co_await async::untilCancelled(load);
    if (!atlas) co_await async::checkCancellation();

    std::lock_guard lock(mutex_);
    settleFinishedLoad();
    co_return atlas.value_or(nullptr);
}

std::shared_ptr<const DirectorPreparedScreenEffectAtlas> DirectorScreenEffectAtlasCache::loadAtlas(
    const fs::path& fileURL, const DirectorPackScreenEffectAssetAtlasPayload& layout,
    const DirectorScreenEffectAtlasLimits& limits, std::stop_token stop) {
    if (stop.stop_requested()) return nullptr;
    if (layout.columns < 1 || layout.rows < 1 || layout.frameCount < 0 || layout.cellWidthPx < 1 ||
        layout.cellHeightPx < 1) {
        return nullptr;
    }
    try {
        // The file's size and the image's header decide before anything is decoded.
        std::error_code error;
        const std::uintmax_t fileBytes = fs::file_size(fileURL, error);
        if (error || fileBytes > limits.maxFileBytes) return nullptr;
        if (!admits(limits, ImageDecoder::readFileHeader(fileURL).size)) return nullptr;

        const auto bytes = readFileAtMost(fileURL, limits.maxFileBytes);
        if (!bytes) return nullptr;
        if (stop.stop_requested()) return nullptr;
        const ImageDecodeLimits decodeLimits(
            std::max(limits.maxWidthPx, limits.maxHeightPx),
            static_cast<std::uint64_t>(limits.maxWidthPx) * static_cast<std::uint64_t>(limits.maxHeightPx));
        const BitmapImage image = ImageDecoder::decode(*bytes, decodeLimits);
        if (!admits(limits, {image.width, image.height})) return nullptr;

        std::string readingOrder = layout.readingOrder.value_or("");
        std::transform(readingOrder.begin(), readingOrder.end(), readingOrder.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const bool columnMajor = readingOrder.find("column") != std::string::npos;

        auto atlas = std::make_shared<DirectorPreparedScreenEffectAtlas>();
        atlas->frames.reserve(static_cast<std::size_t>(layout.frameCount));
        for (std::int64_t i = 0; i < layout.frameCount; ++i) {
            if (stop.stop_requested()) return nullptr;
            const std::int64_t column = columnMajor ? i / layout.rows : i % layout.columns;
            const std::int64_t row = columnMajor ? i % layout.rows : i / layout.columns;
            const auto origin =
                cellOrigin(column, row, layout.cellWidthPx, layout.cellHeightPx, image.width, image.height);
            if (!origin) return nullptr;

            // Inside the image, so within its 32-bit size.
            const auto cellWidth = static_cast<std::uint32_t>(layout.cellWidthPx);
            const auto cellHeight = static_cast<std::uint32_t>(layout.cellHeightPx);
            auto frame = std::make_shared<BitmapImage>();
            frame->width = cellWidth;
            frame->height = cellHeight;
            frame->bytesPerRow = static_cast<std::size_t>(cellWidth) * 4;
            frame->pixels.resize(frame->bytesPerRow * cellHeight);
            for (std::uint32_t y = 0; y < cellHeight; ++y) {
                const std::uint8_t* source =
                    image.pixels.data() + (origin->second + y) * image.bytesPerRow + std::size_t{origin->first} * 4;
                std::memcpy(frame->pixels.data() + y * frame->bytesPerRow, source, frame->bytesPerRow);
            }
            atlas->frames.push_back(std::move(frame));
        }
        return atlas;
    } catch (...) {
        // Unreadable, not an image, over a limit, out of memory: no atlas, and nothing kept.
        return nullptr;
    }
}

void DirectorScreenEffectAtlasCache::store(const std::string& key, const Atlas& atlas) {
    const std::int64_t cost = atlas->estimatedCost();
    if (const auto existing = cache_.find(key); existing != cache_.end()) {
        totalCost_ -= existing->second.first.cost;
        recency_.erase(existing->second.second);
        cache_.erase(existing);
    }
    recency_.push_front(key);
    cache_.insert_or_assign(key, std::pair{Entry{atlas, cost}, recency_.begin()});
    totalCost_ = totalCost_ > std::numeric_limits<std::int64_t>::max() - cost
                     ? std::numeric_limits<std::int64_t>::max()
                     : totalCost_ + cost;
    // The least recently used go first; the newest stays even when it alone is over the cost limit.
    while (cache_.size() > 1 && (cache_.size() > countLimit || totalCost_ > totalCostLimit)) {
        const std::string oldest = recency_.back();
        recency_.pop_back();
        const auto evicted = cache_.find(oldest);
        totalCost_ -= evicted->second.first.cost;
        cache_.erase(evicted);
    }
}

std::size_t DirectorScreenEffectAtlasCache::loadCount() const {
    std::lock_guard lock(mutex_);
    return loads_;
}

std::size_t DirectorScreenEffectAtlasCache::cachedCount() const {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

std::int64_t DirectorScreenEffectAtlasCache::cachedCost() const {
    std::lock_guard lock(mutex_);
    return totalCost_;
}

}  // namespace plovtern

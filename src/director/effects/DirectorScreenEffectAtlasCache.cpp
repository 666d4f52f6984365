// Placeholder: the atlas cache is being written.
#include "director/effects/DirectorScreenEffectAtlasCache.hpp"

namespace plovtern {

// The cost is 0 however many frames the atlas holds.
std::int64_t DirectorPreparedScreenEffectAtlas::estimatedCost() const { return 0; }
// The limits are value-initialised and do not vary with the policy.
DirectorScreenEffectAtlasLimits DirectorScreenEffectAtlasLimits::fromPolicy(const DesktopPolicy&) { return {}; }
DirectorScreenEffectAtlasCache::DirectorScreenEffectAtlasCache(std::shared_ptr<async::Executor> decodeExecutor,
                                                               DirectorScreenEffectAtlasLimits limits)
    : decodeExecutor_(std::move(decodeExecutor)), limits_(limits) {}
// The static pointer is created empty and is const, so each caller gets a reference to the same
// null pointer.
const std::shared_ptr<DirectorScreenEffectAtlasCache>& DirectorScreenEffectAtlasCache::shared() {
    static const std::shared_ptr<DirectorScreenEffectAtlasCache> cache;
    return cache;
}
// Yields null for any path and layout, without using the decode executor.
async::Task<std::shared_ptr<const DirectorPreparedScreenEffectAtlas>> DirectorScreenEffectAtlasCache::preparedAtlas(
    std::filesystem::path, DirectorPackScreenEffectAssetAtlasPayload) {
    co_return nullptr;
}

}  // namespace plovtern

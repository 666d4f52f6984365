/*
 * Keeps an index of decoded frames by key: find answers with a frame whose image is still alive,
 * and remember records one that was decoded. Both hold lock_ while they touch the map. Dead
 * entries leave when find meets one, or in a sweep that remember starts once the map has grown to
 * sweepAt_ entries.
 */
#include "animation/SharedDecodedFrames.hpp"

#include <algorithm>
#include <functional>
#include <utility>

namespace plovtern {

namespace {

auto ordered(const SharedDecodedFrames::Key& key) {
    const auto& limit = key.sizeLimit;
    // has_value comes before the two edges so that no limit and a limit of 0 x 0 stay different
    // keys. The tuple refers into key and must not outlive it.
    return std::tuple<const std::string&, std::size_t, std::size_t, bool, bool, std::int64_t, std::int64_t,
                      const std::optional<std::array<std::int64_t, 2>>&>(
        key.path, key.contentHash, key.contentLength, key.includesHitTestMask, limit.has_value(),
        limit ? limit->maxShortEdge : 0, limit ? limit->maxLongEdge : 0, key.maxSourceSize);
}

}  // namespace

bool SharedDecodedFrames::Key::operator<(const Key& other) const { return ordered(*this) < ordered(other); }

SharedDecodedFrames::Key SharedDecodedFrames::Key::of(std::string path, std::string_view bytes,
                                                      bool includesHitTestMask,
                                                      const std::optional<DesktopRenderFrameSizeLimit>& sizeLimit,
                                                      const std::optional<std::array<std::int64_t, 2>>& maxSourceSize) {
    return Key{std::move(path), std::hash<std::string_view>{}(bytes), bytes.size(), includesHitTestMask, sizeLimit,
               maxSourceSize};
}

SharedDecodedFrames& SharedDecodedFrames::process() {
    // Never destroyed: decode threads may still ask while the program ends.
    static auto* frames = new SharedDecodedFrames();
    return *frames;
}

std::optional<ActionFrame> SharedDecodedFrames::find(const Key& key) {
    std::lock_guard guard(lock_);
    const auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    // Locking once yields the owning pointer that is returned, so the image cannot expire between
    // the check and its use.
    auto image = found->second.image.lock();
    if (!image) {
        entries_.erase(found);
        return std::nullopt;
    }
    return ActionFrame{std::move(image), found->second.size, found->second.hitTestMask};
}

void SharedDecodedFrames::remember(const Key& key, const ActionFrame& frame) {
    if (!frame.image) return;
    std::lock_guard guard(lock_);
    entries_.insert_or_assign(key, Entry{frame.image, frame.size, frame.hitTestMask});
    if (entries_.size() >= sweepAt_) dropExpiredLocked();
}

// Runs with lock_ already held by remember. A sweep that leaves 100 live entries sets the next one
// at 200; one that leaves 10 sets it at 64.
void SharedDecodedFrames::dropExpiredLocked() {
    std::erase_if(entries_, [](const auto& entry) { return entry.second.image.expired(); });
    // Swept again once the live entries have doubled: the work stays proportional to what is added.
    sweepAt_ = std::max<std::size_t>(64, entries_.size() * 2);
}

}  // namespace plovtern

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "animation/ActionFrame.hpp"
#include "animation/DesktopRenderPerformanceProfile.hpp"

namespace plovtern {

// Frames decoded by one pet window that another may show as they are: windows of the same pet (or two actions
// sharing art) decode a frame file once at a given size and share its image. An entry holds the image weakly,
// so a frame lives only as long as some window's cache or player holds it, and each window still counts it in
// its own budget. Keyed by the file's path and contents (a file rewritten in place is a new frame) and by
// everything the decode depends on. Thread-safe.
class SharedDecodedFrames {
public:
    struct Key {
        std::string path;
        std::size_t contentHash = 0;
        std::size_t contentLength = 0;
        bool includesHitTestMask = false;
        std::optional<DesktopRenderFrameSizeLimit> sizeLimit;
        std::optional<std::array<std::int64_t, 2>> maxSourceSize;

        bool operator<(const Key& other) const;
        static Key of(std::string path, std::string_view bytes, bool includesHitTestMask,
                      const std::optional<DesktopRenderFrameSizeLimit>& sizeLimit,
                      const std::optional<std::array<std::int64_t, 2>>& maxSourceSize);
    };

    // The one the process's pet windows share.
    static SharedDecodedFrames& process();

    // The frame some window still holds, else nothing.
    std::optional<ActionFrame> find(const Key& key);
    void remember(const Key& key, const ActionFrame& frame);

private:
    struct Entry {
        std::weak_ptr<const BitmapImage> image;
        Size size;
        std::optional<PetFrameHitTestMask> hitTestMask;
    };
    void dropExpiredLocked();

    mutable std::mutex lock_;
    std::map<Key, Entry> entries_;
    std::size_t sweepAt_ = 64;  // entries at which expired ones are swept next
};

}  // namespace plovtern

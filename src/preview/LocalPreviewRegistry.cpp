/*
 * Hands out tokens for image files, wraps them in URLs and later resolves a token back to its
 * entry. Frame tokens are built from ids and a frame index, one-off files get a random token, and
 * remote records bring their own. An entry must be registered before a lookup can find it. Both
 * tables share one mutex, which is held for the map operation and released before the URL is
 * built.
 */
#include "preview/LocalPreviewRegistry.hpp"

#include "localcache/ActionFrameSequence.hpp"
#include "localcache/InstalledPetRuntimeIndex.hpp"
#include "platform/UUID.hpp"

namespace plovtern {

LocalPreviewRegistry::LocalPreviewRegistry(DesktopPolicyProvider policyProvider)
    : policyProvider_(std::move(policyProvider)) {}

// Only formats the token; whether it is registered is not checked.
std::string LocalPreviewRegistry::previewURL(const std::string& token) const {
    return policyProvider_.previewFrameURL(token);
}

std::string LocalPreviewRegistry::stableToken(const std::string& petId, const std::string& actionId,
                                              const std::string& actionVersionId,
                                              const std::optional<std::string>& sourceActionId,
                                              const std::optional<std::string>& sourceActionVersionId,
                                              std::size_t frameIndex) const {
    const auto& preview = policyProvider_.policy.preview;
    const auto& separator = preview.tokenSeparator;
    // A missing source id is filled with the fallback word, so the token always has six parts.
    // With "|" as separator and "direct" as fallback, the first frame would be
    // "cat|idle|a1|direct|direct|0".
    return petId + separator + actionId + separator + actionVersionId + separator +
           sourceActionId.value_or(preview.directSourceFallback) + separator +
           sourceActionVersionId.value_or(preview.directSourceFallback) + separator + std::to_string(frameIndex);
}

std::vector<std::string> LocalPreviewRegistry::registerFrames(
    const std::string& petId, const std::string& actionId, const std::string& actionVersionId,
    const std::optional<std::string>& sourceActionId, const std::optional<std::string>& sourceActionVersionId,
    const std::vector<std::filesystem::path>& frames) {
    std::vector<std::string> urls;
    urls.reserve(frames.size());
    // The token holds the frame's position, not its path, so the same ids with a reordered list
    // would point existing URLs at other files.
    for (std::size_t index = 0; index < frames.size(); ++index) {
        auto token = stableToken(petId, actionId, actionVersionId, sourceActionId, sourceActionVersionId, index);
        {
            // The lock is taken once per frame, so other threads can get in between frames. The
            // caller receives the URLs only after all of them are registered.
            std::lock_guard guard(lock_);
            framesByToken_[token] = frames[index];
        }
        urls.push_back(previewURL(token));
    }
    return urls;
}

std::vector<std::string> LocalPreviewRegistry::registerAction(const std::string& petId,
                                                              const InstalledPetRuntimeAction& action) {
    return registerFrames(petId, action.actionId, action.actionVersionId, action.sourceActionId,
                          action.sourceActionVersionId, action.frameURLs);
}

std::vector<std::string> LocalPreviewRegistry::registerSequence(const std::string& petId,
                                                                const ActionFrameSequence& sequence) {
    return registerFrames(petId, sequence.actionId, sequence.actionVersionId, sequence.sourceActionId,
                          sequence.sourceActionVersionId, sequence.frameURLs);
}

LocalPreviewPetSummary LocalPreviewRegistry::summary(const InstalledPetRuntimeIndex& index) {
    LocalPreviewPetSummary result;
    result.petId = index.petId;
    for (const auto& actionId : index.actionOrder) {
        const auto it = index.actions.find(actionId);
        // An id listed in the order but absent from the map is skipped rather than treated as an
        // error.
        if (it == index.actions.end()) continue;
        const auto& action = it->second;
        result.actions[actionId] =
            LocalPreviewActionSummary{actionId, registerAction(index.petId, action), action.manifest.fps,
                                      action.renderTransform};
    }
    if (const auto idle = index.initialAction(DesktopPolicyProvider::fallback())) {
        // If the loop already registered this action, the same tokens come out and their entries
        // are rewritten with the same paths. An initial action not listed in actionOrder gets
        // registered here for the first time.
        result.idleFrameURLs = registerAction(index.petId, *idle);
        result.idleFps = idle->manifest.fps;
        result.idleRenderTransform = idle->renderTransform;
    }
    return result;
}

std::string LocalPreviewRegistry::registerTemporaryPreview(const std::filesystem::path& fileURL) {
    // The random part gives two picks of the same file separate URLs, so neither replaces the
    // other. The file is not opened here.
    auto token = "generation-reference-" + UUID::random().lowercasedString();
    {
        std::lock_guard guard(lock_);
        framesByToken_[token] = fileURL;
    }
    return previewURL(token);
}

std::string LocalPreviewRegistry::registerRemotePreviewAsset(const RemotePreviewAssetRecord& record) {
    {
        std::lock_guard guard(lock_);
        // The token is taken from the record as given, and a later record with that token replaces
        // the earlier one.
        remoteAssetsByToken_[record.token] = record;
    }
    return previewURL(record.token);
}

std::optional<std::filesystem::path> LocalPreviewRegistry::frameURL(const std::string& token) const {
    std::lock_guard guard(lock_);
    const auto it = framesByToken_.find(token);
    if (it == framesByToken_.end()) return std::nullopt;
    // The path is returned as a copy, because another thread may replace the entry once the lock
    // is released. A result does not mean the file still exists.
    return it->second;
}

std::optional<RemotePreviewAssetRecord> LocalPreviewRegistry::remotePreviewAsset(const std::string& token) const {
    std::lock_guard guard(lock_);
    const auto it = remoteAssetsByToken_.find(token);
    if (it == remoteAssetsByToken_.end()) return std::nullopt;
    // The whole record is copied under one lock, so its path, type and size belong together.
    return it->second;
}

}  // namespace plovtern

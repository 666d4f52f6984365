#pragma once

// Tokens for every image the control panel page may show. The page never sees a file path: each local frame,
// picked reference image and cached remote image gets a token, and the page gets a preview-scheme URL that
// carries only that token. The preview scheme service resolves a requested token back to a file here.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

struct ActionFrameSequence;
struct InstalledPetRuntimeAction;
struct InstalledPetRuntimeIndex;

// A cached remote image the registry may serve. The remote preview asset cache makes these.
struct RemotePreviewAssetRecord {
    std::string token;  // "remote-" followed by 64 lower-case hex digits
    std::filesystem::path localURL;
    std::string mimeType;
    std::int64_t sizeBytes = 0;

    bool operator==(const RemotePreviewAssetRecord&) const = default;
};

struct LocalPreviewActionSummary {
    std::string actionId;
    std::vector<std::string> frameURLs;
    double fps = 0;
    std::optional<std::string> renderTransform;

    bool operator==(const LocalPreviewActionSummary&) const = default;
};

struct LocalPreviewPetSummary {
    std::string petId;
    std::vector<std::string> idleFrameURLs;  // empty without an idle action
    std::optional<double> idleFps;
    std::optional<std::string> idleRenderTransform;
    std::map<std::string, LocalPreviewActionSummary> actions;

    bool operator==(const LocalPreviewPetSummary&) const = default;
};

// One per process. Tables only grow; registering a token again replaces its entry. Thread-safe: every call
// takes the lock for a table operation only.
class LocalPreviewRegistry {
public:
    explicit LocalPreviewRegistry(DesktopPolicyProvider policyProvider);

    // Registers the frames of every action of the index and summarizes them; the idle action is chosen under
    // the fallback policy's initial action priority.
    LocalPreviewPetSummary summary(const InstalledPetRuntimeIndex& index);
    // Preview URLs of the frames, in order; stable across calls and runs for the same installed version.
    std::vector<std::string> registerAction(const std::string& petId, const InstalledPetRuntimeAction& action);
    std::vector<std::string> registerSequence(const std::string& petId, const ActionFrameSequence& sequence);
    // A one-off file (a picked reference image): a fresh token on every call.
    std::string registerTemporaryPreview(const std::filesystem::path& fileURL);
    std::string registerRemotePreviewAsset(const RemotePreviewAssetRecord& record);

    // Separate tables: a frame token is never found among remote assets, nor the reverse.
    std::optional<std::filesystem::path> frameURL(const std::string& token) const;
    std::optional<RemotePreviewAssetRecord> remotePreviewAsset(const std::string& token) const;

    // "<scheme>://<frameHost>/<token percent-encoded, '/' included>".
    std::string previewURL(const std::string& token) const;
    const DesktopPolicyProvider& policyProvider() const { return policyProvider_; }

private:
    std::string stableToken(const std::string& petId, const std::string& actionId, const std::string& actionVersionId,
                            const std::optional<std::string>& sourceActionId,
                            const std::optional<std::string>& sourceActionVersionId, std::size_t frameIndex) const;
    std::vector<std::string> registerFrames(const std::string& petId, const std::string& actionId,
                                            const std::string& actionVersionId,
                                            const std::optional<std::string>& sourceActionId,
                                            const std::optional<std::string>& sourceActionVersionId,
                                            const std::vector<std::filesystem::path>& frames);

    const DesktopPolicyProvider policyProvider_;
    mutable std::mutex lock_;
    std::map<std::string, std::filesystem::path> framesByToken_;
    std::map<std::string, RemotePreviewAssetRecord> remoteAssetsByToken_;
};

}  // namespace plovtern

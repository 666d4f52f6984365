#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Geometry.hpp"
#include "platform/JSONValue.hpp"
#include "policy/DesktopPolicy.hpp"

namespace plovtern {

// What every component receives at construction: one immutable policy and the
// decisions several subsystems must take the same way. Pure and thread-safe.
struct DesktopPolicyProvider {
    struct MultiPetPointerInteractionCandidate {
        std::string petId;
        double distance = 0;
        bool hasRuntimeRunner = false;
        bool hasActiveWindowMotion = false;
        bool hasActiveUserDrag = false;
    };
    struct MultiPetAutomaticLocomotionCandidate {
        std::string petId;
        bool hasActiveWindowMotion = false;
    };
    struct MultiPetAutomaticLocomotionSelection {
        std::optional<std::string> petId;
        std::int64_t nextStartIndex = 0;
        bool operator==(const MultiPetAutomaticLocomotionSelection&) const = default;
    };

    DesktopPolicy policy;

    // Wraps DesktopPolicy::fallback(); built once.
    static const DesktopPolicyProvider& fallback();

    // Runtime and multi-pet decisions.
    std::uint64_t nativeRuntimeStartupStaggerNanoseconds(std::int64_t slotIndex) const;
    std::map<std::string, JSONValue> runtimeBehaviorSignals(const std::map<std::string, JSONValue>& snapshot) const;
    std::map<std::string, bool> runtimeCapabilities(const std::vector<std::string>& availableActionIds) const;
    std::vector<std::string> normalizeActivePetIds(const std::vector<std::string>& petIds) const;
    std::vector<std::string> orderedAvailablePetIds(const std::vector<std::string>& activePetIds,
                                                    const std::set<std::string>& availablePetIds) const;
    std::optional<std::string> selectPointerInteractionPetId(
        const std::vector<MultiPetPointerInteractionCandidate>& candidates,
        const std::optional<std::string>& currentPetId) const;
    MultiPetAutomaticLocomotionSelection selectAutomaticLocomotionPet(
        const std::vector<MultiPetAutomaticLocomotionCandidate>& candidates, std::int64_t startIndex) const;
    double automaticEdgePeekDuration(double sample) const;
    double edgePeekDragHoldDuration(double sample) const;
    double edgePeekExitWalkDistance(double sample) const;

    // Path, name and preview rules. The validators throw DesktopBridgeFailure.
    const std::string& safeCacheComponent(const std::string& component) const;
    // A pet id names a folder right in the local cache root and in the director pack root, beside the entries
    // those roots keep for themselves: it passes safeCacheComponent, does not begin with ".", and is none of
    // those entries' names (the director pack root "director-packs", "remote-images", the install state file
    // and every name that extends it with ".", "objects", "extracted-actions", the installer's staging folder),
    // in any letter case, since a case-insensitive file system takes "Objects" for "objects". Throws
    // safeCacheComponent's failure.
    const std::string& safePetCacheComponent(const std::string& petId) const;
    // Whether safePetCacheComponent takes the id.
    bool isSafePetCacheComponent(const std::string& petId) const;
    void validateInstallArchiveEntryPath(const std::string& entryPath, std::set<std::string>& seenLowercasePaths) const;
    bool isValidActionVersionFramePathPattern(const std::string& pattern, const std::string& frameFormat) const;
    const std::string& validateReleasePackageFileName(const std::string& fileName) const;
    std::string previewFrameURL(const std::string& token) const;
    std::string previewMimeType(const std::string& fileURL) const;
    bool shouldRestorePetWindowFrame(const Rect& frame, const std::vector<Rect>& visibleFrames) const;
    // The user-defaults key of a pet window's saved frame; the legacy key without a pet id.
    std::string petWindowFrameStorageKey(const std::optional<std::string>& petId) const;
};

}  // namespace plovtern

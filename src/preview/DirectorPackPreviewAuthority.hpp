#pragma once

// Previews of a pet that has a director pack installed come from the pack's own actions. The authority reads
// the director cache directly (install state, pack manifest, extracted action manifests), never the director
// runtime, and answers a snapshot with a token that changes whenever what it was built from changes.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "director/DirectorPackManifest.hpp"
#include "director_install/DirectorPackCachePaths.hpp"
#include "director_install/DirectorPackInstallStateStore.hpp"
#include "localcache/ActionFrameSequence.hpp"
#include "localcache/ActionVersionInstallResult.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

struct LocalPreviewPetSummary;
class LocalPreviewRegistry;

struct DirectorPackPreviewSnapshot {
    std::string petId;
    // "director-pack:<active version>:<updatedAt>:<manifest digest or none>:<action=version,...>"
    std::string token;
    std::vector<std::string> actionOrder;  // the pack manifest's action ids, in its order
    std::optional<std::string> defaultActionId;
    std::map<std::string, ActionFrameSequence> sequences;

    // Registers every action's frames and summarizes them; the idle action is the default one when it has a
    // sequence, else the first in manifest order.
    LocalPreviewPetSummary summary(LocalPreviewRegistry& registry) const;
};

// A value: no state, every call reads the cache files again. Every failure answers nothing (or false).
struct DirectorPackPreviewAuthority {
    DirectorPackCachePaths paths;
    DesktopPolicyProvider policyProvider;  // the live one: action manifest name and checks, frame loading

    std::optional<DirectorPackPreviewSnapshot> snapshot(const std::string& petId) const noexcept;
    bool hasInstalledPack(const std::string& petId) const noexcept;

    // Whether the last "/" piece of the id, lower-cased, is "idle", begins with "idle_" or ends with "_idle".
    static bool isIdleActionId(const std::string& actionId);
    // The first installed idle action in manifest order, else the installed fallback, else the first installed.
    static std::optional<std::string> previewActionId(const DirectorPackManifestPayload& manifest,
                                                      const std::set<std::string>& installedActionIds);

private:
    // The pet's record when its active version is among its installed versions; throws otherwise.
    DirectorPackInstallStateRecord activeInstalledRecord(const std::string& petId) const;
    ActionVersionInstallResult actionInstallResult(const std::string& petId, const std::string& versionId,
                                                   const DirectorPackManifestActionPayload& action,
                                                   std::string& manifestActionVersionId) const;
};

}  // namespace plovtern

#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "director/DirectorMotionTimelines.hpp"
#include "director/DirectorPackActionIndex.hpp"
#include "director/DirectorPackInstallResult.hpp"
#include "director/DirectorPackManifest.hpp"
#include "director/DirectorPackRuleRuntime.hpp"
#include "director/DirectorRuleGraph.hpp"
#include "director/DirectorScreenEffects.hpp"
#include "localcache/ActionFrameSequence.hpp"

namespace plovtern {

// A director pack loaded for one pet: its manifest, the documents it names and its action index. Loaded whole
// or not at all; immutable once loaded, so it may be shared between threads.
struct DirectorPackInstalledRuntime {
    DirectorPackInstallResult installResult;
    DirectorPackManifestPayload manifest;
    std::optional<DirectorRuleGraph> rules;                  // none when the manifest names no rules file
    std::optional<DirectorScreenEffects> screenEffects;      // none when it names no screen effects file
    std::optional<DirectorMotionTimelines> motionTimelines;  // none when it names no motion timelines file
    DirectorPackActionIndex actionIndex;
    std::vector<ActionFrameSequence> actionSequences;  // the installed actions' loaded frames, in their order

    // Reads the pack the install result describes: the manifest, then the rules, the screen effects with their
    // images and the motion timelines it names, each below the pack's root. Blocking file work. Throws the
    // first failure: a file error, DesktopBridgeFailure "invalid_json" for a file that is not JSON,
    // "cache_manifest_missing" (details {"path": the manifest's path}) for a named file that is not there, a
    // reader's failure, or "director_pack_link_refused" when anything in the pack is a symbolic link.
    static DirectorPackInstalledRuntime load(const DirectorPackInstallResult& installResult);

    // The rule runtime over this pack's rules and action index with the given collaborators; none when the
    // pack has no rules. An empty sample provider draws uniformly from the system's random generator.
    std::optional<DirectorPackRuleRuntime> makeRuleRuntime(
        std::shared_ptr<DirectorPackActionPlaybackHosting> host,
        std::shared_ptr<DirectorPackHostCapabilityHosting> hostCapabilities,
        std::shared_ptr<DirectorPackRuntimeState> state, std::shared_ptr<const DirectorPackRuntimeClock> clock,
        DirectorPackRuleRuntimeOptions options,
        DirectorPackRuleRuntime::RandomSampleProvider randomSampleProvider = {},
        DirectorPackRuleRuntime::SequenceActivityCallback onSequenceActivityChanged = {}) const;

private:
    // The file below the pack root as JSON: an object or an array at the top.
    static JSONValue readJSON(const std::filesystem::path& packRoot, const std::string& relativePath);
};

}  // namespace plovtern

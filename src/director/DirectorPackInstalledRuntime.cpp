/*
 * Turns a pack folder on disk into an in-memory runtime and builds rule runtimes from it. Loading
 * refuses symbolic links first, then parses the manifest, and only then follows the paths the
 * manifest names. Each named file is checked for existence before it is read, so an absent one is
 * reported with its own message and path. The runtime is built in a local value and returned at
 * the end, so a throw at any step leaves the caller with nothing half loaded.
 */
#include "director/DirectorPackInstalledRuntime.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "platform/FileSystem.hpp"
#include "platform/JSONParsing.hpp"
#include "platform/JSONTextReader.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace fs = std::filesystem;

namespace {

JSONValue pathDetails(const std::string& relativePath) {
    return JSONValue(JSONValue::Object{{"path", JSONValue(relativePath)}});
}

[[noreturn]] void missing(const char* message, const std::string& relativePath) {
    throw DesktopBridgeFailure("cache_manifest_missing", message, pathDetails(relativePath));
}

// Anything at all is there (a folder too: reading it fails later); a link counts as itself.
void requireExisting(const fs::path& packRoot, const std::string& relativePath, const char* message) {
    if (!existsAt(packRoot / relativePath)) missing(message, relativePath);
}

// An installed pack holds plain files and folders only: a link could make a file the manifest names, checked
// as text, resolve outside the pack.
void refuseLinks(const fs::path& packRoot, const fs::path& manifestURL) {
    // Throws for whatever path it is given, so the first link found ends the check. The path is
    // reported relative to the root with forward slashes: rules/a.json below the root is reported
    // as "rules/a.json".
    const auto refuse = [&](const fs::path& path) {
        // The pack root itself is reported as ".".
        const auto relative = path == packRoot ? fs::path(".") : path.lexically_relative(packRoot);
        throw DesktopBridgeFailure("director_pack_link_refused", "Director pack contains a symbolic link",
                                   pathDetails(relative.generic_string()));
    };
    // symlink_status describes the entry itself, where status would follow the link. If it fails,
    // the result is not a link, and the later steps report the problem.
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(packRoot, error))) refuse(packRoot);
    // The walk would meet the manifest too, but it is given up when the folder cannot be opened,
    // so the manifest is tested on its own first.
    if (fs::is_symlink(fs::symlink_status(manifestURL, error))) refuse(manifestURL);
    // Without the follow option the walk does not descend through a linked folder; the link is
    // listed as an entry and refused below.
    fs::recursive_directory_iterator walk(packRoot, fs::directory_options::none, error);
    if (error) return;  // the manifest read below reports an unreadable pack
    for (const auto end = fs::recursive_directory_iterator(); walk != end; walk.increment(error)) {
        if (error) throw fs::filesystem_error("cannot list the director pack", packRoot, error);
        if (walk->is_symlink(error)) refuse(walk->path());
    }
    // A failed increment makes the iterator equal to end, so the loop stops as if it had finished.
    // This check keeps a partly listed pack from passing.
    if (error) throw fs::filesystem_error("cannot list the director pack", packRoot, error);
}

}  // namespace

JSONValue DirectorPackInstalledRuntime::readJSON(const fs::path& packRoot, const std::string& relativePath) {
    // Read outside the try, so a file error reaches the caller as itself and not as
    // "invalid_json".
    const std::string bytes = readFileBeneath(packRoot, relativePath);
    std::optional<JSONValue> value;
    try {
        auto parsed = readJSONText(bytes);
        // A bare text or number leaves the value empty, so a file holding only 42 fails just as
        // malformed text does.
        if (parsed.object() || parsed.array()) value = std::move(parsed);
    } catch (const std::exception& error) {
        if (!isJSONError(error)) throw;
    }
    if (!value) throw DesktopBridgeFailure("invalid_json", "Director pack JSON is invalid");
    return std::move(*value);
}

DirectorPackInstalledRuntime DirectorPackInstalledRuntime::load(const DirectorPackInstallResult& installResult) {
    // The root comes from the manifest's own location, not from packDirectory, because the
    // manifest's paths are relative to it.
    const auto packRoot = installResult.manifestURL.parent_path();
    const auto manifestName = installResult.manifestURL.filename().string();
    refuseLinks(packRoot, installResult.manifestURL);

    DirectorPackInstalledRuntime runtime;
    runtime.installResult = installResult;
    runtime.manifest = DirectorPackManifestPayload::read(readJSON(packRoot, manifestName));
    const auto& manifest = runtime.manifest;
    // Needs the manifest already read, since the index takes its fallback action.
    runtime.actionIndex = DirectorPackActionIndex(installResult.installedActions, manifest.fallbackActionId);
    // Actions without a prepared sequence are skipped, so positions differ from installedActions:
    // if the second of three has none, entry 1 here belongs to the third action.
    for (const auto& action : installResult.installedActions) {
        if (action.preparedFrameSequence) runtime.actionSequences.push_back(*action.preparedFrameSequence);
    }

    if (manifest.rules) {
        requireExisting(packRoot, *manifest.rules, "Director rule graph is missing");
        runtime.rules = DirectorRuleGraph::read(readJSON(packRoot, *manifest.rules));
    }
    if (manifest.screenEffects) {
        requireExisting(packRoot, *manifest.screenEffects, "Director screen effects file is missing");
        std::vector<DirectorScreenEffectAssetResource> assets;
        assets.reserve(manifest.screenEffectAssets.size());
        // Assets are visited only under a screen effects path. None are missed, as the manifest
        // reader refuses assets without that path.
        for (const auto& asset : manifest.screenEffectAssets) {
            requireExisting(packRoot, asset.path, "Director screen effect asset is missing");
            assets.push_back({asset.assetId, packRoot / asset.path, asset.contentType, asset.atlas});
        }
        runtime.screenEffects = DirectorScreenEffects::read(readJSON(packRoot, *manifest.screenEffects), assets);
    }
    if (manifest.motionTimelines) {
        requireExisting(packRoot, *manifest.motionTimelines, "Director motion timelines file is missing");
        runtime.motionTimelines = DirectorMotionTimelines::read(readJSON(packRoot, *manifest.motionTimelines));
    }
    return runtime;
}

}  // namespace plovtern

namespace plovtern {

std::optional<DirectorPackRuleRuntime> DirectorPackInstalledRuntime::makeRuleRuntime(
    std::shared_ptr<DirectorPackActionPlaybackHosting> host,
    std::shared_ptr<DirectorPackHostCapabilityHosting> hostCapabilities, std::shared_ptr<DirectorPackRuntimeState> state,
    std::shared_ptr<const DirectorPackRuntimeClock> clock, DirectorPackRuleRuntimeOptions options,
    DirectorPackRuleRuntime::RandomSampleProvider randomSampleProvider,
    DirectorPackRuleRuntime::SequenceActivityCallback onSequenceActivityChanged) const {
    if (!rules) return std::nullopt;
    if (!randomSampleProvider) randomSampleProvider = DirectorPackRuleRuntime::defaultRandomSampleProvider();
    // Rules, index and timelines are copied into new shared objects on each call, so the rule
    // runtime does not depend on this object staying alive.
    return DirectorPackRuleRuntime{std::make_shared<const DirectorRuleGraph>(*rules),
                                   std::make_shared<const DirectorPackActionIndex>(actionIndex),
                                   std::move(host),
                                   std::move(hostCapabilities),
                                   std::move(state),
                                   std::move(clock),
                                   options,
                                   std::move(randomSampleProvider),
                                   std::move(onSequenceActivityChanged),
                                   motionTimelines ? std::make_shared<const DirectorMotionTimelines>(*motionTimelines)
                                                   : nullptr};
}

}  // namespace plovtern

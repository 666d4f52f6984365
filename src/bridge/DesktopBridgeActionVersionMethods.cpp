// Action versions for the desktop: the first action of a pet being switched on, an applied version installed
// and played, an action of the pet's cached director pack, and the installed versions of one action.
#include <algorithm>
#include <exception>

#include "bridge/DesktopBridgeInstalls.hpp"
#include "bridge/DesktopBridgeOutbox.hpp"
#include "director_install/DirectorPackInstaller.hpp"
#include "localcache/ActionVersionInstalling.hpp"
#include "localcache/DesktopPetActionPlaybackResolver.hpp"
#include "localcache/DesktopPetInstallManifest.hpp"
#include "platform/ISO8601.hpp"
#include "platform/Log.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "sync/DesktopOfflineReadProjection.hpp"

namespace plovtern {

namespace {

// Returned rather than thrown, so that each caller's own `throw` shows where its path ends.
DesktopBridgeFailure cacheUnavailable() { return {"cache_unavailable", "Local cache is unavailable"}; }

}  // namespace

// Installs one version of an action as the manifest describes it. Nothing comes back when the
// manifest lacks the action, or when the action has neither a package of its own nor a source to
// borrow from; a missing installer throws instead. The arguments are taken by value, since they
// must last across the install.
async::Task<std::optional<ActionVersionInstallResult>> DesktopBridgeInstalls::installManifestActionVersion(
    std::string petId, DesktopPetInstallManifest manifest, std::string actionId, std::string actionVersionId) {
    const auto installer = services_.actionVersionInstaller;
    if (!installer) throw cacheUnavailable();
    const auto found = manifest.requiredActions.find(actionId);
    if (found == manifest.requiredActions.end()) co_return std::nullopt;
    const DesktopPetInstallManifestAction action = found->second;
    // An action with its own package is installed under its own id and needs no relabelling.
    if (action.assetKind == DesktopPetInstallManifestAction::AssetKind::actionVersionZip) {
        co_return co_await installer->install(petId, action.actionId, actionVersionId);
    }
    if (!action.sourceActionId) co_return std::nullopt;
    // The source's frames under the derived action's name: only the labels and the transform change.
    ActionVersionInstallResult result = co_await installer->install(petId, *action.sourceActionId, actionVersionId);
    // For an action "b" derived from "a" at version "v1", the installer is asked for "a" at "v1".
    // The result then names "b" at "v1", with "a" at "v1" as its source, so playback looks like
    // "b" while using the frames of "a".
    result.actionId = action.actionId;
    result.actionVersionId = actionVersionId;
    result.sourceActionId = action.sourceActionId;
    result.sourceActionVersionId = actionVersionId;
    result.renderTransform = action.transform;
    co_return result;
}

// Does nothing when the pet is being switched off. The director pack is asked about first, so a
// pet that has one costs no manifest fetch and needs no action installer.
async::Task<void> DesktopBridgeInstalls::installSelectedPetPreviewAction(DesktopBridgeRequest request) {
    const SetDesktopPetActiveBridgeInput input(request);
    if (!input.active) co_return;

    // A pet with a director pack plays the pack's actions; nothing to install for it.
    if (const auto director = services_.directorPackInstaller) {
        // An unreadable pack cache counts as none.
        auto pack = co_await async::attempt(director->restoreActiveInstalledPackFromCache(input.petId));
        // Two tests: the first that the restore did not fail, the second that it found a pack.
        if (pack && *pack.value) co_return;
    }

    // Checked outside the try below, so a missing installer reaches the caller as a failure and is
    // not merely logged.
    const auto installer = services_.actionVersionInstaller;
    if (!installer) throw cacheUnavailable();

    // Showing the pet's first action is a courtesy: without the network or the files the switch goes ahead.
    std::string skipped;
    // Fetching, parsing, installing and starting playback all sit in this block, so a failure in
    // any of them is logged and the task still completes normally. When the resolver finds no
    // initial action, nothing is played or logged.
    try {
        JSONValue json = co_await fetchAndCacheInstallManifest(input.petId);
        DesktopPetInstallManifest manifest =
            DesktopPetInstallManifest::fromJSON(json, DesktopPolicyProvider::fallback());
        const DesktopPetActionPlaybackResolver resolver{installer};
        std::optional<ActionVersionInstallResult> result =
            co_await resolver.installInitialAction(input.petId, std::move(manifest));
        if (result) {
            co_await async::checkCancellation();
            if (services_.commands) services_.commands->playInstalledActionVersion(*result);
        }
    } catch (const async::TaskCancelled&) {
        // This handler must stay ahead of the general ones, which would otherwise turn a cancelled
        // request into a skipped preview that ends normally.
        throw;
    } catch (const std::exception& error) {
        skipped = error.what();
    } catch (...) {
        skipped = "Unknown native error";
    }
    if (!skipped.empty()) log("Plovtern skipped offline pet preview preparation: " + skipped);
}

// Unlike the preview, this was asked for explicitly, so every failure goes to the caller. The
// installer is tested before the fetch to spare a request that could not be used.
async::Task<void> DesktopBridgeInstalls::installAndPlayActionVersion(ActionVersionBridgeBinding binding) {
    if (!services_.actionVersionInstaller) throw cacheUnavailable();
    JSONValue json = co_await fetchAndCacheInstallManifest(binding.petId);
    DesktopPetInstallManifest manifest = DesktopPetInstallManifest::fromJSON(json, DesktopPolicyProvider::fallback());
    std::optional<ActionVersionInstallResult> result = co_await installManifestActionVersion(
        binding.petId, std::move(manifest), binding.actionId, binding.actionVersionId);
    if (!result) throw DesktopBridgeFailure("action_version_unavailable", "Action version is unavailable");
    co_await async::checkCancellation();  // a cancelled request never starts playback
    // Without a command target the version stays installed and the request still succeeds.
    if (services_.commands) services_.commands->playInstalledActionVersion(*result);
}

// No director installer, an unreadable cache, no active pack and a pack without this action all
// give the same empty answer, so the caller cannot tell them apart.
async::Task<std::optional<ActionVersionInstallResult>> DesktopBridgeInstalls::installedDirectorAction(
    std::string petId, std::string actionId) {
    const auto director = services_.directorPackInstaller;
    if (!director) co_return std::nullopt;
    auto restored = co_await async::attempt(director->restoreActiveInstalledPackFromCache(petId));
    if (!restored || !*restored.value) co_return std::nullopt;
    // Keeps the pack in the coroutine frame, because `actions` and `found` point into it. The
    // answer is a copy of the action for the same reason.
    const auto pack = std::move(*restored.value);
    const auto& actions = pack->installedActions;
    const auto found =
        std::find_if(actions.begin(), actions.end(),
                     [&actionId](const ActionVersionInstallResult& action) { return action.actionId == actionId; });
    if (found == actions.end()) co_return std::nullopt;
    co_return *found;
}

// The cache is required even when the offline projection answers the query. Both ways do their
// reading through `performFileIO`, in lambdas that hold their own copies of the ids.
async::Task<JSONValue> DesktopBridgeInstalls::getInstalledActionVersions(DesktopBridgeRequest request) {
    if (!services_.actionVersionCache) throw cacheUnavailable();
    const InstalledActionVersionsBridgeInput input(request);

    if (const auto projection = services_.offlineReadProjection) {
        auto read = [projection, petId = input.petId, actionId = input.actionId] {
            return projection->installedActionVersions(petId, actionId);
        };
        co_return co_await context_->performFileIO(std::move(read));
    }

    auto list = [cache = *services_.actionVersionCache, authority = services_.localAvailabilityAuthority,
                 petId = input.petId, actionId = input.actionId] {
        // A derived action has no versions of its own: it plays those of its source.
        std::string listedActionId = actionId;
        if (authority) {
            auto snapshot = authority->runtimePackageSnapshot(petId);
            // The prepared manifest is consulted only when there is no runtime package snapshot.
            // With neither, the requested id is listed as it stands.
            if (!snapshot) snapshot = authority->preparedManifestSnapshot(petId);
            if (snapshot) {
                if (const auto action = snapshot->runtimeIndex.action(actionId); action && action->sourceActionId) {
                    // If "b" has the source "a", the versions listed are those of "a". Only this
                    // one step is followed, even if "a" names a source too.
                    listedActionId = *action->sourceActionId;
                }
            }
        }
        return cache.listInstalledActionVersions(petId, listedActionId);
    };
    std::vector<InstalledLocalActionVersion> versions = co_await context_->performFileIO(std::move(list));

    JSONValue::Array refs;
    refs.reserve(versions.size());
    for (std::size_t position = 0; position < versions.size(); ++position) {
        // The fallback number counts from 1 in list order: three versions get 1, 2 and 3.
        refs.push_back(installedActionVersionRef(versions[position], static_cast<std::int64_t>(position) + 1));
    }
    co_return JSONValue(std::move(refs));
}

JSONValue DesktopBridgeInstalls::installedActionVersionRef(const InstalledLocalActionVersion& version,
                                                           std::int64_t fallbackVersionNo) {
    // The offline reads answer the same query; one shape serves both.
    return DesktopOfflineReadProjection::installedActionVersionRef(version, fallbackVersionNo);
}

}  // namespace plovtern

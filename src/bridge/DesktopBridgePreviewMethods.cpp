// Previews of action versions: one version's frames handed to the page as preview URLs, and an action played
// for a while on the pet's own window. Neither changes what the pet is configured to play.
#include "animation/ActionFrameSequenceLoader.hpp"
#include "bridge/DesktopBridgeInstalls.hpp"
#include "bridge/DesktopBridgePreviews.hpp"
#include "localcache/ActionVersionInstalling.hpp"
#include "localcache/DesktopPetActionPlaybackResolver.hpp"
#include "localcache/DesktopPetInstallManifest.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "preview/LocalPreviewRegistry.hpp"

namespace plovtern {

namespace {

// Both previews throw this when they end up with no installed action. The page gets the same code
// whether the manifest lacks the action or no version could be chosen for it.
DesktopBridgeFailure actionPreviewUnavailable() {
    return {"action_preview_unavailable", "Action preview is unavailable"};
}

}  // namespace

// services_ is read through context_, because the parameter is already empty after the move. That
// works only while context_ is declared before services_ in the class.
DesktopBridgePreviews::DesktopBridgePreviews(std::shared_ptr<DesktopBridgeContext> context,
                                             std::shared_ptr<DesktopBridgeInstalls> installs)
    : context_(std::move(context)), services_(context_->services()), installs_(std::move(installs)) {}

// Each step feeds the next: manifest, installed version, loaded frames, registered URLs. The
// service checks come before the request is parsed, so a missing service is reported even when the
// parameters are bad.
async::Task<JSONValue> DesktopBridgePreviews::prepareActionVersionPreview(DesktopBridgeRequest request) {
    if (!services_.actionVersionInstaller)
        throw DesktopBridgeFailure("cache_unavailable", "Local cache is unavailable");
    const auto registry = services_.previewRegistry;
    if (!registry) throw DesktopBridgeFailure("preview_unavailable", "Local preview is unavailable");
    const PrepareActionVersionPreviewBridgeInput input(request);

    JSONValue json = co_await installs_->loadInstallManifestPreferRemote(input.petId);
    DesktopPetInstallManifest manifest = DesktopPetInstallManifest::fromJSON(json, DesktopPolicyProvider::fallback());
    // The requested version, whatever the pet is bound to now.
    std::optional<ActionVersionInstallResult> result = co_await installs_->installManifestActionVersion(
        input.petId, std::move(manifest), input.actionId, input.actionVersionId);
    if (!result) throw actionPreviewUnavailable();
    // A request cancelled during the install stops here, before any frame is loaded or registered.
    co_await async::checkCancellation();

    // The job owns the install result, since it runs as file work while this coroutine is
    // suspended. result is moved from here on and must not be read again.
    auto load = [installed = std::move(*result)] {
        return ActionFrameSequenceLoader{DesktopPolicyProvider::fallback()}.load(installed);
    };
    ActionFrameSequence sequence = co_await context_->performFileIO(std::move(load));
    // The sequence is copied into the job, not moved, because the reply below still reads its ids,
    // frame rate and transform.
    auto registerFrames = [registry, petId = input.petId, sequence] {
        return registry->registerSequence(petId, sequence);
    };
    std::vector<std::string> urls = co_await context_->performFileIO(std::move(registerFrames));

    JSONValue::Array frameURLs;
    frameURLs.reserve(urls.size());
    for (auto& url : urls) frameURLs.emplace_back(std::move(url));
    JSONValue::Object reply{
        {"petId", JSONValue(input.petId)},
        {"actionId", JSONValue(sequence.actionId)},
        {"actionVersionId", JSONValue(sequence.actionVersionId)},
        {"previewFrameUrls", JSONValue(std::move(frameURLs))},
        {"previewFps", JSONValue(sequence.manifest.fps)},
    };
    // Without a transform the key is left out of the reply; it is not sent as null.
    if (sequence.renderTransform) reply["previewRenderTransform"] = JSONValue(*sequence.renderTransform);
    co_return JSONValue(std::move(reply));
}

// Tries the director pack, then the manifest, and plays whatever came out as a loop on the pet's
// window. The manifest is loaded only when the director pack has no such action.
async::Task<JSONValue> DesktopBridgePreviews::previewPetAction(DesktopBridgeRequest request) {
    const auto commands = services_.commands;
    if (!commands) throw DesktopBridgeFailure("preview_unavailable", "Action preview is unavailable");
    const PreviewPetActionBridgeInput input(request);

    // The pet's director pack first: its actions play without the action version installer.
    std::optional<ActionVersionInstallResult> result =
        co_await installs_->installedDirectorAction(input.petId, input.actionId);
    if (!result) {
        const auto installer = services_.actionVersionInstaller;
        if (!installer) throw DesktopBridgeFailure("cache_unavailable", "Local cache is unavailable");
        JSONValue json = co_await installs_->loadInstallManifestPreferRemote(input.petId);
        DesktopPetInstallManifest manifest =
            DesktopPetInstallManifest::fromJSON(json, DesktopPolicyProvider::fallback());
        // An action the manifest does not list leaves result empty, which ends in the failure
        // below.
        const auto found = manifest.requiredActions.find(input.actionId);
        if (found != manifest.requiredActions.end()) {
            // A copy, because the manifest is moved away in the same call that passes the action
            // on.
            const DesktopPetInstallManifestAction action = found->second;
            if (action.assetKind == DesktopPetInstallManifestAction::AssetKind::actionVersionZip) {
                // The version the pet plays now.
                std::optional<std::string> version = action.actionVersionId;
                // A current binding wins over the version in the action's own entry. With "v1" in
                // the entry and "v2" bound, "v2" is installed; without a binding it is "v1"; with
                // neither, nothing is installed and the preview fails.
                if (const auto bound = manifest.currentBindings.find(input.actionId);
                    bound != manifest.currentBindings.end()) {
                    version = bound->second;
                }
                if (version) result = co_await installer->install(input.petId, input.actionId, *version);
            } else {
                const DesktopPetActionPlaybackResolver resolver{installer};
                result = co_await resolver.installDerivedAction(input.petId, std::move(manifest), action);
            }
        }
        if (!result) throw actionPreviewUnavailable();
        co_await async::checkCancellation();
    }

    // The loop type is set on a separate result that only this playback uses, so an action made to
    // play once repeats too. The duration is handed over in seconds: 2500 ms becomes 2.5.
    const ActionVersionInstallResult looping = result->withPlaybackLoopType(std::string("loop"));
    // The window may not play it (no window for the pet, do-not-disturb, a move in progress): the page hears so.
    const bool started = commands->previewInstalledAction(looping, static_cast<double>(input.durationMs) / 1000.0);
    co_return JSONValue(JSONValue::Object{
        {"petId", JSONValue(input.petId)},
        {"actionId", JSONValue(looping.actionId)},
        {"started", JSONValue(started)},
        {"durationMs", JSONValue(static_cast<double>(input.durationMs))},
    });
}

}  // namespace plovtern

// The delegate's start-up operations that touch its own state: the built-in pets' activation, the workspace
// observers, the action version installer, and the first showing of the active pets.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <utility>

#include "app/MacAppDelegate.hpp"
#include "app/StartupSupport.hpp"
#include "localcache/ZipArchiveExtractor.hpp"
#include "platform/Log.hpp"
#include "policy/DesktopPolicyLoader.hpp"

namespace plovtern {

void MacAppDelegate::restoreBundledOfficialPetActivationIfNeeded(
    const std::shared_ptr<BundledOfficialPetProvider>& provider) {
    if (!provider || !services_.localDeviceStateStore) return;
    const auto visible = provider->visiblePetIds();
    if (visible.empty()) return;
    const auto state = services_.localDeviceStateStore->snapshot();
    if (!shouldRestoreBundledOfficialPetActivation(state.activePetIds, state.selectedPetId)) return;
    services_.localDeviceStateStore->setActivePetIds(visible);
    const bool keepsSelection = state.selectedPetId && *state.selectedPetId != officialPetMarkerId &&
                                std::find(visible.begin(), visible.end(), *state.selectedPetId) != visible.end();
    if (!keepsSelection) services_.localDeviceStateStore->setSelectedPetId(visible.front());
}

void MacAppDelegate::installWorkspaceObservers() {
    const auto& workspace = context.window.desktop.workspace;
    if (!workspace) return;
    const std::weak_ptr<MacAppDelegate> weak = weak_from_this();
    for (const auto event : {WorkspaceEvent::applicationActivated, WorkspaceEvent::activeSpaceChanged,
                             WorkspaceEvent::screensChanged}) {
        workspaceObservers_.push_back(workspace->addObserver(event, [weak] {
            if (const auto self = weak.lock()) self->presentation_->handleWorkspaceVisibilityMayHaveChanged();
        }));
    }
}

std::shared_ptr<ActionVersionInstallCoordinator> makeActionVersionInstaller(
    const std::shared_ptr<RuntimeHostAPIClient>& installerAPIClient, const MacAppDelegateContext& delegateContext) {
    // The installer works under the compiled-in policy; the policy file only names the cache's folders.
    std::optional<DesktopPolicyProvider> filePolicy;
    try {
        filePolicy = DesktopPolicyProvider{DesktopPolicyLoader::bundledPolicy(delegateContext.resourceRoot)};
    } catch (const std::exception&) {
        filePolicy = DesktopPolicyProvider::fallback();
    }
    if (!delegateContext.applicationSupportDirectory) return nullptr;
    const auto scope = DesktopPersistenceScopes::current(delegateContext.mainBundle, delegateContext.environment);
    const auto root = scopedCacheRoot(*delegateContext.applicationSupportDirectory, *filePolicy, scope);
    if (!root) return nullptr;
    const auto& fallback = DesktopPolicyProvider::fallback();
    LocalActionVersionCache cache{ActionVersionCachePaths{*root, fallback}, &LocalJSONFileCache::shared(), fallback};
    return std::make_shared<ActionVersionInstallCoordinator>(
        ActionVersionInstaller(installerAPIClient, std::move(cache), std::make_shared<ZipArchiveExtractor>(fallback),
                               delegateContext.background),
        delegateContext.background);
}

// Logs once, when every active pet's window is on screen with its first frame drawn: "Plovtern pets shown: a, b (0.42
// s after launch)", timed from the start of the process. A pet kept out for want of its files counts once nothing is
// left that could bring them (its prewarm and its director pack bootstrap have ended); it is not named, and when no
// pet can show the line says "none". The control panel waits for this line.
void MacAppDelegate::watchForPetsShown() {
    if (petSlots.activeOrder().empty()) {
        // No pet to wait for.
        openPendingControlPanel();
        return;
    }
    if (didLogPetsShown || isWatchingForPetsShown_) return;
    isWatchingForPetsShown_ = true;
    auto watch = [](std::weak_ptr<MacAppDelegate> weak) -> async::Task<void> {
        // Two minutes is far beyond any start; a pet that never shows is left to the other logs.
        for (int attempt = 0; attempt < 6000; ++attempt) {
            {
                const auto self = weak.lock();
                if (!self || self->didLogPetsShown) co_return;
                if (self->petSlots.activeOrder().empty()) {
                    self->isWatchingForPetsShown_ = false;
                    self->openPendingControlPanel();
                    co_return;
                }
                const auto slots = self->petSlots.ordered();
                const bool allMade = !slots.empty() && slots.size() == self->petSlots.activeOrder().size();
                // Its first frame handed to its window, and the window shows it.
                const auto shown = [](PetWindowController& controller) {
                    return controller.framePlayer().visibleActionId() && controller.stageView().frameLayer().image &&
                           controller.window().isDrawnOnScreen();
                };
                // The control panel waits only for the pets that are to be seen, not for one hidden, whatever
                // hides it.
                const bool panelMayOpen = allMade && std::all_of(slots.begin(), slots.end(), [&](const auto& slot) {
                    return shown(slot->controller()) || slot->controller().isPetWindowHidden();
                });
                bool settled = allMade;
                std::string ids;
                for (const auto& slot : slots) {
                    if (!settled) break;
                    auto& controller = slot->controller();
                    if (shown(controller)) {
                        ids += (ids.empty() ? "" : ", ") + slot->petId();
                    } else {
                        settled = controller.isPetWindowHidden(WindowHiddenReason::filesMissing) &&
                                  !slot->runtimePrewarmTaskId() &&
                                  !self->directorHosting_->isBootstrapping(slot->petId());
                    }
                }
                if (settled) {
                    self->didLogPetsShown = true;
                    const double seconds = self->context.secondsSinceProcessStart
                                               ? self->context.secondsSinceProcessStart()
                                               : self->uptime() - self->launchStartedAt;
                    char elapsed[32];
                    std::snprintf(elapsed, sizeof elapsed, "%.2f", seconds);
                    log("Plovtern pets shown: " + (ids.empty() ? std::string("none") : ids) + " (" + elapsed +
                        " s after launch)");
                }
                if (panelMayOpen || settled) self->openPendingControlPanel();
                if (settled) co_return;
            }
            co_await async::sleepFor(0.02);
        }
    };
    petsShownTask_ = async::spawn(*context.window.mainExecutor, watch(weak_from_this()));
}

void MacAppDelegate::waitForPetsBeforeTheControlPanel() {
    // Pets that take longer than this (a slow first decode, files still on their way) keep the panel waiting no
    // longer: it is how the pets are brought back.
    constexpr double controlPanelWaitSeconds = 10;
    auto wait = [](std::weak_ptr<MacAppDelegate> weak) -> async::Task<void> {
        co_await async::sleepFor(controlPanelWaitSeconds);
        if (const auto self = weak.lock()) self->openPendingControlPanel();
    };
    controlPanelWaitTask_ = async::spawn(*context.window.mainExecutor, wait(weak_from_this()));
}

bool MacAppDelegate::openPendingControlPanel() {
    if (!pendingControlPanel_ || terminationCleanupStarted) return false;
    controlPanelWaitTask_.cancel();
    const auto open = std::exchange(pendingControlPanel_, nullptr);
    open();
    return true;
}

}  // namespace plovtern

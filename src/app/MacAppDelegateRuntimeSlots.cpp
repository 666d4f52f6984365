// The runtime slots' maker, wired to the delegate: each pet window's events reach the delegate's handlers, and
// the runtimes' news reaches the control panel.
#include "app/MacAppDelegate.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "runtimehost/RuntimeCoreBinding.hpp"

namespace plovtern {

// Builds the hosting object for the pet runtimes from three bundles: services, window handlers and
// callbacks. The services are filled in once, when the hosting is made, while handlers and
// callbacks look up the delegate's members at each call and so see later changes, such as the API
// client being cleared on quitting. Each of those lambdas holds the delegate weakly and has a
// fixed answer, or does nothing, once it is gone.
void MacAppDelegate::emitRuntimeChanged() { emitControlPanelEvent("runtime.changed", "runtime_ambient_tick"); }

std::shared_ptr<PetRuntimeHosting> MacAppDelegate::makeRuntimeHosting(const std::shared_ptr<MacAppDelegate>& delegate) {
    const auto& context = delegate->context;
    // Every handler and callback copies this pointer. A successful lock() keeps the delegate alive
    // until that call returns; a stored lambda alone does not prolong its life.
    const std::weak_ptr<MacAppDelegate> weak = delegate;

    PetRuntimeHosting::Services services;
    services.slot.window = context.window;
    services.slot.background = context.background;
    services.slot.applicationSupportDirectory = context.applicationSupportDirectory;
    // The action version installer derives its scope from the same bundle and environment, so both
    // work under the same one.
    services.slot.persistenceScope = DesktopPersistenceScopes::current(context.mainBundle, context.environment);
    services.defaults = context.standardUserDefaults;
    services.randomSample = context.randomSample;
    services.localDeviceState = delegate->services_.localDeviceStateStore;
    // The captures are copies because this runs after the function has returned, when the context
    // reference may no longer be valid. The library is looked up and loaded on each call, so a
    // missing one does not stop the hosting from being made.
    services.makeDecisionProvider = [environment = context.environment, mainBundle = context.mainBundle,
                                     background = context.background]() -> std::shared_ptr<RuntimeDecisionProviding> {
        const auto url = RuntimeCoreLibraryResolver::resolve(environment, mainBundle);
        if (!url) throw DesktopBridgeFailure("runtime_core_unavailable", "Runtime core dynamic library was not found");
        return std::make_shared<RuntimeCoreDecisionProvider>(RuntimeCoreDynamicLibrary::load(*url), background);
    };

    PetRuntimeHosting::PetWindowHandlers handlers;
    handlers.primaryClick = [weak](const std::string& petId) {
        if (const auto self = weak.lock()) self->petInteraction_->handlePetPrimaryClick(petId);
    };
    handlers.primaryDoubleClick = [weak](const std::string& petId) {
        if (const auto self = weak.lock()) self->petInteraction_->handlePetPrimaryDoubleClick(petId);
    };
    handlers.userDragBegan = [weak](const std::string& petId) {
        const auto self = weak.lock();
        return self ? self->petInteraction_->handlePetUserDragBegan(petId) : false;
    };
    handlers.userDragEnded = [weak](const std::string& petId) {
        const auto self = weak.lock();
        return self ? self->petInteraction_->handlePetUserDragEnded(petId) : false;
    };
    handlers.userDropRecovery = [weak](const std::string& petId) {
        const auto self = weak.lock();
        return self ? self->petInteraction_->handlePetUserDropRecovery(petId) : false;
    };
    handlers.closeRequested = [weak](const std::string& petId) {
        if (const auto self = weak.lock()) self->petInteraction_->handlePetWindowCloseRequest(petId);
    };
    handlers.edgePeekSessionEnded = [weak](EdgePeekMode mode) {
        if (const auto self = weak.lock()) self->automaticMovement_->handleEdgePeekSessionEnded(mode);
    };
    // Every finished playback goes to both handlers, the drop's first and then the drag's, under
    // one lock, so the delegate cannot vanish between them.
    handlers.playbackFinished = [weak](const std::string& petId, const std::string& actionId) {
        if (const auto self = weak.lock()) {
            self->petInteraction_->handleDirectorDropPlaybackFinished(petId, actionId);
            self->petInteraction_->handleDirectorDragPlaybackFinished(petId, actionId);
        }
    };
    // Without a delegate the answer is true, unlike the drag and drop handlers above, which answer
    // false.
    handlers.shouldRestoreReturnLoop = [weak](const std::string& petId, const std::string& actionId) {
        const auto self = weak.lock();
        return self ? self->petInteraction_->shouldRestoreReturnLoopAfterDirectorPlaybackFinished(petId, actionId)
                    : true;
    };
    handlers.contextMenu = [weak](const std::string& petId) -> std::shared_ptr<const Menu> {
        if (const auto self = weak.lock()) return self->petMenus_->petContextMenu(petId);
        return std::make_shared<Menu>();  // pop-up menus carry no title here
    };

    PetRuntimeHosting::Callbacks callbacks;
    callbacks.behaviorSettings = [weak] {
        const auto self = weak.lock();
        return self ? self->nativeBehaviorSettings_->settings() : PetNativeBehaviorSettings{};
    };
    // Null is also what a living delegate gives once quitting has cleared its client, so callers
    // meet both cases alike.
    callbacks.apiClient = [weak] {
        const auto self = weak.lock();
        return self ? self->services_.apiClient : nullptr;
    };
    callbacks.actionVersionInstaller = [weak] {
        const auto self = weak.lock();
        return self ? self->services_.actionVersionInstaller : nullptr;
    };
    // The injector needs its own check, since quitting sets it to null while the delegate may
    // still be alive.
    callbacks.invalidatePreview = [weak](const std::string& petId) {
        const auto self = weak.lock();
        if (self && self->previewInjector) self->previewInjector->invalidate(petId);
    };
    callbacks.controlPanelEvent = [weak](const std::string& event, const std::string& source) {
        if (const auto self = weak.lock()) self->emitControlPanelEvent(event, source);
    };
    callbacks.runtimeChanged = [weak] {
        if (const auto self = weak.lock()) self->emitRuntimeChanged();
    };
    callbacks.refreshDesktopState = [weak](const std::shared_ptr<RuntimeHostAPIClient>& client) {
        if (const auto self = weak.lock()) self->refreshNativeDesktopState(client);
    };

    // These two pointers address members but share ownership of the whole delegate: while either
    // is held, the delegate lives and the member stays valid. They give a read-only view of the
    // live members, not copies.
    return PetRuntimeHosting::make(
        std::move(services), std::shared_ptr<const ActivePetSlots>(delegate, &delegate->petSlots),
        std::shared_ptr<const DesktopPolicyProvider>(delegate, &delegate->desktopPolicyProvider), std::move(handlers),
        std::move(callbacks));
}

}  // namespace plovtern

// Commands that act on every active pet at once: reloading their runtimes, and showing the local pet cache folder.
// Hiding and showing them all is the desktop presentation's.
#include <filesystem>
#include <system_error>

#include "app/MacAppDelegate.hpp"
#include "localcache/ActionVersionCachePaths.hpp"
#include "platform/PercentEncoding.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "policy/DesktopPolicyLoader.hpp"

namespace plovtern {

namespace {

[[noreturn]] void throwDirectoryUnavailable(const std::filesystem::path& path, const std::string& reason) {
    throw DesktopBridgeFailure("local_resource_directory_unavailable", "Local resource directory cannot be created",
                               JSONValue(JSONValue::Object{{"path", JSONValue(path.string())},
                                                           {"reason", JSONValue(reason)}}));
}

void createDirectories(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) throwDirectoryUnavailable(path, error.message());
    if (!std::filesystem::is_directory(path, error)) throwDirectoryUnavailable(path, "Not a directory");
}

}  // namespace

void MacAppDelegate::reloadActivePets() {
    // As for making a slot or starting its runtime, the control panel is not needed: it only hears about it.
    if (!apiClient || !actionVersionInstaller) return;
    const auto reloadAPIClient = apiClient;
    const auto installer = actionVersionInstaller;
    for (const auto& petId : std::vector<std::string>(petSlots.activeOrder())) {
        runtimeHosting_->startPrewarm(petId, reloadAPIClient, installer, false);
        directorHosting_->startBootstrap(petId);
        const auto slot = petSlots.find(petId);
        if (!slot) continue;
        // Only ever adds the user's reason: a reload shows no pet that was hidden.
        if (presentation_->state().allPetsHidden())
            slot->controller().setPetWindowHidden(true, WindowHiddenReason::user);
        presentation_->applyFullscreenAppearanceState(slot);
    }
}

void MacAppDelegate::revealLocalResourceDirectory() {
    // Read anew: the folder names are the policy's, and the folder must be the one the cache uses now.
    const auto policyProvider = DesktopPolicyLoader::loadProvider(context.resourceRoot);
    const auto scope = DesktopPersistenceScopes::current(context.mainBundle, context.environment);
    if (!context.applicationSupportDirectory) {
        throw DesktopBridgeFailure("local_resource_directory_unavailable",
                                   "Application Support directory is unavailable");
    }
    createDirectories(*context.applicationSupportDirectory);
    const auto directory = ActionVersionCachePaths::cacheRoot(*context.applicationSupportDirectory, policyProvider, scope);
    if (!directory) throwDirectoryUnavailable(*context.applicationSupportDirectory, "Not a directory");
    createDirectories(*directory);
    const auto& workspace = context.window.desktop.workspace;
    const auto url = "file://" + percentEncode(directory->string(), urlPathAllowedPunctuation);
    // A folder nobody showed is a failure the control panel should report, not a success.
    if (!workspace || !workspace->openURL(url)) {
        throw DesktopBridgeFailure("local_resource_directory_reveal_failed", "Local resource directory cannot be shown",
                                   JSONValue(JSONValue::Object{{"path", JSONValue(directory->string())}}));
    }
}

}  // namespace plovtern

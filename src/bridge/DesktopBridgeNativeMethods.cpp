// The bridge methods the native side answers on its own: the director's manual triggers and cross-screen
// traverse, director pack and release updates, pet window and settings switches, and login and account.
// None of them does the work itself; each reaches a closure of the application, a store or a platform
// service the host was built with, and answers without it or fails, as each says.
#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/DesktopBridgeNativeMethods.hpp"
#include "bridge/DesktopBridgeParameters.hpp"
#include "cloud/DesktopAuthSessionStore.hpp"
#include "sync/DesktopLocalDeviceStateStore.hpp"
#include "sync/DesktopLocalSyncStore.hpp"
#include "director_install/DirectorPackInstaller.hpp"
#include "platform/ISO8601.hpp"
#include "platform/UserDefaults.hpp"
#include "platform/desktop/Workspace.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "updates/LaunchAtLoginControlling.hpp"
#include "updates/ReleaseUpdateInstalling.hpp"

namespace plovtern {

namespace {

constexpr std::string_view loginProvidersPath = "/api/v1/desktop/auth/login/providers";
constexpr std::string_view loginStartPath = "/api/v1/desktop/auth/login/start";
constexpr std::string_view launchAtLoginUnavailableMessage = "当前环境不支持读取开机启动状态";

// The same {"source": source} payload under each event name, in order.
std::vector<DesktopBridgeEvent> sourceEvents(std::initializer_list<const char*> names, const char* source) {
    std::vector<DesktopBridgeEvent> events;
    for (const char* name : names) {
        events.push_back(DesktopBridgeEvent{name, JSONValue(JSONValue::Object{{"source", JSONValue(source)}})});
    }
    return events;
}

const JSONValue* providedMember(const JSONValue& value, const std::string& key) {
    const auto* object = value.object();
    if (object == nullptr) return nullptr;
    const auto found = object->find(key);
    return found == object->end() ? nullptr : &found->second;
}

// The provider's answer as the page reads it: a bare list, or an object with "triggers" and
// "runtimeAvailable"; anything else is no runtime and no triggers.
JSONValue manualTriggerList(const std::string& petId, const JSONValue& provided) {
    JSONValue::Array triggers;
    bool runtimeAvailable = false;
    if (const auto* list = provided.array()) {
        triggers = *list;
        runtimeAvailable = !triggers.empty();
    } else if (provided.object() != nullptr) {
        if (const JSONValue* given = providedMember(provided, "triggers");
            given != nullptr && given->array() != nullptr) {
            triggers = *given->array();
        }
        const JSONValue* available = providedMember(provided, "runtimeAvailable");
        runtimeAvailable =
            available != nullptr && available->boolean() != nullptr ? *available->boolean() : !triggers.empty();
    }
    return JSONValue(JSONValue::Object{
        {"petId", JSONValue(petId)},
        {"runtimeAvailable", JSONValue(runtimeAvailable)},
        {"triggers", JSONValue(std::move(triggers))},
    });
}

[[noreturn]] void failAuthStoreUnavailable() {
    throw DesktopBridgeFailure("app_unavailable", "Desktop auth session store is unavailable");
}

}  // namespace

DesktopBridgeNativeMethods::DesktopBridgeNativeMethods(std::shared_ptr<DesktopBridgeContext> context)
    : context_(std::move(context)), services_(context_->services()) {}

// ---- director, traverse, release install

async::Task<JSONValue> DesktopBridgeNativeMethods::listDirectorManualTriggers(DesktopBridgeRequest request) {
    const ListDirectorManualTriggersBridgeInput input(request);
    const auto commands = services_.commands;
    if (!commands) co_return manualTriggerList(input.petId, JSONValue());
    auto provided = commands->directorManualTriggers(input.petId);
    const JSONValue value = co_await std::move(provided);
    co_return manualTriggerList(input.petId, value);
}

async::Task<JSONValue> DesktopBridgeNativeMethods::triggerDirectorManualAction(DesktopBridgeRequest request) {
    // Without the director nothing can be fired: say so before judging the parameters.
    const auto commands = services_.commands;
    if (!commands) throw DesktopBridgeFailure("app_unavailable", "Director manual trigger is unavailable");
    const TriggerDirectorManualActionBridgeInput input(request);
    auto fired = commands->triggerDirectorManualAction(input.petId, input.triggerId);
    co_return co_await std::move(fired);
}

async::Task<JSONValue> DesktopBridgeNativeMethods::triggerPetCrossScreenTraverse(DesktopBridgeRequest request) {
    const auto commands = services_.commands;
    if (!commands) throw DesktopBridgeFailure("app_unavailable", "Pet cross-screen traverse is unavailable");
    const TriggerPetCrossScreenTraverseBridgeInput input(request);
    auto moved = commands->traversePetAcrossScreens(input.petId, input.targetScreen);
    co_return co_await std::move(moved);
}

async::Task<JSONValue> DesktopBridgeNativeMethods::checkDirectorPackUpdates() {
    const auto installer = services_.directorPackInstaller;
    if (!installer) {
        co_return JSONValue(JSONValue::Object{
            {"updates", JSONValue(JSONValue::Array{})},
            {"generatedAt", JSONValue(formatISO8601(std::chrono::system_clock::now()))},
        });
    }
    auto check = installer->checkUpdates();
    JSONValue updates = co_await std::move(check);
    // The check may finish on a background thread; the host goes on on its own executor.
    co_await async::switchTo(*services_.mainExecutor);
    co_return updates;
}

async::Task<JSONValue> DesktopBridgeNativeMethods::startReleaseUpdateInstall() {
    const auto installer = services_.releaseUpdateInstaller;
    if (!installer) throw DesktopBridgeFailure("release_install_unavailable", "Release update install is unavailable");
    auto start = installer->startPendingInstall();
    const StartReleaseUpdateInstallResult result = co_await std::move(start);
    co_await async::switchTo(*services_.mainExecutor);
    co_return result.jsonValue();
}

// ---- pets, settings and updates

DesktopBridgeNativeMethods::NativeAnswer DesktopBridgeNativeMethods::getNativeBehaviorSettings() {
    const auto& commands = services_.commands;
    if (!commands) return NativeAnswer{JSONValue(JSONValue::Object{{"activityLevel", JSONValue("balanced")}}), {}};
    return NativeAnswer{commands->nativeBehaviorSettings(), {}};
}

DesktopBridgeNativeMethods::NativeAnswer DesktopBridgeNativeMethods::setNativeBehaviorSetting(const DesktopBridgeRequest& request) {
    const NativeBehaviorSettingBridgeInput input(request);
    // Answering success without anyone to apply the setting would tell the page it changed.
    const auto& commands = services_.commands;
    if (!commands) throw DesktopBridgeFailure("app_unavailable", "Native behavior settings are unavailable");
    commands->changeNativeBehaviorSetting(input.key, input.value);
    return NativeAnswer{JSONValue(), DesktopBridgeEventPlanner::events(request.method)};
}

DesktopBridgeNativeMethods::NativeAnswer DesktopBridgeNativeMethods::getLaunchAtLoginStatus() {
    if (!services_.launchAtLoginController) {
        const LaunchAtLoginStatus unavailable{false, false, LaunchAtLoginState::unavailable,
                                              std::string(launchAtLoginUnavailableMessage)};
        return NativeAnswer{unavailable.jsonValue(), {}};
    }
    return NativeAnswer{services_.launchAtLoginController->status().jsonValue(), {}};
}

DesktopBridgeNativeMethods::NativeAnswer DesktopBridgeNativeMethods::setLaunchAtLoginEnabled(const DesktopBridgeRequest& request) {
    if (!services_.launchAtLoginController) {
        throw DesktopBridgeFailure("launch_at_login_unavailable", "Launch at login is unavailable in this environment");
    }
    const SetLaunchAtLoginEnabledBridgeInput input(request);
    const LaunchAtLoginStatus status = services_.launchAtLoginController->setEnabled(input.enabled);
    return NativeAnswer{status.jsonValue(), DesktopBridgeEventPlanner::events(request.method)};
}

DesktopBridgeNativeMethods::NativeAnswer DesktopBridgeNativeMethods::previewPetDisplaySettings(const DesktopBridgeRequest& request) {
    const PreviewPetDisplaySettingsBridgeInput input(request, services_.desktopPolicyProvider);
    const auto& commands = services_.commands;
    if (!commands) throw DesktopBridgeFailure("app_unavailable", "Pet display settings preview is unavailable");
    commands->previewPetDisplaySettings(input.petId, input.scale, input.opacity);
    return NativeAnswer{JSONValue(), {}};
}

DesktopBridgeNativeMethods::NativeAnswer DesktopBridgeNativeMethods::openExternalUrl(const DesktopBridgeRequest& request) {
    // Only absolute http and https addresses get this far.
    const OpenExternalUrlBridgeInput input(request);
    if (!services_.workspace || !services_.workspace->openURL(input.url)) {
        throw DesktopBridgeFailure("app_unavailable", "Unable to open external URL",
                                   JSONValue(JSONValue::Object{{"url", JSONValue(input.url)}}));
    }
    return NativeAnswer{JSONValue(), {}};
}

DesktopBridgeNativeMethods::NativeAnswer DesktopBridgeNativeMethods::revealLocalResourceDirectory() {
    const auto& commands = services_.commands;
    if (!commands) throw DesktopBridgeFailure("app_unavailable", "Local resource directory reveal is unavailable");
    commands->revealLocalResourceDirectory();
    return NativeAnswer{JSONValue(), {}};
}

async::Task<DesktopBridgeNativeMethods::NativeAnswer> DesktopBridgeNativeMethods::setAllPetsHidden(DesktopBridgeRequest request) {
    const bool hidden = BoolBridgeInput(request).value;
    const auto store = services_.localDeviceStateStore;
    if (!store) throw DesktopBridgeContext::localDeviceStateStoreUnavailable();
    // The pets change only once the choice is on disk.
    auto write = [hidden](DesktopLocalDeviceStateStore& state) {
        state.setAppearanceOverride("petsHidden", JSONValue(hidden));
    };
    co_await store->performIO(std::move(write));
    if (services_.commands) services_.commands->setAllPetsHidden(hidden);
    co_return NativeAnswer{JSONValue(),
                           sourceEvents({"shell.changed", "petLibrary.changed", "runtime.changed"}, "all_pets_hidden")};
}

DesktopBridgeNativeMethods::NativeAnswer DesktopBridgeNativeMethods::resetActivePetPositions() {
    const auto& commands = services_.commands;
    if (!commands) throw DesktopBridgeFailure("app_unavailable", "Active pet position reset is unavailable");
    commands->resetActivePetPositions();
    return NativeAnswer{JSONValue(), sourceEvents({"runtime.changed"}, "active_pet_positions_reset")};
}

DesktopBridgeNativeMethods::NativeAnswer DesktopBridgeNativeMethods::reloadActivePets() {
    const auto& commands = services_.commands;
    if (!commands) throw DesktopBridgeFailure("app_unavailable", "Active pet reload is unavailable");
    commands->reloadActivePets();
    return NativeAnswer{JSONValue(), sourceEvents({"petLibrary.changed", "runtime.changed"}, "active_pets_reload")};
}

async::Task<DesktopBridgeNativeMethods::NativeAnswer> DesktopBridgeNativeMethods::checkForReleaseUpdate() {
    const auto commands = services_.commands;
    if (!commands) throw DesktopBridgeFailure("release_check_unavailable", "Release update check is unavailable");
    auto checking = commands->checkForReleaseUpdate();
    const DesktopReleaseStatus status = co_await std::move(checking);
    co_await async::switchTo(*services_.mainExecutor);
    co_return NativeAnswer{status.jsonValue(), sourceEvents({"shell.changed"}, "release_update_check")};
}

async::Task<DesktopBridgeNativeMethods::NativeAnswer> DesktopBridgeNativeMethods::downloadReleaseUpdate() {
    const auto commands = services_.commands;
    if (!commands) throw DesktopBridgeFailure("release_check_unavailable", "Release update download is unavailable");
    auto downloading = commands->downloadReleaseUpdate();
    const DesktopReleaseStatus status = co_await std::move(downloading);
    co_await async::switchTo(*services_.mainExecutor);
    co_return NativeAnswer{status.jsonValue(), sourceEvents({"shell.changed"}, "release_update_download")};
}

// ---- login and account

async::Task<DesktopBridgeNativeMethods::NativeAnswer> DesktopBridgeNativeMethods::getDesktopLoginProviders() {
    const auto store = services_.authSessionStore;
    if (!store) failAuthStoreUnavailable();
    auto relay = store->relayAPIRequest("GET", std::string(loginProvidersPath), std::nullopt);
    JSONValue data = co_await std::move(relay);
    co_await async::switchTo(*services_.mainExecutor);
    co_return NativeAnswer{std::move(data), {}};
}

async::Task<DesktopBridgeNativeMethods::NativeAnswer> DesktopBridgeNativeMethods::startDesktopLogin(DesktopBridgeRequest request) {
    const auto store = services_.authSessionStore;
    if (!store) failAuthStoreUnavailable();
    if (request.params.empty()) throw DesktopBridgeFailure("invalid_params", "Invalid desktop login start input");
    auto relay = store->relayAPIRequest("POST", std::string(loginStartPath), request.params.front());
    JSONValue data = co_await std::move(relay);
    co_await async::switchTo(*services_.mainExecutor);
    co_return NativeAnswer{std::move(data), {}};
}

async::Task<DesktopBridgeNativeMethods::NativeAnswer> DesktopBridgeNativeMethods::completeDesktopLogin(DesktopBridgeRequest request) {
    const auto store = services_.authSessionStore;
    if (!store) failAuthStoreUnavailable();
    if (request.params.empty()) throw DesktopBridgeFailure("invalid_params", "Invalid desktop login completion input");
    auto completing = store->completeDesktopLogin(request.params.front());
    const JSONValue result = co_await std::move(completing);
    co_await async::switchTo(*services_.mainExecutor);
    // The service's reply carries the new access and refresh tokens; the page gets the session summary
    // only, as after a bootstrap.
    co_return NativeAnswer{DesktopAuthSessionStore::bridgeSessionResult(result),
                           sourceEvents({"shell.changed", "petLibrary.changed"}, "desktop_login_completed")};
}

async::Task<DesktopBridgeNativeMethods::NativeAnswer> DesktopBridgeNativeMethods::createInternalAuthSession() {
    // Decided before anything else: a production build never makes a session this way.
    if (!services_.allowsInternalAuthSession) {
        throw DesktopBridgeFailure("invalid_request", "Internal auth session is unavailable in production");
    }
    const auto store = services_.authSessionStore;
    if (!store) failAuthStoreUnavailable();
    auto bootstrapping = store->bootstrapSession();
    JSONValue result = co_await std::move(bootstrapping);
    co_await async::switchTo(*services_.mainExecutor);
    co_return NativeAnswer{std::move(result),
                           sourceEvents({"shell.changed", "petLibrary.changed"}, "auth_session_created")};
}

async::Task<DesktopBridgeNativeMethods::NativeAnswer> DesktopBridgeNativeMethods::logoutDesktopAuthSession() {
    const auto store = services_.authSessionStore;
    if (!store) failAuthStoreUnavailable();
    auto logout = store->logoutSession();
    JSONValue result = co_await std::move(logout);
    co_await async::switchTo(*services_.mainExecutor);
    co_return NativeAnswer{std::move(result),
                           sourceEvents({"shell.changed", "petLibrary.changed"}, "auth_session_logged_out")};
}

DesktopBridgeNativeMethods::NativeAnswer DesktopBridgeNativeMethods::getLoginPromptDismissed() {
    const auto& defaults = services_.standardUserDefaults;
    const bool dismissed = defaults && defaults->boolean(loginPromptDismissedKey).value_or(false);
    return NativeAnswer{JSONValue(dismissed), {}};
}

DesktopBridgeNativeMethods::NativeAnswer DesktopBridgeNativeMethods::setLoginPromptDismissed(const DesktopBridgeRequest& request) {
    const bool dismissed = BoolBridgeInput(request).value;
    if (!services_.standardUserDefaults) throw DesktopBridgeFailure("app_unavailable", "User defaults are unavailable");
    services_.standardUserDefaults->set(loginPromptDismissedKey, dismissed);
    return NativeAnswer{JSONValue(), {}};
}

}  // namespace plovtern

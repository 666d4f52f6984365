// The bridge methods the native side answers on its own: the director's manual triggers and cross-screen
// traverse, and the pet window and settings switches. None of them does the work itself; each reaches a command
// of the application, a store or a platform service the host was built with, and answers without it or fails,
// as each says.
#include "bridge/DesktopBridgeNativeMethods.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/DesktopBridgeParameters.hpp"
#include "platform/desktop/Workspace.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "sync/DesktopLocalDeviceStateStore.hpp"
#include "updates/LaunchAtLoginControlling.hpp"

namespace plovtern {

namespace {

// Sent to the page as part of a normal status answer, not thrown as a failure;
// setLaunchAtLoginEnabled throws its own message instead.
constexpr std::string_view launchAtLoginUnavailableMessage = "当前环境不支持读取开机启动状态";

// Null if the value is no object or lacks the key. A member that is present but of the wrong type
// is still returned, so callers check the type as well. The pointer leads into the value passed in
// and is good only as long as that value lives unchanged.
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
        // A bare list can't say whether the runtime is there, so it is derived: [] gives false, a
        // list with one trigger gives true.
        runtimeAvailable = !triggers.empty();
    } else if (provided.object() != nullptr) {
        // A "triggers" member that is missing or no list leaves the triggers empty instead of
        // failing the request.
        if (const JSONValue* given = providedMember(provided, "triggers");
            given != nullptr && given->array() != nullptr) {
            triggers = *given->array();
        }
        const JSONValue* available = providedMember(provided, "runtimeAvailable");
        // An explicit boolean wins over the list: one trigger with "runtimeAvailable": false stays
        // listed, but the runtime is reported as absent. Without a boolean the list decides, so
        // {"triggers": [t]} gives true and {"triggers": []} gives false.
        runtimeAvailable =
            available != nullptr && available->boolean() != nullptr ? *available->boolean() : !triggers.empty();
    }
    // The page gets the same three members whatever the provider sent.
    return JSONValue(JSONValue::Object{
        {"petId", JSONValue(petId)},
        {"runtimeAvailable", JSONValue(runtimeAvailable)},
        {"triggers", JSONValue(std::move(triggers))},
    });
}

}  // namespace

// The services are read through context_, because the parameter has already been moved from.
// Members initialize in the order the class declares them, so context_ has to be declared before
// services_.
DesktopBridgeNativeMethods::DesktopBridgeNativeMethods(std::shared_ptr<DesktopBridgeContext> context)
    : context_(std::move(context)), services_(context_->services()) {}

// ---- director and traverse

async::Task<JSONValue> DesktopBridgeNativeMethods::listDirectorManualTriggers(DesktopBridgeRequest request) {
    // The parameters are read before the check for the application, so a request they reject fails
    // even where no application is attached.
    const ListDirectorManualTriggersBridgeInput input(request);
    const auto commands = services_.commands;
    // A listing without the application is an answer, not a failure: an empty value is neither
    // list nor object, so the page gets no triggers and runtimeAvailable false.
    if (!commands) co_return manualTriggerList(input.petId, JSONValue());
    auto provided = commands->directorManualTriggers(input.petId);
    const JSONValue value = co_await std::move(provided);
    co_return manualTriggerList(input.petId, value);
}

// Returns a bare result; the table entry adds the runtime.changed event.
async::Task<JSONValue> DesktopBridgeNativeMethods::triggerDirectorManualAction(DesktopBridgeRequest request) {
    // Without the director nothing can be fired: say so before judging the parameters.
    const auto commands = services_.commands;
    if (!commands) throw DesktopBridgeFailure("app_unavailable", "Director manual trigger is unavailable");
    const TriggerDirectorManualActionBridgeInput input(request);
    auto fired = commands->triggerDirectorManualAction(input.petId, input.triggerId);
    // The application's result goes to the page unchanged.
    co_return co_await std::move(fired);
}

// Checks in the same order as the manual trigger: without the application the request fails as
// app_unavailable, whatever its parameters are.
async::Task<JSONValue> DesktopBridgeNativeMethods::triggerPetCrossScreenTraverse(DesktopBridgeRequest request) {
    const auto commands = services_.commands;
    if (!commands) throw DesktopBridgeFailure("app_unavailable", "Pet cross-screen traverse is unavailable");
    const TriggerPetCrossScreenTraverseBridgeInput input(request);
    auto moved = commands->traversePetAcrossScreens(input.petId, input.targetScreen);
    co_return co_await std::move(moved);
}

// ---- pets and settings

DesktopBridgeNativeMethods::NativeAnswer DesktopBridgeNativeMethods::getNativeBehaviorSettings() {
    const auto& commands = services_.commands;
    // Reading has a fallback where changing has none: without the application the page sees
    // "balanced", while setNativeBehaviorSetting fails.
    if (!commands) return NativeAnswer{JSONValue(JSONValue::Object{{"activityLevel", JSONValue("balanced")}}), {}};
    return NativeAnswer{commands->nativeBehaviorSettings(), {}};
}

DesktopBridgeNativeMethods::NativeAnswer DesktopBridgeNativeMethods::setNativeBehaviorSetting(
    const DesktopBridgeRequest& request) {
    // Judged before the application is looked for, the other way round from the director calls, so
    // a rejected parameter is reported first.
    const NativeBehaviorSettingBridgeInput input(request);
    // Answering success without anyone to apply the setting would tell the page it changed.
    const auto& commands = services_.commands;
    if (!commands) throw DesktopBridgeFailure("app_unavailable", "Native behavior settings are unavailable");
    commands->changeNativeBehaviorSetting(input.key, input.value);
    // The events are looked up by the method name in the request, so renaming the bridge method
    // also affects which events the planner is asked for.
    return NativeAnswer{JSONValue(), DesktopBridgeEventPlanner::events(request.method)};
}

DesktopBridgeNativeMethods::NativeAnswer DesktopBridgeNativeMethods::getLaunchAtLoginStatus() {
    if (!services_.launchAtLoginController) {
        // The page can show this like any other status, so a missing controller does not make the
        // read fail.
        const LaunchAtLoginStatus unavailable{false, false, LaunchAtLoginState::unavailable,
                                              std::string(launchAtLoginUnavailableMessage)};
        return NativeAnswer{unavailable.jsonValue(), {}};
    }
    return NativeAnswer{services_.launchAtLoginController->status().jsonValue(), {}};
}

DesktopBridgeNativeMethods::NativeAnswer DesktopBridgeNativeMethods::setLaunchAtLoginEnabled(
    const DesktopBridgeRequest& request) {
    // Stands before the parameters are read: without a controller the answer is this failure, even
    // for a malformed request.
    if (!services_.launchAtLoginController) {
        throw DesktopBridgeFailure("launch_at_login_unavailable", "Launch at login is unavailable in this environment");
    }
    const SetLaunchAtLoginEnabledBridgeInput input(request);
    // The reply carries the status the controller returns, not the requested flag, so the page
    // sees the outcome if the two differ.
    const LaunchAtLoginStatus status = services_.launchAtLoginController->setEnabled(input.enabled);
    return NativeAnswer{status.jsonValue(), DesktopBridgeEventPlanner::events(request.method)};
}

DesktopBridgeNativeMethods::NativeAnswer DesktopBridgeNativeMethods::previewPetDisplaySettings(
    const DesktopBridgeRequest& request) {
    // Reading this input also takes the desktop policy provider, unlike the other inputs in this
    // file.
    const PreviewPetDisplaySettingsBridgeInput input(request, services_.desktopPolicyProvider);
    const auto& commands = services_.commands;
    if (!commands) throw DesktopBridgeFailure("app_unavailable", "Pet display settings preview is unavailable");
    commands->previewPetDisplaySettings(input.petId, input.scale, input.opacity);
    // Neither a result nor events: a preview is not announced as a change.
    return NativeAnswer{JSONValue(), {}};
}

DesktopBridgeNativeMethods::NativeAnswer DesktopBridgeNativeMethods::openExternalUrl(
    const DesktopBridgeRequest& request) {
    // Only absolute http and https addresses get this far.
    const OpenExternalUrlBridgeInput input(request);
    // A missing workspace and a refused open end in the same failure. The order of the test
    // matters, since openURL may be called only on a workspace that exists.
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

// The stored choice is what counts here: a missing store fails the request, while a missing
// application does not.
async::Task<DesktopBridgeNativeMethods::NativeAnswer> DesktopBridgeNativeMethods::setAllPetsHidden(
    DesktopBridgeRequest request) {
    const bool hidden = BoolBridgeInput(request).value;
    const auto store = services_.localDeviceStateStore;
    if (!store) throw DesktopBridgeContext::localDeviceStateStoreUnavailable();
    // The pets change only once the choice is on disk.
    auto write = [hidden](DesktopLocalDeviceStateStore& state) {
        // The flag is captured by value, so the write does not depend on this function's locals
        // when it runs.
        state.setAppearanceOverride("petsHidden", JSONValue(hidden));
    };
    co_await store->performIO(std::move(write));
    // Reached only if the write did not throw. Without the application the choice is still stored,
    // and the request succeeds with the same events.
    if (services_.commands) services_.commands->setAllPetsHidden(hidden);
    co_return NativeAnswer{
        JSONValue(), DesktopBridgeEventPlanner::sourced({"shell.changed", "petLibrary.changed", "runtime.changed"},
                                                        "all_pets_hidden")};
}

// Announces runtime.changed alone, with a source naming the reset, as positions don't alter the
// pet library answer.
DesktopBridgeNativeMethods::NativeAnswer DesktopBridgeNativeMethods::resetActivePetPositions() {
    const auto& commands = services_.commands;
    if (!commands) throw DesktopBridgeFailure("app_unavailable", "Active pet position reset is unavailable");
    commands->resetActivePetPositions();
    return NativeAnswer{JSONValue(),
                        DesktopBridgeEventPlanner::sourced({"runtime.changed"}, "active_pet_positions_reset")};
}

// Unlike the position reset, this also announces petLibrary.changed; both events carry the source
// active_pets_reload.
DesktopBridgeNativeMethods::NativeAnswer DesktopBridgeNativeMethods::reloadActivePets() {
    const auto& commands = services_.commands;
    if (!commands) throw DesktopBridgeFailure("app_unavailable", "Active pet reload is unavailable");
    commands->reloadActivePets();
    return NativeAnswer{JSONValue(), DesktopBridgeEventPlanner::sourced({"petLibrary.changed", "runtime.changed"},
                                                                        "active_pets_reload")};
}

}  // namespace plovtern

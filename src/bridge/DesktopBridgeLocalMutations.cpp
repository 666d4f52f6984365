// Changes the device answers itself, never the cloud: written to the device state store first, then queued for
// the cloud when the pet takes part in synchronisation; the reply is built from local data.
#include "bridge/DesktopBridgeLocalMutations.hpp"

#include <array>
#include <cmath>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/DesktopBridgeLocalReads.hpp"
#include "bridge/DesktopBridgeOutbox.hpp"
#include "bridge/DesktopBridgeParameters.hpp"
#include "platform/UUID.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "preview/DesktopPreviewPayloadInjector.hpp"
#include "sync/DesktopLocalDeviceStateStore.hpp"
#include "sync/DesktopOfflineReadProjection.hpp"

namespace plovtern {

namespace {

DesktopBridgeFailure invalidSetting(const std::string& message) {
    return DesktopBridgeFailure("invalid_params", message);
}

// What a settings value must be for the application to read it.
enum class SettingKind {
    boolean,         // a JSON Boolean
    choice,          // one of the listed strings
    displayScale,    // a number within the policy's display scale range
    displayOpacity,  // a number within the policy's display opacity range
};

struct KnownSetting {
    std::string_view key;
    SettingKind kind;
    std::array<std::string_view, 8> choices{};
};

// The appearance keys the shell state carries. The pet windows read the switches and the space and fullscreen
// choices (the raw values they know); the control panel reads the rest back: the theme as the system's
// appearance or a fixed light or dark one, an accent among the system's accent colours, and scale and opacity
// within the same display ranges as a pet's own.
constexpr std::array<KnownSetting, 8> appearanceSettings{{
    {"themeMode", SettingKind::choice, {"system", "light", "dark"}},
    {"accentColor", SettingKind::choice, {"blue", "purple", "pink", "red", "orange", "yellow", "green", "graphite"}},
    {"scale", SettingKind::displayScale},
    {"opacity", SettingKind::displayOpacity},
    {"alwaysOnTop", SettingKind::boolean},
    {"petsHidden", SettingKind::boolean},
    {"spaceVisibility", SettingKind::choice, {"all_spaces", "current_space"}},
    {"fullscreenBehavior", SettingKind::choice, {"show", "hide", "edge_peek"}},
}};

// The behaviour switches the pet runtime reads, each a Boolean.
constexpr std::array<KnownSetting, 9> behaviorSettings{{
    {"mouseReaction", SettingKind::boolean},
    {"toyWandMode", SettingKind::boolean},
    {"toyWandAutoTrigger", SettingKind::boolean},
    {"gravityMode", SettingKind::boolean},
    {"desktopRoaming", SettingKind::boolean},
    {"edgePeek", SettingKind::boolean},
    {"edgePeekAutoTrigger", SettingKind::boolean},
    {"doNotDisturb", SettingKind::boolean},
    {"clickThrough", SettingKind::boolean},
}};

std::string formatted(double number) {
    std::ostringstream text;
    text << number;
    return text.str();
}

// A finite number within a two-element [low, high] range; the text that says so for a refusal.
bool isWithinRange(const double* number, const std::vector<double>& range, std::string& expected) {
    if (range.size() != 2) {
        expected = "a number the display settings allow";
        return false;
    }
    expected = "a number from " + formatted(range[0]) + " to " + formatted(range[1]);
    return number && std::isfinite(*number) && *number >= range[0] && *number <= range[1];
}

template <std::size_t N>
void validateSetting(const std::array<KnownSetting, N>& known, std::string_view group, const SettingBridgeInput& input,
                     const DesktopPolicyProvider& policyProvider) {
    const KnownSetting* setting = nullptr;
    for (const auto& candidate : known) {
        if (candidate.key == input.key) setting = &candidate;
    }
    if (!setting) throw invalidSetting("Unknown " + std::string(group) + " setting: " + input.key);
    const JSONValue& value = input.value;
    const double* number = value.number();
    const auto* text = value.string();
    const auto& display = policyProvider.policy.display;
    bool valid = false;
    std::string expected;
    switch (setting->kind) {
        case SettingKind::boolean:
            valid = value.boolean() != nullptr;
            expected = "true or false";
            break;
        case SettingKind::choice:
            for (const auto choice : setting->choices) {
                if (choice.empty()) continue;
                if (text && *text == choice) valid = true;
                expected += (expected.empty() ? "one of \"" : ", \"") + std::string(choice) + "\"";
            }
            break;
        case SettingKind::displayScale:
            valid = isWithinRange(number, display.scaleRange, expected);
            break;
        case SettingKind::displayOpacity:
            valid = isWithinRange(number, display.opacityRange, expected);
            break;
    }
    if (!valid) throw invalidSetting("Setting " + input.key + " must be " + expected);
}

}  // namespace

DesktopBridgeLocalMutations::DesktopBridgeLocalMutations(std::shared_ptr<DesktopBridgeContext> context,
                                                         std::shared_ptr<DesktopBridgeLocalReads> reads,
                                                         std::shared_ptr<DesktopBridgeOutbox> outbox,
                                                         std::shared_ptr<DesktopBridgeInstalls> installs)
    : context_(std::move(context)),
      services_(context_->services()),
      reads_(std::move(reads)),
      outbox_(std::move(outbox)),
      installs_(std::move(installs)) {}

// A built-in official pet is never synchronised; any other pet only while a cloud session is present.
async::Task<bool> DesktopBridgeLocalMutations::shouldQueueForCloud(std::string petId) {
    auto bundledCheck = outbox_->isBundledOfficialPet(std::move(petId));
    const bool bundled = co_await std::move(bundledCheck);
    if (bundled) co_return false;
    auto sessionCheck = outbox_->shouldEnqueueCloudOutbox();
    const bool session = co_await std::move(sessionCheck);
    co_return session;
}

async::Task<JSONValue> DesktopBridgeLocalMutations::localPetLibraryForMutation(std::string requestIdPrefix) {
    JSONValue base;
    if (const auto projection = services_.offlineReadProjection) {
        auto read = [projection] { return projection->petLibrary(); };
        auto reading = context_->performFileIO(std::move(read));
        base = co_await std::move(reading);
    } else {
        DesktopBridgeRequest libraryRequest{requestIdPrefix + UUID::random().uuidString(), "getPetLibrary", {}};
        auto asking = services_.apiClient->invoke(std::move(libraryRequest));
        base = co_await std::move(asking);
    }
    auto overlaying = reads_->localPetLibrary(std::move(base));
    JSONValue library = co_await std::move(overlaying);
    co_return library;
}

async::Task<std::optional<DesktopBridgeReply>> DesktopBridgeLocalMutations::handleLocalMutation(
    DesktopBridgeRequest request) {
    const std::string method = request.method;
    const auto store = services_.localDeviceStateStore;
    JSONValue result;

    if (method == "selectPet") {
        const SelectPetBridgeInput input(request);
        if (!store) throw DesktopBridgeContext::localDeviceStateStoreUnavailable();
        auto select = [petId = input.petId](DesktopLocalDeviceStateStore& state) {
            return state.setSelectedPetId(petId);
        };
        auto selecting = store->performIO(std::move(select));
        DesktopLocalDeviceStateMutation mutation = co_await std::move(selecting);
        auto decision = shouldQueueForCloud(input.petId);
        if (co_await std::move(decision)) {
            auto queued = outbox_->enqueueOutbox(std::move(mutation), input.petId);
            co_await std::move(queued);
        }
        auto reading = localPetLibraryForMutation("native-select-pet-library-");
        JSONValue library = co_await std::move(reading);
        result = DesktopBridgeLocalReads::currentPet(library, input.petId);
    } else if (method == "setPetActive") {
        const SetDesktopPetActiveBridgeInput input(request);
        if (!store) throw DesktopBridgeContext::localDeviceStateStoreUnavailable();
        auto activate = [petId = input.petId, active = input.active](DesktopLocalDeviceStateStore& state) {
            return state.setPetActive(petId, active);
        };
        auto activating = store->performIO(std::move(activate));
        DesktopLocalDeviceStateMutation mutation = co_await std::move(activating);
        auto decision = shouldQueueForCloud(input.petId);
        if (co_await std::move(decision)) {
            auto queued = outbox_->enqueueOutbox(std::move(mutation), input.petId);
            co_await std::move(queued);
        }
        auto reading = localPetLibraryForMutation("native-set-active-pet-library-");
        result = co_await std::move(reading);
    } else if (method == "setAppearanceSetting" || method == "setBehaviorSetting") {
        const SettingBridgeInput input(request);
        if (!store) throw DesktopBridgeContext::localDeviceStateStoreUnavailable();
        const bool appearance = method == "setAppearanceSetting";
        // Only keys the application reads, each with a value it can use: anything else never reaches the file.
        if (appearance) {
            validateSetting(appearanceSettings, "appearance", input, services_.desktopPolicyProvider);
        } else {
            validateSetting(behaviorSettings, "behavior", input, services_.desktopPolicyProvider);
        }
        auto write = [appearance, key = input.key, value = input.value](DesktopLocalDeviceStateStore& state) {
            if (appearance) {
                state.setAppearanceOverride(key, value);
            } else {
                state.setBehaviorOverride(key, value);
            }
        };
        auto writing = store->performIO(std::move(write));
        co_await std::move(writing);
        // Settings stay on this device: nothing is queued for the cloud.
    } else if (method == "removeLocalPetCache") {
        // The pet's local data is already gone (the dispatcher removed it first); this only answers.
    } else if (method == "applyActionVersion") {
        const ApplyActionVersionBridgeInput input(request);
        if (!store) throw DesktopBridgeContext::localDeviceStateStoreUnavailable();
        const ActionVersionBridgeBinding binding = input.binding();
        auto bind = [binding](DesktopLocalDeviceStateStore& state) {
            state.setActionBinding(binding.petId, binding.actionId, binding.actionVersionId);
        };
        auto storing = store->performIO(std::move(bind));
        co_await std::move(storing);
        auto persisting = persistLocalActionBinding(binding);
        co_await std::move(persisting);
        std::string syncStatus = "local_only";
        auto decision = shouldQueueForCloud(binding.petId);
        if (co_await std::move(decision)) {
            auto queued = outbox_->enqueueApplyActionVersionOutbox(binding);
            co_await std::move(queued);
            syncStatus = "pending";
        }
        if (const auto injector = services_.previewInjector) injector->invalidate(binding.petId);
        result = JSONValue(JSONValue::Object{
            {"petId", JSONValue(binding.petId)},
            {"actionId", JSONValue(binding.actionId)},
            {"currentActionVersionId", JSONValue(binding.actionVersionId)},
            {"localApplied", JSONValue(true)},
            {"syncStatus", JSONValue(syncStatus)},
        });
    } else if (method == "cloudRequest") {
        auto answered = handleLocalCloudMutation(std::move(request));
        co_return co_await std::move(answered);
    } else {
        co_return std::nullopt;
    }
    co_return DesktopBridgeReply{DesktopBridgeResponse::success(request.id, std::move(result)),
                                 DesktopBridgeEventPlanner::events(method)};
}

}  // namespace plovtern

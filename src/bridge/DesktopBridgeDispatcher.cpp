// The dispatcher: which part of the system answers a request, the follow-up work after a successful change,
// and every outcome turned into exactly one reply.
#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>

#include "bridge/DesktopBridgeHost.hpp"
#include "bridge/DesktopBridgeLogText.hpp"
#include "bridge/DesktopBridgeParameters.hpp"
#include "platform/Log.hpp"
#include "preview/DesktopPreviewPayloadInjector.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

// The native-only methods whose handlers live with the pets, settings, updates and login methods, in the
// order the dispatcher tests them.
constexpr std::array<std::string_view, 19> nativeOnlyHandlerMethods = {
    "getNativeBehaviorSettings", "setNativeBehaviorSetting",  "getLaunchAtLoginStatus",   "setLaunchAtLoginEnabled",
    "previewPetDisplaySettings", "openExternalUrl",           "revealLocalResourceDirectory", "setAllPetsHidden",
    "resetActivePetPositions",   "reloadActivePets",          "checkForReleaseUpdate",    "downloadReleaseUpdate",
    "getDesktopLoginProviders",  "startDesktopLogin",         "completeDesktopLogin",     "createInternalAuthSession",
    "logoutDesktopAuthSession",  "getLoginPromptDismissed",   "setLoginPromptDismissed",
};

bool isNativeOnlyHandlerMethod(const std::string& method) {
    return std::find(nativeOnlyHandlerMethods.begin(), nativeOnlyHandlerMethods.end(), method) !=
           nativeOnlyHandlerMethods.end();
}

}  // namespace

async::Task<DesktopBridgeReply> DesktopBridgeHost::handle(DesktopBridgeRequest request) {
    std::exception_ptr failure;
    try {
        DesktopBridgeReply reply = co_await dispatch(request);
        methodSucceeded(request.method);
        co_return reply;
    } catch (...) {
        failure = std::current_exception();
    }
    co_return failureReply(request, failure);
}

async::Task<DesktopBridgeReply> DesktopBridgeHost::dispatch(DesktopBridgeRequest request) {
    const std::string& method = request.method;

    // Early native-only methods.
    if (method == "installDesktopPet") {
        JSONValue result = co_await installDesktopPet(request);
        co_return answer(request, std::move(result), DesktopBridgeEventPlanner::events(method));
    }
    if (method == "getInstalledActionVersions") {
        JSONValue result = co_await getInstalledActionVersions(request);
        co_return answer(request, std::move(result), {});
    }
    // Without a sync store the outbox status is the API client's default.
    if (method == "getOutboxStatus" && services_.localSyncStore) {
        if (auto native = co_await handleNativeOnlyMethod(request)) {
            co_return answer(request, std::move(native->result), std::move(native->events));
        }
    }

    // Local-first reads answer as they stand.
    if (auto local = co_await handleLocalRead(request)) {
        logRequestLifecycle("succeeded", request);
        co_return std::move(*local);
    }

    // Native-only methods.
    if (method == "startReleaseUpdateInstall") {
        JSONValue result = co_await startReleaseUpdateInstall();
        co_return answer(request, std::move(result), {});
    }
    if (method == "prepareActionVersionPreview") {
        JSONValue result = co_await prepareActionVersionPreview(request);
        co_return answer(request, std::move(result), {});
    }
    if (method == "previewPetAction") {
        JSONValue result = co_await previewPetAction(request);
        co_return answer(request, std::move(result), {});
    }
    if (method == "listDirectorManualTriggers") {
        JSONValue result = co_await listDirectorManualTriggers(request);
        co_return answer(request, std::move(result), {});
    }
    if (method == "triggerDirectorManualAction") {
        JSONValue result = co_await triggerDirectorManualAction(request);
        co_return answer(request, std::move(result),
                         {DesktopBridgeEvent{"runtime.changed",
                                             JSONValue::Object{{"source", JSONValue("director_manual_trigger")}}}});
    }
    if (method == "triggerPetCrossScreenTraverse") {
        JSONValue result = co_await triggerPetCrossScreenTraverse(request);
        co_return answer(request, std::move(result),
                         {DesktopBridgeEvent{"runtime.changed",
                                             JSONValue::Object{{"source", JSONValue("pet_cross_screen_traverse")}}}});
    }
    if (method == "checkDirectorPackUpdates") {
        JSONValue result = co_await checkDirectorPackUpdates();
        co_return answer(request, std::move(result), {});
    }
    if (method == "uploadGenerationReferenceImage") {
        JSONValue result = co_await uploadGenerationReferenceImage(request);
        co_return answer(request, std::move(result), {});
    }
    if (isNativeOnlyHandlerMethod(method)) {
        if (auto native = co_await handleNativeOnlyMethod(request)) {
            co_return answer(request, std::move(native->result), std::move(native->events));
        }
    }
    // The native part of removing a pet's local data; the local mutation answers the request.
    if (method == "removeLocalPetCache") co_await removeLocalPetCache(request);

    co_await prepareNativeSideEffects(request);
    co_await async::checkCancellation();

    // Local-first mutations. The local change stays even when the request is cancelled now.
    if (auto local = co_await handleLocalMutation(request)) {
        co_await async::checkCancellation();
        runFollowUpWork(request);
        logRequestLifecycle("succeeded", request);
        co_return std::move(*local);
    }

    // Everything else is the API client's.
    const auto apiClient = services_.apiClient;  // the invocation refers to it until it is done
    if (!apiClient) throw std::logic_error("The desktop API client is missing");
    JSONValue result = co_await apiClient->invoke(request);
    // The cloud has made the change: the device follows even when the request was cancelled meanwhile, and no
    // local work after this point turns the reply into a failure (a failed clean-up is logged and kept).
    co_await cleanUpLocallyAfterRemoteSuccess(request);
    co_await async::checkCancellation();
    std::optional<DesktopBridgeEvent> taskEvent;
    if (method == "cloudRequest") {
        std::exception_ptr failure;
        try {
            taskEvent = co_await recordCloudRequestTaskRef(request, result);
        } catch (const async::TaskCancelled&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        // The task event stream brings the task's state to the store later.
        if (failure) logLocalFollowUpFailure("task record", request, failure);
    }
    co_await async::checkCancellation();
    runFollowUpWork(request);
    logRequestLifecycle("succeeded", request);
    JSONValue injected = co_await injectingPreviewFields(std::move(result), request);
    auto events = DesktopBridgeEventPlanner::events(method);
    if (taskEvent) events.push_back(std::move(*taskEvent));
    co_return DesktopBridgeReply{DesktopBridgeResponse::success(request.id, std::move(injected)), std::move(events)};
}

async::Task<JSONValue> DesktopBridgeHost::injectingPreviewFields(JSONValue result, DesktopBridgeRequest request) {
    const auto injector = services_.previewInjector;  // kept alive until the enriched value is back
    if (!injector) co_return result;
    co_return co_await injector->injectingPreviewFieldsOffMain(std::move(result), std::move(request));
}

DesktopBridgeReply DesktopBridgeHost::answer(const DesktopBridgeRequest& request, JSONValue result,
                                             std::vector<DesktopBridgeEvent> events) {
    logRequestLifecycle("succeeded", request);
    return DesktopBridgeReply{DesktopBridgeResponse::success(request.id, std::move(result)), std::move(events)};
}

void DesktopBridgeHost::runFollowUpWork(const DesktopBridgeRequest& request) {
    const auto commands = services_.commands;
    if (!commands) return;
    if (const auto petId = petRuntimePrewarmPetId(request)) commands->prewarmPetRuntime(*petId);
    if (request.method == "setBehaviorSetting") commands->refreshBehaviorSettings();
    if (shouldRefreshNativeState(request)) commands->refreshDesktopState();
}

DesktopBridgeReply DesktopBridgeHost::failureReply(const DesktopBridgeRequest& request,
                                                   const std::exception_ptr& error) {
    // The method and id come from the page; the failure's details never reach the log.
    const std::string method = bridgelog::escaped(request.method);
    const std::string id = " id=" + bridgelog::escaped(request.id);
    try {
        std::rethrow_exception(error);
    } catch (const async::TaskCancelled&) {
        logRequestLifecycle("cancelled", request);
        return DesktopBridgeReply{
            DesktopBridgeResponse::failure(request.id, "request_cancelled", "Request was cancelled"), {}};
    } catch (const DesktopBridgeFailure& failure) {
        logLastingFailure(method, id, " code=" + bridgelog::escaped(failure.code) +
                                         " message=" + bridgelog::escaped(failure.message));
        return DesktopBridgeReply{
            DesktopBridgeResponse::failure(request.id, failure.code, failure.message, failure.details), {}};
    } catch (const std::exception& other) {
        const std::string description = other.what();
        logLastingFailure(method, id, " error=" + bridgelog::escaped(description));
        return DesktopBridgeReply{DesktopBridgeResponse::failure(request.id, "native_error", description), {}};
    } catch (...) {
        const std::string description = "Unknown native error";
        logLastingFailure(method, id, " error=" + description);
        return DesktopBridgeReply{DesktopBridgeResponse::failure(request.id, "native_error", description), {}};
    }
}

void DesktopBridgeHost::logLastingFailure(const std::string& method, const std::string& id,
                                          const std::string& failure) {
    {
        std::lock_guard lock(loggedFailuresMutex_);
        auto& logged = loggedFailures_[method];
        if (logged == failure) return;
        logged = failure;
    }
    log("Plovtern control bridge request failed: " + method + id + failure);
}

void DesktopBridgeHost::methodSucceeded(const std::string& method) {
    std::lock_guard lock(loggedFailuresMutex_);
    loggedFailures_.erase(bridgelog::escaped(method));
}

std::optional<std::string> DesktopBridgeHost::petRuntimePrewarmPetId(const DesktopBridgeRequest& request) {
    try {
        if (request.method == "setPetActive") {
            const SetDesktopPetActiveBridgeInput input(request);
            if (input.active) return input.petId;
            return std::nullopt;
        }
        if (request.method == "applyActionVersion") return ApplyActionVersionBridgeInput(request).petId;
    } catch (const std::exception&) {
        // A request that does not parse names no pet; its handler reports the parameters.
    }
    return std::nullopt;
}

bool DesktopBridgeHost::shouldRefreshNativeState(const DesktopBridgeRequest& request) {
    const auto& method = request.method;
    if (method == "setPetActive" || method == "applyActionVersion" || method == "deleteActionVersion" ||
        method == "setAppearanceSetting" || method == "removeLocalPetCache") {
        return true;
    }
    if (method == "cloudRequest") return isPetConfigMutation(request) || isPetDeleteMutation(request);
    return false;
}

}  // namespace plovtern

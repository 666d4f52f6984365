// The dispatcher: the method table's entry for a request, else the change path (the native preparation, a
// local change, else the API client and the local clean-up after it), the follow-up work after a successful
// change, and every outcome turned into exactly one reply.
#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>

#include "bridge/DesktopBridgeCloudCalls.hpp"
#include "bridge/DesktopBridgeGenerationTasks.hpp"
#include "bridge/DesktopBridgeHost.hpp"
#include "bridge/DesktopBridgeLocalMutations.hpp"
#include "bridge/DesktopBridgeLogText.hpp"
#include "bridge/DesktopBridgeParameters.hpp"
#include "platform/Log.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "preview/DesktopPreviewPayloadInjector.hpp"

namespace plovtern {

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
    // The table's entry answers, unless it leaves the request to the change path.
    if (const auto entry = methods_.find(request.method); entry != methods_.end()) {
        if (auto reply = co_await entry->second(request)) co_return std::move(*reply);
    }
    co_return co_await change(std::move(request));
}

async::Task<DesktopBridgeReply> DesktopBridgeHost::change(DesktopBridgeRequest request) {
    const std::string& method = request.method;
    co_await handlers_.cloudCalls->prepareNativeSideEffects(request);
    co_await async::checkCancellation();

    // Local-first mutations. The local change stays even when the request is cancelled now.
    if (auto local = co_await handlers_.localMutations->handleLocalMutation(request)) {
        co_await async::checkCancellation();
        runFollowUpWork(request);
        context_->logRequestLifecycle("succeeded", request);
        co_return std::move(*local);
    }

    // Everything else is the API client's.
    const auto apiClient = services().apiClient;  // the invocation refers to it until it is done
    if (!apiClient) throw std::logic_error("The desktop API client is missing");
    JSONValue result = co_await apiClient->invoke(request);
    // The cloud has made the change: the device follows even when the request was cancelled meanwhile, and no
    // local work after this point turns the reply into a failure (a failed clean-up is logged and kept).
    co_await handlers_.cloudCalls->cleanUpLocallyAfterRemoteSuccess(request);
    co_await async::checkCancellation();
    std::optional<DesktopBridgeEvent> taskEvent;
    if (method == "cloudRequest") {
        // The task event stream brings the task's state to the store later.
        auto recorded = co_await async::attempt(handlers_.generationTasks->recordCloudRequestTaskRef(request, result));
        if (recorded.failure) {
            DesktopBridgeCloudCalls::logLocalFollowUpFailure("task record", request, recorded.failure);
        } else {
            taskEvent = std::move(*recorded.value);
        }
    }
    co_await async::checkCancellation();
    runFollowUpWork(request);
    context_->logRequestLifecycle("succeeded", request);
    JSONValue injected = co_await context_->injectingPreviewFields(std::move(result), request);
    auto events = DesktopBridgeEventPlanner::events(method);
    if (taskEvent) events.push_back(std::move(*taskEvent));
    co_return DesktopBridgeReply{DesktopBridgeResponse::success(request.id, std::move(injected)), std::move(events)};
}

void DesktopBridgeHost::runFollowUpWork(const DesktopBridgeRequest& request) {
    const auto commands = services().commands;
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
        context_->logRequestLifecycle("cancelled", request);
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
    if (method == "cloudRequest") {
        return DesktopBridgeCloudCalls::isPetConfigMutation(request) ||
               DesktopBridgeCloudCalls::isPetDeleteMutation(request);
    }
    return false;
}

}  // namespace plovtern

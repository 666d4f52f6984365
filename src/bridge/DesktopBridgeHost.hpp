#pragma once

// The native end of the control panel bridge, one per control panel window. It reads every script message
// of the page, runs each request as its own cancellable task through the dispatcher (a newer request with
// the same id supersedes the older one), turns the reply into a script off the main executor, evaluates it
// in the page and then pushes the reply's change events in order. Other parts of the application push
// events of their own through emit().
//
// Confined to the main executor: every member is called there, and the request tasks run there.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/DesktopBridgeContext.hpp"
#include "bridge/DesktopBridgeHostServices.hpp"
#include "bridge/DesktopBridgeMethodTable.hpp"
#include "bridge/DesktopBridgeProtocol.hpp"
#include "platform/JSONValue.hpp"
#include "platform/UUID.hpp"
#include "platform/async/Async.hpp"

namespace plovtern {

// Where the host's scripts are evaluated: the control panel's web view.
class DesktopBridgeScriptEvaluating {
public:
    virtual ~DesktopBridgeScriptEvaluating() = default;
    virtual void evaluateBridgeScript(const std::string& script) = 0;
};

// One request in flight.
struct PendingDesktopBridgeRequest {
    UUID token;
    async::TaskHandle<void> task;
};

class DesktopBridgeHost final : public std::enable_shared_from_this<DesktopBridgeHost> {
    struct Private {};

public:
    // The origin of the control panel's own resource scheme.
    static constexpr std::string_view controlPanelOrigin = "yarrin-control://app";

    static std::shared_ptr<DesktopBridgeHost> make(DesktopBridgeHostServices services);
    DesktopBridgeHost(Private, DesktopBridgeHostServices services);
    // Releases the fields; cancels nothing and sends nothing.
    ~DesktopBridgeHost();
    DesktopBridgeHost(const DesktopBridgeHost&) = delete;
    DesktopBridgeHost& operator=(const DesktopBridgeHost&) = delete;

    const DesktopBridgeHostServices& services() const { return context_->services(); }
    // The handlers behind the method table, for the tests that reach one of them directly.
    const DesktopBridgeHandlers& handlers() const { return handlers_; }

    // ---- entry points (main executor)

    // A script message of the page. Messages from an untrusted origin or a sub-frame are dropped; a diagnostic
    // is logged (level "error" only); a request is received; anything else gets the invalid-request reply.
    void userContentControllerDidReceive(const JSONValue& body, const std::string& frameOrigin, bool isMainFrame);
    // Starts the request's task, cancelling one in flight under the same id.
    void receive(DesktopBridgeRequest request);
    // Cancels every request in flight: none of them answers.
    void cancelPendingRequests();
    // Pushes one event record to the page now; dropped without an evaluator.
    void emit(const std::string& event, const JSONValue& payload);

    // The web view's evaluator, held weakly; none drops replies and events.
    void setScriptEvaluator(std::weak_ptr<DesktopBridgeScriptEvaluating> evaluator);
    void clearScriptEvaluator();

    // ---- the dispatcher: always one reply, never throws (cancellation becomes "request_cancelled")
    async::Task<DesktopBridgeReply> handle(DesktopBridgeRequest request);

    // ---- what a request asks of the host after a successful change, read from the request alone; the bridge
    // message fuzzer feeds these arbitrary requests
    // The pet to prewarm after a successful change: an activated pet, or the pet of an applied version.
    static std::optional<std::string> petRuntimePrewarmPetId(const DesktopBridgeRequest& request);
    // Whether the native desktop state must follow a successful change.
    static bool shouldRefreshNativeState(const DesktopBridgeRequest& request);

    // Requests in flight; the control panel benchmark waits until none is left.
    std::size_t pendingRequestCount() const { return pendingRequests_.size(); }

private:
    static constexpr std::string_view fileIOQueueLabel = "Plovtern.DesktopBridgeHost.FileIO";
    static constexpr std::string_view responseSerializationQueueLabel =
        "Plovtern.DesktopBridgeHost.ResponseSerialization";

    static async::Task<void> runRequest(std::weak_ptr<DesktopBridgeHost> weakHost, std::string id, UUID token,
                                        DesktopBridgeRequest request);
    void sendInvalidRequestResponse();
    void send(const JSONValue& reply);
    async::Task<std::optional<std::string>> makeBridgeResolutionScript(JSONValue reply);
    void completePendingRequest(const std::string& id, const UUID& token);
    bool shouldContinuePendingRequest(const std::string& id, const UUID& token, bool cancelled) const;
    void evaluate(const std::string& script);

    // The dispatcher's stages: the method table's entry, else the change path (the native preparation, then a
    // local change, else the API client with the local clean-up after it).
    async::Task<DesktopBridgeReply> dispatch(DesktopBridgeRequest request);
    async::Task<DesktopBridgeReply> change(DesktopBridgeRequest request);
    void runFollowUpWork(const DesktopBridgeRequest& request);
    DesktopBridgeReply failureReply(const DesktopBridgeRequest& request, const std::exception_ptr& error);
    // A method's failure is logged when it starts and when its text changes; the same failure again (the page
    // asks on every opening while the cloud is away) is not, until a request of that method succeeds.
    // The id differs on every request and so is no part of the failure.
    void logLastingFailure(const std::string& method, const std::string& id, const std::string& failure);
    void methodSucceeded(const std::string& method);

    std::shared_ptr<DesktopBridgeContext> context_;
    DesktopBridgeHandlers handlers_;
    // Method -> its handler's entry; a method without one takes the change path.
    DesktopBridgeMethodTable methods_;
    std::weak_ptr<DesktopBridgeScriptEvaluating> scriptEvaluator_;
    std::map<std::string, PendingDesktopBridgeRequest> pendingRequests_;
    // Method -> the failure last logged for it.
    std::mutex loggedFailuresMutex_;
    std::map<std::string, std::string, std::less<>> loggedFailures_;
};

}  // namespace plovtern

// The host's side of the conversation with the page: reading script messages, one task per request, replies
// and events as evaluated scripts.
#include "bridge/DesktopBridgeHost.hpp"

#include "bridge/DesktopBridgeLogText.hpp"
#include "platform/Log.hpp"

namespace plovtern {

std::shared_ptr<DesktopBridgeHost> DesktopBridgeHost::make(DesktopBridgeHostServices services) {
    auto host = std::make_shared<DesktopBridgeHost>(Private{}, std::move(services));
    // The install events of the handlers reach the page through the host, while there is one.
    host->context_->setEventSink(
        [weakHost = host->weak_from_this()](const std::string& event, const JSONValue& payload) {
            if (const auto strong = weakHost.lock()) strong->emit(event, payload);
        });
    return host;
}

DesktopBridgeHost::DesktopBridgeHost(Private, DesktopBridgeHostServices services)
    : context_(std::make_shared<DesktopBridgeContext>(std::move(services))),
      handlers_(DesktopBridgeHandlers::make(context_)),
      methods_(makeDesktopBridgeMethodTable(handlers_, context_)) {}

DesktopBridgeHost::~DesktopBridgeHost() = default;

void DesktopBridgeHost::userContentControllerDidReceive(const JSONValue& body, const std::string& frameOrigin,
                                                        bool isMainFrame) {
    // Only the control panel's own page may drive the native side; the body of anything else is not even read.
    if (!isMainFrame || !services().trustedOrigins.contains(frameOrigin)) {
        log("Plovtern control bridge dropped a message from an untrusted origin");
        return;
    }
    if (const auto diagnostic = DesktopBridgeDiagnosticLog::fromBody(body)) {
        if (diagnostic->level == "error") {
            log("Plovtern control web diagnostic " + diagnostic->level + ": " +
                bridgelog::escaped(bridgelog::capped(diagnostic->message, bridgelog::diagnosticMessageLimit)));
        }
        return;
    }
    if (auto request = DesktopBridgeRequest::fromBody(body)) {
        receive(std::move(*request));
        return;
    }
    sendInvalidRequestResponse();
}

void DesktopBridgeHost::receive(DesktopBridgeRequest request) {
    context_->logRequestLifecycle("received", request);
    if (const auto older = pendingRequests_.find(request.id); older != pendingRequests_.end()) {
        older->second.task.cancel();
    }
    const UUID token = UUID::random();
    std::string id = request.id;
    // The task is queued, not started: its entry below is in place before its first check.
    auto task = async::spawn(*services().mainExecutor, runRequest(weak_from_this(), id, token, std::move(request)));
    pendingRequests_.insert_or_assign(std::move(id), PendingDesktopBridgeRequest{token, std::move(task)});
}

async::Task<void> DesktopBridgeHost::runRequest(std::weak_ptr<DesktopBridgeHost> weakHost, std::string id, UUID token,
                                                DesktopBridgeRequest request) {
    const auto host = weakHost.lock();
    if (!host) co_return;
    try {
        const bool cancelledBefore = co_await async::cancellationRequested();
        if (!host->shouldContinuePendingRequest(id, token, cancelledBefore)) {
            host->completePendingRequest(id, token);
            co_return;
        }

        DesktopBridgeReply reply = co_await host->handle(std::move(request));
        const bool cancelledHandling = co_await async::cancellationRequested();
        if (!host->shouldContinuePendingRequest(id, token, cancelledHandling)) {
            host->completePendingRequest(id, token);
            co_return;
        }

        std::optional<std::string> script = co_await host->makeBridgeResolutionScript(std::move(reply.reply));
        const bool cancelledSerializing = co_await async::cancellationRequested();
        if (!host->shouldContinuePendingRequest(id, token, cancelledSerializing)) {
            host->completePendingRequest(id, token);
            co_return;
        }

        // From here to the end nothing suspends: the reply reaches the page before its events, and both before
        // the entry goes.
        if (!script) {
            // The page has no timeout: answer the promise with a failure rather than leave it pending.
            const auto mended = DesktopBridgeScripts::scriptJSON(DesktopBridgeResponse::failure(
                id, "native_error", "Bridge reply could not be serialized"));
            if (mended) script = DesktopBridgeScripts::resolveCall(*mended);
        }
        if (script) host->evaluate(*script);
        for (const auto& event : reply.events) host->emit(event.name, event.payload);
        host->completePendingRequest(id, token);
    } catch (const async::TaskCancelled&) {
        // Cancelled while waiting: nothing goes to the page, and a newer entry under this id stays.
        host->completePendingRequest(id, token);
    }
}

void DesktopBridgeHost::sendInvalidRequestResponse() { send(DesktopBridgeResponse::invalidRequest()); }

void DesktopBridgeHost::send(const JSONValue& reply) {
    if (const auto json = DesktopBridgeScripts::scriptJSON(reply)) evaluate(DesktopBridgeScripts::resolveCall(*json));
}

async::Task<std::optional<std::string>> DesktopBridgeHost::makeBridgeResolutionScript(JSONValue reply) {
    // Replies may hold whole pet libraries: write them off the main executor.
    const auto queue = services().responseSerializationQueue;
    auto work = [reply = std::move(reply)]() -> std::optional<std::string> {
        const auto json = DesktopBridgeScripts::scriptJSON(reply);
        if (!json) return std::nullopt;
        return DesktopBridgeScripts::resolveCall(*json);
    };
    co_return co_await async::runBlocking(*queue, std::move(work));
}

void DesktopBridgeHost::emit(const std::string& event, const JSONValue& payload) {
    const auto json = DesktopBridgeScripts::scriptJSON(DesktopBridgeResponse::event(event, payload));
    if (!json) return;
    evaluate(DesktopBridgeScripts::emitCall(*json));
}

void DesktopBridgeHost::cancelPendingRequests() {
    auto pending = std::exchange(pendingRequests_, {});
    for (const auto& [id, entry] : pending) entry.task.cancel();
}

void DesktopBridgeHost::completePendingRequest(const std::string& id, const UUID& token) {
    const auto entry = pendingRequests_.find(id);
    if (entry != pendingRequests_.end() && entry->second.token == token) pendingRequests_.erase(entry);
}

bool DesktopBridgeHost::shouldContinuePendingRequest(const std::string& id, const UUID& token, bool cancelled) const {
    if (cancelled) return false;
    const auto entry = pendingRequests_.find(id);
    return entry != pendingRequests_.end() && entry->second.token == token;
}

void DesktopBridgeHost::setScriptEvaluator(std::weak_ptr<DesktopBridgeScriptEvaluating> evaluator) {
    scriptEvaluator_ = std::move(evaluator);
}

void DesktopBridgeHost::clearScriptEvaluator() { scriptEvaluator_.reset(); }

void DesktopBridgeHost::evaluate(const std::string& script) {
    if (const auto evaluator = scriptEvaluator_.lock()) evaluator->evaluateBridgeScript(script);
}

}  // namespace plovtern

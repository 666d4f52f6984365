#pragma once

// What every handler of the bridge host shares: the services the host was built with, the file-I/O queue, the
// diagnostics switch and the way back to the page for events. Made once by the host; confined to the main
// executor like the host.

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bridge/DesktopBridgeHostServices.hpp"
#include "bridge/DesktopBridgeProtocol.hpp"
#include "platform/JSONValue.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

class DesktopBridgeContext {
public:
    explicit DesktopBridgeContext(DesktopBridgeHostServices services);

    const DesktopBridgeHostServices& services() const { return services_; }

    // Runs work on the file-I/O queue, one item at a time in submission order, and resumes on the main
    // executor with its value or its error.
    template <class Work>
    auto performFileIO(Work work) -> async::Task<std::invoke_result_t<Work&>> {
        auto queue = services_.fileIOQueue;
        co_return co_await async::runBlocking(*queue, std::move(work));
    }

    // Pushes one event record to the page now (through the host); dropped without a host or an evaluator.
    void emit(const std::string& event, const JSONValue& payload) const;
    void setEventSink(std::function<void(const std::string&, const JSONValue&)> sink) { eventSink_ = std::move(sink); }

    // A diagnostics line for a request's step, only while PLOVTERN_BRIDGE_DIAGNOSTICS is "1".
    void logRequestLifecycle(const std::string& state, const DesktopBridgeRequest& request) const;
    bool diagnosticsEnabled() const { return diagnosticsEnabled_; }
    // A method's success: its lifecycle line and its reply with the events that follow it.
    DesktopBridgeReply answer(const DesktopBridgeRequest& request, JSONValue result,
                              std::vector<DesktopBridgeEvent> events = {}) const;

    // The preview fields the injector adds to a reply; the value as it is without an injector.
    async::Task<JSONValue> injectingPreviewFields(JSONValue result, DesktopBridgeRequest request) const;

    // The time the host writes into its own records: ISO 8601, UTC, whole seconds.
    static std::string bridgeTimestamp();
    // "app_unavailable": the application runs without its device state store.
    static DesktopBridgeFailure localDeviceStateStoreUnavailable();

private:
    DesktopBridgeHostServices services_;
    bool diagnosticsEnabled_ = false;
    std::function<void(const std::string&, const JSONValue&)> eventSink_;
};

}  // namespace plovtern

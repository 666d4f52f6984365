// What the bridge host's handlers share: the diagnostics lines, the replies of methods that succeed, the
// preview fields of a reply and the host's own timestamps.
#include "bridge/DesktopBridgeContext.hpp"

#include <chrono>

#include "bridge/DesktopBridgeLogText.hpp"
#include "platform/ISO8601.hpp"
#include "platform/Log.hpp"
#include "preview/DesktopPreviewPayloadInjector.hpp"

namespace plovtern {

namespace {

// Handlers share one object that owns the host's services and gives them the steps around a reply.
// A successful method ends in answer, which logs the step and packs result and events together,
// while emit skips the reply and hands an event straight to the sink. The diagnostics switch is
// read once, at construction, so a later change to the environment has no effect on it.
constexpr std::string_view diagnosticsVariable = "PLOVTERN_BRIDGE_DIAGNOSTICS";

// True exactly when PLOVTERN_BRIDGE_DIAGNOSTICS is "1".
bool bridgeDiagnosticsEnabled(const Environment& environment) { return environment.value(diagnosticsVariable) == "1"; }

}  // namespace

// services_ is declared before diagnosticsEnabled_ and so is initialised first; the switch has to
// read the member, because the parameter has been moved from by then.
DesktopBridgeContext::DesktopBridgeContext(DesktopBridgeHostServices services)
    : services_(std::move(services)), diagnosticsEnabled_(bridgeDiagnosticsEnabled(services_.environment)) {}

void DesktopBridgeContext::emit(const std::string& event, const JSONValue& payload) const {
    // Calling an empty std::function throws std::bad_function_call, so an event that comes before
    // setEventSink is dropped here.
    if (eventSink_) eventSink_(event, payload);
}

void DesktopBridgeContext::logRequestLifecycle(const std::string& state, const DesktopBridgeRequest& request) const {
    if (!diagnosticsEnabled_) return;
    // state goes into the line unescaped, unlike the method and id, so pass fixed words such as
    // "cancelled".
    log("Plovtern control bridge request " + state + ": " + bridgelog::escaped(request.method) +
        " id=" + bridgelog::escaped(request.id));
}

DesktopBridgeReply DesktopBridgeContext::answer(const DesktopBridgeRequest& request, JSONValue result,
                                                std::vector<DesktopBridgeEvent> events) const {
    logRequestLifecycle("succeeded", request);
    return DesktopBridgeReply{DesktopBridgeResponse::success(request.id, std::move(result)), std::move(events)};
}

async::Task<JSONValue> DesktopBridgeContext::injectingPreviewFields(JSONValue result,
                                                                    DesktopBridgeRequest request) const {
    const auto injector = services_.previewInjector;  // kept alive until the enriched value is back
    if (!injector) co_return result;
    co_return co_await injector->injectingPreviewFieldsOffMain(std::move(result), std::move(request));
}

std::string DesktopBridgeContext::bridgeTimestamp() { return formatISO8601(std::chrono::system_clock::now()); }

DesktopBridgeFailure DesktopBridgeContext::localDeviceStateStoreUnavailable() {
    return DesktopBridgeFailure("app_unavailable", "Local device state store is unavailable");
}

}  // namespace plovtern

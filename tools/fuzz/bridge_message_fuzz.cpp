// Any bytes as the JSON text of one script message of the control panel page, read as the web view and the
// bridge host read a message: read into a JSONValue under the nesting limit, read as a diagnostic or a request,
// and then every parameter record built from the request, with the host's own pure decisions about it. A
// parameter record either reads or fails with "invalid_params" without details; the decisions never fail; the
// failure reply the host would send for the request can always be written as a script.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "FuzzJSON.hpp"
#include "FuzzSupport.hpp"
#include "bridge/DesktopBridgeCloudCalls.hpp"
#include "bridge/DesktopBridgeGenerationTasks.hpp"
#include "bridge/DesktopBridgeHost.hpp"
#include "bridge/DesktopBridgeLogText.hpp"
#include "bridge/DesktopBridgeParameters.hpp"
#include "bridge/DesktopBridgeProtocol.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace {

using namespace plovtern;

// Builds one parameter record; a failure must be the readers' own.
void readParameters(const std::function<void()>& read) {
    try {
        read();
    } catch (const DesktopBridgeFailure& failure) {
        if (failure.code != "invalid_params" || failure.details) fuzz::contractBroken();
        if (!DesktopBridgeScripts::scriptJSON(DesktopBridgeResponse::failure("id", failure.code, failure.message))) {
            fuzz::contractBroken();
        }
    }
}

void readEveryParameterRecord(const DesktopBridgeRequest& request, const DesktopPolicyProvider& policyProvider) {
    readParameters([&] { (void)InstallDesktopPetBridgeInput(request); });
    readParameters([&] { (void)InstalledActionVersionsBridgeInput(request); });
    readParameters([&] { (void)PrepareActionVersionPreviewBridgeInput(request); });
    readParameters([&] { (void)PreviewPetActionBridgeInput(request); });
    readParameters([&] { (void)ListDirectorManualTriggersBridgeInput(request); });
    readParameters([&] { (void)TriggerDirectorManualActionBridgeInput(request); });
    readParameters([&] { (void)TriggerPetCrossScreenTraverseBridgeInput(request); });
    readParameters([&] { (void)NativeBehaviorSettingBridgeInput(request); });
    readParameters([&] { (void)SetLaunchAtLoginEnabledBridgeInput(request); });
    readParameters([&] { (void)PreviewPetDisplaySettingsBridgeInput(request, policyProvider); });
    readParameters([&] { (void)UploadGenerationReferenceImageBridgeInput(request); });
    readParameters([&] { (void)BoolBridgeInput(request); });
    readParameters([&] { (void)SelectPetBridgeInput(request); });
    readParameters([&] { (void)SetDesktopPetActiveBridgeInput(request); });
    readParameters([&] { (void)ApplyActionVersionBridgeInput(request).binding(); });
    readParameters([&] { (void)SettingBridgeInput(request); });
    readParameters([&] { (void)DeleteActionVersionBridgeInput(request); });
    readParameters([&] { (void)OpenExternalUrlBridgeInput(request); });
    readParameters([&] {
        const auto cloud = CloudRequestBridgeInput::from(request);
        if (!cloud) return;
        (void)cloud->pathPetId("config");
        (void)cloud->pathPetId("pinned");
        (void)cloud->petDeletePetId();
        (void)DesktopBridgeGenerationTasks::generationTaskDeleteTaskId(cloud->path);
        (void)DesktopBridgeGenerationTasks::isGenerationTaskMutation(cloud->method, cloud->path);
    });

    // The host's decisions on a request that has not been checked: none of them may fail.
    try {
        (void)DesktopBridgeHost::shouldRefreshNativeState(request);
        (void)DesktopBridgeHost::petRuntimePrewarmPetId(request);
        (void)DesktopBridgeCloudCalls::hasLocalCleanUpAfterRemoteSuccess(request);
    } catch (...) {
        fuzz::contractBroken();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& policyProvider = DesktopPolicyProvider::fallback();
    const std::optional<JSONValue> body = fuzz::jsonOf(data, size);
    if (!body) return 0;  // the host answers the fixed invalid-request reply

    if (const auto diagnostic = DesktopBridgeDiagnosticLog::fromBody(*body)) {
        (void)bridgelog::escaped(bridgelog::capped(diagnostic->message, bridgelog::diagnosticMessageLimit));
        return 0;
    }
    const auto request = DesktopBridgeRequest::fromBody(*body);
    if (!request) return 0;
    (void)bridgelog::escaped(request->method);
    // The page's id goes back in every reply, a failure's included.
    const JSONValue reply = DesktopBridgeResponse::failure(request->id, "native_error", request->method);
    if (!DesktopBridgeScripts::scriptJSON(reply)) fuzz::contractBroken();

    readEveryParameterRecord(*request, policyProvider);
    // The records that look at the method first, read as if the page had named them.
    for (const char* method : {"cloudRequest", "uploadGenerationReferenceImage", "deleteActionVersion"}) {
        if (request->method == method) continue;
        DesktopBridgeRequest named = *request;
        named.method = method;
        readParameters([&] {
            if (const auto cloud = CloudRequestBridgeInput::from(named)) (void)cloud->petDeletePetId();
        });
        readParameters([&] { (void)UploadGenerationReferenceImageBridgeInput(named); });
        try {
            (void)DesktopBridgeHost::shouldRefreshNativeState(named);
            (void)DesktopBridgeCloudCalls::hasLocalCleanUpAfterRemoteSuccess(named);
        } catch (...) {
            fuzz::contractBroken();
        }
    }
    return 0;
}

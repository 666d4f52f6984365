#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/ReleaseUpdateServices.hpp"
#include "cloud/DesktopCredentialStoring.hpp"
#include "cloud/DesktopRemoteTaskRecord.hpp"
#include "cloud/sync/DesktopLocalSyncStore.hpp"
#include "cloud/sync/DesktopOfflineReadProjection.hpp"
#include "localcache/BundledOfficialPetProvider.hpp"
#include "localcache/LocalActionVersionCache.hpp"
#include "platform/Bundle.hpp"
#include "platform/Environment.hpp"
#include "platform/CurlHTTPSession.hpp"
#include "platform/UserDefaults.hpp"
#include "platform/async/Executor.hpp"
#include "petwindow/PetWindowController.hpp"
#include "policy/DesktopAPIBackendMode.hpp"
#include "runtimehost/DesktopLocalDeviceState.hpp"
#include "runtimehost/RuntimeHostServices.hpp"

namespace plovtern {

// What the desktop API client is built from at launch.
struct DesktopAPIClientConfiguration {
    std::string baseURL;
    DesktopAPIBackendMode backendMode = DesktopAPIBackendMode::productionBackend;
    double timeout = 5.0;
    std::shared_ptr<BundledOfficialPetProvider> bundledOfficialPetProvider;  // may be null
    std::shared_ptr<DesktopOfflineReadProjection> offlineReadProjection;    // may be null
    std::optional<LocalActionVersionCache> actionVersionCache;              // the scoped local cache, when found
};

// The control panel as the rest of the shell sees it: its window and a channel for change events to the page
// (through its bridge host).
class ControlPanelWindowControlling {
public:
    virtual ~ControlPanelWindowControlling() = default;
    virtual void emit(const std::string& event, const JSONValue& payload) = 0;
    // "shell.changed", "petLibrary.changed" and "runtime.changed", each with {"source": source}.
    virtual void notifyDesktopStateChanged(const std::string& source) {
        const JSONValue payload(JSONValue::Object{{"source", JSONValue(source)}});
        for (const char* event : {"shell.changed", "petLibrary.changed", "runtime.changed"}) emit(event, payload);
    }
    // "generationTask.changed" with the task's fields and the source; then "petLibrary.changed" with the same
    // payload when the task completed, failed or was cancelled.
    virtual void notifyGenerationTaskChanged(const DesktopRemoteTaskRecord& task, const std::string& source) {
        JSONValue::Object payload{{"source", JSONValue(source)},
                                  {"taskId", JSONValue(task.taskId)},
                                  {"kind", JSONValue(task.kind)},
                                  {"status", JSONValue(task.status)},
                                  {"progressPercent", JSONValue(task.progressPercent)}};
        if (task.petId) payload.emplace("petId", JSONValue(*task.petId));
        if (task.actionIds) {
            JSONValue::Array ids;
            for (const auto& id : *task.actionIds) ids.emplace_back(id);
            payload.emplace("actionIds", JSONValue(std::move(ids)));
        }
        if (task.latestError) payload.emplace("latestError", JSONValue(*task.latestError));
        const JSONValue value(std::move(payload));
        emit("generationTask.changed", value);
        if (task.status == "completed" || task.status == "failed" || task.status == "cancelled") {
            emit("petLibrary.changed", value);
        }
    }
    // "download.changed" with kind "release.download" and the step's fields.
    virtual void notifyReleaseDownloadProgress(const ReleaseUpdateDownloadProgress& progress) {
        emit("download.changed", releaseDownloadProgressPayload(progress));
    }
    // Brings the window forward.
    virtual void showWindow() {}
    // Runs once: the bridge's pending requests are cancelled and the page's message handler removed.
    virtual void cleanupControlPanel() {}
    virtual void close() {}
};

// What the process hands the application delegate: where it runs, what it reads, where it keeps its files,
// and the services that are built elsewhere. Tests fill it with temporary folders and a manual executor.
struct MacAppDelegateContext {
    // The desktop and the main actor (its executor), with what every pet window gets from them.
    PetWindowServices window;
    std::shared_ptr<async::Executor> background;  // runtime actors, prewarms, store writes
    Environment environment;
    std::optional<Bundle> mainBundle;
    std::optional<std::filesystem::path> resourceRoot;                 // the core resources, when found
    std::optional<std::filesystem::path> applicationSupportDirectory;  // none: it cannot be found or made
    std::shared_ptr<UserDefaults> standardUserDefaults;
    std::function<double()> randomSample;  // uniform in [0, 1); none: a seeded engine

    // The local device state store; none, or an answer of none: the application runs without one.
    std::function<std::shared_ptr<DesktopLocalDeviceStateStoring>()> openLocalDeviceStateStore;
    // The desktop API client; none: the cloud client over `http`, or without it the local client that answers
    // from the built-in pets and the cache.
    std::function<std::shared_ptr<RuntimeHostAPIClient>(const DesktopAPIClientConfiguration&)> makeAPIClient;
    // The HTTP session every API client shares (requests, event streams and downloads); none: no cloud client.
    std::shared_ptr<CurlHTTPSession> http;
    // Where the device session keeps its refresh token and bootstrap secret; none: no cloud client.
    std::shared_ptr<const DesktopCredentialStoring> credentialStore;
    // The local sync store (outbox, mirrored tasks, sync scopes); none, or an answer of none: no outbox sync
    // and no generation-task stream for the whole run.
    std::function<std::shared_ptr<DesktopLocalSyncStore>()> openLocalSyncStore;
    // The control panel; none, or an answer of none: the application runs without one.
    std::function<std::shared_ptr<ControlPanelWindowControlling>()> makeControlPanel;
    // The release update services; without them the application neither checks nor downloads releases.
    ReleaseUpdateServices releaseUpdates;

    // The process's own: the environment, main bundle and resources, the XDG folders (the data folder made
    // when missing) and the user defaults file under the config folder.
    static MacAppDelegateContext live(Desktop desktop, std::shared_ptr<async::Executor> main,
                                      std::shared_ptr<async::Executor> background, Environment environment);
};

}  // namespace plovtern

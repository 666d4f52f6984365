#pragma once

// The control panel as the rest of the application sees it: its window and a channel for change events to
// the page, through its bridge host.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/DesktopBridgeHost.hpp"
#include "cloud/DesktopRemoteTaskRecord.hpp"
#include "cloud/DesktopServiceReadinessChecking.hpp"
#include "controlpanel/ControlPanelSource.hpp"
#include "platform/Geometry.hpp"
#include "platform/JSONValue.hpp"
#include "updates/DesktopReleaseStatus.hpp"

namespace plovtern {

class LocalPreviewService;
class UserDefaults;
class Screens;

// What the control panel window asks of the application.
struct ControlPanelWindowCommands {
    std::function<void()> onServiceReady;
    std::function<void()> onCursorRefreshRequested;
    // The person closed the window (not the quit's clean-up): what the page only showed for a look ends with it.
    std::function<void()> onWindowClosed;
};

// The page's views by the address fragment the page keeps them in: the pets, and one pet's size and look (its
// details, at the size slider).
inline constexpr std::string_view controlPanelPetsRoute = "#pets";
std::string controlPanelPetSizeRoute(const std::string& petId);

// How long a load of the control panel page may take before it is given up and the retry page shown.
inline constexpr double controlPanelPageLoadTimeoutSeconds = 60;

// What the control panel is built with besides its bridge host's services and the shell's commands.
struct ControlPanelWindowOptions {
    // Where the page comes from; none: there is no page to load (logged).
    std::optional<ControlPanelSource> controlSource;
    std::shared_ptr<const DesktopServiceReadinessChecking> readinessChecker;
    // Whether the device holds an account session, told to the page with the cloud's reachability; none: the
    // page hears "not signed in".
    std::function<async::Task<bool>()> accountSessionCheck;
    // While the page is shown, the service is asked this often whether it can be reached, so the page hears of
    // the cloud going and coming back within seconds, and nothing is asked while the window is closed.
    double reachabilityCheckIntervalSeconds = 5;
    // Registered for the policy's preview scheme when present.
    std::shared_ptr<LocalPreviewService> previewService;
    // Where the window's frame is kept between launches; none: it is not kept.
    std::shared_ptr<UserDefaults> frameDefaults;
    // The screens the window's frame is fitted into; none: the window is only centered on the main screen.
    std::shared_ptr<const Screens> screens;
    // Where the pets stand on a screen of this visible frame until one is moved: the window's first frame opens
    // beside them, not under them (they stay above every window). None: it opens centred.
    std::function<std::vector<Rect>(const Rect& visibleFrame)> petPlaces;
    // Seconds on the main executor's clock from the start of a page load to giving it up.
    double pageLoadTimeoutSeconds = controlPanelPageLoadTimeoutSeconds;
};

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
    // Carries out a request of the application's own the way the page's requests are carried out: the same
    // handling and follow-up work, the same change events to the page; the reply goes to nobody. False when
    // nothing can carry it out any more.
    virtual bool performRequest(DesktopBridgeRequest) { return false; }
    // Brings the window forward.
    virtual void showWindow() {}
    // Brings the window forward showing the view at `route` (see controlPanelPetSizeRoute).
    virtual void showView(const std::string& route) {
        (void)route;
        showWindow();
    }
    // Runs once: the bridge's pending requests are cancelled and the page's message handler removed.
    virtual void cleanupControlPanel() {}
    virtual void close() {}
};

}  // namespace plovtern

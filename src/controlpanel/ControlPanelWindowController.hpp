#pragma once

// The control panel: one window whose whole content is a web view showing the control panel page. It builds the
// bridge host and wires it into the web view (the page script at document start in the main frame, the message
// handler, the host evaluating in this view), serves the page's files and the preview images through their
// schemes, loads the page, asks the cloud service whether it is ready, keeps the window's frame, turns native
// changes into events for the page and tears the web side down at the quit. Navigation stays on the trusted
// origins; a failed load, or one that has not finished in time, shows a page whose link starts the load again.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bridge/DesktopBridgeHost.hpp"
#include "controlpanel/ControlPanelWindowControlling.hpp"
#include "platform/async/Async.hpp"
#include "platform/desktop/WebView.hpp"

namespace plovtern {

class ControlPanelResourceSchemeHandler;

// The bridge's evaluator over a web view: each script guarded so that a page exception reaches console.error,
// and a failed evaluation logged, except the harmless "result type is not supported".
class WebViewBridgeScriptEvaluator final : public DesktopBridgeScriptEvaluating {
public:
    explicit WebViewBridgeScriptEvaluator(std::weak_ptr<WebView> webView) : webView_(std::move(webView)) {}
    void evaluateBridgeScript(const std::string& script) override;

private:
    std::weak_ptr<WebView> webView_;
};

class ControlPanelWindowController final : public ControlPanelWindowControlling,
                                           public std::enable_shared_from_this<ControlPanelWindowController> {
    struct Private {};

public:
    static constexpr std::string_view windowTitle = "Plovtern控制台";
    // The page at its widest: its navigation column (220) beside its view at the view's largest (1180). A wider
    // window only adds empty room to the right of the page.
    static constexpr Size windowContentSize{1400, 760};
    // Between the first frame and the pets beside it.
    static constexpr double petGap = 24;
    // The narrow page (its navigation above the view) with room for a view below it: a frame fitted to a small
    // screen is never made smaller.
    static constexpr Size windowMinimumSize{420, 360};
    static constexpr std::string_view frameName = "Plovtern.ControlPanelWindowFrame";
    static constexpr std::string_view retryURL = "plovtern-control://retry";
    static constexpr std::string_view bridgeCheckScript = "Boolean(window.yarrinDesktopHost)";
    // The source of the "shell.changed" event that tells the page whether the cloud can be reached and whether
    // the device is signed in: {"source", "reachable", "signedIn"}.
    static constexpr std::string_view cloudReachabilitySource = "cloud_reachability";
    // The source of the "shell.changed" event that takes the page to a view: {"source", "route"}.
    static constexpr std::string_view viewRequestSource = "control_panel_view";

    // Builds the web view and its window from the factory, the bridge host from the services, and starts
    // loading the page. The window is not shown yet: showWindow() does that.
    static std::shared_ptr<ControlPanelWindowController> make(const std::shared_ptr<WebViews>& webViews,
                                                              DesktopBridgeHostServices services,
                                                              ControlPanelWindowCommands commands,
                                                              ControlPanelWindowOptions options = {});
    ControlPanelWindowController(Private, std::shared_ptr<WebView> webView, std::shared_ptr<DesktopBridgeHost> host,
                                 ControlPanelWindowCommands commands, ControlPanelWindowOptions options);
    ~ControlPanelWindowController() override;

    const std::shared_ptr<DesktopBridgeHost>& bridgeHost() const { return bridgeHost_; }
    const std::shared_ptr<WebView>& webView() const { return webView_; }
    const std::shared_ptr<WebWindow>& window() const { return window_; }
    const std::optional<ControlPanelSource>& controlSource() const { return options_.controlSource; }
    const ControlPanelWindowCommands& commands() const { return commands_; }
    bool isCleanedUp() const { return isCleanedUp_; }

    // Loads the page again from its source and starts the readiness checks anew.
    void startControlPanelLoad();

    // ---- ControlPanelWindowControlling
    void emit(const std::string& event, const JSONValue& payload) override;
    // Received by the bridge host as a page's request is; false once cleaned up.
    bool performRequest(DesktopBridgeRequest request) override;
    void showWindow() override;
    // A page shown takes the route at once, one loading once it has loaded, a released one loads at it.
    void showView(const std::string& route) override;
    // Once: the readiness check is cancelled, the host's requests too, its evaluator cleared, the message
    // handler removed and loading stopped.
    void cleanupControlPanel() override;
    // The clean-up, then the window closes.
    void close() override;

private:
    void loadControlPanel();
    // Loads the address and gives the load the page-load time to finish.
    void loadPage(const std::string& url);
    void startPageLoadTimer();
    void cancelPageLoadTimer();
    void pageLoadTimedOut();
    // True when the address is the retry link (and the load started again).
    bool handleNavigationURL(const std::string& url);
    void navigationEnded(WebNavigationOutcome outcome, const std::optional<WebViewError>& error);
    void showRetryPage();
    void windowEvent(WebWindowEvent event);
    void releasePage();
    void saveWindowFrame();
    void restoreWindowFrame();
    void requestCursorRefreshAfterWindowCursorChange();
    struct CloudStatus {
        bool reachable = false;
        bool signedIn = false;
        bool operator==(const CloudStatus&) const = default;
    };
    // Checks readiness now and then every interval, for as long as the page is shown.
    void startReadinessChecks();
    void stopReadinessChecks();
    static async::Task<void> checkReadiness(std::weak_ptr<ControlPanelWindowController> weakSelf,
                                            std::shared_ptr<const DesktopServiceReadinessChecking> checker,
                                            std::function<async::Task<bool>()> accountSessionCheck,
                                            std::shared_ptr<async::Executor> main, double interval);
    // A check's outcome: logged when a lasting failure starts, changes or ends; the page told when the status
    // changed; the shell told when the service became ready.
    void readinessChecked(CloudStatus status, const std::optional<std::string>& failure);
    void emitCloudStatus();
    void emitRoute(const std::string& route);

    std::shared_ptr<WebView> webView_;
    std::shared_ptr<WebWindow> window_;
    std::shared_ptr<DesktopBridgeHost> bridgeHost_;
    std::shared_ptr<WebViewBridgeScriptEvaluator> evaluator_;
    std::shared_ptr<ControlPanelResourceSchemeHandler> controlResourceSchemeHandler_;
    ControlPanelWindowCommands commands_;
    ControlPanelWindowOptions options_;
    async::TaskSlot<> controlLoadTask_;
    std::optional<CloudStatus> cloudStatus_;
    // The readiness failure last logged, until a check succeeds.
    std::optional<std::string> loggedReadinessFailure_;
    // Armed while a load of ours is under way; its end, a newer load or the page's release disarms it.
    std::optional<async::TimerId> pageLoadTimer_;
    bool isCleanedUp_ = false;
    bool showsRetryPage_ = false;
    // Bumped by every load, retry page and release: what a page answers after it is gone is not heard.
    std::uint64_t pageGeneration_ = 0;
    // While the window is closed its page and the web engine processes behind it are let go; showing the window
    // loads the page again.
    bool pageReleased_ = false;
    // A view asked for while the page could not hear it, told once the page has loaded.
    std::optional<std::string> pendingRoute_;
    std::optional<std::string> releasedPageURL_;  // where the page was, its view in the fragment  // from showing the retry page until the next load of the control panel
};

}  // namespace plovtern

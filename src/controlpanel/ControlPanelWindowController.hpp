#pragma once

// The control panel: a web view that shows the control panel page, with the bridge's page script injected at
// document start into the main frame, the bridge host registered as the page's message handler, and the host
// evaluating its scripts in that web view. Navigation stays on the trusted origins.

#include <memory>
#include <string>

#include "bridge/DesktopBridgeHost.hpp"
#include "controlpanel/ControlPanelWindowControlling.hpp"
#include "platform/desktop/WebView.hpp"

namespace plovtern {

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
    // Builds the bridge host from the services, wires it into the web view and allows navigation only to the
    // host's trusted origins.
    static std::shared_ptr<ControlPanelWindowController> make(std::shared_ptr<WebView> webView,
                                                              DesktopBridgeHostServices services,
                                                              ControlPanelWindowCommands commands);
    ControlPanelWindowController(Private, std::shared_ptr<WebView> webView, std::shared_ptr<DesktopBridgeHost> host,
                                 ControlPanelWindowCommands commands);
    ~ControlPanelWindowController() override;

    const std::shared_ptr<DesktopBridgeHost>& bridgeHost() const { return bridgeHost_; }
    const std::shared_ptr<WebView>& webView() const { return webView_; }
    const ControlPanelWindowCommands& commands() const { return commands_; }

    // Loads a page into the web view (the control panel's own page comes with its window).
    void load(const std::string& url);

    // ---- ControlPanelWindowControlling
    void emit(const std::string& event, const JSONValue& payload) override;
    // Once: the host's requests are cancelled, its evaluator cleared, the message handler removed and loading
    // stopped.
    void cleanupControlPanel() override;
    void close() override;

    bool isCleanedUp() const { return isCleanedUp_; }

private:
    std::shared_ptr<WebView> webView_;
    std::shared_ptr<DesktopBridgeHost> bridgeHost_;
    std::shared_ptr<WebViewBridgeScriptEvaluator> evaluator_;
    ControlPanelWindowCommands commands_;
    bool isCleanedUp_ = false;
};

}  // namespace plovtern

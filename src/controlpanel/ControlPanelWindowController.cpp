#include "controlpanel/ControlPanelWindowController.hpp"

#include <nlohmann/json.hpp>

#include "bridge/DesktopBridgeProtocol.hpp"
#include "platform/Log.hpp"

namespace plovtern {

void WebViewBridgeScriptEvaluator::evaluateBridgeScript(const std::string& script) {
    const auto webView = webView_.lock();
    if (!webView) return;
    webView->evaluateJavaScript(DesktopBridgeScripts::guarded(script), [](std::optional<WebViewError> error) {
        if (!error) return;
        // A script whose last value has no web form ran all the same.
        if (error->domain == webKitErrorDomain && error->code == webKitErrorJavaScriptResultTypeIsUnsupported) return;
        log("Plovtern control bridge script failed: " + error->localizedDescription);
    });
}

std::shared_ptr<ControlPanelWindowController> ControlPanelWindowController::make(std::shared_ptr<WebView> webView,
                                                                                  DesktopBridgeHostServices services,
                                                                                  ControlPanelWindowCommands commands) {
    auto host = DesktopBridgeHost::make(std::move(services));
    auto controller =
        std::make_shared<ControlPanelWindowController>(Private{}, std::move(webView), std::move(host), std::move(commands));
    const auto& view = controller->webView_;
    view->addUserScript(UserScript{std::string(DesktopBridgeUserScript::source()),
                                   UserScriptInjectionTime::atDocumentStart, true});
    // The web view holds the handler; the handler holds the host weakly, so the controller alone owns it.
    const std::weak_ptr<DesktopBridgeHost> weakHost = controller->bridgeHost_;
    view->addScriptMessageHandler(std::string(desktopBridgeMessageHandlerName), [weakHost](const WebScriptMessage& message) {
        if (const auto host = weakHost.lock()) {
            host->userContentControllerDidReceive(message.body, message.frameOrigin, message.isMainFrame);
        }
    });
    // The page may only be one the bridge trusts; anything else would be handed the bridge's page script.
    view->setNavigationDecider([weakHost](const WebNavigationAction& action) {
        if (action.url == "about:blank") return WebNavigationPolicy::allow;
        const auto host = weakHost.lock();
        if (!host) return WebNavigationPolicy::cancel;
        if (!action.isMainFrame) return WebNavigationPolicy::allow;
        const auto& trusted = host->services().trustedOrigins;
        if (trusted.contains(webOriginOf(action.url))) return WebNavigationPolicy::allow;
        log("Plovtern control panel refused navigation to an untrusted origin");
        return WebNavigationPolicy::cancel;
    });
    controller->evaluator_ = std::make_shared<WebViewBridgeScriptEvaluator>(view);
    controller->bridgeHost_->setScriptEvaluator(controller->evaluator_);
    return controller;
}

ControlPanelWindowController::ControlPanelWindowController(Private, std::shared_ptr<WebView> webView,
                                                           std::shared_ptr<DesktopBridgeHost> host,
                                                           ControlPanelWindowCommands commands)
    : webView_(std::move(webView)), bridgeHost_(std::move(host)), commands_(std::move(commands)) {}

ControlPanelWindowController::~ControlPanelWindowController() = default;

void ControlPanelWindowController::load(const std::string& url) {
    if (!isCleanedUp_) webView_->load(url);
}

void ControlPanelWindowController::emit(const std::string& event, const JSONValue& payload) {
    bridgeHost_->emit(event, payload);
}

void ControlPanelWindowController::cleanupControlPanel() {
    if (isCleanedUp_) return;
    isCleanedUp_ = true;
    bridgeHost_->cancelPendingRequests();
    bridgeHost_->clearScriptEvaluator();
    webView_->removeScriptMessageHandler(std::string(desktopBridgeMessageHandlerName));
    webView_->setNavigationDecider(nullptr);
    webView_->stopLoading();
}

void ControlPanelWindowController::close() {}

}  // namespace plovtern

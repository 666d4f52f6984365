#include "controlpanel/ControlPanelWindowController.hpp"

#include <cmath>
#include <cstdio>
#include <sstream>
#include <utility>

#include "bridge/DesktopBridgeProtocol.hpp"
#include "controlpanel/ControlPanelResourceSchemeHandler.hpp"
#include "controlpanel/ControlPanelWindowFrame.hpp"
#include "preview/LocalPreviewService.hpp"
#include "platform/Log.hpp"
#include "platform/PercentEncoding.hpp"
#include "platform/UserDefaults.hpp"

namespace plovtern {

namespace {

// Shown in place of a page that did not load: the link starts the load again.
constexpr std::string_view retryPage = R"(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>Plovtern控制台</title>
<style>body{font:15px system-ui,sans-serif;margin:0;display:grid;place-items:center;height:100vh;background:#f6f5f2;color:#222}
main{text-align:center}a{display:inline-block;margin-top:12px;padding:8px 18px;border-radius:6px;background:#2f6df6;color:#fff;text-decoration:none}</style>
</head><body><main role="main"><h1>控制台没有加载出来</h1><p>The control panel could not be loaded.</p>
<a id="retry" href="plovtern-control://retry">重试 / Retry</a></main></body></html>)";

std::string describe(const WebViewError& error) { return error.localizedDescription; }

// What the window shows while a fresh page loads: the page's background and muted text, light and dark, as its
// style sheet has them, and no click taken.
WebViewPlaceholder loadingPlaceholder() {
    return WebViewPlaceholder{0xf4f4f1, 0x66666b, 0x1b1b1d, 0xa5a5ab, "Loading…"};
}

// The address with its fragment replaced by the route.
std::string atRoute(const std::string& address, const std::string& route) {
    return address.substr(0, address.find('#')) + route;
}

}  // namespace

std::string controlPanelPetSizeRoute(const std::string& petId) {
    // As the page encodes a pet id in its address: every character but letters, digits and -_.!~*'().
    return "#pet/" + percentEncode(petId, "-_.!~*'()") + "/size";
}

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

std::shared_ptr<ControlPanelWindowController> ControlPanelWindowController::make(
    const std::shared_ptr<WebViews>& webViews, DesktopBridgeHostServices services, ControlPanelWindowCommands commands,
    ControlPanelWindowOptions options) {
    auto webView = webViews->makeWebView();
    if (!webView) return nullptr;  // no web engine this run: no control panel
    webView->setLoadingPlaceholder(loadingPlaceholder());
    auto host = DesktopBridgeHost::make(std::move(services));
    auto controller = std::make_shared<ControlPanelWindowController>(Private{}, webView, std::move(host),
                                                                     std::move(commands), std::move(options));
    const std::weak_ptr<ControlPanelWindowController> weakSelf = controller;
    const std::weak_ptr<DesktopBridgeHost> weakHost = controller->bridgeHost_;

    webView->addUserScript(UserScript{std::string(DesktopBridgeUserScript::source()),
                                      UserScriptInjectionTime::atDocumentStart, true});
    // The web view holds the handler; the handler holds the host weakly, so the controller alone owns it.
    webView->addScriptMessageHandler(std::string(desktopBridgeMessageHandlerName),
                                     [weakHost](const WebScriptMessage& message) {
                                         if (const auto host = weakHost.lock()) {
                                             host->userContentControllerDidReceive(message.body, message.frameOrigin,
                                                                                   message.isMainFrame);
                                         }
                                     });
    if (controller->options_.controlSource) {
        controller->controlResourceSchemeHandler_ =
            ControlPanelResourceSchemeHandler::install(*controller->options_.controlSource, *webView);
    }
    if (controller->options_.previewService) controller->options_.previewService->install(*webView);

    // The page may only be one the bridge trusts; anything else would be handed the bridge's page script.
    webView->setNavigationDecider([weakSelf, weakHost](const WebNavigationAction& action) {
        const auto self = weakSelf.lock();
        if (self && self->handleNavigationURL(action.url)) return WebNavigationPolicy::cancel;
        if (action.url == "about:blank" || action.url == "about:srcdoc") return WebNavigationPolicy::allow;
        const auto host = weakHost.lock();
        const std::string target = webOriginOf(action.url);
        if (host && host->services().trustedOrigins.contains(target)) {
            // A sub-frame stays on the page's own origin.
            const auto page = self ? self->webView_->url() : std::nullopt;
            if (action.isMainFrame || (page && webOriginOf(*page) == target)) return WebNavigationPolicy::allow;
        }
        log(action.isMainFrame ? "Plovtern control panel refused navigation to an untrusted origin"
                               : "Plovtern control panel refused a frame of another origin");
        return WebNavigationPolicy::cancel;
    });
    webView->setNavigationObserver([weakSelf](WebNavigationOutcome outcome, std::optional<WebViewError> error) {
        if (const auto self = weakSelf.lock()) self->navigationEnded(outcome, error);
    });

    controller->window_ = webViews->makeWindow(std::string(windowTitle), windowContentSize, webView);
    if (controller->window_) {
        controller->restoreWindowFrame();
        controller->window_->setObserver([weakSelf](WebWindowEvent event) {
            if (const auto self = weakSelf.lock()) self->windowEvent(event);
        });
    }
    controller->evaluator_ = std::make_shared<WebViewBridgeScriptEvaluator>(webView);
    controller->bridgeHost_->setScriptEvaluator(controller->evaluator_);
    controller->startControlPanelLoad();
    return controller;
}

ControlPanelWindowController::ControlPanelWindowController(Private, std::shared_ptr<WebView> webView,
                                                           std::shared_ptr<DesktopBridgeHost> host,
                                                           ControlPanelWindowCommands commands,
                                                           ControlPanelWindowOptions options)
    : webView_(std::move(webView)), bridgeHost_(std::move(host)), commands_(std::move(commands)),
      options_(std::move(options)) {}

ControlPanelWindowController::~ControlPanelWindowController() {
    controlLoadTask_.cancel();
    cancelPageLoadTimer();
}

void ControlPanelWindowController::startControlPanelLoad() {
    if (isCleanedUp_) return;
    loadControlPanel();
    startReadinessChecks();
}

void ControlPanelWindowController::startReadinessChecks() {
    stopReadinessChecks();
    const auto checker = options_.readinessChecker;
    const auto main = bridgeHost_->services().mainExecutor;
    if (!checker || !main) return;
    controlLoadTask_.replace(*main, checkReadiness(weak_from_this(), checker, options_.accountSessionCheck, main,
                                                   options_.reachabilityCheckIntervalSeconds));
}

void ControlPanelWindowController::stopReadinessChecks() { controlLoadTask_.cancel(); }

async::Task<void> ControlPanelWindowController::checkReadiness(
    std::weak_ptr<ControlPanelWindowController> weakSelf, std::shared_ptr<const DesktopServiceReadinessChecking> checker,
    std::function<async::Task<bool>()> accountSessionCheck, std::shared_ptr<async::Executor> main, double interval) {
    for (;;) {
        std::optional<std::string> failure;
        try {
            co_await checker->checkReadiness();
        } catch (const async::TaskCancelled&) {
            co_return;  // the page went, or a newer load asks again
        } catch (const std::exception& error) {
            failure = error.what();
        }
        bool signedIn = false;
        if (accountSessionCheck) {
            try {
                signedIn = co_await accountSessionCheck();
            } catch (const async::TaskCancelled&) {
                co_return;
            } catch (const std::exception&) {
                // Unknown counts as signed out: the page then asks nothing of the account.
            }
        }
        co_await async::switchTo(*main);
        if (co_await async::cancellationRequested()) co_return;
        {
            const auto self = weakSelf.lock();
            if (!self || self->isCleanedUp_) co_return;
            self->readinessChecked(CloudStatus{!failure, signedIn}, failure);
        }
        // Without an interval, one check per load.
        if (!(interval > 0)) co_return;
        if (!co_await async::untilCancelled(async::sleepFor(interval))) co_return;
    }
}

void ControlPanelWindowController::readinessChecked(CloudStatus status, const std::optional<std::string>& failure) {
    const bool wasReachable = cloudStatus_ && cloudStatus_->reachable;
    const bool changed = cloudStatus_ != status;
    cloudStatus_ = status;
    // A lasting failure is logged when it starts and when its text changes, not on every check or opening.
    if (failure) {
        if (loggedReadinessFailure_ != failure) {
            log("Plovtern cloud service readiness unavailable; local control panel remains available: " + *failure);
            loggedReadinessFailure_ = failure;
        }
    } else if (std::exchange(loggedReadinessFailure_, std::nullopt)) {
        log("Plovtern cloud service is ready again");
    }
    if (changed) emitCloudStatus();
    if (status.reachable && !wasReachable && commands_.onServiceReady) commands_.onServiceReady();
}

void ControlPanelWindowController::emitCloudStatus() {
    if (!cloudStatus_ || pageReleased_ || isCleanedUp_) return;
    emit("shell.changed", JSONValue(JSONValue::Object{{"source", JSONValue(std::string(cloudReachabilitySource))},
                                                      {"reachable", JSONValue(cloudStatus_->reachable)},
                                                      {"signedIn", JSONValue(cloudStatus_->signedIn)}}));
}

void ControlPanelWindowController::loadControlPanel() {
    showsRetryPage_ = false;
    const auto& source = options_.controlSource;
    if (!source) {
        cancelPageLoadTimer();
        log("Plovtern control panel has no page to load: the bundled control panel is missing");
        showRetryPage();
        return;
    }
    if (controlResourceSchemeHandler_) {
        if (const auto webURL = controlResourceSchemeHandler_->webURLForFileURL(source->url)) {
            loadPage(*webURL);
            return;
        }
    }
    loadPage(source->url);
}

void ControlPanelWindowController::loadPage(const std::string& url) {
    ++pageGeneration_;
    startPageLoadTimer();
    webView_->load(url);
}

// The web engine has no time limit of its own on a load: a server that accepts and never answers would leave
// the window blank for good.
void ControlPanelWindowController::startPageLoadTimer() {
    cancelPageLoadTimer();
    const auto main = bridgeHost_->services().mainExecutor;
    if (!main) return;
    pageLoadTimer_ = main->postAfter(options_.pageLoadTimeoutSeconds, [weakSelf = weak_from_this()] {
        if (const auto self = weakSelf.lock()) self->pageLoadTimedOut();
    });
}

void ControlPanelWindowController::cancelPageLoadTimer() {
    const auto timer = std::exchange(pageLoadTimer_, std::nullopt);
    if (!timer) return;
    if (const auto main = bridgeHost_->services().mainExecutor) main->cancelTimer(*timer);
}

void ControlPanelWindowController::pageLoadTimedOut() {
    pageLoadTimer_.reset();
    if (isCleanedUp_ || pageReleased_) return;
    // Stopped, the load ends as cancelled, which is no failure of its own; the time-out is.
    webView_->stopLoading();
    navigationEnded(WebNavigationOutcome::provisionalFailed,
                    WebViewError{webLoadErrorDomain, webLoadErrorTimedOut, "The request timed out."});
}

bool ControlPanelWindowController::handleNavigationURL(const std::string& url) {
    if (url != retryURL) return false;
    startControlPanelLoad();
    return true;
}

void ControlPanelWindowController::navigationEnded(WebNavigationOutcome outcome,
                                                   const std::optional<WebViewError>& error) {
    if (isCleanedUp_) return;
    // A load that a newer one replaced ends as cancelled: the newer one's time still runs.
    if (!error || !isCancelledLoad(*error)) cancelPageLoadTimer();
    const std::string description = error ? describe(*error) : std::string("unknown error");
    switch (outcome) {
        case WebNavigationOutcome::finished: {
            // A page that just loaded has heard nothing yet: what the checks know so far, and the view asked for
            // meanwhile.
            if (!showsRetryPage_) {
                emitCloudStatus();
                if (const auto route = std::exchange(pendingRoute_, std::nullopt)) emitRoute(*route);
            }
            const std::weak_ptr<ControlPanelWindowController> weakSelf = weak_from_this();
            webView_->evaluateJavaScriptWithResult(
                std::string(bridgeCheckScript),
                [weakSelf, page = pageGeneration_](std::optional<JSONValue> result,
                                                   std::optional<WebViewError> checkError) {
                    const auto self = weakSelf.lock();
                    // A page closed or replaced before it answered ends with the check unanswered (WebKit calls
                    // that an unsupported result): nothing is known of its bridge, and nothing is wrong with it.
                    if (!self || self->pageGeneration_ != page || self->isCleanedUp_) return;
                    const std::string address = self->webView_->url().value_or("unknown");
                    if (checkError) {
                        log("Plovtern control panel loaded: " + address + ", bridge check failed: " +
                            describe(*checkError));
                    } else if (!result || !result->boolean() || !*result->boolean()) {
                        log("Plovtern control panel loaded: " + address + ", bridge missing");
                    }
                });
            return;
        }
        case WebNavigationOutcome::failed:
            log("Plovtern control panel navigation failed: " + description);
            break;
        case WebNavigationOutcome::provisionalFailed:
            log("Plovtern control panel provisional navigation failed: " + description);
            break;
    }
    // A load that another replaced is no failure of the page; and the retry page is shown once, not again
    // for its own failure.
    if ((error && isCancelledLoad(*error)) || showsRetryPage_) return;
    // An empty window leaves a person nothing to press: show the way back.
    showRetryPage();
}

void ControlPanelWindowController::showRetryPage() {
    ++pageGeneration_;
    showsRetryPage_ = true;
    webView_->loadHTMLString(std::string(retryPage), "about:blank");
}

void ControlPanelWindowController::windowEvent(WebWindowEvent event) {
    switch (event) {
        case WebWindowEvent::didMove:
        case WebWindowEvent::didResize:
            saveWindowFrame();
            return;
        case WebWindowEvent::willClose:
            saveWindowFrame();
            releasePage();
            if (commands_.onWindowClosed) commands_.onWindowClosed();
            return;
        case WebWindowEvent::didMiniaturize:
        case WebWindowEvent::didDeminiaturize:
        case WebWindowEvent::didBecomeKey:
        case WebWindowEvent::didResignKey:
            requestCursorRefreshAfterWindowCursorChange();
            return;
    }
}

void ControlPanelWindowController::saveWindowFrame() {
    if (!window_ || !options_.frameDefaults) return;
    const Rect frame = window_->frame();
    std::ostringstream text;
    text << frame.origin.x << ' ' << frame.origin.y << ' ' << frame.size.width << ' ' << frame.size.height;
    options_.frameDefaults->set(frameName, text.str());
}

void ControlPanelWindowController::restoreWindowFrame() {
    std::optional<std::string> stored;
    if (options_.frameDefaults) stored = options_.frameDefaults->string(frameName);
    const std::vector<Screen> screens = options_.screens ? options_.screens->screens() : std::vector<Screen>{};
    if (stored) {
        std::istringstream text(*stored);
        Rect frame;
        if (text >> frame.origin.x >> frame.origin.y >> frame.size.width >> frame.size.height &&
            frame.size.width > 0 && frame.size.height > 0) {
            // Saved on another screen, or before the screen changed: on the screen it opens on, whole.
            if (const auto visible = visibleFrameForFrame(frame, screens))
                frame = fitFrameIntoVisibleFrame(frame, *visible, windowMinimumSize);
            window_->setFrame(frame);
            return;
        }
    }
    const auto primary = options_.screens ? options_.screens->primaryScreen() : std::nullopt;
    if (!primary) {
        window_->center();
        return;
    }
    // On the main screen, beside the pets, and on a screen smaller than the window as large as the room allows.
    const Rect visible = primary->visibleFrame;
    const auto pets = options_.petPlaces ? options_.petPlaces(visible) : std::vector<Rect>{};
    window_->setFrame(firstFrameBeside(windowContentSize, visible, pets, windowMinimumSize, petGap));
}

void ControlPanelWindowController::requestCursorRefreshAfterWindowCursorChange() {
    if (commands_.onCursorRefreshRequested) commands_.onCursorRefreshRequested();
    const auto main = bridgeHost_->services().mainExecutor;
    if (!main) return;
    // Once more after the window server has had its turn with the cursor.
    main->post([weakSelf = weak_from_this()] {
        const auto self = weakSelf.lock();
        if (self && self->commands_.onCursorRefreshRequested) self->commands_.onCursorRefreshRequested();
    });
}

void ControlPanelWindowController::emit(const std::string& event, const JSONValue& payload) {
    bridgeHost_->emit(event, payload);
}

bool ControlPanelWindowController::performRequest(DesktopBridgeRequest request) {
    if (isCleanedUp_) return false;
    bridgeHost_->receive(std::move(request));
    return true;
}

void ControlPanelWindowController::showWindow() {
    if (!window_ || isCleanedUp_) return;
    if (std::exchange(pageReleased_, false)) {
        bridgeHost_->setScriptEvaluator(evaluator_);
        // The page where it was (the control panel keeps its view in the address); the retry page anew.
        const auto address = std::exchange(releasedPageURL_, std::nullopt);
        if (address && !showsRetryPage_ && address->rfind("about:", 0) != 0) {
            loadPage(*address);
        } else {
            loadControlPanel();
        }
        startReadinessChecks();
    }
    window_->show();
}

void ControlPanelWindowController::showView(const std::string& route) {
    if (!window_ || isCleanedUp_) return;
    const bool reloadsAtAddress =
        pageReleased_ && releasedPageURL_ && !showsRetryPage_ && releasedPageURL_->rfind("about:", 0) != 0;
    if (reloadsAtAddress) {
        releasedPageURL_ = atRoute(*releasedPageURL_, route);
        pendingRoute_.reset();
    } else if (pageReleased_ || pageLoadTimer_ || showsRetryPage_) {
        pendingRoute_ = route;
    } else {
        pendingRoute_.reset();
        emitRoute(route);
    }
    showWindow();
}

void ControlPanelWindowController::emitRoute(const std::string& route) {
    emit("shell.changed", JSONValue(JSONValue::Object{{"source", JSONValue(std::string(viewRequestSource))},
                                                      {"route", JSONValue(route)}}));
}

// A closed window costs nothing: nothing answers or is sent to a page nobody sees, and its process ends.
void ControlPanelWindowController::releasePage() {
    if (isCleanedUp_ || pageReleased_) return;
    pageReleased_ = true;
    ++pageGeneration_;
    cancelPageLoadTimer();
    stopReadinessChecks();
    releasedPageURL_ = webView_->url();
    bridgeHost_->cancelPendingRequests();
    bridgeHost_->clearScriptEvaluator();
    webView_->releasePage();
}

void ControlPanelWindowController::cleanupControlPanel() {
    if (isCleanedUp_) return;
    isCleanedUp_ = true;
    stopReadinessChecks();
    cancelPageLoadTimer();
    if (window_) window_->setObserver(nullptr);
    bridgeHost_->cancelPendingRequests();
    bridgeHost_->clearScriptEvaluator();
    webView_->removeScriptMessageHandler(std::string(desktopBridgeMessageHandlerName));
    webView_->setNavigationDecider(nullptr);
    webView_->setNavigationObserver(nullptr);
    webView_->stopLoading();
}

void ControlPanelWindowController::close() {
    cleanupControlPanel();
    if (window_) window_->close();
}

}  // namespace plovtern

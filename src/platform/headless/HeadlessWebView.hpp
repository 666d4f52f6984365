#pragma once

// A web view without a web engine, for a desktop without a display: it keeps the state a page would see
// (address, injected scripts, message handlers, URL schemes) and records every script the application
// evaluates, and a test plays the page: it posts messages from the loaded page's origin and requests
// URLs of the registered schemes.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/WebView.hpp"

namespace plovtern {

// A scheme request's answer, as the page would receive it.
struct HeadlessURLSchemeResponse {
    std::optional<int> statusCode;  // none when the handler failed the request, or has not answered yet
    std::map<std::string, std::string> headers;
    std::vector<std::uint8_t> body;
    std::optional<WebViewError> error;
    bool answered() const { return statusCode.has_value() || error.has_value(); }
};

class HeadlessWebView final : public WebView {
public:
    // --- WebView
    void addUserScript(UserScript script) override;
    void addScriptMessageHandler(const std::string& name, MessageHandler handler) override;
    void removeScriptMessageHandler(const std::string& name) override;
    // Records the script and completes at once: with nothing, or with the error a test queued.
    void evaluateJavaScript(const std::string& script, EvaluationCompletion completion) override;
    void setNavigationDecider(NavigationDecider decider) override;
    void registerURLSchemeHandler(const std::string& scheme, URLSchemeHandler handler) override;
    // Asks the decider; when it allows, the address changes and the load counts.
    void load(const std::string& url) override;
    void stopLoading() override;
    // Forgets the address; a test counts the releases.
    void releasePage() override;
    std::optional<std::string> url() const override;
    // The value comes from the results a test queued, in order; none when none is queued.
    void evaluateJavaScriptWithResult(const std::string& script, ResultCompletion completion) override;
    void setNavigationObserver(NavigationObserver observer) override;
    void loadHTMLString(const std::string& html, const std::string& baseURL) override;

    // --- the page's side
    // Posts a value to a handler as the loaded page would (from its origin, main frame); false when no
    // handler of that name is registered, as the page's optional access would find nothing.
    bool postMessage(const std::string& handlerName, JSONValue body);
    // The same from another frame origin (a page the view should not trust).
    bool postMessage(const std::string& handlerName, JSONValue body, const std::string& frameOrigin,
                     bool isMainFrame = true);
    // A sub-frame of the page navigating: whether the decider let it.
    bool navigateSubFrame(const std::string& url);
    // Requests a URL of a registered scheme and returns what the handler answered by the time it returns
    // (a handler may answer later: keep the response and look again).
    std::shared_ptr<const HeadlessURLSchemeResponse> requestSchemeURL(const std::string& url);
    // The next evaluation completes with this error.
    void failNextEvaluation(WebViewError error);
    // The next evaluation that asks for its value gets this one.
    void answerNextEvaluation(JSONValue value);
    // Ends the current navigation as a page's load would: finished, or failed with an error.
    void finishNavigation(WebNavigationOutcome outcome, std::optional<WebViewError> error = std::nullopt);
    // The last page the application gave as HTML, with its base address.
    std::optional<std::pair<std::string, std::string>> lastHTMLString() const;

    // --- what a test looks at
    std::vector<UserScript> userScripts() const;
    std::vector<std::string> messageHandlerNames() const;
    std::vector<std::string> evaluatedScripts() const;  // in order
    std::vector<std::string> takeEvaluatedScripts();   // and forgets them
    std::vector<std::string> loadedURLs() const;       // every load that went ahead, in order
    std::size_t stopLoadingCount() const;
    std::size_t releasedPageCount() const;
    bool hasNavigationDecider() const;
    std::vector<std::string> registeredSchemes() const;

private:
    mutable std::mutex lock_;
    std::vector<UserScript> userScripts_;
    std::map<std::string, MessageHandler> handlers_;
    std::vector<std::string> evaluated_;
    std::vector<WebViewError> queuedErrors_;
    std::vector<JSONValue> queuedResults_;
    NavigationObserver navigationObserver_;
    std::optional<std::pair<std::string, std::string>> htmlString_;
    NavigationDecider decider_;
    std::map<std::string, URLSchemeHandler> schemes_;
    std::optional<std::string> url_;
    std::vector<std::string> loads_;
    std::size_t stops_ = 0;
    std::size_t releases_ = 0;
};

// A window that keeps its state (frame, visibility) for a test to look at, and that a test can move, resize,
// close or miniaturize as a person would.
class HeadlessWebWindow final : public WebWindow {
public:
    HeadlessWebWindow(std::string title, Size contentSize, std::shared_ptr<WebView> webView, Rect screenVisibleFrame);

    void show() override;
    void close() override;
    bool isVisible() const override;
    std::string title() const override;
    Rect frame() const override;
    void setFrame(const Rect& frame) override;
    void center() override;
    void setObserver(Observer observer) override;

    const std::shared_ptr<WebView>& webView() const { return webView_; }
    bool isClosed() const;
    // A person's doing: each reports its event.
    void userMove(const Rect& frame);
    void userClose();  // hides it; the window stays
    void userSend(WebWindowEvent event);

private:
    void report(WebWindowEvent event);

    mutable std::mutex lock_;
    std::string title_;
    std::shared_ptr<WebView> webView_;
    Rect screen_;
    Rect frame_;
    bool visible_ = false;
    bool closed_ = false;
    Observer observer_;
};

// Hands out headless web views and windows and remembers them, so a test can reach the ones the application
// made. Windows are centered on a 1440 x 900 screen unless told otherwise.
class HeadlessWebViews final : public WebViews {
public:
    std::shared_ptr<WebView> makeWebView() override;
    std::shared_ptr<WebWindow> makeWindow(const std::string& title, Size contentSize,
                                          std::shared_ptr<WebView> webView) override;
    std::vector<std::shared_ptr<HeadlessWebView>> made() const;
    std::shared_ptr<HeadlessWebView> last() const;  // none before the first
    std::shared_ptr<HeadlessWebWindow> lastWindow() const;
    void setScreenVisibleFrame(const Rect& frame);

private:
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<HeadlessWebView>> made_;
    std::vector<std::shared_ptr<HeadlessWebWindow>> windows_;
    Rect screen_{{0, 0}, {1440, 875}};
};

}  // namespace plovtern

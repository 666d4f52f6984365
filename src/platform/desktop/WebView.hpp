#pragma once

// A web view: a page loaded from a URL, scripts injected before the page's own, named message handlers the
// page posts structured values to, scripts evaluated in the page, custom URL schemes answered by the
// application, and a say on every navigation. Every call and callback happens on the main thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Geometry.hpp"
#include "platform/JSONValue.hpp"

namespace plovtern {

enum class UserScriptInjectionTime { atDocumentStart, atDocumentEnd };

struct UserScript {
    std::string source;
    UserScriptInjectionTime injectionTime = UserScriptInjectionTime::atDocumentStart;
    bool forMainFrameOnly = true;
};

// A value the page posted to a message handler, as structured data (strings, numbers, booleans, objects,
// arrays, null), with the origin ("scheme://host[:port]") of the frame that posted it.
struct WebScriptMessage {
    std::string handlerName;
    JSONValue body;
    std::string frameOrigin;
    bool isMainFrame = true;
};

// What a view shows in place of a fresh page that has not painted yet: a plain background and one line of text,
// in 0xRRGGBB colours for the light look and the dark one. It takes no click, and shows it by its cursor.
struct WebViewPlaceholder {
    std::uint32_t background = 0xffffff;
    std::uint32_t text = 0x000000;
    std::uint32_t darkBackground = 0x000000;
    std::uint32_t darkText = 0xffffff;
    std::string message;
};

// What the web engine reports when a script could not be evaluated. Its own domain and code, so callers can
// tell the harmless ones apart.
struct WebViewError {
    std::string domain;
    std::int64_t code = 0;
    std::string localizedDescription;
};

// The web engine's domain, and its code for "the script's result has no web value".
inline constexpr const char* webKitErrorDomain = "WebKitErrorDomain";
inline constexpr std::int64_t webKitErrorJavaScriptResultTypeIsUnsupported = 5;
// A load given up because another took its place or it was stopped: no failure of the page.
inline constexpr const char* webLoadErrorDomain = "NSURLErrorDomain";
inline constexpr std::int64_t webLoadErrorCancelled = -999;
// A load given up because it took too long.
inline constexpr std::int64_t webLoadErrorTimedOut = -1001;
inline bool isCancelledLoad(const WebViewError& error) {
    return error.domain == webLoadErrorDomain && error.code == webLoadErrorCancelled;
}

struct WebNavigationAction {
    std::string url;
    bool isMainFrame = true;
};

enum class WebNavigationPolicy { allow, cancel };

// How a navigation ended: the page finished loading, or it failed before (provisional) or after it started
// committing.
enum class WebNavigationOutcome { finished, failed, provisionalFailed };

// One request of a custom URL scheme. Answer it exactly once, with a response or a failure.
class WebURLSchemeTask {
public:
    virtual ~WebURLSchemeTask() = default;
    virtual const std::string& url() const = 0;
    virtual void respond(int statusCode, std::map<std::string, std::string> headers, std::vector<std::uint8_t> body) = 0;
    virtual void fail(WebViewError error) = 0;
};

class WebView {
public:
    using MessageHandler = std::function<void(const WebScriptMessage&)>;
    using EvaluationCompletion = std::function<void(std::optional<WebViewError>)>;
    using NavigationDecider = std::function<WebNavigationPolicy(const WebNavigationAction&)>;
    using URLSchemeHandler = std::function<void(std::shared_ptr<WebURLSchemeTask>)>;

    virtual ~WebView() = default;

    // Injected into every page loaded after the call.
    virtual void addUserScript(UserScript script) = 0;
    // The top frame's page reaches it as window.webkit.messageHandlers[name].postMessage(value); no other frame
    // can, and a value nested deeper than outside documents may be is dropped.
    virtual void addScriptMessageHandler(const std::string& name, MessageHandler handler) = 0;
    virtual void removeScriptMessageHandler(const std::string& name) = 0;
    // Completion with nothing on success; it may run before this returns.
    virtual void evaluateJavaScript(const std::string& script, EvaluationCompletion completion) = 0;
    // Asked before each navigation; without a decider every navigation goes ahead.
    virtual void setNavigationDecider(NavigationDecider decider) = 0;

    using ResultCompletion = std::function<void(std::optional<JSONValue> result, std::optional<WebViewError>)>;
    using NavigationObserver = std::function<void(WebNavigationOutcome, std::optional<WebViewError>)>;
    // Like evaluateJavaScript, with the script's value when it has a JSON form (none for undefined).
    virtual void evaluateJavaScriptWithResult(const std::string& script, ResultCompletion completion) = 0;
    // Told how each main-frame navigation ended; a failure comes with its error (a cancelled load's is
    // isCancelledLoad).
    virtual void setNavigationObserver(NavigationObserver observer) = 0;
    // Shows a page of the application's own (an error page) under the given address.
    virtual void loadHTMLString(const std::string& html, const std::string& baseURL) = 0;
    // Register before the first load that needs the scheme.
    virtual void registerURLSchemeHandler(const std::string& scheme, URLSchemeHandler handler) = 0;
    virtual void load(const std::string& url) = 0;
    virtual void stopLoading() = 0;
    // Ends the page and the web engine processes behind it (its page process, and its network process where the
    // engine allows); the view shows nothing until the next load, which starts them again.
    virtual void releasePage() = 0;
    // The page's address; none before the first load.
    virtual std::optional<std::string> url() const = 0;
    // Shown from the start of a fresh page (the first, and the next after a release) until the page has painted,
    // where the engine would show an empty view meanwhile; none: nothing is shown in its place.
    virtual void setLoadingPlaceholder(std::optional<WebViewPlaceholder> placeholder) { (void)placeholder; }
};

// "scheme://host[:port]" of a URL, scheme and host lower-cased; an empty text for a URL without a host or with
// user information.
std::string webOriginOf(const std::string& url);

enum class WebWindowEvent { didMove, didResize, willClose, didMiniaturize, didDeminiaturize, didBecomeKey, didResignKey };

// An ordinary titled, closable, miniaturizable, resizable window whose whole content is one web view. Frames are
// screen points, origin at the lower left of the primary display, y upward. Closing it by the user only hides
// it; close() ends it.
class WebWindow {
public:
    using Observer = std::function<void(WebWindowEvent)>;
    virtual ~WebWindow() = default;
    virtual void show() = 0;  // brings it to the front and makes it key
    virtual void close() = 0;
    virtual bool isVisible() const = 0;
    virtual std::string title() const = 0;
    virtual Rect frame() const = 0;
    virtual void setFrame(const Rect& frame) = 0;
    // On the main screen's visible frame, made no larger than that frame first.
    virtual void center() = 0;
    virtual void setObserver(Observer observer) = 0;
};

// Makes web views, and windows that show them, for the desktop backend in use.
class WebViews {
public:
    virtual ~WebViews() = default;
    virtual std::shared_ptr<WebView> makeWebView() = 0;
    // `contentSize` in points; the window shows `webView`, which must come from this factory.
    virtual std::shared_ptr<WebWindow> makeWindow(const std::string& title, Size contentSize,
                                                  std::shared_ptr<WebView> webView) = 0;
};

}  // namespace plovtern

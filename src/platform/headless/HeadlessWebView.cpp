/*
 * Imitates a browser view, its window and the factory that makes both, with all state in memory.
 * Calls from the application are stored or recorded; calls from a test then drive the stored
 * callbacks. The view, the window and the factory each guard their state with one non-recursive
 * mutex, so a callback is copied under the lock and run after its release; run inside, it would
 * deadlock on calling back into the same object. Callbacks run synchronously on the caller's
 * thread.
 */
#include "platform/headless/HeadlessWebView.hpp"

#include <algorithm>

#include <cctype>
#include <utility>

namespace plovtern {

namespace {

// Carries a scheme handler's answer into the response that requestSchemeURL() returns. Task and
// caller share ownership of it, so a handler that keeps the task can answer later. The first
// answer wins: once a status code or an error is set, further respond() and fail() calls are
// ignored.
class HeadlessURLSchemeTask final : public WebURLSchemeTask {
public:
    HeadlessURLSchemeTask(std::string url, std::shared_ptr<HeadlessURLSchemeResponse> response)
        : url_(std::move(url)), response_(std::move(response)) {}

    const std::string& url() const override { return url_; }
    void respond(int statusCode, std::map<std::string, std::string> headers, std::vector<std::uint8_t> body) override {
        if (response_->answered()) return;
        response_->statusCode = statusCode;
        response_->headers = std::move(headers);
        response_->body = std::move(body);
    }
    void fail(WebViewError error) override {
        if (response_->answered()) return;
        response_->error = std::move(error);
    }

private:
    std::string url_;
    std::shared_ptr<HeadlessURLSchemeResponse> response_;
};

// Takes what stands before the first colon, so "img:cover/1" gives "img". Case is kept, so the
// result has to match the registered name exactly.
std::string schemeOf(const std::string& url) {
    const auto colon = url.find(':');
    return colon == std::string::npos ? std::string() : url.substr(0, colon);
}

}  // namespace

void HeadlessWebView::addUserScript(UserScript script) {
    const std::lock_guard guard(lock_);
    userScripts_.push_back(std::move(script));
}

void HeadlessWebView::addScriptMessageHandler(const std::string& name, MessageHandler handler) {
    const std::lock_guard guard(lock_);
    // Registering a name again replaces its earlier handler.
    handlers_[name] = std::move(handler);
}

void HeadlessWebView::removeScriptMessageHandler(const std::string& name) {
    const std::lock_guard guard(lock_);
    handlers_.erase(name);
}

// The script is recorded, not run, and it is recorded even when it fails. Errors are taken oldest
// first, and a call without a completion still uses one up.
void HeadlessWebView::evaluateJavaScript(const std::string& script, EvaluationCompletion completion) {
    std::optional<WebViewError> error;
    {
        const std::lock_guard guard(lock_);
        evaluated_.push_back(script);
        if (!queuedErrors_.empty()) {
            error = std::move(queuedErrors_.front());
            queuedErrors_.erase(queuedErrors_.begin());
        }
    }
    if (completion) completion(std::move(error));
}

void HeadlessWebView::setNavigationDecider(NavigationDecider decider) {
    const std::lock_guard guard(lock_);
    decider_ = std::move(decider);
}

void HeadlessWebView::registerURLSchemeHandler(const std::string& scheme, URLSchemeHandler handler) {
    const std::lock_guard guard(lock_);
    schemes_[scheme] = std::move(handler);
}

void HeadlessWebView::load(const std::string& url) {
    NavigationDecider decider;
    {
        const std::lock_guard guard(lock_);
        decider = decider_;
    }
    // The decider runs between two separate locks. On a cancel, neither the address nor the list
    // of loads has been touched.
    if (decider && decider(WebNavigationAction{url, true}) == WebNavigationPolicy::cancel) return;
    const std::lock_guard guard(lock_);
    url_ = url;
    loads_.push_back(url);
}

void HeadlessWebView::stopLoading() {
    const std::lock_guard guard(lock_);
    stops_ += 1;
}

bool HeadlessWebView::navigateSubFrame(const std::string& url) {
    NavigationDecider decider;
    {
        const std::lock_guard guard(lock_);
        decider = decider_;
    }
    // Without a decider the navigation is allowed, as in load(), but the address and the recorded
    // loads stay unchanged either way.
    return !decider || decider(WebNavigationAction{url, false}) == WebNavigationPolicy::allow;
}

std::optional<std::string> HeadlessWebView::url() const {
    const std::lock_guard guard(lock_);
    return url_;
}

// Takes a queued value, then leaves recording the script and picking an error to
// evaluateJavaScript(), which locks again, so the first lock must have ended. An error wins, and
// the value taken for that call is used up with it: with one value and one error queued, the first
// call gets the error and the second gets neither.
void HeadlessWebView::evaluateJavaScriptWithResult(const std::string& script, ResultCompletion completion) {
    std::optional<JSONValue> value;
    {
        const std::lock_guard guard(lock_);
        if (!queuedResults_.empty()) {
            value = std::move(queuedResults_.front());
            queuedResults_.erase(queuedResults_.begin());
        }
    }
    evaluateJavaScript(script, [value = std::move(value), completion = std::move(completion)](
                                   std::optional<WebViewError> error) mutable {
        if (!completion) return;
        if (error) {
            completion(std::nullopt, std::move(error));
        } else {
            completion(std::move(value), std::nullopt);
        }
    });
}

void HeadlessWebView::setNavigationObserver(NavigationObserver observer) {
    const std::lock_guard guard(lock_);
    navigationObserver_ = std::move(observer);
}

// Does not ask the navigation decider and adds nothing to the recorded loads. The base address
// becomes url(), and so the source of the origin postMessage() uses.
void HeadlessWebView::loadHTMLString(const std::string& html, const std::string& baseURL) {
    const std::lock_guard guard(lock_);
    htmlString_ = std::pair{html, baseURL};
    url_ = baseURL;
}

void HeadlessWebView::answerNextEvaluation(JSONValue value) {
    const std::lock_guard guard(lock_);
    queuedResults_.push_back(std::move(value));
}

// Only tells the observer; a failed outcome does not undo the address or the recorded load.
void HeadlessWebView::finishNavigation(WebNavigationOutcome outcome, std::optional<WebViewError> error) {
    NavigationObserver observer;
    {
        const std::lock_guard guard(lock_);
        observer = navigationObserver_;
    }
    if (observer) observer(outcome, std::move(error));
}

std::optional<std::pair<std::string, std::string>> HeadlessWebView::lastHTMLString() const {
    const std::lock_guard guard(lock_);
    return htmlString_;
}

bool HeadlessWebView::postMessage(const std::string& handlerName, JSONValue body) {
    // url() takes the lock itself, so it must be called with the lock free.
    return postMessage(handlerName, std::move(body), webOriginOf(url().value_or("")), true);
}

bool HeadlessWebView::postMessage(const std::string& handlerName, JSONValue body, const std::string& frameOrigin,
                                  bool isMainFrame) {
    MessageHandler handler;
    {
        const std::lock_guard guard(lock_);
        const auto found = handlers_.find(handlerName);
        if (found == handlers_.end()) return false;
        // The copy keeps the handler alive even if it removes itself while running.
        handler = found->second;
    }
    handler(WebScriptMessage{handlerName, std::move(body), frameOrigin, isMainFrame});
    return true;
}

std::shared_ptr<const HeadlessURLSchemeResponse> HeadlessWebView::requestSchemeURL(const std::string& url) {
    auto response = std::make_shared<HeadlessURLSchemeResponse>();
    URLSchemeHandler handler;
    {
        const std::lock_guard guard(lock_);
        const auto found = schemes_.find(schemeOf(url));
        if (found != schemes_.end()) handler = found->second;
    }
    if (!handler) {
        response->error = WebViewError{"WebKitNetworkError", 301, "Unsupported URL scheme"};
        return response;
    }
    // The task holds the second reference to the response, so an answer given after this returns
    // still reaches the caller's copy.
    handler(std::make_shared<HeadlessURLSchemeTask>(url, response));
    return response;
}

void HeadlessWebView::failNextEvaluation(WebViewError error) {
    const std::lock_guard guard(lock_);
    queuedErrors_.push_back(std::move(error));
}

std::vector<UserScript> HeadlessWebView::userScripts() const {
    const std::lock_guard guard(lock_);
    return userScripts_;
}

std::vector<std::string> HeadlessWebView::messageHandlerNames() const {
    const std::lock_guard guard(lock_);
    std::vector<std::string> names;
    // The map yields the names sorted, not in order of registration.
    for (const auto& [name, handler] : handlers_) names.push_back(name);
    return names;
}

std::vector<std::string> HeadlessWebView::evaluatedScripts() const {
    const std::lock_guard guard(lock_);
    return evaluated_;
}

std::vector<std::string> HeadlessWebView::takeEvaluatedScripts() {
    const std::lock_guard guard(lock_);
    // Reading and clearing share one lock, so a script recorded from another thread lands either
    // in this result or in the next one.
    return std::exchange(evaluated_, {});
}

std::vector<std::string> HeadlessWebView::loadedURLs() const {
    const std::lock_guard guard(lock_);
    return loads_;
}

// Drops only the address: scripts, handlers, schemes and the last HTML string remain.
void HeadlessWebView::releasePage() {
    const std::lock_guard guard(lock_);
    releases_ += 1;
    url_.reset();
}

std::size_t HeadlessWebView::releasedPageCount() const {
    const std::lock_guard guard(lock_);
    return releases_;
}

std::size_t HeadlessWebView::stopLoadingCount() const {
    const std::lock_guard guard(lock_);
    return stops_;
}

bool HeadlessWebView::hasNavigationDecider() const {
    const std::lock_guard guard(lock_);
    return static_cast<bool>(decider_);
}

std::vector<std::string> HeadlessWebView::registeredSchemes() const {
    const std::lock_guard guard(lock_);
    std::vector<std::string> schemes;
    for (const auto& [scheme, handler] : schemes_) schemes.push_back(scheme);
    return schemes;
}

// The window starts at (0, 0) and is placed by center() or setFrame(). It keeps its own copy of
// the screen frame.
HeadlessWebWindow::HeadlessWebWindow(std::string title, Size contentSize, std::shared_ptr<WebView> webView,
                                     Rect screenVisibleFrame)
    : title_(std::move(title)), webView_(std::move(webView)), screen_(screenVisibleFrame),
      frame_{{0, 0}, contentSize} {}

void HeadlessWebWindow::show() {
    {
        const std::lock_guard guard(lock_);
        // A closed window stays closed, and nothing is reported for the attempt.
        if (closed_) return;
        visible_ = true;
    }
    report(WebWindowEvent::didBecomeKey);
}

void HeadlessWebWindow::close() {
    {
        const std::lock_guard guard(lock_);
        if (closed_) return;
        // Set before the report, so an observer that calls close() again returns at the check
        // above instead of reporting without end.
        closed_ = true;
        visible_ = false;
    }
    report(WebWindowEvent::willClose);
}

bool HeadlessWebWindow::isVisible() const {
    const std::lock_guard guard(lock_);
    return visible_;
}

std::string HeadlessWebWindow::title() const {
    const std::lock_guard guard(lock_);
    return title_;
}

Rect HeadlessWebWindow::frame() const {
    const std::lock_guard guard(lock_);
    return frame_;
}

void HeadlessWebWindow::setFrame(const Rect& frame) {
    const std::lock_guard guard(lock_);
    frame_ = frame;
}

// Shrinks the window to the screen first, then halves the space left over. On a 1440 x 875 screen
// at (0, 0), a 600 x 400 window lands at (420, 237.5), and one 2000 wide becomes 1440 wide at x =
// 0. The observer is not told.
void HeadlessWebWindow::center() {
    const std::lock_guard guard(lock_);
    frame_.size.width = std::min(frame_.size.width, screen_.size.width);
    frame_.size.height = std::min(frame_.size.height, screen_.size.height);
    frame_.origin.x = screen_.origin.x + (screen_.size.width - frame_.size.width) / 2;
    frame_.origin.y = screen_.origin.y + (screen_.size.height - frame_.size.height) / 2;
}

void HeadlessWebWindow::setObserver(Observer observer) {
    const std::lock_guard guard(lock_);
    observer_ = std::move(observer);
}

bool HeadlessWebWindow::isClosed() const {
    const std::lock_guard guard(lock_);
    return closed_;
}

void HeadlessWebWindow::userMove(const Rect& frame) {
    const bool resized = [&] {
        const std::lock_guard guard(lock_);
        // Compared before the old frame is overwritten. A new size makes it a resize even if the
        // origin moved too; anything else, including an identical frame, is reported as a move.
        const bool sizeChanged = frame.size.width != frame_.size.width || frame.size.height != frame_.size.height;
        frame_ = frame;
        return sizeChanged;
    }();
    report(resized ? WebWindowEvent::didResize : WebWindowEvent::didMove);
}

// Unlike close(), this leaves closed_ unset, so show() can bring the window back. The observer
// runs before visible_ is cleared.
void HeadlessWebWindow::userClose() {
    report(WebWindowEvent::willClose);
    const std::lock_guard guard(lock_);
    visible_ = false;
}

void HeadlessWebWindow::userSend(WebWindowEvent event) { report(event); }

void HeadlessWebWindow::report(WebWindowEvent event) {
    Observer observer;
    {
        const std::lock_guard guard(lock_);
        observer = observer_;
    }
    if (observer) observer(event);
}

std::shared_ptr<WebView> HeadlessWebViews::makeWebView() {
    auto view = std::make_shared<HeadlessWebView>();
    const std::lock_guard guard(lock_);
    // The factory shares ownership, so a view stays reachable after the application lets go of it.
    made_.push_back(view);
    return view;
}

std::shared_ptr<WebWindow> HeadlessWebViews::makeWindow(const std::string& title, Size contentSize,
                                                        std::shared_ptr<WebView> webView) {
    const std::lock_guard guard(lock_);
    // The screen frame is copied here, so setScreenVisibleFrame() affects only windows made
    // afterwards.
    auto window = std::make_shared<HeadlessWebWindow>(title, contentSize, std::move(webView), screen_);
    windows_.push_back(window);
    return window;
}

std::shared_ptr<HeadlessWebWindow> HeadlessWebViews::lastWindow() const {
    const std::lock_guard guard(lock_);
    return windows_.empty() ? nullptr : windows_.back();
}

void HeadlessWebViews::setScreenVisibleFrame(const Rect& frame) {
    const std::lock_guard guard(lock_);
    screen_ = frame;
}

std::vector<std::shared_ptr<HeadlessWebView>> HeadlessWebViews::made() const {
    const std::lock_guard guard(lock_);
    return made_;
}

std::shared_ptr<HeadlessWebView> HeadlessWebViews::last() const {
    const std::lock_guard guard(lock_);
    return made_.empty() ? nullptr : made_.back();
}

}  // namespace plovtern

#pragma once

// WebKitGTK behind the web view interface: each view has its own web context (so its URL schemes are its
// own) and its own user content manager (scripts and message handlers). Main thread only, like GTK.
// A released page takes its web context along: the web engine's network process belongs to the context and ends
// only with it. The next load makes a fresh context and view with the same schemes, scripts, handlers and
// settings, in the same place in the window.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/WebView.hpp"

namespace plovtern::gtk {

class GtkApplicationMenu;
class GtkDisplayConnection;

class GtkWebView final : public WebView {
public:
    GtkWebView();
    ~GtkWebView() override;
    GtkWebView(const GtkWebView&) = delete;
    GtkWebView& operator=(const GtkWebView&) = delete;

    void addUserScript(UserScript script) override;
    void addScriptMessageHandler(const std::string& name, MessageHandler handler) override;
    void removeScriptMessageHandler(const std::string& name) override;
    void evaluateJavaScript(const std::string& script, EvaluationCompletion completion) override;
    void evaluateJavaScriptWithResult(const std::string& script, ResultCompletion completion) override;
    void setNavigationDecider(NavigationDecider decider) override;
    void setNavigationObserver(NavigationObserver observer) override;
    void loadHTMLString(const std::string& html, const std::string& baseURL) override;
    void registerURLSchemeHandler(const std::string& scheme, URLSchemeHandler handler) override;
    void load(const std::string& url) override;
    void stopLoading() override;
    void releasePage() override;
    std::optional<std::string> url() const override;
    void setLoadingPlaceholder(std::optional<WebViewPlaceholder> placeholder) override;
    // Whether the placeholder covers the view now.
    bool showsPlaceholder() const;

    // What a window holds: the page's WebKit view while there is one, nothing while the page is released.
    GtkWidget* widget() const { return holder_; }
    // The WebKit view of the current page; null while the page is released.
    WebKitWebView* webKitView() const { return view_; }

    // The completion's error for a failed evaluation: WebKit's JavaScript errors in the web engine's
    // domain, "no web value for the result" as its code 5, anything else with its own domain and code.
    static WebViewError evaluationErrorOf(const GError* error);
    // A failed load's error: WebKit's cancellations (a load replaced or stopped, a navigation the policy
    // refused) as the cancelled load, anything else with its own domain and code.
    static WebViewError loadErrorOf(const GError* error);

private:
    struct MessageBinding;
    struct SchemeHandlers;

    // The page's scripts never touch a handler itself: handlers live in a script world of our own, reached
    // through a relay that only the top frame has (see the .cpp).
    void installScripts();
    void updatePageHandlers(const std::string& script);
    // A web context and a WebKit view on it, set up as every page of this view is; nothing when there is one.
    void makePage();
    // The WebKit view and its context let go, unheard from.
    void dropPage();
    void registerSchemeWithContext(const std::string& scheme);
    static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
    static gboolean onRunFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data);
    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data);
    // The page painted (our own script's word, two frames after its document was built), or its process ended:
    // the placeholder goes.
    static void onPagePainted(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data);
    static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data);
    static gboolean onDrawPlaceholder(GtkWidget* widget, cairo_t* cairo, gpointer data);
    void showPlaceholder();
    void hidePlaceholder();
    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data);

    GtkWidget* holder_;  // an overlay: the page, and the placeholder over it while the page has not painted
    // Outlives the pages: the scripts and handlers stay registered with it from one page to the next.
    WebKitUserContentManager* contentManager_;
    WebKitWebContext* context_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::map<std::string, gulong> messageSignals_;
    std::vector<WebKitUserScript*> userScripts_;  // ours, in the order they were added
    std::shared_ptr<SchemeHandlers> schemes_;
    NavigationDecider decider_;
    NavigationObserver observer_;
    bool currentLoadFailed_ = false;  // WebKit still reports "finished" after a failure
    std::optional<WebViewPlaceholder> placeholder_;
    GtkWidget* placeholderWidget_ = nullptr;  // made with the first placeholder, owned by the holder
    bool pagePainted_ = false;
    gulong paintedSignal_ = 0;
};

// A top-level GTK window whose only child is a web view. Frames are screen points (y up); a close by the
// user hides it, close() ends it.
class GtkWebWindow final : public WebWindow {
public:
    // `keyEquivalents`, when given, work in the window (the main menu's: Ctrl+Q quits from it).
    GtkWebWindow(std::shared_ptr<GtkDisplayConnection> connection, const std::string& title, Size contentSize,
                 std::shared_ptr<GtkWebView> webView, GtkAccelGroup* keyEquivalents = nullptr);
    ~GtkWebWindow() override;
    GtkWebWindow(const GtkWebWindow&) = delete;
    GtkWebWindow& operator=(const GtkWebWindow&) = delete;

    void show() override;
    void close() override;
    bool isVisible() const override;
    std::string title() const override;
    Rect frame() const override;
    void setFrame(const Rect& frame) override;
    void center() override;
    void setObserver(Observer observer) override;

    GtkWidget* widget() const { return window_; }

private:
    void applyFrame();
    // Once the window manager has framed the shown window: the frame, its title bar and borders included, moved
    // and if need be made smaller so that it lies on the work area of its monitor. False while it is not framed.
    bool keepFramedWindowOnWorkArea();
    void report(WebWindowEvent event);

    static gboolean onConfigure(GtkWidget*, GdkEventConfigure* event, gpointer data);
    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data);
    static gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data);
    static gboolean onFocusIn(GtkWidget*, GdkEventFocus*, gpointer data);
    static gboolean onFocusOut(GtkWidget*, GdkEventFocus*, gpointer data);

    std::shared_ptr<GtkDisplayConnection> connection_;
    std::shared_ptr<GtkWebView> webView_;
    GtkWidget* window_ = nullptr;  // null once closed
    Rect frame_;
    bool iconified_ = false;
    // Shown and not framed yet: the first configure with the window manager's frame puts it on the work area.
    bool framingPending_ = false;
    Observer observer_;
};

// The windows it makes take the key equivalents of `applicationMenu`'s main menu, when given, as an
// application's windows do those of its menu bar.
class GtkWebViews final : public WebViews {
public:
    explicit GtkWebViews(std::shared_ptr<GtkDisplayConnection> connection,
                         std::shared_ptr<const GtkApplicationMenu> applicationMenu = nullptr)
        : connection_(std::move(connection)), applicationMenu_(std::move(applicationMenu)) {}
    std::shared_ptr<WebView> makeWebView() override;
    // `webView` must be one this factory made; nullptr otherwise.
    std::shared_ptr<WebWindow> makeWindow(const std::string& title, Size contentSize,
                                          std::shared_ptr<WebView> webView) override;

private:
    std::shared_ptr<GtkDisplayConnection> connection_;
    std::shared_ptr<const GtkApplicationMenu> applicationMenu_;
};

}  // namespace plovtern::gtk

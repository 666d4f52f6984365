#include "platform/gtk/GtkWebView.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <pango/pangocairo.h>

#include "platform/JSONParsing.hpp"
#include "platform/JSONTextReader.hpp"
#include "platform/JSONTextWriter.hpp"
#include "platform/Log.hpp"
#include "platform/gtk/GtkApplicationMenu.hpp"
#include "platform/gtk/GtkDisplayConnection.hpp"

namespace plovtern::gtk {

namespace {

int windowPixels(double points) { return std::max(1, static_cast<int>(std::lround(points))); }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Runs `job` now when on `owner`, otherwise from the default main context (the main thread's loop).
void onThread(std::thread::id owner, std::function<void()> job) {
    if (std::this_thread::get_id() == owner) {
        job();
        return;
    }
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(job)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// One request of a custom scheme. WebKit's request must be finished on the main thread, and exactly once:
// a task dropped unanswered fails it, so the page's load does not hang.
class GtkURLSchemeTask final : public WebURLSchemeTask {
public:
    explicit GtkURLSchemeTask(WebKitURISchemeRequest* request)
        : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), url_(webkit_uri_scheme_request_get_uri(request)),
          owner_(std::this_thread::get_id()) {}

    ~GtkURLSchemeTask() override {
        WebKitURISchemeRequest* request = request_;
        const bool answered = answered_.exchange(true);
        onThread(owner_, [request, answered] {
            if (!answered) {
                GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "The request was not answered");
                webkit_uri_scheme_request_finish_error(request, error);
                g_error_free(error);
            }
            g_object_unref(request);
        });
    }

    const std::string& url() const override { return url_; }

    void respond(int statusCode, std::map<std::string, std::string> headers, std::vector<std::uint8_t> body) override {
        if (answered_.exchange(true)) return;
        WebKitURISchemeRequest* request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request_));
        onThread(owner_, [request, statusCode, headers = std::move(headers), body = std::move(body)]() mutable {
            const auto size = static_cast<gint64>(body.size());
            auto* bytes = new std::vector<std::uint8_t>(std::move(body));
            GBytes* data = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                                      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                                      bytes);
            GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
            g_bytes_unref(data);
            WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
            g_object_unref(stream);
            webkit_uri_scheme_response_set_status(response, static_cast<guint>(statusCode), nullptr);
            SoupMessageHeaders* soupHeaders = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            for (const auto& [name, value] : headers) {
                soup_message_headers_append(soupHeaders, name.c_str(), value.c_str());
                if (equalsIgnoringCase(name, "Content-Type"))
                    webkit_uri_scheme_response_set_content_type(response, value.c_str());
            }
            webkit_uri_scheme_response_set_http_headers(response, soupHeaders);  // takes them
            webkit_uri_scheme_request_finish_with_response(request, response);
            g_object_unref(response);
            g_object_unref(request);
        });
    }

    void fail(WebViewError failure) override {
        if (answered_.exchange(true)) return;
        WebKitURISchemeRequest* request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request_));
        onThread(owner_, [request, failure = std::move(failure)] {
            const GQuark domain = g_quark_from_string(failure.domain.empty() ? "WebViewError" : failure.domain.c_str());
            GError* error = g_error_new_literal(domain, static_cast<gint>(failure.code), failure.localizedDescription.c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            g_object_unref(request);
        });
    }

private:
    WebKitURISchemeRequest* request_;
    std::string url_;
    std::thread::id owner_;
    std::atomic<bool> answered_{false};
};

// A script value as JSON; none for undefined and for what has no JSON form.
std::optional<JSONValue> jsonOf(JSCValue* value) {
    if (jsc_value_is_undefined(value)) return std::nullopt;
    char* text = jsc_value_to_json(value, 0);
    if (!text) return std::nullopt;
    const std::string json(text);
    g_free(text);
    try {
        return readJSONText(json);  // the same nesting limit as every other outside document
    } catch (const std::exception& error) {
        if (!isJSONError(error)) throw;
    }
    return std::nullopt;
}

// Script message handlers are registered in this world, never in the page's. Every frame's page world would
// otherwise see them as window.webkit.messageHandlers, a cross-origin sub-frame's too, and WebKitGTK does not
// say which frame a message came from. The relay below runs in our world in the top frame only; the page's
// stand-in handlers hand it a message through an event on the top document, which no other origin can reach.
constexpr const char* handlerWorld = "plovtern-native-messages";
constexpr const char* relayEvent = "plovtern-native-message";
// Ours alone, in our world: the page cannot reach it through the relay.
constexpr const char* paintedHandler = "plovtern-page-painted";

const std::string relayScript = std::string(R"js((() => {
  document.addEventListener(")js") + relayEvent + R"js(", (event) => {
    if (typeof event.detail !== "string") return;
    let entry;
    try { entry = JSON.parse(event.detail); } catch { return; }
    if (!Array.isArray(entry) || typeof entry[0] !== "string" || typeof entry[1] !== "string") return;
    if (entry[0] === ")js" + paintedHandler + R"js(") return;
    const handler = window.webkit?.messageHandlers?.[entry[0]];
    if (handler) handler.postMessage(entry[1]);
  }, true);
})();)js";

// Tells us the page has painted: two frames after its document was built, its own scripts run (deferred ones
// too) and its styles applied, that frame is on its way to the view.
const std::string paintedScript = std::string(R"js((() => {
  const painted = () => requestAnimationFrame(() => requestAnimationFrame(() => {
    window.webkit.messageHandlers[")js") + paintedHandler + R"js("].postMessage(true);
  }));
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", painted, { once: true });
  else painted();
})();)js";

// Whether pages follow the dark look, as the web engine decides it from the GTK settings.
bool prefersDarkLook(GtkWidget* widget) {
    GtkSettings* settings = gtk_widget_get_settings(widget);
    gboolean dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme, nullptr);
    const std::string name = theme ? theme : "";
    g_free(theme);
    return dark || name.ends_with("-dark") || name.ends_with(":dark");
}

void setSourceColor(cairo_t* cairo, std::uint32_t rgb) {
    cairo_set_source_rgb(cairo, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0);
}

// The page world's window.webkit.messageHandlers: one stand-in per name, which sends the value as JSON text.
// A name no longer handled is removed, so posting to it throws as a missing handler does.
std::string pageHandlersScript(const std::map<std::string, gulong>& handlers, const std::string& removed = {}) {
    JSONValue::Array names;
    for (const auto& [name, signal] : handlers) names.emplace_back(name);
    return R"js((() => {
  let namespace = window.webkit;
  if (!namespace || typeof namespace !== "object") {
    namespace = {};
    Object.defineProperty(window, "webkit", {value: namespace, configurable: true});
  }
  if (!namespace.messageHandlers || typeof namespace.messageHandlers !== "object") namespace.messageHandlers = {};
  const handlers = namespace.messageHandlers;
  const removed = )js" + jsontext::text(JSONValue(removed)) + R"js(;
  if (removed) delete handlers[removed];
  for (const name of )js" + jsontext::text(JSONValue(std::move(names))) + R"js() {
    if (handlers[name]) continue;
    const post = (value) => {
      const text = JSON.stringify(value === undefined ? null : value);
      document.dispatchEvent(new CustomEvent(")js" + relayEvent + R"js(", {detail: JSON.stringify([name, text ?? "null"])}));
    };
    handlers[name] = Object.freeze({postMessage: post});
  }
})();)js";
}

std::string uriOfNavigation(WebKitNavigationAction* action) {
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

bool isImageFile(const char* path) {
    GFile* file = g_file_new_for_path(path);
    GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE, nullptr,
                                        nullptr);
    g_object_unref(file);
    if (!info) return false;
    bool image = false;
    if (const char* type = g_file_info_get_content_type(info)) {
        gchar* mime = g_content_type_get_mime_type(type);
        image = mime && std::string_view(mime).starts_with("image/");
        g_free(mime);
    }
    g_object_unref(info);
    return image;
}

void onChooserResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* request = static_cast<WebKitFileChooserRequest*>(data);
    std::vector<gchar*> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* item = files; item; item = item->next) {
            auto* path = static_cast<gchar*>(item->data);
            // The filter is only a hint in the dialog; a typed name can still be anything.
            if (isImageFile(path)) chosen.push_back(path);
            else g_free(path);
        }
        g_slist_free(files);
    }
    if (chosen.empty()) {
        webkit_file_chooser_request_cancel(request);
    } else {
        chosen.push_back(nullptr);
        webkit_file_chooser_request_select_files(request, chosen.data());
        for (gchar* path : chosen) g_free(path);
    }
    g_object_unref(request);
    g_object_unref(dialog);
}

}  // namespace

// ---- GtkWebView ----

struct GtkWebView::MessageBinding {
    GtkWebView* view;
    std::string name;
    MessageHandler handler;
};

struct GtkWebView::SchemeHandlers {
    std::map<std::string, URLSchemeHandler> handlers;

    static void onRequest(WebKitURISchemeRequest* request, gpointer data) {
        const auto& self = *static_cast<std::shared_ptr<SchemeHandlers>*>(data);
        const auto found = self->handlers.find(webkit_uri_scheme_request_get_scheme(request));
        if (found == self->handlers.end() || !found->second) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "Unsupported URL scheme");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        const URLSchemeHandler handler = found->second;  // it may replace itself
        handler(std::make_shared<GtkURLSchemeTask>(request));
    }
};

GtkWebView::GtkWebView()
    : holder_(gtk_overlay_new()), contentManager_(webkit_user_content_manager_new()),
      schemes_(std::make_shared<SchemeHandlers>()) {
    g_object_ref_sink(holder_);
    if (webkit_user_content_manager_register_script_message_handler_in_world(contentManager_, paintedHandler,
                                                                             handlerWorld)) {
        const std::string signal = std::string("script-message-received::") + paintedHandler;
        paintedSignal_ = g_signal_connect(contentManager_, signal.c_str(), G_CALLBACK(onPagePainted), this);
    }
    installScripts();
    makePage();
}

GtkWebView::~GtkWebView() {
    if (paintedSignal_) {
        g_signal_handler_disconnect(contentManager_, paintedSignal_);
        webkit_user_content_manager_unregister_script_message_handler_in_world(contentManager_, paintedHandler,
                                                                               handlerWorld);
    }
    for (const auto& [name, signal] : messageSignals_) {
        g_signal_handler_disconnect(contentManager_, signal);
        webkit_user_content_manager_unregister_script_message_handler_in_world(contentManager_, name.c_str(),
                                                                              handlerWorld);
    }
    for (WebKitUserScript* script : userScripts_) webkit_user_script_unref(script);
    schemes_->handlers.clear();
    dropPage();
    if (GtkWidget* parent = gtk_widget_get_parent(holder_)) gtk_container_remove(GTK_CONTAINER(parent), holder_);
    gtk_widget_destroy(holder_);
    g_object_unref(holder_);
    g_object_unref(contentManager_);
}

void GtkWebView::makePage() {
    if (view_) return;
    context_ = webkit_web_context_new();
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         contentManager_, nullptr));
    g_object_ref_sink(view_);
    // Our pages are plain documents: drawn in software they cost a fraction of what the GL compositor (and, on
    // machines without a GPU, its software rasteriser) keeps busy while nothing moves.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view_, "run-file-chooser", G_CALLBACK(onRunFileChooser), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
    for (const auto& [scheme, handler] : schemes_->handlers) registerSchemeWithContext(scheme);
    gtk_container_add(GTK_CONTAINER(holder_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    // A fresh page shows nothing until its process has started, loaded it and painted it.
    pagePainted_ = false;
    showPlaceholder();
}

void GtkWebView::dropPage() {
    if (!view_) return;
    g_signal_handlers_disconnect_by_data(view_, this);
    webkit_web_view_stop_loading(view_);
    gtk_container_remove(GTK_CONTAINER(holder_), GTK_WIDGET(view_));
    gtk_widget_destroy(GTK_WIDGET(view_));
    // A scheme request still unanswered holds on to its page, and the engine's side of the context with it, until
    // it is answered or dropped.
    g_object_unref(std::exchange(view_, nullptr));
    g_object_unref(std::exchange(context_, nullptr));
}

void GtkWebView::addUserScript(UserScript script) {
    WebKitUserScript* userScript = webkit_user_script_new(
        script.source.c_str(),
        script.forMainFrameOnly ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        script.injectionTime == UserScriptInjectionTime::atDocumentStart ? WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START
                                                                         : WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(contentManager_, userScript);
    userScripts_.push_back(userScript);
}

// Our own scripts come first, so the stand-in handlers are there before any script of the page's runs.
void GtkWebView::installScripts() {
    webkit_user_content_manager_remove_all_scripts(contentManager_);
    WebKitUserScript* relay = webkit_user_script_new_for_world(
        relayScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        handlerWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(contentManager_, relay);
    webkit_user_script_unref(relay);
    WebKitUserScript* painted = webkit_user_script_new_for_world(
        paintedScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        handlerWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(contentManager_, painted);
    webkit_user_script_unref(painted);
    if (!messageSignals_.empty()) {
        WebKitUserScript* handlers = webkit_user_script_new(
            pageHandlersScript(messageSignals_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(contentManager_, handlers);
        webkit_user_script_unref(handlers);
    }
    for (WebKitUserScript* script : userScripts_) webkit_user_content_manager_add_script(contentManager_, script);
}

// For the pages to come and for the one already there.
void GtkWebView::updatePageHandlers(const std::string& script) {
    installScripts();
    if (view_ && webkit_web_view_get_uri(view_)) {
        webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
}

void GtkWebView::addScriptMessageHandler(const std::string& name, MessageHandler handler) {
    removeScriptMessageHandler(name);
    if (!webkit_user_content_manager_register_script_message_handler_in_world(contentManager_, name.c_str(),
                                                                             handlerWorld)) {
        log("Web view: could not register the message handler " + name);
        return;
    }
    const std::string signal = "script-message-received::" + name;
    messageSignals_[name] = g_signal_connect_data(
        contentManager_, signal.c_str(), G_CALLBACK(onScriptMessage), new MessageBinding{this, name, std::move(handler)},
        [](gpointer data, GClosure*) { delete static_cast<MessageBinding*>(data); }, GConnectFlags(0));
    updatePageHandlers(pageHandlersScript(messageSignals_));
}

void GtkWebView::removeScriptMessageHandler(const std::string& name) {
    const auto found = messageSignals_.find(name);
    if (found == messageSignals_.end()) return;
    const gulong signal = found->second;
    messageSignals_.erase(found);
    g_signal_handler_disconnect(contentManager_, signal);
    webkit_user_content_manager_unregister_script_message_handler_in_world(contentManager_, name.c_str(), handlerWorld);
    updatePageHandlers(pageHandlersScript(messageSignals_, name));
}

void GtkWebView::onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    const auto* binding = static_cast<MessageBinding*>(data);
    // Copies: the handler may remove itself, and its binding with it.
    const MessageHandler handler = binding->handler;
    WebScriptMessage message;
    message.handlerName = binding->name;
    message.isMainFrame = true;  // only the top frame has the relay
    WebKitWebView* view = binding->view->view_;
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    message.frameOrigin = webOriginOf(uri ? uri : "");
    // The relay hands on JSON text, read with the nesting limit of every outside document.
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value || !jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    const std::string json(text ? text : "");
    g_free(text);
    try {
        message.body = readJSONText(json);
    } catch (const std::exception& error) {
        if (!isJSONError(error)) throw;
        log("Web view: dropped a message to " + binding->name + " that is not JSON within the nesting limit");
        return;
    }
    if (handler) handler(message);
}

WebViewError GtkWebView::evaluationErrorOf(const GError* error) {
    WebViewError failure;
    failure.localizedDescription = error->message ? error->message : "";
    if (error->domain == WEBKIT_JAVASCRIPT_ERROR) {
        failure.domain = webKitErrorDomain;
        failure.code = error->code == WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT ? webKitErrorJavaScriptResultTypeIsUnsupported
                                                                             : error->code;
    } else {
        failure.domain = g_quark_to_string(error->domain);
        failure.code = error->code;
    }
    return failure;
}

void GtkWebView::evaluateJavaScript(const std::string& script, EvaluationCompletion completion) {
    evaluateJavaScriptWithResult(
        script, [completion = std::move(completion)](std::optional<JSONValue>, std::optional<WebViewError> failure) {
            if (completion) completion(std::move(failure));
        });
}

void GtkWebView::evaluateJavaScriptWithResult(const std::string& script, ResultCompletion completion) {
    if (!view_) {
        // Nothing runs it until the next load brings a page back.
        if (completion) {
            completion(std::nullopt, WebViewError{webKitErrorDomain, WEBKIT_JAVASCRIPT_ERROR_SCRIPT_FAILED,
                                                  "There is no page to run the script in"});
        }
        return;
    }
    webkit_web_view_evaluate_javascript(
        view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            const std::unique_ptr<ResultCompletion> completion(static_cast<ResultCompletion*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            std::optional<JSONValue> json;
            if (value) {
                json = jsonOf(value);
                g_object_unref(value);
            }
            std::optional<WebViewError> failure;
            if (error) {
                failure = evaluationErrorOf(error);
                g_error_free(error);
            }
            if (*completion) (*completion)(std::move(json), std::move(failure));
        },
        new ResultCompletion(std::move(completion)));
}

void GtkWebView::setNavigationDecider(NavigationDecider decider) { decider_ = std::move(decider); }

void GtkWebView::setNavigationObserver(NavigationObserver observer) { observer_ = std::move(observer); }

void GtkWebView::loadHTMLString(const std::string& html, const std::string& baseURL) {
    makePage();
    webkit_web_view_load_html(view_, html.c_str(), baseURL.empty() ? nullptr : baseURL.c_str());
}

WebViewError GtkWebView::loadErrorOf(const GError* error) {
    const bool cancelled =
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
    WebViewError failure;
    failure.localizedDescription = error->message ? error->message : "";
    if (cancelled) {
        failure.domain = webLoadErrorDomain;
        failure.code = webLoadErrorCancelled;
    } else {
        failure.domain = g_quark_to_string(error->domain);
        failure.code = error->code;
    }
    return failure;
}

namespace {

// Without a compositing manager the view's first paint can reach the screen only where the page later
// changes: the rest keeps the window's plain background until something exposes it. Redrawing the whole
// view from what the web engine has already painted, a few times while the page settles, puts it all there.
gboolean redrawWholeView(gpointer data) {
    gtk_widget_queue_draw(GTK_WIDGET(data));
    return G_SOURCE_REMOVE;
}

// The redraws hold the view's holder, not the WebKit view: a page released meanwhile takes its web context along
// at once.
void scheduleFullRedraws(GtkWidget* holder) {
    for (const guint delay : {0u, 250u, 1000u, 3000u}) {
        g_timeout_add_full(G_PRIORITY_DEFAULT, delay, redrawWholeView, g_object_ref(holder), g_object_unref);
    }
}

}  // namespace

void GtkWebView::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        self->currentLoadFailed_ = false;
        return;
    }
    if (event != WEBKIT_LOAD_FINISHED || std::exchange(self->currentLoadFailed_, false)) return;
    scheduleFullRedraws(self->holder_);
    const NavigationObserver observer = self->observer_;  // it may replace itself
    if (observer) observer(WebNavigationOutcome::finished, std::nullopt);
}

gboolean GtkWebView::onLoadFailed(WebKitWebView*, WebKitLoadEvent event, gchar*, GError* error, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    self->currentLoadFailed_ = true;
    const NavigationObserver observer = self->observer_;
    if (!observer) return FALSE;  // WebKit's own error page
    const auto outcome = event == WEBKIT_LOAD_COMMITTED ? WebNavigationOutcome::failed
                                                        : WebNavigationOutcome::provisionalFailed;
    observer(outcome, error ? std::optional<WebViewError>(loadErrorOf(error)) : std::nullopt);
    return TRUE;  // the observer decides what the view shows
}

gboolean GtkWebView::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    if (!self->decider_) return FALSE;
    const NavigationDecider decider = self->decider_;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    // A new window has no frame of this view; every other navigation is taken for the main frame's, which
    // only makes a decider stricter.
    const WebNavigationAction asked{uriOfNavigation(action), type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION};
    if (decider(asked) == WebNavigationPolicy::cancel) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

gboolean GtkWebView::onRunFileChooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWindow* parent = gtk_widget_is_toplevel(toplevel) && GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new("Choose an image", parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), webkit_file_chooser_request_get_select_multiple(request));
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "Images");
    gtk_file_filter_add_mime_type(filter, "image/*");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    g_signal_connect(chooser, "response", G_CALLBACK(onChooserResponse), g_object_ref(request));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    return TRUE;
}

void GtkWebView::registerURLSchemeHandler(const std::string& scheme, URLSchemeHandler handler) {
    const bool known = schemes_->handlers.contains(scheme);
    schemes_->handlers[scheme] = std::move(handler);
    if (!known && context_) registerSchemeWithContext(scheme);
}

void GtkWebView::registerSchemeWithContext(const std::string& scheme) {
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &SchemeHandlers::onRequest,
                                           new std::shared_ptr<SchemeHandlers>(schemes_),
                                           [](gpointer data) { delete static_cast<std::shared_ptr<SchemeHandlers>*>(data); });
    // A page of the scheme is a secure context, and may fetch its own files.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void GtkWebView::load(const std::string& url) {
    makePage();
    webkit_web_view_load_uri(view_, url.c_str());
}

void GtkWebView::stopLoading() {
    if (view_) webkit_web_view_stop_loading(view_);
}

// The page's process ends now; the network process serves this view's context alone and ends with it (WebKitGTK
// has no call that ends it by itself).
void GtkWebView::releasePage() {
    if (!view_) return;
    webkit_web_view_stop_loading(view_);
    webkit_web_view_terminate_web_process(view_);
    dropPage();
}

std::optional<std::string> GtkWebView::url() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    if (!uri) return std::nullopt;
    return std::string(uri);
}

void GtkWebView::setLoadingPlaceholder(std::optional<WebViewPlaceholder> placeholder) {
    placeholder_ = std::move(placeholder);
    if (!placeholder_) {
        hidePlaceholder();
        return;
    }
    if (!placeholderWidget_) {
        placeholderWidget_ = gtk_drawing_area_new();
        // Shown only while a page has not painted, never by a window showing all it holds.
        gtk_widget_set_no_show_all(placeholderWidget_, TRUE);
        // It takes the clicks and scrolls meant for a page that is not there yet, so none lands on what comes.
        gtk_widget_add_events(placeholderWidget_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_SCROLL_MASK |
                                                      GDK_SMOOTH_SCROLL_MASK);
        const auto swallow = +[](GtkWidget*, GdkEvent*, gpointer) -> gboolean { return TRUE; };
        for (const char* signal : {"button-press-event", "button-release-event", "scroll-event"}) {
            g_signal_connect(placeholderWidget_, signal, G_CALLBACK(swallow), nullptr);
        }
        // The pointer says the window is busy.
        g_signal_connect(placeholderWidget_, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                             GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(widget), "progress");
                             gdk_window_set_cursor(gtk_widget_get_window(widget), cursor);
                             if (cursor) g_object_unref(cursor);
                         }),
                         nullptr);
        g_signal_connect(placeholderWidget_, "draw", G_CALLBACK(onDrawPlaceholder), this);
        gtk_overlay_add_overlay(GTK_OVERLAY(holder_), placeholderWidget_);
    }
    if (view_ && !pagePainted_) {
        showPlaceholder();
    } else {
        gtk_widget_queue_draw(placeholderWidget_);
    }
}

bool GtkWebView::showsPlaceholder() const { return placeholderWidget_ && gtk_widget_get_visible(placeholderWidget_); }

void GtkWebView::showPlaceholder() {
    if (placeholderWidget_ && placeholder_) gtk_widget_show(placeholderWidget_);
}

void GtkWebView::hidePlaceholder() {
    if (placeholderWidget_) gtk_widget_hide(placeholderWidget_);
}

void GtkWebView::onPagePainted(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
    auto* self = static_cast<GtkWebView*>(data);
    self->pagePainted_ = true;
    self->hidePlaceholder();
}

void GtkWebView::onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    // Nothing will paint: the view's own state shows rather than a wait without end.
    static_cast<GtkWebView*>(data)->hidePlaceholder();
}

gboolean GtkWebView::onDrawPlaceholder(GtkWidget* widget, cairo_t* cairo, gpointer data) {
    const auto* self = static_cast<GtkWebView*>(data);
    if (!self->placeholder_) return FALSE;
    const WebViewPlaceholder& shown = *self->placeholder_;
    const bool dark = prefersDarkLook(widget);
    setSourceColor(cairo, dark ? shown.darkBackground : shown.background);
    cairo_paint(cairo);
    PangoLayout* layout = gtk_widget_create_pango_layout(widget, shown.message.c_str());
    int width = 0, height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    cairo_move_to(cairo, (gtk_widget_get_allocated_width(widget) - width) / 2.0,
                  (gtk_widget_get_allocated_height(widget) - height) / 2.0);
    setSourceColor(cairo, dark ? shown.darkText : shown.text);
    pango_cairo_show_layout(cairo, layout);
    g_object_unref(layout);
    return TRUE;
}

// ---- GtkWebWindow ----

GtkWebWindow::GtkWebWindow(std::shared_ptr<GtkDisplayConnection> connection, const std::string& title, Size contentSize,
                           std::shared_ptr<GtkWebView> webView, GtkAccelGroup* keyEquivalents)
    : connection_(std::move(connection)), webView_(std::move(webView)), frame_{{0, 0}, contentSize} {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref(window_);
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    if (keyEquivalents) gtk_window_add_accel_group(GTK_WINDOW(window_), keyEquivalents);
    gtk_window_set_default_size(GTK_WINDOW(window_), windowPixels(contentSize.width), windowPixels(contentSize.height));
    gtk_container_add(GTK_CONTAINER(window_), webView_->widget());
    g_signal_connect(window_, "configure-event", G_CALLBACK(onConfigure), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(onWindowState), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(onFocusIn), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(onFocusOut), this);
    applyFrame();
}

GtkWebWindow::~GtkWebWindow() {
    observer_ = nullptr;
    close();
}

void GtkWebWindow::show() {
    if (!window_) return;
    // Frames are set without the window manager's title bar and borders, which are known once it frames the window.
    if (!gtk_widget_get_mapped(window_)) framingPending_ = true;
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
}

void GtkWebWindow::close() {
    if (!window_) return;
    report(WebWindowEvent::willClose);
    if (!window_) return;  // the observer closed it
    GtkWidget* window = std::exchange(window_, nullptr);
    g_signal_handlers_disconnect_by_data(window, this);
    // The web view outlives its window: its owner tears it down.
    gtk_container_remove(GTK_CONTAINER(window), webView_->widget());
    gtk_widget_destroy(window);
    g_object_unref(window);
}

bool GtkWebWindow::isVisible() const { return window_ && gtk_widget_get_visible(window_); }

std::string GtkWebWindow::title() const {
    const char* title = window_ ? gtk_window_get_title(GTK_WINDOW(window_)) : nullptr;
    return title ? title : "";
}

Rect GtkWebWindow::frame() const { return frame_; }

void GtkWebWindow::setFrame(const Rect& frame) {
    frame_ = frame;
    applyFrame();
}

void GtkWebWindow::center() {
    GdkDisplay* display = connection_->display();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    const Rect visible = connection_->screenRectFromRoot({double(area.x), double(area.y), double(area.width), double(area.height)});
    frame_.size.width = std::min(frame_.size.width, visible.size.width);
    frame_.size.height = std::min(frame_.size.height, visible.size.height);
    frame_.origin.x = std::round(visible.minX() + (visible.size.width - frame_.size.width) / 2);
    frame_.origin.y = std::round(visible.minY() + (visible.size.height - frame_.size.height) / 2);
    applyFrame();
}

void GtkWebWindow::setObserver(Observer observer) { observer_ = std::move(observer); }

void GtkWebWindow::applyFrame() {
    if (!window_) return;
    const Rect root = connection_->rootRectFromScreen(frame_);
    gtk_window_move(GTK_WINDOW(window_), static_cast<int>(std::lround(root.minX())), static_cast<int>(std::lround(root.minY())));
    gtk_window_resize(GTK_WINDOW(window_), windowPixels(root.size.width), windowPixels(root.size.height));
}

bool GtkWebWindow::keepFramedWindowOnWorkArea() {
    GdkWindow* window = window_ ? gtk_widget_get_window(window_) : nullptr;
    if (!window || !gtk_widget_get_mapped(window_)) return false;
    GdkRectangle outer;
    gdk_window_get_frame_extents(window, &outer);
    const int width = gdk_window_get_width(window), height = gdk_window_get_height(window);
    if (outer.width <= width && outer.height <= height) return false;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(connection_->display(), window);
    if (!monitor) return true;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    // The title bar and borders keep their size; the content gives up what does not fit.
    const int framedWidth = std::min(outer.width, area.width), framedHeight = std::min(outer.height, area.height);
    const int framedX = std::clamp(outer.x, area.x, area.x + area.width - framedWidth);
    const int framedY = std::clamp(outer.y, area.y, area.y + area.height - framedHeight);
    if (framedX == outer.x && framedY == outer.y && framedWidth == outer.width && framedHeight == outer.height)
        return true;
    // The origin gtk_window_move places is the frame's top-left corner (north-west gravity), as in applyFrame.
    gtk_window_move(GTK_WINDOW(window_), framedX, framedY);
    gtk_window_resize(GTK_WINDOW(window_), std::max(1, width - (outer.width - framedWidth)),
                      std::max(1, height - (outer.height - framedHeight)));
    return true;
}

void GtkWebWindow::report(WebWindowEvent event) {
    const Observer observer = observer_;  // it may replace itself
    if (observer) observer(event);
}

gboolean GtkWebWindow::onConfigure(GtkWidget* window, GdkEventConfigure* event, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    // The event tells where the content is; a window manager's title bar and border put that below and right of
    // the point gtk_window_move places. The origin is read as that point, so a frame set again (a saved one, at
    // the next start) puts the window where it was.
    int x = event->x;
    int y = event->y;
    gtk_window_get_position(GTK_WINDOW(window), &x, &y);
    const Rect reported = self->connection_->screenRectFromRoot(
        {double(x), double(y), double(event->width), double(event->height)});
    if (self->framingPending_ && self->keepFramedWindowOnWorkArea()) self->framingPending_ = false;
    if (reported == self->frame_) return FALSE;
    const Rect old = std::exchange(self->frame_, reported);
    if (old.size != reported.size) self->report(WebWindowEvent::didResize);
    if (old.origin != reported.origin) self->report(WebWindowEvent::didMove);
    return FALSE;
}

gboolean GtkWebWindow::onDelete(GtkWidget* window, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    self->report(WebWindowEvent::willClose);
    gtk_widget_hide(window);
    return TRUE;  // hidden, not destroyed
}

gboolean GtkWebWindow::onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (!(event->changed_mask & GDK_WINDOW_STATE_ICONIFIED)) return FALSE;
    const bool iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    if (iconified == self->iconified_) return FALSE;
    self->iconified_ = iconified;
    self->report(iconified ? WebWindowEvent::didMiniaturize : WebWindowEvent::didDeminiaturize);
    return FALSE;
}

gboolean GtkWebWindow::onFocusIn(GtkWidget*, GdkEventFocus*, gpointer data) {
    static_cast<GtkWebWindow*>(data)->report(WebWindowEvent::didBecomeKey);
    return FALSE;
}

gboolean GtkWebWindow::onFocusOut(GtkWidget*, GdkEventFocus*, gpointer data) {
    static_cast<GtkWebWindow*>(data)->report(WebWindowEvent::didResignKey);
    return FALSE;
}

// ---- GtkWebViews ----

std::shared_ptr<WebView> GtkWebViews::makeWebView() { return std::make_shared<GtkWebView>(); }

std::shared_ptr<WebWindow> GtkWebViews::makeWindow(const std::string& title, Size contentSize,
                                                   std::shared_ptr<WebView> webView) {
    auto view = std::dynamic_pointer_cast<GtkWebView>(std::move(webView));
    if (!view) {
        log("Web view: a window needs a web view of the GTK backend");
        return nullptr;
    }
    return std::make_shared<GtkWebWindow>(connection_, title, contentSize, std::move(view),
                                          applicationMenu_ ? applicationMenu_->keyEquivalents() : nullptr);
}

}  // namespace plovtern::gtk

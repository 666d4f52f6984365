#include <gtest/gtest.h>

// After gtest: Xlib defines None.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "GtkTesting.hpp"
#include "WindowManagerSession.hpp"
#include "XvfbSession.hpp"
#include "platform/JSONTextReader.hpp"
#include "platform/JSONTextWriter.hpp"
#include "platform/gtk/GtkApplicationMenu.hpp"
#include "platform/gtk/GtkDisplayConnection.hpp"
#include "platform/gtk/GtkWebView.hpp"
#include "support/BuildTree.hpp"
#include "support/ProcessStats.hpp"

namespace plovtern::gtk {
namespace {

namespace fs = std::filesystem;
using plovtern::testing::pumpUntil;
using plovtern::testing::Rgb;
using plovtern::testing::XProbe;

// The web process takes a while to start on a loaded machine.
constexpr double pageSeconds = 30;
constexpr const char* scheme = "plovtern-test";
constexpr const char* origin = "plovtern-test://app";

struct Resource {
    int status = 200;
    std::map<std::string, std::string> headers;
    std::string body;
    bool fails = false;  // answered with an error instead
    bool held = false;   // answered only when the test lets it go (Site::letGo)
};

// Pages served through a custom scheme, and every URL the web view asked for.
struct Site {
    std::map<std::string, Resource> resources;  // by path
    std::vector<std::string> requested;
    std::vector<std::pair<std::shared_ptr<WebURLSchemeTask>, Resource>> heldBack;

    bool wasRequested(const std::string& path) const {
        for (const auto& url : requested)
            if (url == origin + path) return true;
        return false;
    }

    // Answers every request held back so far.
    void letGo() {
        for (auto& [task, resource] : std::exchange(heldBack, {})) {
            task->respond(resource.status, resource.headers, {resource.body.begin(), resource.body.end()});
        }
    }

    void serveOn(WebView& view) {
        view.registerURLSchemeHandler(scheme, [this](std::shared_ptr<WebURLSchemeTask> task) {
            requested.push_back(task->url());
            const std::string path = task->url().substr(std::string(origin).size());
            const auto found = resources.find(path);
            if (found == resources.end()) {
                task->respond(404, {{"Content-Type", "text/plain"}}, {});
            } else if (found->second.held) {
                heldBack.emplace_back(task, found->second);
            } else if (found->second.fails) {
                task->fail({"PlovternTestError", 7, "unreadable"});
            } else {
                const std::string& body = found->second.body;
                task->respond(found->second.status, found->second.headers, {body.begin(), body.end()});
            }
        });
    }
};

Resource html(std::string body) { return {200, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(body), false}; }
Resource script(std::string body) { return {200, {{"Content-Type", "text/javascript"}}, std::move(body), false}; }

// A page that only says it has loaded.
const char* readyPage = R"page(<!doctype html><html><body style="margin:0;background:rgb(0,128,255)">
<script>window.webkit.messageHandlers.bridge.postMessage('ready');</script></body></html>)page";

class GtkWebViewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { plovtern::testing::useWebEngineTestVariables(); }

    void SetUp() override {
        PLOVTERN_REQUIRE_XVFB();
        connection = GtkDisplayConnection::open();
        ASSERT_NE(connection, nullptr);
        views = std::make_shared<GtkWebViews>(connection);
        view = std::dynamic_pointer_cast<GtkWebView>(views->makeWebView());
        ASSERT_NE(view, nullptr);
        view->addScriptMessageHandler("bridge", [this](const WebScriptMessage& message) { messages.push_back(message); });
        site.serveOn(*view);
    }
    void TearDown() override {
        window.reset();
        view.reset();
        if (connection) plovtern::testing::pumpPending();
    }

    // Loads `path` of the site and waits for the page to post `expected` (any message when null).
    bool loadAndAwait(const std::string& path, const JSONValue& expected = nullptr) {
        view->load(origin + path);
        return pumpUntil([&] {
            for (const auto& message : messages)
                if (expected.isNull() || message.body == expected) return true;
            return false;
        }, pageSeconds);
    }

    std::shared_ptr<GtkDisplayConnection> connection;
    std::shared_ptr<GtkWebViews> views;
    std::shared_ptr<GtkWebView> view;
    std::shared_ptr<WebWindow> window;
    Site site;
    std::vector<WebScriptMessage> messages;
};

TEST_F(GtkWebViewTest, APageFromTheSchemeRunsAfterTheUserScriptAndPostsStructuredValuesWithItsOrigin) {
    view->addUserScript({"window.injectedFirst = 'from the user script';", UserScriptInjectionTime::atDocumentStart, true});
    site.resources["/index.html"] = html(R"page(<!doctype html><html><head><script src="app.js"></script></head>
<body>control panel</body></html>)page");
    site.resources["/app.js"] = script(R"page(
const seenAtStart = typeof window.injectedFirst === 'string' ? window.injectedFirst : null;
Promise.all([
  fetch('/missing.json').then(r => ({status: r.status, probe: r.headers.get('X-Probe')})),
  fetch('/broken.json').then(() => 'loaded', () => 'failed'),
]).then(([missing, broken]) => window.webkit.messageHandlers.bridge.postMessage(
  {seenAtStart, missing, broken, list: [1, 'two', true, null], nested: {ratio: 1.5, text: 'Plovtern控制台'}}));
)page");
    site.resources["/missing.json"] = {404, {{"Content-Type", "application/json"}, {"X-Probe", "yes"}}, "{}", false};
    site.resources["/broken.json"] = {200, {}, "", true};

    ASSERT_TRUE(loadAndAwait("/index.html")) << "the page never posted";
    ASSERT_EQ(messages.size(), 1u);
    const WebScriptMessage& message = messages.front();
    EXPECT_EQ(message.handlerName, "bridge");
    EXPECT_EQ(message.frameOrigin, origin);
    EXPECT_TRUE(message.isMainFrame);
    EXPECT_EQ(message.body, readJSONText(R"({
        "seenAtStart": "from the user script",
        "missing": {"status": 404, "probe": "yes"},
        "broken": "failed",
        "list": [1, "two", true, null],
        "nested": {"ratio": 1.5, "text": "Plovtern控制台"}})"));
    EXPECT_EQ(view->url(), std::string(origin) + "/index.html");
    EXPECT_TRUE(site.wasRequested("/app.js"));
}

TEST_F(GtkWebViewTest, ASchemeRequestMayBeAnsweredLaterFromAnotherThreadAndADroppedOneFails) {
    std::vector<std::thread> answerers;
    view->registerURLSchemeHandler(scheme, [&](std::shared_ptr<WebURLSchemeTask> task) {
        const std::string url = task->url();
        if (url.ends_with("/index.html")) {
            const std::string page = R"page(<!doctype html><html><body><script>
Promise.all([
  fetch('/late.txt').then(r => r.text(), () => 'failed'),
  fetch('/dropped.txt').then(r => r.text(), () => 'failed'),
]).then(([late, dropped]) => window.webkit.messageHandlers.bridge.postMessage({late, dropped}));
</script></body></html>)page";
            task->respond(200, {{"Content-Type", "text/html; charset=utf-8"}}, {page.begin(), page.end()});
        } else if (url.ends_with("/late.txt")) {
            answerers.emplace_back([task] {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                const std::string text = "answered late";
                task->respond(200, {{"Content-Type", "text/plain"}}, {text.begin(), text.end()});
            });
        }
        // Anything else is dropped unanswered.
    });
    ASSERT_TRUE(loadAndAwait("/index.html"));
    for (auto& answerer : answerers) answerer.join();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages.front().body, readJSONText(R"({"late": "answered late", "dropped": "failed"})"));
}

TEST_F(GtkWebViewTest, ARemovedHandlerHearsNothingMore) {
    site.resources["/index.html"] = html(readyPage);
    ASSERT_TRUE(loadAndAwait("/index.html", "ready"));
    int heard = 0;
    view->addScriptMessageHandler("other", [&](const WebScriptMessage&) { ++heard; });
    bool evaluated = false;
    view->evaluateJavaScript("window.webkit.messageHandlers.other.postMessage(1); undefined",
                             [&](std::optional<WebViewError>) { evaluated = true; });
    ASSERT_TRUE(pumpUntil([&] { return heard == 1 && evaluated; }, pageSeconds));

    view->removeScriptMessageHandler("other");
    std::optional<WebViewError> failure;
    evaluated = false;
    view->evaluateJavaScript("window.webkit.messageHandlers.other.postMessage(2); undefined",
                             [&](std::optional<WebViewError> error) { failure = error, evaluated = true; });
    ASSERT_TRUE(pumpUntil([&] { return evaluated; }, pageSeconds));
    EXPECT_EQ(heard, 1);
    EXPECT_TRUE(failure.has_value()) << "the page should no longer find the handler";
}

// Only the top frame's page reaches a handler. A sub-frame of another origin tries every way in: the handler by
// its name, its parent's, and the event the top frame's relay listens for, on its own document and on the top's.
TEST_F(GtkWebViewTest, OnlyTheTopFrameReachesAHandlerAndDeepOrForgedMessagesAreDropped) {
    const std::string probe = R"frame(<script>
const tries = [
  () => window.webkit.messageHandlers.bridge.postMessage('from the sub-frame'),
  () => parent.webkit.messageHandlers.bridge.postMessage('through the parent'),
  () => top.window.webkit.messageHandlers.bridge.postMessage('through the top'),
  () => document.dispatchEvent(new CustomEvent('plovtern-native-message',
          {detail: JSON.stringify(['bridge', '"forged here"'])})),
  () => top.document.dispatchEvent(new CustomEvent('plovtern-native-message',
          {detail: JSON.stringify(['bridge', '"forged on top"'])})),
];
const outcomes = tries.map(t => { try { t(); return 'ran'; } catch (e) { return 'refused'; } });
parent.postMessage(outcomes, '*');
</script>)frame";
    std::string encoded;
    for (const unsigned char c : probe) {
        static const char* hex = "0123456789ABCDEF";
        if (std::isalnum(c)) encoded += static_cast<char>(c);
        else encoded += std::string{'%', hex[c >> 4], hex[c & 15]};
    }
    site.resources["/frames.html"] = html(R"page(<!doctype html><html><body><script>
window.addEventListener('message', (event) => {
  let deep = 'bottom';
  for (let i = 0; i < 20000; ++i) deep = [deep];
  try { window.webkit.messageHandlers.bridge.postMessage(deep); } catch (e) {}
  window.webkit.messageHandlers.bridge.postMessage({frameTries: event.data});
});
</script><iframe src="data:text/html,)page" + encoded + R"page("></iframe></body></html>)page");

    ASSERT_TRUE(loadAndAwait("/frames.html")) << "the top frame never posted";
    plovtern::testing::pumpUntil([] { return false; }, 0.5);  // anything late from the sub-frame
    ASSERT_EQ(messages.size(), 1u) << "only the top frame's last message is heard: "
                                   << jsontext::text(messages.back().body);
    EXPECT_EQ(messages.front().frameOrigin, origin);
    const JSONValue::Object* body = messages.front().body.object();
    ASSERT_TRUE(body && body->contains("frameTries"));
    // The sub-frame saw no handler at all; its own document's event went nowhere.
    EXPECT_EQ(body->at("frameTries"), readJSONText(R"(["refused", "refused", "refused", "ran", "refused"])"));
}

TEST_F(GtkWebViewTest, EvaluationReportsResultsWithoutAWebValueApartFromExceptions) {
    site.resources["/index.html"] = html(readyPage);
    ASSERT_TRUE(loadAndAwait("/index.html", "ready"));

    struct Case {
        const char* script;
        bool fails;
        bool unsupportedResult;  // the code a caller may ignore
    };
    const Case cases[] = {
        {"1 + 1", false, false},
        {"document.body.dataset.touched = 'yes'; undefined", false, false},
        {"Promise.resolve(1)", true, true},
        {"(function () {})", true, true},
        {"throw new Error('boom')", true, false},
        {"this is not javascript", true, false},
    };
    for (const Case& c : cases) {
        bool done = false;
        std::optional<WebViewError> failure;
        view->evaluateJavaScript(c.script, [&](std::optional<WebViewError> error) { failure = error, done = true; });
        ASSERT_TRUE(pumpUntil([&] { return done; }, pageSeconds)) << c.script;
        EXPECT_EQ(failure.has_value(), c.fails) << c.script;
        if (!failure) continue;
        EXPECT_EQ(failure->domain, webKitErrorDomain) << c.script;
        EXPECT_EQ(failure->code == webKitErrorJavaScriptResultTypeIsUnsupported, c.unsupportedResult)
            << c.script << ": code " << failure->code << " " << failure->localizedDescription;
    }
}

TEST_F(GtkWebViewTest, TheDeciderCancelsANavigationBeforeItsRequestIsMade) {
    std::vector<WebNavigationAction> asked;
    view->setNavigationDecider([&](const WebNavigationAction& action) {
        asked.push_back(action);
        return action.url.find("blocked") == std::string::npos ? WebNavigationPolicy::allow : WebNavigationPolicy::cancel;
    });
    site.resources["/index.html"] = html(R"page(<!doctype html><html><body><script>
window.webkit.messageHandlers.bridge.postMessage('ready');
location.href = '/blocked.html';
setTimeout(() => window.webkit.messageHandlers.bridge.postMessage('still here'), 300);
</script></body></html>)page");
    site.resources["/blocked.html"] = html(readyPage);

    ASSERT_TRUE(loadAndAwait("/index.html", "still here"));
    EXPECT_FALSE(site.wasRequested("/blocked.html"));
    EXPECT_EQ(view->url(), std::string(origin) + "/index.html");
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked.front().url, std::string(origin) + "/index.html");
    EXPECT_EQ(asked.back().url, std::string(origin) + "/blocked.html");
    EXPECT_TRUE(asked.back().isMainFrame);

    // A load the application asks for goes through the decider as well.
    view->load(std::string(origin) + "/blocked.html");
    const std::size_t before = asked.size();
    ASSERT_TRUE(pumpUntil([&] { return asked.size() > before; }, pageSeconds));
    plovtern::testing::pumpUntil([] { return false; }, 0.2);
    EXPECT_FALSE(site.wasRequested("/blocked.html"));
}

// What the controller hears of each load: a finish once, a failure once with its error, and a load that a
// newer one replaced as cancelled.
TEST_F(GtkWebViewTest, NavigationOutcomesScriptValuesAndPagesOfOurOwn) {
    std::vector<std::pair<WebNavigationOutcome, std::optional<WebViewError>>> outcomes;
    view->setNavigationObserver([&](WebNavigationOutcome outcome, std::optional<WebViewError> error) {
        outcomes.emplace_back(outcome, std::move(error));
    });
    site.resources["/index.html"] = html(readyPage);
    site.resources["/unreadable.html"] = {200, {}, "", true};

    ASSERT_TRUE(loadAndAwait("/index.html", "ready"));
    ASSERT_TRUE(pumpUntil([&] { return !outcomes.empty(); }, pageSeconds));
    EXPECT_EQ(outcomes.front().first, WebNavigationOutcome::finished);

    struct Case {
        const char* script;
        std::optional<JSONValue> value;
    };
    const Case cases[] = {
        {"Boolean(window.webkit)", true},
        {"({list: [1, 'two'], nested: {ok: null}})", readJSONText(R"({"list": [1, "two"], "nested": {"ok": null}})")},
        {"undefined", std::nullopt},
    };
    for (const Case& c : cases) {
        bool done = false;
        std::optional<JSONValue> value;
        view->evaluateJavaScriptWithResult(c.script,
                                           [&](std::optional<JSONValue> result, std::optional<WebViewError> error) {
                                               EXPECT_FALSE(error) << c.script;
                                               value = std::move(result), done = true;
                                           });
        ASSERT_TRUE(pumpUntil([&] { return done; }, pageSeconds)) << c.script;
        EXPECT_EQ(value, c.value) << c.script;
    }

    outcomes.clear();
    view->load(std::string(origin) + "/unreadable.html");
    ASSERT_TRUE(pumpUntil([&] { return !outcomes.empty(); }, pageSeconds));
    plovtern::testing::pumpUntil([] { return false; }, 0.3);
    ASSERT_EQ(outcomes.size(), 1u) << "a failed load is not also reported as finished";
    EXPECT_EQ(outcomes.front().first, WebNavigationOutcome::provisionalFailed);
    ASSERT_TRUE(outcomes.front().second);
    EXPECT_FALSE(isCancelledLoad(*outcomes.front().second));

    // A page that never answers, replaced by a page of our own.
    outcomes.clear();
    std::vector<std::shared_ptr<WebURLSchemeTask>> held;
    view->registerURLSchemeHandler(scheme, [&](std::shared_ptr<WebURLSchemeTask> task) { held.push_back(task); });
    view->load(std::string(origin) + "/slow.html");
    ASSERT_TRUE(pumpUntil([&] { return !held.empty(); }, pageSeconds));
    view->loadHTMLString("<!doctype html><body><script>window.webkit.messageHandlers.bridge.postMessage('own');</script>",
                         "about:blank");
    messages.clear();
    ASSERT_TRUE(pumpUntil([&] { return !messages.empty(); }, pageSeconds));
    EXPECT_EQ(messages.front().body, "own");
    ASSERT_TRUE(pumpUntil([&] { return outcomes.size() >= 2; }, pageSeconds));
    ASSERT_TRUE(outcomes.front().second);
    EXPECT_TRUE(isCancelledLoad(*outcomes.front().second)) << outcomes.front().second->domain << " "
                                                           << outcomes.front().second->code;
    EXPECT_EQ(outcomes.back().first, WebNavigationOutcome::finished);
}

::Window xidOf(const WebWindow& window) {
    return gdk_x11_window_get_xid(gtk_widget_get_window(static_cast<const GtkWebWindow&>(window).widget()));
}

TEST_F(GtkWebViewTest, TheWindowHasItsTitleAndContentSizeAndAUserCloseOnlyHidesIt) {
    site.resources["/index.html"] = html(readyPage);
    window = views->makeWindow("Plovtern控制台", {2080, 760}, view);
    ASSERT_NE(window, nullptr);
    std::vector<WebWindowEvent> events;
    window->setObserver([&](WebWindowEvent event) { events.push_back(event); });
    window->show();
    ASSERT_TRUE(loadAndAwait("/index.html", "ready"));
    XProbe probe;
    ASSERT_TRUE(pumpUntil([&] {
        const auto geometry = probe.rootGeometry(xidOf(*window));
        return geometry && (*geometry)[2] == 2080 && (*geometry)[3] == 760;
    }, 5));
    EXPECT_EQ(window->title(), "Plovtern控制台");
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->frame().size, (Size{2080, 760}));

    // What the close button does: the window hides and stays, and can be shown again.
    gtk_window_close(GTK_WINDOW(static_cast<GtkWebWindow&>(*window).widget()));
    ASSERT_TRUE(pumpUntil([&] { return !window->isVisible(); }, 5));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(std::count(events.begin(), events.end(), WebWindowEvent::willClose), 1);
    window->show();
    EXPECT_TRUE(window->isVisible());

    // close() ends it; the web view lives on with its owner.
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(std::count(events.begin(), events.end(), WebWindowEvent::willClose), 2);
    EXPECT_TRUE(view->url().has_value());
}

TEST_F(GtkWebViewTest, FramesAreScreenPointsWithYUpBothWays) {
    site.resources["/index.html"] = html(R"page(<!doctype html><html><body style="margin:0;background:rgb(0,128,255)">
<h1 style="margin:16px;color:white;font:bold 28px sans-serif">Plovtern控制台</h1>
<script>window.webkit.messageHandlers.bridge.postMessage('ready');</script></body></html>)page");
    window = views->makeWindow("Frames", {480, 300}, view);
    std::vector<WebWindowEvent> events;
    window->setObserver([&](WebWindowEvent event) { events.push_back(event); });
    window->setFrame({100, 200, 480, 300});
    window->show();
    ASSERT_TRUE(loadAndAwait("/index.html", "ready"));
    XProbe probe;
    // The Xvfb screen is 900 points high: y 200 from the bottom puts the top at 900 - 200 - 300.
    ASSERT_TRUE(pumpUntil([&] {
        return probe.rootGeometry(xidOf(*window)) == std::vector<int>{100, 400, 480, 300};
    }, 5));
    ASSERT_TRUE(pumpUntil([&] { return probe.pixelAt(340, 550).near(Rgb{0, 128, 255}); }, pageSeconds))
        << "the page never painted";
    probe.saveScreenshot(plovtern::testing::screenshotPath("gtk-webview.png"));

    // A move from outside (a window manager, a drag) is reported and read back in screen points.
    events.clear();
    XMoveWindow(probe.display(), xidOf(*window), 300, 100);
    XFlush(probe.display());
    ASSERT_TRUE(pumpUntil([&] { return window->frame().origin == Point{300, 500}; }, 5))
        << window->frame().origin.x << ", " << window->frame().origin.y;
    EXPECT_NE(std::find(events.begin(), events.end(), WebWindowEvent::didMove), events.end());
    EXPECT_EQ(std::find(events.begin(), events.end(), WebWindowEvent::didResize), events.end());
}

// Under a window manager the window gets a title bar above its content. The frame read back is the one that was
// set, and setting it again leaves the window where it is: a frame saved at quit and set at the next start puts
// the window where it was, not a title bar lower each time.
TEST_F(GtkWebViewTest, UnderAWindowManagerAFrameSetAgainPutsTheWindowWhereItWas) {
    plovtern::testing::WindowManagerSession session;
    ASSERT_TRUE(session.running()) << session.whyNot();
    XProbe probe;
    // Where the window's content lies once the manager has framed and placed it.
    const auto placedContent = [&](WebWindow& shown) {
        // Below the title bar: the content's top is lower than the frame's, which is at 900 - 200 - 300.
        pumpUntil([&] {
            const auto geometry = probe.rootGeometry(xidOf(shown));
            return geometry && (*geometry)[1] > 400;
        }, 5);
        pumpUntil([] { return false; }, 0.3);  // the manager's last configure notices
        return probe.rootGeometry(xidOf(shown));
    };
    window = views->makeWindow("Framed", {480, 300}, view);
    window->setFrame({100, 200, 480, 300});
    window->show();
    const auto first = placedContent(*window);
    ASSERT_TRUE(first) << "the window manager never framed the window";
    const Rect saved = window->frame();
    EXPECT_EQ(saved, (Rect{100, 200, 480, 300}));
    // Set again while shown: nothing moves.
    window->setFrame(saved);
    EXPECT_EQ(placedContent(*window), first);
    EXPECT_EQ(window->frame(), saved);

    // The next start: a new window given the saved frame.
    const auto nextView = views->makeWebView();
    const auto next = views->makeWindow("Framed", {480, 300}, nextView);
    next->setFrame(saved);
    next->show();
    EXPECT_EQ(placedContent(*next), first);
    EXPECT_EQ(next->frame(), saved);
}

// The main menu's key equivalents work in the windows the factory makes, as in an application's windows under
// its menu bar: Ctrl+Q quits from the window even with the page's text field taking the keys. Once the menu is
// gone, so is the key, and the page has it.
TEST_F(GtkWebViewTest, TheMainMenusKeysWorkInItsWindowsOverThePagesTextField) {
    plovtern::testing::WindowManagerSession session;
    ASSERT_TRUE(session.running()) << session.whyNot();
    const auto applicationMenu = GtkApplicationMenu::make(Environment(std::map<std::string, std::string>{}));
    int quits = 0;
    MenuItem quit;
    quit.title = "Quit";
    quit.keyEquivalent = "q";
    quit.action = [&quits] { quits += 1; };
    applicationMenu->setMainMenu(std::make_shared<Menu>(Menu{"Plovtern", {quit}}));
    const auto menuViews = std::make_shared<GtkWebViews>(connection, applicationMenu);
    site.resources["/index.html"] = html(R"page(<!doctype html><html><body>
<input id="field" style="position:fixed;left:0;top:0;width:100%;height:60px" autofocus>
<script>
const field = document.getElementById('field');
field.addEventListener('input', () => window.webkit.messageHandlers.bridge.postMessage(field.value));
field.addEventListener('click', () => window.webkit.messageHandlers.bridge.postMessage('clicked'));
window.webkit.messageHandlers.bridge.postMessage('ready');
</script></body></html>)page");
    window = menuViews->makeWindow("Keys", {480, 300}, view);
    window->show();
    ASSERT_TRUE(loadAndAwait("/index.html", "ready"));
    GtkWindow* shown = GTK_WINDOW(static_cast<GtkWebWindow&>(*window).widget());
    ASSERT_TRUE(pumpUntil([&] { return gtk_window_is_active(shown) != FALSE; }, 5)) << "the window never had the keys";
    XProbe probe;
    // Into the field, as a person would before typing.
    const auto content = probe.rootGeometry(xidOf(*window)).value();
    probe.movePointer(content[0] + 40, content[1] + 30);
    probe.pressButton(1);
    probe.releaseButton(1);
    // The click handled before the first key, by the page too: the engine sends a key on to the page without
    // waiting for the mouse events before it, and a key that comes before the field has the focus goes nowhere.
    // And the window still the one with the keys.
    ASSERT_TRUE(pumpUntilPointerReleased(probe));
    ASSERT_TRUE(
        pumpUntil([&] { return !messages.empty() && messages.back().body == JSONValue("clicked"); }, pageSeconds))
        << "the click never reached the page";
    ASSERT_TRUE(pumpUntil([&] { return gtk_window_is_active(shown) != FALSE; }, 5)) << "the click took the keys away";
    // Typed into the field and reported back: every key pressed before it has been handled.
    const auto typedIntoTheField = [&](KeySym key, const std::string& value) {
        probe.pressKeys({key});
        return pumpUntil([&] { return !messages.empty() && messages.back().body == JSONValue(value); }, pageSeconds);
    };
    ASSERT_TRUE(typedIntoTheField(XK_a, "a")) << "the page's field does not take the keys";

    probe.pressKeys({XK_Control_L, XK_q});
    EXPECT_TRUE(pumpUntil([&] { return quits == 1; }, 5)) << "Ctrl+Q did nothing in the window";
    ASSERT_TRUE(typedIntoTheField(XK_b, "ab"));

    applicationMenu->setMainMenu(nullptr);
    probe.pressKeys({XK_Control_L, XK_q});
    ASSERT_TRUE(typedIntoTheField(XK_c, "abc"));
    EXPECT_EQ(quits, 1) << "a key of a menu that is gone";
}

// A released page takes the web engine's processes along, the network process of the view's context too. The next
// load starts them again with everything the view was given, before and meanwhile: the page's scheme (a secure
// context that fetches its own files), the user script, the message handlers; and the page shows in the window.
TEST_F(GtkWebViewTest, AReleasedPageEndsItsProcessesAndTheNextLoadHasEverythingAgain) {
    view->addUserScript({"window.injectedFirst = 'from the user script';", UserScriptInjectionTime::atDocumentStart, true});
    site.resources["/index.html"] = html(R"page(<!doctype html><html><body style="margin:0;background:rgb(0,128,255)">
<script>
fetch('/data.json').then(r => r.json()).then((data) => window.webkit.messageHandlers.bridge.postMessage({
  injected: window.injectedFirst ?? null, secure: window.isSecureContext, data,
  other: typeof window.webkit.messageHandlers.other}));
</script></body></html>)page");
    site.resources["/data.json"] = {200, {{"Content-Type", "application/json"}}, R"({"served": true})", false};
    window = views->makeWindow("Released", {480, 300}, view);
    window->setFrame({100, 200, 480, 300});
    window->show();
    JSONValue::Object expected = {{"injected", "from the user script"},
                                  {"secure", true},
                                  {"data", JSONValue::Object{{"served", true}}},
                                  {"other", "undefined"}};
    ASSERT_TRUE(loadAndAwait("/index.html"));
    EXPECT_EQ(messages.back().body, JSONValue(expected));
    // This test process is the one that runs the view: the engine's processes are its children.
    const auto engineProcesses = [](const char* name) { return plovtern::testing::childProcesses(getpid(), name); };
    ASSERT_FALSE(engineProcesses("WebKitWebProcess").empty());
    ASSERT_FALSE(engineProcesses("WebKitNetworkProcess").empty());

    // As the control panel does when its window is closed, and when it is shown again.
    gtk_window_close(GTK_WINDOW(static_cast<GtkWebWindow&>(*window).widget()));
    ASSERT_TRUE(pumpUntil([&] { return !window->isVisible(); }, 5));
    view->releasePage();
    EXPECT_FALSE(view->url());
    EXPECT_TRUE(pumpUntil([&] { return engineProcesses("WebKitWebProcess").empty(); }, pageSeconds));
    EXPECT_TRUE(pumpUntil([&] { return engineProcesses("WebKitNetworkProcess").empty(); }, pageSeconds))
        << "the network process outlived the page";
    std::optional<std::optional<WebViewError>> evaluated;
    view->evaluateJavaScript("1", [&](std::optional<WebViewError> error) { evaluated.emplace(error); });
    ASSERT_TRUE(pumpUntil([&] { return evaluated.has_value(); }, pageSeconds));
    EXPECT_TRUE(evaluated->has_value()) << "a script ran without a page";

    std::vector<WebScriptMessage> others;
    view->addScriptMessageHandler("other", [&](const WebScriptMessage& message) { others.push_back(message); });
    messages.clear();
    view->load(std::string(origin) + "/index.html");
    window->show();
    ASSERT_TRUE(pumpUntil([&] { return !messages.empty(); }, pageSeconds)) << "the page did not come back";
    expected["other"] = "object";
    EXPECT_EQ(messages.back().body, JSONValue(expected));
    EXPECT_EQ(messages.back().frameOrigin, origin);
    EXPECT_FALSE(engineProcesses("WebKitNetworkProcess").empty());
    view->evaluateJavaScript("window.webkit.messageHandlers.other.postMessage('meanwhile'); undefined", nullptr);
    ASSERT_TRUE(pumpUntil([&] { return !others.empty(); }, pageSeconds));
    EXPECT_EQ(others.front().body, "meanwhile");

    XProbe probe;
    EXPECT_TRUE(pumpUntil([&] { return probe.pixelAt(340, 550).near(Rgb{0, 128, 255}); }, pageSeconds))
        << "the page is not in the window";
}

// A fresh page (the first, and the first after a release) shows the placeholder in the window until it has painted,
// rather than an empty view; a click meanwhile reaches nothing, and once the page is there it reaches the page.
TEST_F(GtkWebViewTest, AFreshPageShowsThePlaceholderUntilItPaintsAndNoClickReachesAPageMeanwhile) {
    // The page hears presses from its first script on; its second is held back, so the page is not done loading.
    site.resources["/held.html"] = html(R"page(<!doctype html><html><body style="margin:0;background:rgb(0,128,255)">
<script>document.addEventListener('mousedown', () => window.webkit.messageHandlers.bridge.postMessage('pressed'));</script>
<script src="held.js"></script></body></html>)page");
    Resource held = script("window.webkit.messageHandlers.bridge.postMessage('loaded');");
    held.held = true;
    site.resources["/held.js"] = held;
    const Rgb placeholderColor{0x3c, 0x6e, 0x28};
    const Rgb pageColor{0, 128, 255};
    view->setLoadingPlaceholder(WebViewPlaceholder{0x3c6e28, 0xffffff, 0x3c6e28, 0xffffff, "Loading…"});
    window = views->makeWindow("Loading", {480, 300}, view);
    window->setFrame({100, 200, 480, 300});
    window->show();
    XProbe probe;
    // Where the screen is looked at: below the middle, clear of the placeholder's words; and, clear of that, where
    // the clicks go (the pointer shows in the framebuffer).
    const int x = 240, y = 640;
    const int clickX = 440, clickY = 520;
    const auto pressesHeard = [&] {
        return std::count_if(messages.begin(), messages.end(),
                             [](const WebScriptMessage& message) { return message.body == JSONValue("pressed"); });
    };

    for (const char* load : {"the first page", "the page after a release"}) {
        SCOPED_TRACE(load);
        messages.clear();
        view->load(std::string(origin) + "/held.html");
        ASSERT_TRUE(pumpUntil([&] { return !site.heldBack.empty(); }, pageSeconds)) << "the page did not load";
        EXPECT_TRUE(pumpUntil([&] { return probe.pixelAt(x, y).near(placeholderColor, 4); }, pageSeconds))
            << "no placeholder while the page loads";
        probe.movePointer(clickX, clickY);
        probe.pressButton(1);
        probe.releaseButton(1);

        site.letGo();
        ASSERT_TRUE(pumpUntil(
            [&] {
                return std::any_of(messages.begin(), messages.end(),
                                   [](const WebScriptMessage& message) { return message.body == JSONValue("loaded"); });
            },
            pageSeconds));
        EXPECT_TRUE(pumpUntil([&] { return probe.pixelAt(x, y).near(pageColor, 4); }, pageSeconds))
            << "the placeholder stayed over the page";
        probe.pressButton(1);
        probe.releaseButton(1);
        EXPECT_TRUE(pumpUntil([&] { return pressesHeard() > 0; }, pageSeconds)) << "the page takes no click";
        plovtern::testing::pumpPending();
        EXPECT_EQ(pressesHeard(), 1) << "a click on the loading window reached the page";
        view->releasePage();
    }
}

TEST_F(GtkWebViewTest, CenteringUsesThePrimaryScreensVisibleArea) {
    window = views->makeWindow("Centered", {400, 300}, view);
    window->center();
    // Xvfb's 1440 x 900 screen has no panels: all of it is visible.
    EXPECT_EQ(window->frame(), (Rect{520, 300, 400, 300}));

    // A window wider than the screen is made as wide as the screen, not left hanging off both sides.
    window->setFrame(Rect{0, 0, 2080, 760});
    window->center();
    EXPECT_EQ(window->frame(), (Rect{0, 70, 1440, 760}));
}

}  // namespace
}  // namespace plovtern::gtk

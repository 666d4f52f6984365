#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "bridge/DesktopBridgeProtocol.hpp"
#include "controlpanel/ControlPanelWindowController.hpp"
#include "platform/UserDefaults.hpp"
#include "platform/headless/HeadlessDesktop.hpp"
#include "platform/headless/HeadlessWebView.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/AsyncTesting.hpp"
#include "support/CapturedLog.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

using testing::CapturedLog;
using testing::TempDirectory;

class NoInvoker final : public DesktopBridgeInvoking {
public:
    async::Task<JSONValue> invoke(DesktopBridgeRequest) const override { co_return JSONValue(); }
};

// Ready or not as the test says, after a virtual second.
class ScriptedReadiness final : public DesktopServiceReadinessChecking {
public:
    mutable int checks = 0;
    bool ready = true;
    async::Task<void> checkReadiness() const override {
        checks += 1;
        co_await async::sleepFor(1.0);
        if (!ready) throw DesktopBridgeFailure("network_unavailable", "The cloud API cannot be reached");
    }
};

struct ControllerHarness {
    std::shared_ptr<async::ManualExecutor> executor = std::make_shared<async::ManualExecutor>();
    std::shared_ptr<HeadlessWebViews> webViews = std::make_shared<HeadlessWebViews>();
    std::shared_ptr<HeadlessWebView> webView;
    std::shared_ptr<ControlPanelWindowController> controller;
    ControlPanelWindowCommands commands;
    ControlPanelWindowOptions options;
    std::set<std::string> trusted{"yarrin-control://app", "http://127.0.0.1:22113"};
    int serviceReady = 0;
    int cursorRefreshes = 0;

    ControllerHarness() {
        options.controlSource = ControlPanelSource{"http://127.0.0.1:22113/", std::nullopt};
        commands.onServiceReady = [this] { serviceReady += 1; };
        commands.onCursorRefreshRequested = [this] { cursorRefreshes += 1; };
    }
    ControllerHarness& build() {
        DesktopBridgeHostServices services;
        services.apiClient = std::make_shared<NoInvoker>();
        services.mainExecutor = executor;
        services.fileIOQueue = executor;
        services.responseSerializationQueue = executor;
        services.trustedOrigins = trusted;
        controller = ControlPanelWindowController::make(webViews, std::move(services), commands, options);
        webView = webViews->last();
        return *this;
    }
    std::shared_ptr<HeadlessWebWindow> window() const { return webViews->lastWindow(); }
    ~ControllerHarness() {
        if (controller) controller->cleanupControlPanel();
        executor->runUntilIdle();
    }
};

TEST(ControlPanelWindowController, InjectsThePageScriptAndRegistersTheHandler) {
    ControllerHarness h;
    h.build();
    const auto scripts = h.webView->userScripts();
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0].source, std::string(DesktopBridgeUserScript::source()));
    EXPECT_EQ(scripts[0].injectionTime, UserScriptInjectionTime::atDocumentStart);
    EXPECT_TRUE(scripts[0].forMainFrameOnly);
    EXPECT_EQ(h.webView->messageHandlerNames(), std::vector<std::string>{"yarrinDesktopBridge"});
}

// The window: its title and size, centered the first time, where it was left on the next launch.
TEST(ControlPanelWindowController, TheWindowKeepsItsFrameAcrossLaunches) {
    TempDirectory home;
    const auto defaults = std::make_shared<UserDefaults>(home.path() / "defaults.json");
    {
        ControllerHarness h;
        h.options.frameDefaults = defaults;
        h.webViews->setScreenVisibleFrame(Rect{{0, 0}, {2560, 1415}});
        h.build();
        const auto window = h.window();
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->title(), "Plovtern控制台");
        EXPECT_EQ(window->frame(), (Rect{{(2560 - 1400) / 2.0, (1415 - 760) / 2.0}, {1400, 760}}))
            << "centered without a saved frame or pets, at the page's size";
        EXPECT_FALSE(window->isVisible());
        h.controller->showWindow();
        EXPECT_TRUE(window->isVisible());
        window->userMove(Rect{{40, 60}, {900, 600}});
    }
    ControllerHarness again;
    again.options.frameDefaults = defaults;
    again.build();
    EXPECT_EQ(again.window()->frame(), (Rect{{40, 60}, {900, 600}}));
}

// On a screen narrower than the window, the window opens as wide as the screen rather than partly off it.
TEST(ControlPanelWindowController, OnASmallScreenTheWindowFitsTheScreen) {
    ControllerHarness h;
    h.webViews->setScreenVisibleFrame(Rect{{0, 25}, {1280, 875}});
    h.build();
    EXPECT_EQ(h.window()->frame(), (Rect{{0, 25 + (875 - 760) / 2.0}, {1280, 760}}));
}

// The first frame opens at the page's size beside the pets, on a full-HD screen and on a laptop's, and stays
// inside the visible frame; a saved frame still wins, under the pets or not.
TEST(ControlPanelWindowController, TheFirstFrameOpensBesideThePetsAndASavedOneWins) {
    struct Case {
        const char* name;
        Rect visible;
        Rect first;
    };
    for (const Case& c : std::vector<Case>{
             {"full HD", {{0, 0}, {1920, 1050}}, {{40, 145}, {1400, 760}}},
             {"1366 x 768", {{0, 0}, {1366, 740}}, {{0, 0}, {926, 740}}},
         }) {
        SCOPED_TRACE(c.name);
        TempDirectory home;
        const auto defaults = std::make_shared<UserDefaults>(home.path() / "defaults.json");
        const auto desktop = HeadlessDesktop::make(std::make_shared<async::ManualExecutor>());
        desktop->addScreen({{0, 0}, {c.visible.maxX(), c.visible.maxY() + 28}}, c.visible);
        std::vector<Rect> askedFor;
        const auto petPlaces = [&askedFor](const Rect& visible) {
            askedFor.push_back(visible);
            // Two pets in the bottom-right corner, as the application places them.
            return std::vector<Rect>{{{visible.maxX() - 416, visible.minY()}, {164, 164}},
                                     {{visible.maxX() - 208, visible.minY()}, {164, 164}}};
        };
        {
            ControllerHarness h;
            h.options.frameDefaults = defaults;
            h.options.screens = desktop->bundle().screens;
            h.options.petPlaces = petPlaces;
            h.build();
            EXPECT_EQ(h.window()->frame(), c.first) << rectToString(h.window()->frame());
            EXPECT_EQ(askedFor, std::vector<Rect>{c.visible});
            h.window()->userMove(Rect{{900, 0}, {900, 600}});
        }
        ControllerHarness again;
        again.options.frameDefaults = defaults;
        again.options.screens = desktop->bundle().screens;
        again.options.petPlaces = petPlaces;
        again.build();
        const Rect saved{{std::min(900.0, c.visible.maxX() - 900), 0}, {900, 600}};
        EXPECT_EQ(again.window()->frame(), saved) << rectToString(again.window()->frame());
    }
}

// The cloud events the page received, as {reachable, signedIn} pairs, in order.
std::vector<std::pair<bool, bool>> cloudStatusEvents(HeadlessWebView& webView) {
    std::vector<std::pair<bool, bool>> events;
    for (const auto& script : webView.takeEvaluatedScripts()) {
        if (script.find("\"shell.changed\"") == std::string::npos ||
            script.find("\"cloud_reachability\"") == std::string::npos) {
            continue;
        }
        events.emplace_back(script.find("\"reachable\":true") != std::string::npos,
                            script.find("\"signedIn\":true") != std::string::npos);
    }
    return events;
}

// The page loads at once; the readiness checks run beside it, every few seconds while the page is shown. The page
// hears each change of the cloud's reachability or of the sign-in once, the shell hears each time the service
// became ready, and a lasting failure is logged once with its end.
TEST(ControlPanelWindowController, ReadinessChecksTellThePageEachChangeAndLogALastingFailureOnce) {
    ControllerHarness h;
    const auto readiness = std::make_shared<ScriptedReadiness>();
    bool signedIn = false;
    h.options.readinessChecker = readiness;
    h.options.reachabilityCheckIntervalSeconds = 5;
    h.options.accountSessionCheck = [&signedIn]() -> async::Task<bool> { co_return signedIn; };
    h.build();
    EXPECT_EQ(h.webView->loadedURLs(), std::vector<std::string>{"http://127.0.0.1:22113/"});
    EXPECT_EQ(h.serviceReady, 0);
    h.executor->advanceBy(1.0);
    EXPECT_EQ(h.serviceReady, 1);
    EXPECT_EQ(cloudStatusEvents(*h.webView), (std::vector<std::pair<bool, bool>>{{true, false}}));

    CapturedLog log;
    readiness->ready = false;
    h.executor->advanceBy(6.0 * 3);  // three failed checks
    EXPECT_EQ(readiness->checks, 4);
    EXPECT_EQ(cloudStatusEvents(*h.webView), (std::vector<std::pair<bool, bool>>{{false, false}}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "Plovtern cloud service readiness unavailable; local control panel remains available: "
                               "network_unavailable: The cloud API cannot be reached"});

    readiness->ready = true;
    signedIn = true;
    h.executor->advanceBy(6.0);
    EXPECT_EQ(cloudStatusEvents(*h.webView), (std::vector<std::pair<bool, bool>>{{true, true}}));
    EXPECT_EQ(h.serviceReady, 2);
    EXPECT_EQ(log.lines().back(), "Plovtern cloud service is ready again");
    h.executor->advanceBy(12.0);
    EXPECT_TRUE(cloudStatusEvents(*h.webView).empty()) << "no word to the page while nothing changes";
    EXPECT_EQ(h.serviceReady, 2);

    // A page that loads again hears what is known at once.
    h.webView->answerNextEvaluation(true);
    h.webView->finishNavigation(WebNavigationOutcome::finished);
    EXPECT_EQ(cloudStatusEvents(*h.webView), (std::vector<std::pair<bool, bool>>{{true, true}}));
}

// A closed window asks the cloud nothing; shown again, its page hears the cloud's state anew.
TEST(ControlPanelWindowController, AClosedWindowStopsTheReadinessChecksUntilItIsShownAgain) {
    ControllerHarness h;
    const auto readiness = std::make_shared<ScriptedReadiness>();
    h.options.readinessChecker = readiness;
    h.build();
    h.controller->showWindow();
    h.executor->advanceBy(11.0);
    const int checks = readiness->checks;
    EXPECT_GE(checks, 2);
    h.window()->userClose();
    h.executor->advanceBy(60.0);
    EXPECT_EQ(readiness->checks, checks);
    h.controller->showWindow();
    h.executor->advanceBy(1.0);
    EXPECT_EQ(readiness->checks, checks + 1);
}

// The retry link reloads from the same source and is itself never loaded; a look-alike is an ordinary link.
TEST(ControlPanelWindowController, TheRetryLinkReloadsThePage) {
    ControllerHarness h;
    h.build();
    h.webView->load("plovtern-control://retry");
    EXPECT_EQ(h.webView->loadedURLs(),
              (std::vector<std::string>{"http://127.0.0.1:22113/", "http://127.0.0.1:22113/"}));
    h.webView->load("plovtern-control://retry/");
    EXPECT_EQ(h.webView->loadedURLs().size(), 2u) << "not the retry link, and not a trusted origin either";
}

// A page that did not load leaves a person a way back: a page of our own whose link retries.
TEST(ControlPanelWindowController, AFailedLoadShowsTheRetryPage) {
    ControllerHarness h;
    h.build();
    CapturedLog log;
    // A load that a newer one replaced is no failure of the page.
    h.webView->finishNavigation(WebNavigationOutcome::provisionalFailed,
                                WebViewError{webLoadErrorDomain, webLoadErrorCancelled, "Load cancelled"});
    EXPECT_FALSE(h.webView->lastHTMLString());
    h.webView->finishNavigation(WebNavigationOutcome::provisionalFailed,
                                WebViewError{"NSURLErrorDomain", -1004, "Could not connect to the server."});
    EXPECT_TRUE(log.contains("Plovtern control panel provisional navigation failed: Could not connect to the server."));
    const auto page = h.webView->lastHTMLString();
    ASSERT_TRUE(page);
    EXPECT_NE(page->first.find("href=\"plovtern-control://retry\""), std::string::npos);
}

constexpr const char* timedOutLine = "Plovtern control panel provisional navigation failed: The request timed out.";

// A page that never comes is given up after the page-load time: loading stops and the retry page shows. Each new
// load (the retry link, the window shown again) has the whole time anew.
TEST(ControlPanelWindowController, ALoadThatDoesNotFinishInTimeShowsTheRetryPage) {
    ControllerHarness h;
    EXPECT_EQ(h.options.pageLoadTimeoutSeconds, 60.0);
    h.options.pageLoadTimeoutSeconds = 5;
    h.build();
    CapturedLog log;
    h.executor->advanceBy(4.9);
    EXPECT_FALSE(h.webView->lastHTMLString());
    EXPECT_EQ(h.webView->stopLoadingCount(), 0u);
    h.executor->advanceBy(0.2);
    EXPECT_EQ(h.webView->stopLoadingCount(), 1u);
    EXPECT_TRUE(log.contains(timedOutLine)) << ::testing::PrintToString(log.lines());
    const auto page = h.webView->lastHTMLString();
    ASSERT_TRUE(page);
    EXPECT_NE(page->first.find("href=\"plovtern-control://retry\""), std::string::npos);
    // The stopped load's own end is no second failure.
    h.webView->finishNavigation(WebNavigationOutcome::provisionalFailed,
                                WebViewError{webLoadErrorDomain, webLoadErrorCancelled, "Load cancelled"});
    h.webView->finishNavigation(WebNavigationOutcome::finished);  // the retry page itself
    h.executor->advanceBy(10);
    EXPECT_EQ(h.webView->stopLoadingCount(), 1u);

    // The retry link: a new load, timed from its own start.
    h.webView->load("plovtern-control://retry");
    ASSERT_EQ(h.webView->loadedURLs().size(), 2u);
    h.executor->advanceBy(3);
    h.webView->load("plovtern-control://retry");
    h.executor->advanceBy(3);
    EXPECT_EQ(h.webView->stopLoadingCount(), 1u) << "the time ran from the replaced load";
    h.executor->advanceBy(2.5);
    EXPECT_EQ(h.webView->stopLoadingCount(), 2u);

    // Shown again after a close, the window loads its page anew, timed anew.
    h.webView->load("plovtern-control://retry");
    h.webView->finishNavigation(WebNavigationOutcome::finished);
    h.window()->userClose();
    h.controller->showWindow();
    ASSERT_EQ(h.webView->loadedURLs().size(), 5u);
    h.executor->advanceBy(4.9);
    EXPECT_EQ(h.webView->stopLoadingCount(), 2u);
    h.executor->advanceBy(0.2);
    EXPECT_EQ(h.webView->stopLoadingCount(), 3u);
}

// What ends the wait for a load, and what does not.
TEST(ControlPanelWindowController, TheLoadTimeEndsWithTheLoadTheWindowOrTheController) {
    struct Case {
        const char* name;
        std::function<void(ControllerHarness&)> act;
        bool timesOut;
    };
    const Case cases[] = {
        {"nothing happens", [](ControllerHarness&) {}, true},
        {"the page finished", [](ControllerHarness& h) { h.webView->finishNavigation(WebNavigationOutcome::finished); },
         false},
        {"the load failed",
         [](ControllerHarness& h) {
             h.webView->finishNavigation(WebNavigationOutcome::provisionalFailed,
                                         WebViewError{"NSURLErrorDomain", -1004, "Could not connect to the server."});
         },
         false},
        {"a replaced load was cancelled",
         [](ControllerHarness& h) {
             h.webView->finishNavigation(WebNavigationOutcome::provisionalFailed,
                                         WebViewError{webLoadErrorDomain, webLoadErrorCancelled, "Load cancelled"});
         },
         true},
        {"the window was closed", [](ControllerHarness& h) { h.window()->userClose(); }, false},
        {"the controller was cleaned up", [](ControllerHarness& h) { h.controller->close(); }, false},
        {"the controller is gone", [](ControllerHarness& h) { h.controller.reset(); }, false},
    };
    for (const auto& c : cases) {
        ControllerHarness h;
        h.options.pageLoadTimeoutSeconds = 5;
        h.build();
        CapturedLog log;
        c.act(h);
        const auto stops = h.webView->stopLoadingCount();
        h.executor->advanceBy(6);
        EXPECT_EQ(log.contains(timedOutLine), c.timesOut) << c.name;
        EXPECT_EQ(h.webView->stopLoadingCount(), stops + (c.timesOut ? 1 : 0)) << c.name;
    }
}

TEST(ControlPanelWindowController, AFinishedLoadChecksThePageHasTheBridge) {
    ControllerHarness h;
    h.build();
    CapturedLog log;
    h.webView->answerNextEvaluation(true);
    h.webView->finishNavigation(WebNavigationOutcome::finished);
    EXPECT_TRUE(log.lines().empty());
    h.webView->answerNextEvaluation(false);
    h.webView->finishNavigation(WebNavigationOutcome::finished);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Plovtern control panel loaded: http://127.0.0.1:22113/, bridge missing"});
    EXPECT_EQ(h.webView->evaluatedScripts().back(), "Boolean(window.yarrinDesktopHost)");
    // A check the page itself failed is a failure of its own, said as such.
    h.webView->failNextEvaluation(WebViewError{webKitErrorDomain, 4, "ReferenceError: Can't find variable: window"});
    h.webView->finishNavigation(WebNavigationOutcome::finished);
    EXPECT_EQ(log.lines().back(), "Plovtern control panel loaded: http://127.0.0.1:22113/, bridge check failed: "
                                  "ReferenceError: Can't find variable: window");
}

// The host's scripts reach the page guarded, so a page exception lands in console.error and not in the caller.
TEST(ControlPanelWindowController, EventsReachTheWebViewGuarded) {
    ControllerHarness h;
    h.build();
    h.webView->takeEvaluatedScripts();
    h.controller->emit("runtime.changed", JSONValue(JSONValue::Object{{"source", JSONValue("test")}}));
    const auto scripts = h.webView->evaluatedScripts();
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_TRUE(scripts[0].starts_with("(() => {\n  try {\n    if (typeof window.__yarrinDesktopBridgeEmit === 'function')"))
        << scripts[0];
    EXPECT_NE(scripts[0].find("\"runtime.changed\""), std::string::npos);
    EXPECT_TRUE(scripts[0].ends_with("  } catch (error) {\n    console.error(error);\n  }\n  return \"ok\";\n})()"));
}

// Closing the window lets its page go: nothing is sent to it until it is shown again, which loads it anew; the
// readiness check and the service start are not run a second time.
TEST(ControlPanelWindowController, AClosedWindowReleasesItsPageAndShowingItLoadsThePageAgain) {
    ControllerHarness h;
    h.build();
    h.executor->advanceBy(1.0);
    const int readyBefore = h.serviceReady;
    h.controller->showWindow();
    const auto loads = h.webView->loadedURLs();
    ASSERT_EQ(loads.size(), 1u);

    h.window()->userClose();
    EXPECT_FALSE(h.window()->isVisible());
    EXPECT_EQ(h.webView->releasedPageCount(), 1u);
    h.webView->takeEvaluatedScripts();
    h.controller->emit("runtime.changed", JSONValue(JSONValue::Object{}));
    EXPECT_TRUE(h.webView->evaluatedScripts().empty()) << "an event for a page nobody sees";
    h.window()->userClose();
    EXPECT_EQ(h.webView->releasedPageCount(), 1u);

    h.controller->showWindow();
    EXPECT_TRUE(h.window()->isVisible());
    EXPECT_EQ(h.webView->loadedURLs(), (std::vector<std::string>{loads[0], loads[0]}));
    h.controller->emit("runtime.changed", JSONValue(JSONValue::Object{}));
    EXPECT_EQ(h.webView->evaluatedScripts().size(), 1u);
    h.controller->showWindow();
    EXPECT_EQ(h.webView->loadedURLs().size(), 2u) << "an open window keeps its page";
    h.executor->advanceBy(2.0);
    EXPECT_EQ(h.serviceReady, readyBefore);

    // The page keeps its view in its address: it comes back there.
    h.webView->load(loads[0] + "#settings");
    h.window()->userClose();
    h.controller->showWindow();
    EXPECT_EQ(h.webView->loadedURLs().back(), loads[0] + "#settings");
}

TEST(ControlPanelWindowController, AFailedEvaluationIsLoggedUnlessItIsTheUnsupportedResultType) {
    ControllerHarness h;
    h.build();
    CapturedLog log;
    h.webView->failNextEvaluation(WebViewError{webKitErrorDomain, webKitErrorJavaScriptResultTypeIsUnsupported,
                                               "JavaScript execution returned a result of an unsupported type"});
    h.controller->emit("a.changed", JSONValue(JSONValue::Object{}));
    EXPECT_TRUE(log.lines().empty());
    h.webView->failNextEvaluation(WebViewError{webKitErrorDomain, 4, "A JavaScript exception occurred"});
    h.controller->emit("b.changed", JSONValue(JSONValue::Object{}));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"Plovtern control bridge script failed: A JavaScript exception occurred"});
}

TEST(ControlPanelWindowController, NavigationStaysOnTheTrustedOrigins) {
    ControllerHarness h;
    h.trusted = {"yarrin-control://app", "http://127.0.0.1:22113"};
    h.build();
    struct Case {
        std::string url;
        bool loads;
    };
    const Case cases[] = {
        {"yarrin-control://app/index.html", true},
        {"YARRIN-CONTROL://APP/settings.html", true},
        {"http://127.0.0.1:22113/", true},
        {"about:blank", true},
        {"yarrin-control://other/index.html", false},
        {"http://127.0.0.1:22114/", false},
        {"https://pages.example/", false},
        {"http://user@127.0.0.1:22113/", false},
        {"file:///etc/passwd", false},
    };
    for (const auto& c : cases) {
        const auto before = h.webView->loadedURLs().size();
        h.webView->load(c.url);
        EXPECT_EQ(h.webView->loadedURLs().size(), before + (c.loads ? 1 : 0)) << c.url;
    }
}

TEST(ControlPanelWindowController, SubFramesStayOnThePagesOwnOrigin) {
    ControllerHarness h;
    h.trusted = {"yarrin-control://app", "http://127.0.0.1:22113"};
    h.build();
    h.webView->load("yarrin-control://app/index.html");
    struct Case {
        std::string url;
        bool loads;
    };
    const Case cases[] = {
        {"yarrin-control://app/frame.html", true},
        {"about:blank", true},
        {"about:srcdoc", true},
        {"http://127.0.0.1:22113/", false},  // trusted for the page, but not the page's origin
        {"data:text/html,<script>webkit.messageHandlers.x.postMessage(1)</script>", false},
        {"https://pages.example/", false},
        {"javascript:alert(1)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(h.webView->navigateSubFrame(c.url), c.loads) << c.url;
}

// Each window change that may touch the cursor asks the shell twice: at once, and after one turn.
TEST(ControlPanelWindowController, WindowChangesAskForACursorRefreshTwice) {
    ControllerHarness h;
    h.build();
    h.window()->userSend(WebWindowEvent::didBecomeKey);
    EXPECT_EQ(h.cursorRefreshes, 1);
    h.executor->runUntilIdle();
    EXPECT_EQ(h.cursorRefreshes, 2);
}

// Clean-up runs once: the page loses its handler and its replies, loading stops, and later events go nowhere.
TEST(ControlPanelWindowController, CloseCleansUpOnceAndSilencesThePage) {
    ControllerHarness h;
    h.build();
    h.controller->close();
    h.controller->close();
    EXPECT_TRUE(h.controller->isCleanedUp());
    EXPECT_TRUE(h.window()->isClosed());
    EXPECT_TRUE(h.webView->messageHandlerNames().empty());
    EXPECT_EQ(h.webView->stopLoadingCount(), 1u);
    EXPECT_FALSE(h.webView->hasNavigationDecider());
    h.webView->takeEvaluatedScripts();
    h.controller->emit("runtime.changed", JSONValue(JSONValue::Object{}));
    EXPECT_TRUE(h.webView->evaluatedScripts().empty());
}

// The web view keeps the handler, but only the controller owns the host: once it is gone, a late message is
// ignored rather than reaching a destroyed host.
TEST(ControlPanelWindowController, TheWebViewDoesNotKeepTheHostAlive) {
    ControllerHarness h;
    h.build();
    const std::weak_ptr<DesktopBridgeHost> weakHost = h.controller->bridgeHost();
    h.controller.reset();
    h.executor->runUntilIdle();
    EXPECT_TRUE(weakHost.expired());
    h.webView->takeEvaluatedScripts();
    EXPECT_TRUE(h.webView->postMessage(
        "yarrinDesktopBridge",
        JSONValue::Object{{"protocol", "desktop-bridge.v1"}, {"id", "1"}, {"method", "getSnapshot"}},
        "yarrin-control://app"));
    h.executor->runUntilIdle();
    EXPECT_TRUE(h.webView->evaluatedScripts().empty());
}

}  // namespace
}  // namespace plovtern

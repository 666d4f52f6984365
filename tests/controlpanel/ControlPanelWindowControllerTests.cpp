#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "bridge/DesktopBridgeProtocol.hpp"
#include "controlpanel/ControlPanelWindowController.hpp"
#include "platform/headless/HeadlessWebView.hpp"
#include "support/AsyncTesting.hpp"
#include "support/CapturedLog.hpp"

namespace plovtern {
namespace {

using testing::CapturedLog;

struct ControllerHarness {
    std::shared_ptr<async::ManualExecutor> executor = std::make_shared<async::ManualExecutor>();
    std::shared_ptr<HeadlessWebView> webView = std::make_shared<HeadlessWebView>();
    std::shared_ptr<ControlPanelWindowController> controller;

    class NoInvoker final : public DesktopBridgeInvoking {
    public:
        async::Task<JSONValue> invoke(DesktopBridgeRequest) const override { co_return JSONValue(); }
    };

    explicit ControllerHarness(std::set<std::string> trusted = {"yarrin-control://app"}) {
        DesktopBridgeHostServices services;
        services.apiClient = std::make_shared<NoInvoker>();
        services.mainExecutor = executor;
        services.fileIOQueue = executor;
        services.responseSerializationQueue = executor;
        services.trustedOrigins = std::move(trusted);
        controller = ControlPanelWindowController::make(webView, std::move(services), {});
    }
    ~ControllerHarness() {
        if (controller) controller->cleanupControlPanel();
        executor->runUntilIdle();
    }
};

TEST(ControlPanelWindowController, InjectsThePageScriptAndRegistersTheHandler) {
    ControllerHarness h;
    const auto scripts = h.webView->userScripts();
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0].source, std::string(DesktopBridgeUserScript::source()));
    EXPECT_EQ(scripts[0].injectionTime, UserScriptInjectionTime::atDocumentStart);
    EXPECT_TRUE(scripts[0].forMainFrameOnly);
    EXPECT_EQ(h.webView->messageHandlerNames(), std::vector<std::string>{"yarrinDesktopBridge"});
}

// The host's scripts reach the page guarded, so a page exception lands in console.error and not in the caller.
TEST(ControlPanelWindowController, EventsReachTheWebViewGuarded) {
    ControllerHarness h;
    h.controller->emit("runtime.changed", JSONValue(JSONValue::Object{{"source", JSONValue("test")}}));
    const auto scripts = h.webView->evaluatedScripts();
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_TRUE(scripts[0].starts_with("(() => {\n  try {\n    if (typeof window.__yarrinDesktopBridgeEmit === 'function')"))
        << scripts[0];
    EXPECT_NE(scripts[0].find("\"runtime.changed\""), std::string::npos);
    EXPECT_TRUE(scripts[0].ends_with("  } catch (error) {\n    console.error(error);\n  }\n  return \"ok\";\n})()"));
}

TEST(ControlPanelWindowController, AFailedEvaluationIsLoggedUnlessItIsTheUnsupportedResultType) {
    ControllerHarness h;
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
    ControllerHarness h({"yarrin-control://app", "http://127.0.0.1:22113"});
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
        h.controller->load(c.url);
        EXPECT_EQ(h.webView->loadedURLs().size(), before + (c.loads ? 1 : 0)) << c.url;
    }
}

// Clean-up runs once: the page loses its handler and its replies, loading stops, and later events go nowhere.
TEST(ControlPanelWindowController, CleanupRunsOnceAndSilencesThePage) {
    ControllerHarness h;
    h.controller->cleanupControlPanel();
    h.controller->cleanupControlPanel();
    EXPECT_TRUE(h.controller->isCleanedUp());
    EXPECT_TRUE(h.webView->messageHandlerNames().empty());
    EXPECT_EQ(h.webView->stopLoadingCount(), 1u);
    EXPECT_FALSE(h.webView->hasNavigationDecider());
    h.controller->emit("runtime.changed", JSONValue(JSONValue::Object{}));
    EXPECT_TRUE(h.webView->evaluatedScripts().empty());
}

// The web view keeps the handler, but only the controller owns the host: once it is gone, a late message is
// ignored rather than reaching a destroyed host.
TEST(ControlPanelWindowController, TheWebViewDoesNotKeepTheHostAlive) {
    ControllerHarness h;
    const std::weak_ptr<DesktopBridgeHost> weakHost = h.controller->bridgeHost();
    h.controller.reset();
    h.executor->runUntilIdle();
    EXPECT_TRUE(weakHost.expired());
    EXPECT_TRUE(h.webView->postMessage(
        "yarrinDesktopBridge", nlohmann::json{{"protocol", "desktop-bridge.v1"}, {"id", "1"}, {"method", "getSnapshot"}},
        "yarrin-control://app"));
    h.executor->runUntilIdle();
    EXPECT_TRUE(h.webView->evaluatedScripts().empty());
}

}  // namespace
}  // namespace plovtern

// The control panel's page-load time on the real web engine: a page address whose server accepts and never
// answers is given up after the load time and leaves the retry page; a page that loads in time stays. The load
// time runs on the main executor, a manual one here, so the test says exactly when it has passed.

#include <gtest/gtest.h>

// After gtest: Xlib defines None.
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "GtkTesting.hpp"
#include "XvfbSession.hpp"
#include "app/WebEngineTesting.hpp"
#include "controlpanel/ControlPanelWindowController.hpp"
#include "platform/async/ManualExecutor.hpp"
#include "platform/gtk/GtkDisplayConnection.hpp"
#include "platform/gtk/GtkWebView.hpp"
#include "support/BuildTree.hpp"
#include "support/CapturedLog.hpp"
#include "support/FakeCloudServer.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

using namespace testing;
using nlohmann::json;

constexpr const char* timedOutLine = "Plovtern control panel provisional navigation failed: The request timed out.";

class NoInvoker final : public DesktopBridgeInvoking {
public:
    async::Task<JSONValue> invoke(DesktopBridgeRequest) const override { co_return JSONValue(); }
};

class ControlPanelLoadTimeOutTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { useWebEngineTestVariables(); }

    void SetUp() override {
        PLOVTERN_REQUIRE_XVFB();
        connection = gtk::GtkDisplayConnection::open();
        ASSERT_NE(connection, nullptr);
        webViews = std::make_shared<gtk::GtkWebViews>(connection);
        // Accepts the connection and keeps it without a word for an hour (dropped when the server goes).
        server.route("GET", "/never", [](const FakeRequest&) {
            FakeReply reply;
            reply.delaySeconds = 3600;
            reply.contentType = "text/html";
            reply.body = "<!doctype html><p>too late</p>";
            return reply;
        });
        server.route("GET", "/", [](const FakeRequest&) {
            FakeReply reply;
            reply.contentType = "text/html";
            reply.body = "<!doctype html><html><body><h1 id=\"page\">The control panel</h1></body></html>";
            return reply;
        });
    }

    void TearDown() override {
        if (controller) controller->close();
        controller.reset();
        if (connection) pumpPending();
        executor->runUntilIdle();
    }

    void open(const std::string& path) {
        DesktopBridgeHostServices services;
        services.apiClient = std::make_shared<NoInvoker>();
        services.mainExecutor = executor;
        services.fileIOQueue = executor;
        services.responseSerializationQueue = executor;
        services.trustedOrigins = {server.baseURL()};
        ControlPanelWindowOptions options;
        options.controlSource = ControlPanelSource{server.url(path), std::nullopt};
        controller = ControlPanelWindowController::make(webViews, std::move(services), {}, std::move(options));
        ASSERT_NE(controller, nullptr);
        controller->showWindow();
    }

    // GTK and the main executor's due work, without moving its clock.
    bool run(const std::function<bool()>& done, double seconds) {
        return pumpUntil(
            [&] {
                executor->runUntilIdle();
                return done();
            },
            seconds);
    }

    std::optional<json> evaluate(const std::string& script) {
        bool done = false;
        std::optional<json> value;
        // As the parser's tree: the checks below read it with its accessors.
        controller->webView()->evaluateJavaScriptWithResult(
            script, [&](std::optional<JSONValue> result, std::optional<WebViewError>) {
                if (result) value = result->foundationValue();
                done = true;
            });
        if (!run([&] { return done; }, pageSeconds)) return std::nullopt;
        return value;
    }

    bool pageShows(const std::string& script) {
        const auto value = evaluate("Boolean(" + script + ")");
        return value && value->is_boolean() && value->get<bool>();
    }

    std::size_t timedOutLines(const CapturedLog& log) const {
        std::size_t count = 0;
        for (const auto& line : log.lines()) count += line == timedOutLine ? 1 : 0;
        return count;
    }

    // Whether the web view is still loading a page, as the web engine says.
    bool webViewLoading() const {
        WebKitWebView* view = static_cast<gtk::GtkWebView&>(*controller->webView()).webKitView();
        return view && webkit_web_view_is_loading(view);
    }

    TempDirectory home;
    std::shared_ptr<async::ManualExecutor> executor = std::make_shared<async::ManualExecutor>();
    FakeCloudServer server;
    std::shared_ptr<gtk::GtkDisplayConnection> connection;
    std::shared_ptr<gtk::GtkWebViews> webViews;
    std::shared_ptr<ControlPanelWindowController> controller;
};

TEST_F(ControlPanelLoadTimeOutTest, AServerThatNeverAnswersLeavesTheRetryPageOnceTheLoadTimeHasPassed) {
    CapturedLog log;
    open("/never");
    ASSERT_TRUE(run([&] { return server.requestCount() >= 1; }, pageSeconds)) << "the page was never asked for";
    run([] { return false; }, 0.5);
    executor->advanceBy(controlPanelPageLoadTimeoutSeconds - 0.5);
    run([] { return false; }, 0.5);
    EXPECT_FALSE(pageShows("document.getElementById('retry')")) << "given up before its time";
    EXPECT_EQ(timedOutLines(log), 0u);

    executor->advanceBy(1);
    ASSERT_TRUE(run([&] { return pageShows("document.getElementById('retry')"); }, pageSeconds)) << "no retry page";
    EXPECT_EQ(timedOutLines(log), 1u);
    // What it says and where its link leads.
    const auto text = evaluate("document.body.innerText");
    ASSERT_TRUE(text && text->is_string());
    EXPECT_NE(text->get<std::string>().find("The control panel could not be loaded."), std::string::npos) << *text;
    EXPECT_EQ(evaluate("document.getElementById('retry').getAttribute('href')"), json("plovtern-control://retry"));
    run([] { return false; }, 0.5);  // painted
    XProbe probe;
    probe.saveScreenshot(plovtern::testing::screenshotPath("control-panel-timed-out.png"));

    // Its link asks again, and the new load has the whole time anew.
    evaluate("document.getElementById('retry').click(); true");
    ASSERT_TRUE(run([&] { return server.requestCount() >= 2; }, pageSeconds)) << "the retry asked for nothing";
    executor->advanceBy(controlPanelPageLoadTimeoutSeconds - 0.5);
    run([] { return false; }, 0.5);
    EXPECT_EQ(timedOutLines(log), 1u) << "the retried load was timed from the first";
    executor->advanceBy(1);
    EXPECT_TRUE(run([&] { return timedOutLines(log) == 2u; }, pageSeconds));
    EXPECT_TRUE(run([&] { return pageShows("document.getElementById('retry')"); }, pageSeconds));
}

TEST_F(ControlPanelLoadTimeOutTest, APageThatLoadsInTimeStaysAfterTheLoadTimeHasPassed) {
    CapturedLog log;
    open("/");
    ASSERT_TRUE(run([&] { return pageShows("document.getElementById('page')") && !webViewLoading(); }, pageSeconds));
    run([] { return false; }, 0.5);
    executor->advanceBy(controlPanelPageLoadTimeoutSeconds * 2);
    run([] { return false; }, 1.0);
    EXPECT_TRUE(pageShows("document.getElementById('page')"));
    EXPECT_FALSE(pageShows("document.getElementById('retry')"));
    EXPECT_EQ(timedOutLines(log), 0u);
    EXPECT_EQ(controller->webView()->url(), server.url("/"));
}

}  // namespace
}  // namespace plovtern

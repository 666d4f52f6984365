/*
 * Drives the headless web view through the callbacks installed in it: message handlers, a
 * navigation decider, evaluation completions and a scheme handler. Each of those tests builds its
 * own view, acts as the page or the host, then reads back what the callbacks recorded or what the
 * view kept. A separate table covers webOriginOf, whose form of origin is also what a posted
 * message carries.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/headless/HeadlessWebView.hpp"

namespace plovtern {
namespace {

TEST(WebOrigin, IsSchemeAndAuthorityLowerCased) {
    struct Case {
        const char* url;
        const char* origin;
    };
    // Path, query and fragment are dropped and an explicit port stays. An empty string means the
    // URL has no usable origin: it holds user info, lacks an authority or lacks a scheme.
    const Case cases[] = {
        {"yarrin-control://app/index.html", "yarrin-control://app"},
        {"HTTP://127.0.0.1:22113/a?b#c", "http://127.0.0.1:22113"},
        {"https://Example.COM", "https://example.com"},
        {"http://user:pw@example.com/", ""},
        {"about:blank", ""},
        {"file:///etc/passwd", ""},
        {"://host/", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(webOriginOf(c.url), c.origin) << c.url;
}

TEST(HeadlessWebView, MessagesCarryTheLoadedPagesOriginAndReachOnlyRegisteredHandlers) {
    HeadlessWebView view;
    std::vector<WebScriptMessage> received;
    view.addScriptMessageHandler("bridge", [&](const WebScriptMessage& message) { received.push_back(message); });
    view.load("yarrin-control://app/index.html");
    EXPECT_TRUE(view.postMessage("bridge", JSONValue(JSONValue::Object{{"a", 1}})));
    EXPECT_FALSE(view.postMessage("other", JSONValue(1))) << "an unknown handler finds nothing";
    // An explicit origin and frame flag replace the defaults, which are the loaded page's origin
    // and the main frame.
    EXPECT_TRUE(view.postMessage("bridge", JSONValue("x"), "https://elsewhere.example", false));
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].frameOrigin, "yarrin-control://app");
    EXPECT_EQ(received[0].body, JSONValue(JSONValue::Object{{"a", 1}}));
    EXPECT_TRUE(received[0].isMainFrame);
    EXPECT_EQ(received[1].frameOrigin, "https://elsewhere.example");
    EXPECT_FALSE(received[1].isMainFrame);
    view.removeScriptMessageHandler("bridge");
    EXPECT_FALSE(view.postMessage("bridge", JSONValue(1)));
}

TEST(HeadlessWebView, TheNavigationDeciderCanRefuseALoad) {
    HeadlessWebView view;
    view.setNavigationDecider([](const WebNavigationAction& action) {
        return action.url.starts_with("https://") ? WebNavigationPolicy::cancel : WebNavigationPolicy::allow;
    });
    view.load("yarrin-control://app/index.html");
    // The cancelled load must change neither url() nor the list of loaded URLs, so both still show
    // the first page.
    view.load("https://pages.example/");
    EXPECT_EQ(view.url(), "yarrin-control://app/index.html");
    EXPECT_EQ(view.loadedURLs(), std::vector<std::string>{"yarrin-control://app/index.html"});
}

TEST(HeadlessWebView, EvaluationsAreRecordedAndCompleteWithAQueuedError) {
    HeadlessWebView view;
    std::vector<std::optional<WebViewError>> outcomes;
    view.evaluateJavaScript("1", [&](std::optional<WebViewError> error) { outcomes.push_back(error); });
    // Queued after "1" has been evaluated and before "2", so only the second outcome carries the
    // error.
    view.failNextEvaluation(WebViewError{webKitErrorDomain, 4, "exception"});
    view.evaluateJavaScript("2", [&](std::optional<WebViewError> error) { outcomes.push_back(error); });
    // A null completion is allowed: the script is still recorded, but there are two outcomes for
    // three scripts.
    view.evaluateJavaScript("3", nullptr);
    EXPECT_EQ(view.takeEvaluatedScripts(), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_TRUE(view.evaluatedScripts().empty());
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_FALSE(outcomes[0]);
    ASSERT_TRUE(outcomes[1]);
    EXPECT_EQ(outcomes[1]->code, 4);
}

TEST(HeadlessWebView, SchemeRequestsGoToTheirHandlerAndAreAnsweredOnce) {
    HeadlessWebView view;
    view.registerURLSchemeHandler("yarrin-control", [](std::shared_ptr<WebURLSchemeTask> task) {
        task->respond(200, {{"Content-Type", "text/html"}}, {'o', 'k'});
        // The task is already answered, so this late failure must not put an error beside the 200.
        task->fail(WebViewError{"x", 1, "too late"});
    });
    const auto answered = view.requestSchemeURL("yarrin-control://app/index.html");
    EXPECT_EQ(answered->statusCode, 200);
    EXPECT_EQ(answered->body, (std::vector<std::uint8_t>{'o', 'k'}));
    EXPECT_FALSE(answered->error);
    // With no handler for the scheme, the task comes back with an error and no status code.
    const auto unknown = view.requestSchemeURL("nowhere://x/");
    EXPECT_FALSE(unknown->statusCode);
    EXPECT_TRUE(unknown->error);
}

}  // namespace
}  // namespace plovtern

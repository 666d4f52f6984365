/*
 * Exercises the service that answers preview URLs in a web view with files from disk. A test
 * writes files into a temporary cache folder, registers them to get a token URL, then requests
 * that URL; the service reads on one hand-driven executor and answers on another. Since neither
 * executor runs by itself, a test can stop a request at an exact point between start, read and
 * answer. The token parser is checked separately, without the fixture.
 */
#include <gtest/gtest.h>

#include "controlpanel/ControlPanelPreviewTesting.hpp"
#include "preview/LocalPreviewRegistry.hpp"
#include "preview/LocalPreviewService.hpp"
#include "platform/FileSystem.hpp"
#include "platform/async/ManualExecutor.hpp"
#include "platform/headless/HeadlessWebView.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

namespace fs = std::filesystem;
using testing::writeFile;

// A request the test holds itself, to stop it at a chosen moment.
class RecordingSchemeTask final : public WebURLSchemeTask {
public:
    explicit RecordingSchemeTask(std::string url) : url_(std::move(url)) {}
    const std::string& url() const override { return url_; }
    // Both callbacks raise the same counter, so zero proves that the task received neither an
    // answer nor an error.
    void respond(int, std::map<std::string, std::string>, std::vector<std::uint8_t>) override { ++callbacks; }
    void fail(WebViewError) override { ++callbacks; }
    int callbacks = 0;

private:
    std::string url_;
};

// Members initialise in declaration order, so the cache folder, both executors and the registry
// must stay above the service, whose initialiser uses them. The service is given the cache folder
// as its root; files under elsewhere lie outside it.
class LocalPreviewServiceTest : public ::testing::Test {
protected:
    testing::TempDirectory cache;
    testing::TempDirectory elsewhere;
    std::shared_ptr<async::ManualExecutor> main = std::make_shared<async::ManualExecutor>();
    std::shared_ptr<async::ManualExecutor> files = std::make_shared<async::ManualExecutor>();
    std::shared_ptr<LocalPreviewRegistry> registry =
        std::make_shared<LocalPreviewRegistry>(DesktopPolicyProvider::fallback());
    std::shared_ptr<LocalPreviewService> service =
        LocalPreviewService::make(registry, DesktopPolicyProvider::fallback(), main, {cache.path()}, files);
    HeadlessWebView webView;

    void SetUp() override { service->install(webView); }

    // The files executor must be drained before main: the read job posts its answer to main, so
    // the opposite order would return while the answer is still queued.
    std::shared_ptr<const HeadlessURLSchemeResponse> request(const std::string& url) {
        auto response = webView.requestSchemeURL(url);
        files->runUntilIdle();
        main->runUntilIdle();
        return response;
    }
    // A request without an error gives nullopt, so comparing with an expected code also fails when
    // the request unexpectedly succeeds.
    static std::optional<std::int64_t> errorCode(const HeadlessURLSchemeResponse& response) {
        if (!response.error) return std::nullopt;
        EXPECT_EQ(response.error->domain, urlErrorDomain);
        return response.error->code;
    }
};

TEST_F(LocalPreviewServiceTest, ServesARegisteredFrameWithItsCacheHeaders) {
    const auto png = testing::tinyPNG(48);
    writeFile(cache / "pet-1/frames/frame_0001.png", png);
    InstalledPetRuntimeAction action;
    action.actionId = "idle";
    action.actionVersionId = "3";
    action.frameURLs = {cache / "pet-1/frames/frame_0001.png"};
    const auto url = registry->registerAction("pet-1", action).at(0);

    // A web view may ask with or without a trailing slash; both forms must lead to the same token
    // and the same bytes.
    for (const auto& requested : {url, url + "/"}) {
        SCOPED_TRACE(requested);
        const auto response = request(requested);
        ASSERT_EQ(response->statusCode, 200);
        EXPECT_EQ(std::string(response->body.begin(), response->body.end()), png);
        const std::map<std::string, std::string> expected{
            {"Cache-Control", "private, max-age=31536000, immutable"},
            {"Content-Length", std::to_string(png.size())},
            {"Content-Type", "image/png"},
            {"ETag", "\"pet-1__idle__3__direct__direct__0\""},
        };
        // Comparing the whole map also catches a header that was added by accident, not just a
        // wrong or absent one.
        EXPECT_EQ(response->headers, expected);
    }
}

TEST_F(LocalPreviewServiceTest, RefusesWhatItCannotOrMayNotServe) {
    writeFile(elsewhere / "secret.png", "secret");
    writeFile(cache / "vanishing.png", "x");
    fs::create_symlink(elsewhere / "secret.png", cache / "link.png");
    fs::create_directories(cache / "sub");
    fs::create_directory_symlink(elsewhere.path(), cache / "sub/out");

    // Registration hands out a URL even for a path that may not be served. The refusal comes when
    // the URL is requested, which is why each of these tokens is then run through request().
    const auto outside = registry->registerTemporaryPreview(elsewhere / "secret.png");
    const auto throughLink = registry->registerTemporaryPreview(cache / "link.png");
    const auto throughFolderLink = registry->registerTemporaryPreview(cache / "sub/out/secret.png");
    // Going up from sub reaches the cache folder, and going up once more reaches its parent. When
    // both temporary folders share that parent, the path names the real secret file, although its
    // text begins with the cache root.
    const auto dotDot = registry->registerTemporaryPreview(cache / "sub/../../" / elsewhere.path().filename() / "secret.png");
    const auto theRoot = registry->registerTemporaryPreview(cache.path());
    const auto vanished = registry->registerTemporaryPreview(cache / "vanishing.png");
    // The file is deleted only after its token was issued. The token is known and the path lies
    // inside the root, so the failure appears at opening and carries a different code from the
    // refused paths.
    fs::remove(cache / "vanishing.png");

    struct Case {
        std::string url;
        std::int64_t code;
    };
    const std::vector<Case> cases{
        {"plovtern-preview://frame/", urlErrorFileDoesNotExist},
        {"plovtern-preview://frame//", urlErrorFileDoesNotExist},
        {"plovtern-preview://frame/never-issued", urlErrorFileDoesNotExist},
        {outside, urlErrorFileDoesNotExist},
        {throughLink, urlErrorFileDoesNotExist},
        {throughFolderLink, urlErrorFileDoesNotExist},
        {dotDot, urlErrorFileDoesNotExist},
        {theRoot, urlErrorFileDoesNotExist},
        {vanished, urlErrorCannotOpenFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto response = request(c.url);
        // A refusal must arrive as an error alone, with no HTTP status and no bytes.
        EXPECT_EQ(response->statusCode, std::nullopt);
        EXPECT_EQ(errorCode(*response), c.code);
        EXPECT_TRUE(response->body.empty());
    }
}

TEST_F(LocalPreviewServiceTest, FramesComeBeforeRemoteAssetsWhichKeepTheirRecordedType) {
    writeFile(cache / "frame.png", "frame");
    writeFile(cache / "remote-images/abc.bin", "remote");
    writeFile(cache / "empty.gif", "");
    const std::string remoteOnly = "remote-" + std::string(64, 'c');
    registry->registerRemotePreviewAsset({remoteOnly, cache / "remote-images/abc.bin", "image/webp", 6});
    // A token known to both tables.
    InstalledPetRuntimeAction action;
    action.actionId = "a";
    action.actionVersionId = "1";
    action.frameURLs = {cache / "frame.png"};
    const auto frameURL = registry->registerAction("p", action).at(0);
    // The same token that registerAction produced for pet p, action a, version 1. If the remote
    // table were consulted first, the request below would return "remote" as image/webp.
    registry->registerRemotePreviewAsset({"p__a__1__direct__direct__0", cache / "remote-images/abc.bin", "image/webp", 6});

    auto remote = request("plovtern-preview://frame/" + remoteOnly);
    ASSERT_EQ(remote->statusCode, 200);
    EXPECT_EQ(remote->headers.at("Content-Type"), "image/webp");
    EXPECT_EQ(std::string(remote->body.begin(), remote->body.end()), "remote");

    auto frame = request(frameURL);
    ASSERT_EQ(frame->statusCode, 200);
    EXPECT_EQ(std::string(frame->body.begin(), frame->body.end()), "frame");
    // The body is the plain word "frame", so this type cannot have come from the bytes; the file
    // has a .png extension.
    EXPECT_EQ(frame->headers.at("Content-Type"), "image/png");

    // An empty local file is a valid answer of length 0, not a missing file.
    const auto empty = request(registry->registerTemporaryPreview(cache / "empty.gif"));
    ASSERT_EQ(empty->statusCode, 200);
    EXPECT_EQ(empty->headers.at("Content-Length"), "0");
    EXPECT_EQ(empty->headers.at("Content-Type"), "image/gif");
}

TEST_F(LocalPreviewServiceTest, AStoppedRequestGetsNoCallback) {
    writeFile(cache / "f.png", "bytes");
    const auto url = registry->registerTemporaryPreview(cache / "f.png");

    // Stopped before the read: the read job hands nothing to the main thread.
    auto early = std::make_shared<RecordingSchemeTask>(url);
    service->start(early);
    service->stop(*early);
    files->runUntilIdle();
    // Checked before main is drained, because draining would hide an answer that had been queued
    // and then dropped.
    EXPECT_EQ(main->readyCount(), 0u);
    main->runUntilIdle();
    EXPECT_EQ(early->callbacks, 0);

    // Stopped after the read, before the answer.
    auto late = std::make_shared<RecordingSchemeTask>(url);
    service->start(late);
    // Running only the file executor leaves the finished read waiting on main, which is the gap in
    // which this stop arrives.
    files->runUntilIdle();
    service->stop(*late);
    main->runUntilIdle();
    EXPECT_EQ(late->callbacks, 0);

    // A request of the same URL that is not stopped is answered: identity is the request, not its URL.
    auto kept = std::make_shared<RecordingSchemeTask>(url);
    auto stopped = std::make_shared<RecordingSchemeTask>(url);
    service->start(kept);
    service->start(stopped);
    service->stop(*stopped);
    files->runUntilIdle();
    main->runUntilIdle();
    EXPECT_EQ(kept->callbacks, 1);
    EXPECT_EQ(stopped->callbacks, 0);

    // The service gone: pending reads end without touching their requests.
    auto orphan = std::make_shared<RecordingSchemeTask>(url);
    service->start(orphan);
    // This has to remain the last scenario: the fixture's service pointer is null from here on.
    service.reset();
    files->runUntilIdle();
    main->runUntilIdle();
    EXPECT_EQ(orphan->callbacks, 0);
}

TEST(LocalPreviewServiceTokenTest, TakesTheTokenOutOfAPreviewURL) {
    struct Case {
        std::string url;
        std::optional<std::string> token;
    };
    // The last path segment is picked before percent-decoding: "dir/tok%2Fen" gives "tok/en",
    // whereas decoding first would leave only "en". Malformed escapes such as "%zz" stay as
    // written, an empty segment gives no token, and neither scheme nor host is checked here.
    const std::vector<Case> cases{
        {"plovtern-preview://frame/abc", "abc"},
        {"plovtern-preview://frame/abc/", "abc"},
        {"plovtern-preview://frame/", std::nullopt},
        {"plovtern-preview://frame/a%2Fb%20c__x", "a/b c__x"},
        {"plovtern-preview://frame/a%2", "a%2"},
        {"plovtern-preview://frame/%zz", "%zz"},
        {"plovtern-preview://frame/abc?x=1#y", "abc"},
        {"other-preview://thumbs/dir/tok%2Fen", "tok/en"},
        {"other-preview://thumbs/dir/token/", "token"},
        {"plovtern-preview:/nohost/last", "last"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(LocalPreviewService::previewToken(c.url), c.token);
    }
}

}  // namespace
}  // namespace plovtern

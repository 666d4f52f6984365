/*
 * Drives the scheme handler through a headless web view over a real temporary directory, so path
 * decoding, symlink resolution and headers are checked together against files on disk. The fixture
 * writes the tree first and installs the handler last. The request tests then send URLs through
 * the view and compare the recorded response, while the mapping tests call the handler directly
 * with file paths. The final tests cover when installation declines a page, and a complete pass
 * over the bundled application.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controlpanel/ControlPanelResourceSchemeHandler.hpp"
#include "platform/FileSystem.hpp"
#include "platform/headless/HeadlessWebView.hpp"
#include "policy/DesktopResourceBundle.hpp"
#include "support/LocalCacheTesting.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

using testing::TempDirectory;
using testing::writeFile;
namespace fs = std::filesystem;

// Builds the string from the iterator range, so its length comes from the body and not from a
// terminator. A three-byte body of 0, 1, 2 stays three bytes and can be compared exactly.
std::string bodyText(const HeadlessURLSchemeResponse& response) {
    return std::string(response.body.begin(), response.body.end());
}

// A web application on disk beside a secret it must never serve, installed on a headless web view the way
// the window controller installs it.
struct SchemeFixture {
    TempDirectory temp;
    // Initialised from `temp`, so it must stay declared after it: members are built in declaration
    // order.
    fs::path root = temp / "ui";
    std::shared_ptr<HeadlessWebView> view = std::make_shared<HeadlessWebView>();
    std::shared_ptr<ControlPanelResourceSchemeHandler> handler;

    SchemeFixture() {
        writeFile(root / "index.html", "<!doctype html><title>panel</title>");
        writeFile(root / "assets" / "app.js", "console.log('app');");
        // The explicit length takes exactly the eight signature bytes. The upper-case extension
        // checks that the content type lookup ignores case.
        writeFile(root / "assets" / "LOGO.PNG", std::string("\x89PNG\r\n\x1a\n", 8));
        // The length is required here: a string built from the bare literal would stop at the
        // leading zero byte and be empty. The extension is one that has no known content type.
        writeFile(root / "data.blob42", std::string("\0\1\2", 3));
        writeFile(root / "my page.html", "spaced");
        writeFile(root / "empty.txt", "");
        writeFile(temp / "secret.txt", "secret");
        fs::create_directories(temp / "outside");
        writeFile(temp / "outside" / "inner.txt", "outer secret");
        // The four links cover different outcomes: a file link leaving the root, one staying
        // inside, a directory link leaving it, and one whose target is never created. The target
        // "index.html" is relative, so it resolves against the folder holding the link, which is
        // the root.
        fs::create_symlink(temp / "secret.txt", root / "link-out.txt");
        fs::create_symlink("index.html", root / "link-in.html");
        fs::create_directory_symlink(temp / "outside", root / "outdir");
        fs::create_symlink(temp / "nowhere.txt", root / "dangling.txt");
        handler = ControlPanelResourceSchemeHandler::install(ControlPanelSource::file(root / "index.html"), *view);
    }

    std::shared_ptr<const HeadlessURLSchemeResponse> request(const std::string& url) {
        return view->requestSchemeURL(url);
    }
};

TEST(ControlPanelResourceSchemeHandlerTest, ServesTheEntryPageWithItsFixedHeaders) {
    SchemeFixture fixture;
    // Installation answers null when it declines a page, so this stops the test before a response
    // is requested.
    ASSERT_NE(fixture.handler, nullptr);
    EXPECT_EQ(fixture.view->registeredSchemes(), std::vector<std::string>{"yarrin-control"});

    const auto response = fixture.request("yarrin-control://app/index.html");

    ASSERT_EQ(response->statusCode, 200);
    const std::string page = "<!doctype html><title>panel</title>";
    EXPECT_EQ(bodyText(*response), page);
    // Comparing the whole map makes an added header fail as well as a missing or changed one. The
    // page is 35 bytes long, so the expected Content-Length is "35".
    const std::map<std::string, std::string> expected{
        {"Cache-Control", "no-cache"},
        {"Content-Length", std::to_string(page.size())},
        {"Content-Type", "text/html"},
    };
    // Exactly these: in particular no "Access-Control-Allow-Origin" for other origins to read the files with.
    EXPECT_EQ(response->headers, expected);
}

TEST(ControlPanelResourceSchemeHandlerTest, ServesFilesInsideTheRoot) {
    struct Case {
        const char* url;
        const char* contentType;
        // A std::string and not a C string, so that bodies with zero bytes keep their full length
        // in the comparison and in Content-Length.
        std::string body;
    };
    // Beyond plain files, these cases fix the lenient side of the rules: %20 is decoded, repeated
    // slashes count as one, the query and fragment are ignored, and a link is followed when its
    // target is inside the root. The type follows the name and not the content, since "spaced" in
    // an .html file is still text/html. An empty file is a success with length 0, not a missing
    // file.
    const Case cases[] = {
        {"yarrin-control://app/assets/app.js", "text/javascript", "console.log('app');"},
        {"yarrin-control://app/assets/LOGO.PNG", "image/png", std::string("\x89PNG\r\n\x1a\n", 8)},
        {"yarrin-control://app/data.blob42", "application/octet-stream", std::string("\0\1\2", 3)},
        {"yarrin-control://app/my%20page.html", "text/html", "spaced"},
        {"yarrin-control://app/empty.txt", "text/plain", ""},
        {"yarrin-control://app//assets///app.js", "text/javascript", "console.log('app');"},
        {"yarrin-control://app/index.html?reload=1#top", "text/html", "<!doctype html><title>panel</title>"},
        {"yarrin-control://app/link-in.html", "text/html", "<!doctype html><title>panel</title>"},
    };
    SchemeFixture fixture;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.url);
        const auto response = fixture.request(testCase.url);
        ASSERT_EQ(response->statusCode, 200);
        EXPECT_EQ(bodyText(*response), testCase.body);
        EXPECT_EQ(response->headers.at("Content-Type"), testCase.contentType);
        EXPECT_EQ(response->headers.at("Content-Length"), std::to_string(testCase.body.size()));
    }
}

TEST(ControlPanelResourceSchemeHandlerTest, RefusesEverythingElseAsAMissingFile) {
    // The groups are dot segments, bad escapes, wrong authority or scheme, paths that name no
    // file, and links leading out. Dot segments are refused even when they would land on a served
    // file: assets/%2E%2E/index.html would resolve to the existing index.html. Encoded slashes
    // count too, as assets%2F..%2F..%2Fsecret.txt decodes to assets/../../secret.txt, which is the
    // real secret beside the root. The host must match exactly, so APP, a user name or a port is
    // refused.
    const char* urls[] = {
        "yarrin-control://app/../secret.txt",
        "yarrin-control://app/assets/%2E%2E/index.html",
        "yarrin-control://app/%2e%2e/secret.txt",
        "yarrin-control://app/assets%2F..%2F..%2Fsecret.txt",
        "yarrin-control://app/./index.html",
        "yarrin-control://app/index.html%00.js",
        "yarrin-control://app/%zz",
        "yarrin-control://other/index.html",
        "yarrin-control://APP/index.html",
        "yarrin-control://user@app/index.html",
        "yarrin-control://app:80/index.html",
        "yarrin-control:/index.html",
        "http://app/index.html",
        "yarrin-control://app/",
        "yarrin-control://app",
        "yarrin-control://app?index.html",
        "yarrin-control://app/missing.html",
        "yarrin-control://app/assets",
        "yarrin-control://app/assets/",
        "yarrin-control://app/link-out.txt",
        "yarrin-control://app/outdir/inner.txt",
        "yarrin-control://app/dangling.txt",
    };
    SchemeFixture fixture;
    // Another scheme routed to the same handler must be refused by the handler itself.
    const auto handler = fixture.handler;
    fixture.view->registerURLSchemeHandler(
        "http", [handler](std::shared_ptr<WebURLSchemeTask> task) { handler->handleRequest(task); });
    for (const char* url : urls) {
        SCOPED_TRACE(url);
        const auto response = fixture.request(url);
        // Every refusal has the same shape: no status, no body, and Foundation's "file does not
        // exist" error. A page therefore cannot tell an existing file outside the root from one
        // that is absent.
        EXPECT_FALSE(response->statusCode.has_value());
        EXPECT_TRUE(response->body.empty());
        ASSERT_TRUE(response->error.has_value());
        EXPECT_EQ(response->error->domain, "NSURLErrorDomain");
        EXPECT_EQ(response->error->code, -1100);
    }
}

TEST(ControlPanelResourceSchemeHandlerTest, WebURLNamesOnlyFilesStrictlyInsideTheRoot) {
    SchemeFixture fixture;
    // The same root reached through a link and with a trailing slash.
    fs::create_directory_symlink(fixture.root, fixture.temp / "ui-link");
    // Passing the link with its trailing slash checks that the constructor resolves the root to
    // its canonical form, giving the same root as the fixture's handler.
    const ControlPanelResourceSchemeHandler viaLink((fixture.temp / "ui-link/").string());
    EXPECT_EQ(viaLink.rootURL(), fs::canonical(fixture.root));
    // The closing slash makes the prefix end at a folder boundary. Without it, ".../ui" would also
    // match ".../ui-other/index.html".
    EXPECT_EQ(viaLink.rootPathPrefix(), fs::canonical(fixture.root).string() + "/");

    // The cast gives both list elements the same pointer type. One is pointer to non-const and the
    // other pointer to const, from which the list's element type could not be deduced.
    for (const ControlPanelResourceSchemeHandler* handler :
         {static_cast<const ControlPanelResourceSchemeHandler*>(fixture.handler.get()), &viaLink}) {
        // The root itself has no name below the prefix, so it gets no address, and neither does
        // its "." spelling.
        EXPECT_EQ(handler->webURL(fixture.root), std::nullopt);
        EXPECT_EQ(handler->webURL(fixture.root / "."), std::nullopt);
        EXPECT_EQ(handler->webURL(fixture.root / "index.html"), "yarrin-control://app/index.html");
        EXPECT_EQ(handler->webURL(fixture.temp / "ui-link" / "index.html"), "yarrin-control://app/index.html");
        // Dot segments in a file path are resolved before the check, unlike those in a requested
        // URL, which are refused outright. Here assets/.. cancels out, leaving "my page.html" with
        // its blank encoded.
        EXPECT_EQ(handler->webURL(fixture.root / "assets" / ".." / "my page.html"),
                  "yarrin-control://app/my%20page.html");
        EXPECT_EQ(handler->webURL(fixture.temp / "secret.txt"), std::nullopt);
        EXPECT_EQ(handler->webURL(fixture.root / "link-out.txt"), std::nullopt);
        // A sibling whose name merely starts with the root's is outside.
        EXPECT_EQ(handler->webURL(fixture.temp / "ui-other" / "index.html"), std::nullopt);
    }
    // What webURL hands out maps back to the same file.
    const auto web = fixture.handler->webURL(fixture.root / "my page.html");
    ASSERT_TRUE(web.has_value());
    EXPECT_EQ(fixture.handler->fileURL(*web), fs::canonical(fixture.root / "my page.html"));
    // Starting from the file URL must give the same address as starting from the path, so the %20
    // is decoded once and encoded once, not doubled to %2520.
    EXPECT_EQ(fixture.handler->webURLForFileURL(ControlPanelSource::file(fixture.root / "my page.html").url), web);
}

TEST(ControlPanelResourceSchemeHandlerTest, InstallRegistersOnlyForAPageInsideItsDirectory) {
    TempDirectory temp;
    writeFile(temp / "ui" / "index.html", "page");
    writeFile(temp / "elsewhere.html", "page");
    fs::create_symlink(temp / "elsewhere.html", temp / "ui" / "leaving.html");
    // The two web addresses name no local file. The other three have a read directory but fail in
    // it: one page lies beside it, one is a link whose target lies outside, and the last is the
    // directory itself, not a page.
    const ControlPanelSource sources[] = {
        {"http://127.0.0.1:22113/", std::nullopt},
        {"https://panel.test/index.html", std::nullopt},
        {ControlPanelSource::file(temp / "elsewhere.html").url, temp / "ui"},
        {ControlPanelSource::file(temp / "ui" / "leaving.html").url, temp / "ui"},
        {ControlPanelSource::file(temp / "ui").url, temp / "ui"},
    };
    for (const auto& source : sources) {
        SCOPED_TRACE(source.url);
        // A new view for each source keeps the registration check independent of earlier cases.
        HeadlessWebView view;
        EXPECT_EQ(ControlPanelResourceSchemeHandler::install(source, view), nullptr);
        EXPECT_TRUE(view.registeredSchemes().empty());
    }
}

TEST(ControlPanelResourceSchemeHandlerTest, TheBuiltApplicationServesItsBundledPage) {
    // Tests are not inside the bundle, so the lookup ends at the build's own copy of the resources.
    const auto resources = DesktopResourceBundle::resourceURL();
    ASSERT_TRUE(resources.has_value());
    // Production scope ignores the two address variables, so the page can only come from the
    // resource root.
    const auto source =
        ControlPanelSourceResolver::resolve(Environment(), resources, DesktopPersistenceScope::production);
    ASSERT_TRUE(source.has_value());
    HeadlessWebView view;
    const auto handler = ControlPanelResourceSchemeHandler::install(*source, view);
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->webURLForFileURL(source->url), "yarrin-control://app/index.html");

    // The expected bytes are read from the source tree and not from the resolved resources, so a
    // build copy that is out of date or incomplete fails the comparison.
    const fs::path tree = fs::path(PLOVTERN_TEST_SOURCE_DIR) /
                          "resources/PlovternMac_PlovternMacCore.bundle/Contents/Resources/desktop-control-ui";
    const std::pair<const char*, const char*> files[] = {
        {"index.html", "text/html"}, {"app.js", "text/javascript"}, {"style.css", "text/css"}};
    for (const auto& [name, type] : files) {
        SCOPED_TRACE(name);
        const auto response = view.requestSchemeURL(std::string("yarrin-control://app/") + name);
        ASSERT_EQ(response->statusCode, 200);
        EXPECT_EQ(response->headers.at("Content-Type"), type);
        EXPECT_EQ(bodyText(*response), readFile(tree / name));
    }
}

}  // namespace
}  // namespace plovtern

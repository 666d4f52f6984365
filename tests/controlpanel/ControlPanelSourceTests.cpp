/*
 * Checks how the control panel's page address is chosen from two environment variables, the
 * resource root and the persistence scope, and how file paths and file URLs convert into each
 * other. The selection rules sit in one table: for each row a new fixture lays out the folders,
 * placeholders are expanded into real paths, and the resolver's answer is compared with the
 * expected URL and readable directory. Separate tests cover a relative directory, which depends on
 * the process's working directory, and the URL encoding.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "controlpanel/ControlPanelSource.hpp"
#include "support/LocalCacheTesting.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

using testing::TempDirectory;
using testing::writeFile;
namespace fs = std::filesystem;

// A resource root with (or without) the bundled page, a built directory with a page and a directory without
// one. "$RES", "$DIST" and "$EMPTY" in a case stand for those folders.
struct SourceFixture {
    TempDirectory temp;
    // The three folders are derived from `temp`, which has to stay declared first.
    fs::path resources = temp / "Resources";
    fs::path dist = temp / "dist";
    fs::path empty = temp / "empty";

    explicit SourceFixture(bool withResourceCopy) {
        // The root folder exists in both variants, so a fixture without the copy means a root
        // lacking the page, not a missing root.
        fs::create_directories(resources);
        if (withResourceCopy) writeFile(resources / "desktop-control-ui" / "index.html", "<!doctype html>");
        writeFile(dist / "index.html", "<!doctype html>");
        fs::create_directories(empty);
    }

    std::string expand(std::string text) const {
        const std::pair<std::string, std::string> names[] = {
            {"$RES", resources.string()}, {"$DIST", dist.string()}, {"$EMPTY", empty.string()}};
        for (const auto& [name, value] : names) {
            for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
                text.replace(at, name.size(), value);
            }
        }
        return text;
    }
};

// An empty optional for either variable leaves it unset, which is a different input from a blank
// value such as " \t\n".
struct ResolveCase {
    const char* name;
    DesktopPersistenceScope scope;
    std::optional<std::string> explicitURL;
    std::optional<std::string> distDirectory;
    // `resourceCopy` decides whether the page exists on disk, `resourceRoot` whether the resolver
    // is told about the folder. With true and false the page is there but cannot be found.
    bool resourceCopy;
    bool resourceRoot;
    std::optional<std::string> expectedURL;  // none: no source at all
    // None while a URL is expected means a source without a readable directory, as for the http
    // and https addresses.
    std::optional<std::string> expectedReadAccess;
};

constexpr auto development = DesktopPersistenceScope::development;
constexpr auto production = DesktopPersistenceScope::production;

// In development the order is explicit address, built directory, bundled copy, then the fixed
// local address, and an unusable value passes on to the next step instead of failing. For example,
// "$EMPTY" has no page, so it yields the bundled copy, or the local address if there is no copy
// either. An explicit path is not checked for existence, but a built directory must contain its
// page. Production considers only the bundled copy and otherwise has no source.
const ResolveCase resolveCases[] = {
    {"bundled copy when nothing is set", development, std::nullopt, std::nullopt, true, true,
     "file://$RES/desktop-control-ui/index.html", "$RES/desktop-control-ui"},
    {"development address without a resource copy", development, std::nullopt, std::nullopt, false, true,
     "http://127.0.0.1:22113/", std::nullopt},
    {"development address without a resource root", development, std::nullopt, std::nullopt, true, false,
     "http://127.0.0.1:22113/", std::nullopt},
    {"absolute path trimmed, need not exist", development, "  \t/srv/ui/index.html \r\n", "$DIST", true, true,
     "file:///srv/ui/index.html", "/srv/ui"},
    {"absolute path with a blank is encoded", development, "/srv/my ui/index.html", std::nullopt, true, true,
     "file:///srv/my%20ui/index.html", "/srv/my ui"},
    {"http address wins over the built directory", development, "https://panel.test/app?x=1", "$DIST", true, true,
     "https://panel.test/app?x=1", std::nullopt},
    {"file URL reads from its directory", development, "file:///srv/my%20ui/index.html\n", std::nullopt, true, true,
     "file:///srv/my%20ui/index.html", "/srv/my ui"},
    {"blank explicit value passes on", development, " \t\n", "$DIST", true, true, "file://$DIST/index.html", "$DIST"},
    {"relative path is not an address", development, "ui/index.html", "$DIST", true, true, "file://$DIST/index.html",
     "$DIST"},
    {"text that is no URL passes on", development, "http://bad host/", std::nullopt, true, true,
     "file://$RES/desktop-control-ui/index.html", "$RES/desktop-control-ui"},
    {"file URL on another host passes on", development, "file://elsewhere/srv/index.html", std::nullopt, false, true,
     "http://127.0.0.1:22113/", std::nullopt},
    {"built directory trimmed", development, std::nullopt, "\t$DIST/ \n", true, true, "file://$DIST/index.html",
     "$DIST"},
    {"built directory without a page falls to the copy", development, std::nullopt, "$EMPTY", true, true,
     "file://$RES/desktop-control-ui/index.html", "$RES/desktop-control-ui"},
    {"built directory without a page, no copy", development, std::nullopt, "$EMPTY", false, true,
     "http://127.0.0.1:22113/", std::nullopt},
    {"production ignores both variables", production, "https://panel.test/", "$DIST", true, true,
     "file://$RES/desktop-control-ui/index.html", "$RES/desktop-control-ui"},
    {"production without a copy has no page", production, "https://panel.test/", "$DIST", false, true, std::nullopt,
     std::nullopt},
    {"production without a resource root has no page", production, std::nullopt, std::nullopt, true, false,
     std::nullopt, std::nullopt},
};

TEST(ControlPanelSourceResolverTest, ResolvesEachCase) {
    for (const auto& testCase : resolveCases) {
        SCOPED_TRACE(testCase.name);
        const SourceFixture fixture(testCase.resourceCopy);
        std::map<std::string, std::string> variables;
        // Expansion leaves the surrounding blanks and line breaks in place, so trimming is left to
        // the resolver.
        if (testCase.explicitURL) variables["YARRIN_CONTROL_UI_URL"] = fixture.expand(*testCase.explicitURL);
        if (testCase.distDirectory) variables["YARRIN_CONTROL_UI_DIST_DIR"] = fixture.expand(*testCase.distDirectory);
        const auto root = testCase.resourceRoot ? std::optional<fs::path>(fixture.resources) : std::nullopt;

        const auto source = ControlPanelSourceResolver::resolve(Environment(variables), root, testCase.scope);

        if (!testCase.expectedURL) {
            EXPECT_FALSE(source.has_value());
            // With no source expected there is nothing to dereference, so the case ends before the
            // checks below.
            continue;
        }
        ASSERT_TRUE(source.has_value());
        EXPECT_EQ(source->url, fixture.expand(*testCase.expectedURL));
        if (testCase.expectedReadAccess) {
            ASSERT_TRUE(source->readAccessURL.has_value());
            // Compared as text, so the directory must keep the spelling it was given and lose a
            // trailing slash: "$DIST/" has to come back as "$DIST".
            EXPECT_EQ(source->readAccessURL->string(), fixture.expand(*testCase.expectedReadAccess));
        } else {
            EXPECT_FALSE(source->readAccessURL.has_value());
        }
    }
}

TEST(ControlPanelSourceResolverTest, RelativeBuiltDirectoryBecomesAbsolute) {
    const SourceFixture fixture(false);
    // The working directory belongs to the whole process. It is restored before the first
    // assertion because a failing ASSERT returns at once, which would leave later tests running in
    // a folder that the fixture removes.
    const auto previous = fs::current_path();
    fs::current_path(fixture.temp.path());
    const auto source = ControlPanelSourceResolver::resolve(Environment({{"YARRIN_CONTROL_UI_DIST_DIR", "dist"}}),
                                                            std::nullopt, development);
    fs::current_path(previous);
    ASSERT_TRUE(source.has_value());
    ASSERT_TRUE(source->filePath().has_value());
    EXPECT_TRUE(source->filePath()->is_absolute());
    // Compares file identity and not text, since the working directory may be reported with links
    // in the temporary path already resolved.
    EXPECT_TRUE(fs::equivalent(*source->filePath(), fixture.dist / "index.html"));
}

TEST(ControlPanelSourceTest, FileURLRoundTripsThroughEncoding) {
    // The second path holds the characters with a meaning in URLs: a raw # or ? would end the path
    // early, and a raw % would be read as an escape, so % has to travel as %25. The third checks
    // bytes outside ASCII. The files need not exist.
    const std::vector<std::string> paths = {"/srv/ui/index.html", "/srv/my ui/a%b#c?.html", "/tmp/ünï/index.html"};
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        const auto source = ControlPanelSource::file(path);
        EXPECT_EQ(source.url.find_first_of(" #?"), std::string::npos);
        ASSERT_TRUE(source.filePath().has_value());
        EXPECT_EQ(source.filePath()->string(), path);
        EXPECT_EQ(source.readAccessURL, fs::path(path).parent_path());
    }
    EXPECT_EQ(ControlPanelSource({"http://127.0.0.1:22113/", std::nullopt}).filePath(), std::nullopt);
    // "localhost" counts as this machine, unlike other host names. An encoded slash becomes a real
    // separator, so a%2Fb yields two path components.
    EXPECT_EQ(filePathOfFileURL("file://localhost/srv/a%2Fb"), fs::path("/srv/a/b"));
    // A malformed escape rejects the whole URL instead of being kept as literal text.
    EXPECT_EQ(filePathOfFileURL("file:///srv/%zz"), std::nullopt);
    // An encoded zero byte is refused because system calls would end the path there, reading
    // "/srv/a" instead.
    EXPECT_EQ(filePathOfFileURL("file:///srv/a%00b"), std::nullopt);
}

}  // namespace
}  // namespace plovtern

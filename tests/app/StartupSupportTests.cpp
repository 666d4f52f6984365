#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/MacAppDelegate.hpp"
#include "app/MacAppDelegateTestAccess.hpp"
#include "app/StartupSupport.hpp"
#include "localcache/ActionVersionCachePaths.hpp"
#include "platform/PropertyList.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

using Scope = DesktopPersistenceScope;
using Mode = DesktopAPIBackendMode;
using Path = std::filesystem::path;

const std::string builtInEndpoint = productionBaseURL;
const std::string loopbackEndpoint = localDevelopmentBaseURL;
const std::string plistURL = "https://plist.example.com/api";

// <root>/<name>.app with a real Info.plist holding info.
Bundle makeBundle(const Path& root, const std::string& name, const nlohmann::json& info) {
    const auto path = root / (name + ".app");
    std::filesystem::create_directories(path / "Contents" / "MacOS");
    std::ofstream(path / "Contents" / "Info.plist") << PropertyList::toXML(info);
    return Bundle(path);
}

bool isEmptyFolder(const Path& path) { return std::filesystem::is_empty(path); }

TEST(StartupSupport, ProductionURLsAreHTTPSWithARealHost) {
    const std::vector<std::pair<std::string, bool>> rows{
        {"https://api.example.com", true},
        {"https://api.example.com:8443/v1?x=1#top", true},
        {"HTTPS://API.EXAMPLE.COM", true},
        {"https://user:secret@api.example.com/", true},
        // The host follows the last '@': user info cannot pass a loopback host off as a real one, or the reverse.
        {"https://localhost@api.example.com", true},
        {"https://api.example.com@localhost", false},
        {"https://api.example.com:1@127.0.0.1:443", false},
        {"http://api.example.com", false},
        {"wss://api.example.com", false},
        {"HTTPS://LOCALHOST", false},
        {"https://LocalHost:8443/v1", false},
        {"https://127.0.0.1", false},
        {"https://127.0.0.1:22111/", false},
        {"https://[::1]", false},
        {"https://[::1]:8443/v1", false},
        {"https://local%68ost/", false},
        // No host: no endpoint, so never production.
        {"https://", false},
        {"https:///v1", false},
        {"https://:443/v1", false},
        {"https:api.example.com", false},
        {"https://user@/v1", false},
        // No URL at all.
        {"", false},
        {"api.example.com", false},
        {" https://api.example.com", false},
        {"https://api.example.com ", false},
        {"https://api example.com", false},
        {"https://api.example.com/v 1", false},
        {"https://api.example.com/caf\xc3\xa9", false},
        {"https://api.example.com:port", false},
        {"https://[::1", false},
        {"https://a:b:443", false},
        {"ht tp://api.example.com", false},
        {"1https://api.example.com", false},
    };
    for (const auto& [url, expected] : rows) {
        EXPECT_EQ(isProductionDesktopAPIBaseURL(url), expected) << '"' << url << '"';
    }
}

TEST(StartupSupport, DesktopAPIBaseURLByModeOverrideAndInfoPlist) {
    plovtern::testing::TempDirectory folder;
    const auto withPlistURL = makeBundle(folder.path(), "WithURL", {{"PlovternDesktopAPIBaseURL", plistURL}});
    const auto withPlainPlistURL =
        makeBundle(folder.path(), "WithPlainURL", {{"PlovternDesktopAPIBaseURL", "http://plist.example.com"}});
    const auto withLoopbackPlistURL =
        makeBundle(folder.path(), "WithLoopbackURL", {{"PlovternDesktopAPIBaseURL", "https://[::1]:8443"}});
    const auto withNumberPlistValue = makeBundle(folder.path(), "WithNumber", {{"PlovternDesktopAPIBaseURL", 42}});
    const auto withoutURL = makeBundle(folder.path(), "Without", {{"CFBundleIdentifier", "app.plovtern.PlovternMac"}});

    struct Row {
        const char* name;
        Mode mode;
        std::optional<std::string> variable;  // YARRIN_DESKTOP_API_BASE_URL
        std::optional<Bundle> bundle;
        std::string expected;
    };
    const auto production = Mode::productionBackend;
    const auto local = Mode::serverApiLocal;
    const std::vector<Row> rows{
        // Production back end: a production override, else the Info.plist value, else the built-in endpoint.
        {"override on a real host", production, "https://api.example.com/v2", withPlistURL,
         "https://api.example.com/v2"},
        {"plain HTTP override", production, "http://api.example.com", withPlistURL, plistURL},
        {"capital localhost override", production, "HTTPS://LOCALHOST", withPlistURL, plistURL},
        {"override without a host", production, "https:///v1", withPlistURL, plistURL},
        {"override with a leading space", production, " https://api.example.com", withPlistURL, plistURL},
        {"override that is no URL", production, "api.example.com", std::nullopt, builtInEndpoint},
        {"no override", production, std::nullopt, withPlistURL, plistURL},
        {"Info.plist value over plain HTTP", production, std::nullopt, withPlainPlistURL, builtInEndpoint},
        {"Info.plist value on a loopback host", production, std::nullopt, withLoopbackPlistURL, builtInEndpoint},
        {"Info.plist value that is no text", production, std::nullopt, withNumberPlistValue, builtInEndpoint},
        {"Info.plist without the key", production, "http://api.example.com", withoutURL, builtInEndpoint},
        {"no bundle", production, std::nullopt, std::nullopt, builtInEndpoint},

        // Local server back end: the loopback endpoint unless an override is acceptable; Info.plist never counts.
        {"local, no override", local, std::nullopt, withPlistURL, loopbackEndpoint},
        {"local, no override, no bundle", local, std::nullopt, std::nullopt, loopbackEndpoint},
        {"local, override that is no URL", local, "localhost:9000", withPlistURL, loopbackEndpoint},
        {"local, override without a host", local, "http:///v1", std::nullopt, loopbackEndpoint},
        // HTTPS anywhere, or plain HTTP on this machine (isLoopbackHost); the local server mode always runs in
        // the development scope, and that is no reason to send anything in clear text off this machine.
        {"local, HTTPS on a real host", local, "https://api.example.com", std::nullopt, "https://api.example.com"},
        {"local, HTTPS on localhost", local, "https://localhost:9443", std::nullopt, "https://localhost:9443"},
        {"local, HTTP on a LAN host", local, "http://192.168.1.20:22111", withPlistURL, loopbackEndpoint},
        {"local, HTTP on a remote host", local, "http://api.example.com", std::nullopt, loopbackEndpoint},
        {"local, HTTP with loopback user info", local, "http://localhost@192.168.1.20", std::nullopt,
         loopbackEndpoint},
        {"local, HTTP on 127.0.0.1", local, "http://127.0.0.1:9000/api", std::nullopt, "http://127.0.0.1:9000/api"},
        {"local, HTTP elsewhere in 127/8", local, "http://127.3.2.1:9000", std::nullopt, "http://127.3.2.1:9000"},
        {"local, HTTP on LOCALHOST", local, "HTTP://LOCALHOST:9000", std::nullopt, "HTTP://LOCALHOST:9000"},
        {"local, HTTP on ::1", local, "http://[::1]:9000", std::nullopt, "http://[::1]:9000"},
        {"local, HTTP on a short loopback spelling", local, "http://127.1:9000", std::nullopt, loopbackEndpoint},
        {"local, HTTP on a loopback-looking name", local, "http://127.0.0.1.example.com", std::nullopt,
         loopbackEndpoint},
        {"local, other scheme", local, "ftp://127.0.0.1", std::nullopt, loopbackEndpoint},
        {"local, other scheme on a real host", local, "ftp://files.example.com", std::nullopt, loopbackEndpoint},
    };
    for (const auto& row : rows) {
        Environment environment;
        if (row.variable) environment = Environment({{"YARRIN_DESKTOP_API_BASE_URL", *row.variable}});
        EXPECT_EQ(desktopAPIBaseURL(row.mode, environment, row.bundle), row.expected) << row.name;
    }
}

TEST(StartupSupport, TheBuiltInEndpointsAreWhatTheirNamesSay) {
    EXPECT_TRUE(isProductionDesktopAPIBaseURL(productionBaseURL));
    EXPECT_EQ(localDevelopmentBaseURL, std::string("http://127.0.0.1:22111"));
}

TEST(StartupSupport, RestoringTheBuiltInPetsIsDecidedByTheMarkerAndTheList) {
    using Ids = std::optional<std::vector<std::string>>;
    using Id = std::optional<std::string>;
    const std::string marker = officialPetMarkerId;
    EXPECT_EQ(marker, "pet_yarrin_official");
    struct Row {
        Ids active;
        Id selected;
        bool expected;
    };
    const std::vector<Row> rows{
        // No list at all: always.
        {std::nullopt, std::nullopt, true},
        {std::nullopt, "pet_built_in", true},
        // The marker among the active pets: always.
        {Ids{{marker}}, marker, true},
        {Ids{{marker}}, std::nullopt, true},
        {Ids{{"pet_own", marker}}, "pet_own", true},
        // Otherwise only a selection of the marker.
        {Ids{std::vector<std::string>{}}, std::nullopt, false},
        {Ids{std::vector<std::string>{}}, marker, true},
        {Ids{{"pet_own"}}, "pet_own", false},
        {Ids{{"pet_own"}}, std::nullopt, false},
        {Ids{{"pet_own"}}, "pet_other", false},
        {Ids{{"pet_own"}}, marker, true},
        // The marker is matched exactly.
        {Ids{{"Pet_Yarrin_Official"}}, "pet_yarrin_official ", false},
    };
    for (const auto& row : rows) {
        std::string list = "(none)";
        if (row.active) {
            list = "[";
            for (const auto& id : *row.active) list += id + ",";
            list += "]";
        }
        EXPECT_EQ(shouldRestoreBundledOfficialPetActivation(row.active, row.selected), row.expected)
            << list << " selected " << row.selected.value_or("(none)");
    }
}

TEST(StartupSupport, ReleaseUpdatesDirectoryIsFixedByScopeAndNotCreated) {
    plovtern::testing::TempDirectory folder;
    EXPECT_EQ(releaseUpdatesDirectory(std::nullopt, Scope::production), std::nullopt);
    EXPECT_EQ(releaseUpdatesDirectory(folder.path(), Scope::production),
              folder.path() / "Plovtern" / "Production" / "ReleaseUpdates");
    EXPECT_EQ(releaseUpdatesDirectory(folder.path(), Scope::development),
              folder.path() / "Plovtern" / "Development" / "ReleaseUpdates");
    EXPECT_TRUE(isEmptyFolder(folder.path()));
}

TEST(StartupSupport, ReleaseUpdatesDirectoryIgnoresThePolicysCacheFolderName) {
    // The releases folder name is fixed; only the local cache follows the policy.
    auto provider = DesktopPolicyProvider::fallback();
    provider.policy.cache.applicationSupportDirectoryName = "OtherApp";
    plovtern::testing::TempDirectory folder;
    const auto cache = scopedCacheRoot(folder.path(), provider, Scope::production);
    const auto releases = releaseUpdatesDirectory(folder.path(), Scope::production);
    ASSERT_TRUE(cache && releases);
    EXPECT_EQ(*cache, folder.path() / "OtherApp" / "Production" / "DesktopCache");
    EXPECT_EQ(*releases, folder.path() / "Plovtern" / "Production" / "ReleaseUpdates");
}

TEST(StartupSupport, ScopedCacheRootIsTheLocalCacheReadersRootAndIsNotCreated) {
    plovtern::testing::TempDirectory folder;
    const auto support = folder / "Application Support";
    const auto& policy = DesktopPolicyProvider::fallback();

    EXPECT_EQ(scopedCacheRoot(support, policy, Scope::development),
              support / "Plovtern" / "Development" / "DesktopCache");
    EXPECT_EQ(scopedCacheRoot(support, policy, Scope::production),
              support / "Plovtern" / "Production" / "DesktopCache");
    // Nothing below, nor the application support folder itself.
    EXPECT_FALSE(std::filesystem::exists(support));
    EXPECT_TRUE(isEmptyFolder(folder.path()));

    // The same root every other local cache reader uses (that one makes the support folder).
    for (const auto scope : {Scope::development, Scope::production}) {
        EXPECT_EQ(scopedCacheRoot(support, policy, scope), ActionVersionCachePaths::cacheRoot(support, policy, scope));
    }
    EXPECT_EQ(scopedCacheRoot(Path(), policy, Scope::production), std::nullopt);
}

TEST(StartupSupport, ScopedCacheRootPutsTheScopeBeforeTheLastComponentOfThePolicysNames) {
    struct Row {
        std::string applicationName;
        std::string cacheName;
        Path expectedBelowSupport;  // with the scope folder "Development"
    };
    const std::vector<Row> rows{
        {"Pets", "Cache", "Pets/Development/Cache"},
        {"Pets", "Caches/Desktop", "Pets/Caches/Development/Desktop"},
        {"Vendor/Pets", "Cache", "Vendor/Pets/Development/Cache"},
        // A trailing separator names no component; a leading one does not leave the support folder.
        {"Pets", "Cache/", "Pets/Development/Cache"},
        {"/Pets", "/Cache", "Pets/Development/Cache"},
    };
    plovtern::testing::TempDirectory folder;
    for (const auto& row : rows) {
        auto provider = DesktopPolicyProvider::fallback();
        provider.policy.cache.applicationSupportDirectoryName = row.applicationName;
        provider.policy.cache.desktopCacheDirectoryName = row.cacheName;
        EXPECT_EQ(scopedCacheRoot(folder.path(), provider, Scope::development),
                  folder.path() / row.expectedBelowSupport)
            << row.applicationName << " + " << row.cacheName;
    }
}

}  // namespace
}  // namespace plovtern

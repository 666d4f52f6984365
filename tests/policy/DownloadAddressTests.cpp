/*
 * Drives three free functions behind the download address rule through tables of accepted and
 * refused text: isLoopbackHost takes a bare host, isPermittedDownloadAddress takes a whole URL
 * with a scope, and urlScheme reads what stands before the first colon. Several loopback cases
 * appear both as a bare host and inside an http URL, so a change to that rule has to be carried
 * into both tables. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "policy/DownloadAddress.hpp"

using namespace plovtern;

namespace {

// One loopback rule for every address check: these names and numbers, as a URL's host, and nothing else.
TEST(DownloadAddressTest, LoopbackHostsAreLocalhost127Slash8AndColonColon1) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"localhost", true},
        {"LocalHost", true},
        {"127.0.0.1", true},
        {"127.0.0.0", true},
        {"127.255.255.255", true},
        {"127.10.0.9", true},
        {"::1", true},
        {"[::1]", true},
        {"128.0.0.1", false},
        {"126.255.255.255", false},
        {"127.0.0.256", false},
        {"127.0.0", false},
        {"127.0.0.1.", false},
        {"127.0.0.1.example.com", false},
        {"localhost.", false},
        {"localhost.example.com", false},
        {"mylocalhost", false},
        // Spellings a resolver may also take for this machine are refused rather than guessed at.
        {"127.1", false},
        {"127.0.0.01", false},
        {"0127.0.0.1", false},
        {"0x7f.0.0.1", false},
        {"2130706433", false},
        {"[0:0:0:0:0:0:0:1]", false},
        {"::ffff:127.0.0.1", false},
        {"[::2]", false},
        {"0.0.0.0", false},
        {"", false},
    };
    for (const auto& [host, loopback] : cases) {
        EXPECT_EQ(isLoopbackHost(host), loopback) << host;
    }
}

// https anywhere; plain http only to this machine and only in the development scope.
TEST(DownloadAddressTest, HttpsAnywherePlainHttpOnlyToThisMachineWhileDeveloping) {
    struct Case {
        std::string url;
        bool development;
        bool production;
    };
    const std::vector<Case> cases{
        {"https://cdn.example.com/a.zip?sig=1", true, true},
        {"HTTPS://CDN.EXAMPLE.COM/a", true, true},
        {"https://user:pw@cdn.example.com:8443/a", true, true},
        {"https://127.0.0.1:8443/a", true, true},
        {"http://127.0.0.1/a", true, false},
        {"http://127.0.0.1:8080/a", true, false},
        {"http://127.255.0.9/a", true, false},
        {"http://localhost:9/a", true, false},
        {"http://LocalHost/a", true, false},
        {"http://[::1]:8080/a", true, false},
        {"http://evil@127.0.0.1/a", true, false},
        {"http://cdn.example.com/a", false, false},
        {"http://128.0.0.1/a", false, false},
        {"http://127.0.0.256/a", false, false},
        {"http://127.0.0/a", false, false},
        {"http://127.1/a", false, false},
        {"http://127.0.0.01/a", false, false},
        {"http://127.0.0.1.example.com/a", false, false},
        {"http://localhost.example.com/a", false, false},
        {"http://127.0.0.1@cdn.example.com/a", false, false},
        {"http://[::2]/a", false, false},
        {"http://[::1/a", false, false},
        {"http://127.0.0.1:80x/a", false, false},
        {"ftp://cdn.example.com/a", false, false},
        {"ftp://127.0.0.1/a", false, false},
        {"file:///etc/passwd", false, false},
        {"https:///a", false, false},
        {"https:cdn.example.com/a", false, false},
        {"/api/v1/download", false, false},
        {"", false, false},
    };
    for (const auto& [url, development, production] : cases) {
        EXPECT_EQ(isPermittedDownloadAddress(url, DesktopPersistenceScope::development), development) << url;
        EXPECT_EQ(isPermittedDownloadAddress(url, DesktopPersistenceScope::production), production) << url;
    }
}

TEST(DownloadAddressTest, SchemeIsLowerCasedAndNeedsSchemeCharacters) {
    EXPECT_EQ(urlScheme("HTTPS://x"), "https");
    EXPECT_EQ(urlScheme("git+ssh://x"), "git+ssh");
    EXPECT_EQ(urlScheme("mailto:someone"), "mailto");
    // A colon alone gives no scheme: the text before it must start with a letter, so a slash, a
    // digit or nothing at all yields an empty result.
    EXPECT_FALSE(urlScheme("/path:with-colon"));
    EXPECT_FALSE(urlScheme("1http://x"));
    EXPECT_FALSE(urlScheme(":x"));
    EXPECT_FALSE(urlScheme("no-colon"));
}

}  // namespace

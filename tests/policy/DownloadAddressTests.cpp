#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "policy/DownloadAddress.hpp"

using namespace plovtern;

namespace {

TEST(DownloadAddressTest, HttpsAnywherePlainHttpOnlyToThisMachine) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"https://cdn.example.com/a.zip?sig=1", true},
        {"HTTPS://CDN.EXAMPLE.COM/a", true},
        {"https://user:pw@cdn.example.com:8443/a", true},
        {"http://127.0.0.1/a", true},
        {"http://127.0.0.1:8080/a", true},
        {"http://127.255.0.9/a", true},
        {"http://localhost:9/a", true},
        {"http://LocalHost/a", true},
        {"http://[::1]:8080/a", true},
        {"http://evil@127.0.0.1/a", true},
        {"http://cdn.example.com/a", false},
        {"http://128.0.0.1/a", false},
        {"http://127.0.0.256/a", false},
        {"http://127.0.0/a", false},
        {"http://127.0.0.1.example.com/a", false},
        {"http://localhost.example.com/a", false},
        {"http://127.0.0.1@cdn.example.com/a", false},
        {"http://[::2]/a", false},
        {"http://[::1/a", false},
        {"http://127.0.0.1:80x/a", false},
        {"ftp://cdn.example.com/a", false},
        {"file:///etc/passwd", false},
        {"https:///a", false},
        {"https:cdn.example.com/a", false},
        {"/api/v1/download", false},
        {"", false},
    };
    for (const auto& [url, permitted] : cases) {
        EXPECT_EQ(isPermittedDownloadAddress(url), permitted) << url;
    }
}

TEST(DownloadAddressTest, SchemeIsLowerCasedAndNeedsSchemeCharacters) {
    EXPECT_EQ(urlScheme("HTTPS://x"), "https");
    EXPECT_EQ(urlScheme("git+ssh://x"), "git+ssh");
    EXPECT_EQ(urlScheme("mailto:someone"), "mailto");
    EXPECT_FALSE(urlScheme("/path:with-colon"));
    EXPECT_FALSE(urlScheme("1http://x"));
    EXPECT_FALSE(urlScheme(":x"));
    EXPECT_FALSE(urlScheme("no-colon"));
}

}  // namespace

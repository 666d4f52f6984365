/*
 * Checks how DesktopAPIEndpoint::url joins a base address with a request path, and which inputs it
 * refuses. Accepted pairs stand in a table with the expected URL, while refused ones go through
 * failureCode, so that the code and the message are compared as one string.
 */
#include <gtest/gtest.h>

#include "cloud/DesktopAPIClient.hpp"
#include "policy/DesktopBridgeFailure.hpp"

using namespace plovtern;

namespace {

// An exception of another type is not caught here and fails the test by itself. A call that
// returns gives "no failure", which equals none of the expected strings.
std::string failureCode(const std::string& base, const std::string& path) {
    try {
        DesktopAPIEndpoint::url(base, path);
    } catch (const DesktopBridgeFailure& failure) {
        return failure.code + ": " + failure.message;
    }
    return "no failure";
}

}  // namespace

TEST(DesktopAPIEndpoint, ThePathAndQueryReplaceTheBaseAddresses) {
    // User info and port of the base survive, its path, query and fragment do not. Escapes stay as
    // given, so %2F is not turned into a slash.
    const struct {
        const char* base;
        const char* path;
        const char* url;
    } cases[] = {
        {"https://api.example.com", "/api/v1/desktop/pet-library", "https://api.example.com/api/v1/desktop/pet-library"},
        {"https://api.example.com/ignored/path?x=1#f", "/api/v1/desktop/pet-library",
         "https://api.example.com/api/v1/desktop/pet-library"},
        {"http://user@127.0.0.1:8080/", "healthz", "http://user@127.0.0.1:8080/healthz"},
        {"https://h", "/api/v1/desktop/sync/state?since=5", "https://h/api/v1/desktop/sync/state?since=5"},
        {"https://h", "/a?b=1?c", "https://h/a?b=1?c"},
        {"https://h", "/pets/a%2Fb/config", "https://h/pets/a%2Fb/config"},
        {"https://h", "/a?", "https://h/a?"},
        {"http://[::1]:9000", "/x", "http://[::1]:9000/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(DesktopAPIEndpoint::url(c.base, c.path), c.url) << c.base << " " << c.path;
}

TEST(DesktopAPIEndpoint, BadBasesAndUnencodedPathsFail) {
    EXPECT_EQ(failureCode("not a url", "/x"), "invalid_api_base_url: Invalid desktop API base URL");
    EXPECT_EQ(failureCode("://host", "/x"), "invalid_api_base_url: Invalid desktop API base URL");
    EXPECT_EQ(failureCode("https://h:80x", "/x"), "invalid_api_base_url: Invalid desktop API base URL");
    EXPECT_EQ(failureCode("http://[::1:8080", "/x"), "invalid_api_base_url: Invalid desktop API base URL");
    // A bad path has its own code, and its message repeats the path, which the message for a bad
    // base does not do.
    EXPECT_EQ(failureCode("https://h", "/with space"), "invalid_api_url: Invalid desktop API URL: /with space");
    EXPECT_EQ(failureCode("https://h", "/bad%zz"), "invalid_api_url: Invalid desktop API URL: /bad%zz");
    EXPECT_EQ(failureCode("https://h", "/caf\xC3\xA9"), "invalid_api_url: Invalid desktop API URL: /caf\xC3\xA9");
}

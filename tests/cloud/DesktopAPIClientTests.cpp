/*
 * Pins down how DesktopAPIClient builds a request, judges the reply and recovers from a refused
 * token, using a scripted transport in place of a real server. A test queues replies on the
 * transport and token answers on the token source, runs a request to its end, then reads back the
 * recorded requests and the call counts. Both queues have to be filled before the request runs.
 * Tests that are not about tokens pass an override, while the retry tests leave it out so that the
 * provider and the invalidator take part.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cloud/CloudJSONTesting.hpp"
#include "cloud/DesktopAPIClient.hpp"
#include "cloud/DesktopAPIClientFakes.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/FailureTesting.hpp"

using namespace plovtern;
using plovtern::testing::failureOf;
using plovtern::testing::headerOf;
using plovtern::testing::json;
using plovtern::testing::run;
using plovtern::testing::ScriptedHTTPTransport;
using plovtern::testing::text;
using plovtern::testing::TokenSource;

namespace {

// GoogleTest builds a new fixture for each test, so replies, recorded requests and token counts do
// not carry over between tests. Within one test they do, which is why the loops below clear what
// they count.
class DesktopAPIClientTest : public ::testing::Test {
protected:
    // Shared with the clients built below, so a test can still script replies and inspect requests
    // after handing it over.
    std::shared_ptr<ScriptedHTTPTransport> transport = std::make_shared<ScriptedHTTPTransport>();
    TokenSource tokens;

    // The defaults give the strictest setup: production mode and production scope together. The
    // 5.0 is the timeout that the first test expects on the sent request.
    DesktopAPIClient client(std::string baseURL = "https://api.example.com",
                            DesktopAPIBackendMode mode = DesktopAPIBackendMode::productionBackend,
                            DesktopPersistenceScope scope = DesktopPersistenceScope::production) {
        return DesktopAPIClient(std::move(baseURL), transport, nullptr, nullptr, 5.0, mode, tokens.provider(),
                                tokens.invalidator(), nullptr, nullptr, scope);
    }

    // One request sent with this token as the override: no provider, no retry.
    JSONValue send(const std::string& method, const std::string& path, std::optional<JSONValue> body = std::nullopt,
                   std::optional<std::string> token = std::string()) {
        // The default token is an empty string, not nullopt. The client treats it as an override
        // that sends no bearer header, whereas nullopt would make it ask the provider.
        const auto apiClient = client();
        return run(apiClient.apiRequest(method, path, std::move(body), std::move(token)));
    }
};

TEST_F(DesktopAPIClientTest, RequestsCarryTheAddressMethodTimeoutAndCompactBody) {
    const struct {
        const char* base;
        const char* method;
        const char* path;
        std::optional<std::string> body;
        const char* url;
        std::optional<std::string> sentBody;
    } cases[] = {
        {"https://api.example.com/prefix/ignored?q=1", "GET", "/api/v1/desktop/pet-library", std::nullopt,
         "https://api.example.com/api/v1/desktop/pet-library", std::nullopt},
        {"https://api.example.com:8443", "GET", "api/v1/desktop/sync/state?since=5", std::nullopt,
         "https://api.example.com:8443/api/v1/desktop/sync/state?since=5", std::nullopt},
        {"https://h", "PUT", "/a?x=1?y", "null", "https://h/a?x=1?y", std::nullopt},
        {"https://h", "POST", "/p", R"({"n":5,"f":2.5,"s":"\u00e9","list":[true,null]})", "https://h/p",
         R"({"f":2.5,"list":[true,null],"n":5,"s":"é"})"},
        {"https://h", "POST", "/p", "[]", "https://h/p", "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Without this the size check and index 0 would refer to requests from earlier rows.
        transport->requests.clear();
        transport->replyOK();
        const auto apiClient = client(c.base);
        run(apiClient.apiRequest(c.method, c.path, c.body ? std::optional(json(*c.body)) : std::nullopt, ""));
        ASSERT_EQ(transport->requests.size(), 1u);
        const HTTPRequest& request = transport->requests[0];
        EXPECT_EQ(request.url, c.url);
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.timeoutInterval, 5.0);
        EXPECT_EQ(request.body, c.sentBody);
        EXPECT_EQ(headerOf(request, "Content-Type"), c.sentBody ? "application/json" : "<none>");
        EXPECT_EQ(request.headers.size(), c.sentBody ? 1u : 0u) << "no header but content type and bearer";
    }
}

TEST_F(DesktopAPIClientTest, BodiesThatAreNotAnObjectOrArrayFailBeforeSending) {
    // The first three are valid JSON values but not containers. The last two are containers
    // holding infinity or NaN, which JSON cannot express, so the check has to look inside the body
    // and not just at its outer type.
    const JSONValue bodies[] = {
        JSONValue("text"),
        JSONValue(3.0),
        JSONValue(true),
        JSONValue(JSONValue::Object{{"x", std::numeric_limits<double>::infinity()}}),
        JSONValue(JSONValue::Array{JSONValue(std::nan(""))}),
    };
    for (const auto& body : bodies) {
        const auto failure = failureOf([&] { send("POST", "/p", body); });
        EXPECT_EQ(failure.code, "invalid_params");
        EXPECT_EQ(failure.message, "API request body is not a JSON object or array");
    }
    EXPECT_TRUE(transport->requests.empty());
}

TEST_F(DesktopAPIClientTest, TheBearerHeaderCarriesANonEmptyTokenUnchanged) {
    transport->replyOK().replyOK();
    send("GET", "/p", std::nullopt, std::string(""));
    send("GET", "/p", std::nullopt, std::string("tok.EN+/="));
    EXPECT_EQ(headerOf(transport->requests[0], "Authorization"), "<none>");
    EXPECT_EQ(headerOf(transport->requests[1], "Authorization"), "Bearer tok.EN+/=");

    // Header names ignore case, so the lower-case entry is the same header. Comparing the whole
    // collection proves that the stale value is gone, which a lookup of one name would not.
    HTTPRequest request;
    request.headers = {{"authorization", "Bearer stale"}};
    DesktopAPIClient::authorizeAPIRequest(request, std::string("fresh"));
    EXPECT_EQ(request.headers, (HTTPHeaders{{"Authorization", "Bearer fresh"}})) << "set, not added twice";
}

TEST_F(DesktopAPIClientTest, TheEnvelopeAloneDecidesSuccess) {
    // Only a boolean true in "ok" means success: a 500 with it succeeds, and a 200 with "true" or
    // 1 fails. The status merely fills the fallback message. An error code must be a non-empty
    // string, so 7 and "" become api_error, and a message must be a string, so ["x"] gives way to
    // the fallback. A code outside the "error" object is ignored.
    const struct {
        int status;
        const char* body;
        const char* result;  // the data on success, else "code|message|details"
    } cases[] = {
        {200, R"({"ok":true,"data":{"a":[1]}})", R"({"a":[1]})"},
        {200, R"({"ok":true})", "null"},
        {500, R"({"ok":true,"data":{}})", "{}"},
        {200, R"({"ok":"true","data":1})", "api_error|API request failed with HTTP 200|-"},
        {200, R"({"ok":1})", "api_error|API request failed with HTTP 200|-"},
        {201, R"({"data":{"a":1}})", "api_error|API request failed with HTTP 201|-"},
        {403, R"({"ok":false,"error":{"code":7,"message":"Denied"}})", "api_error|Denied|-"},
        {409, R"({"ok":false,"error":{"code":"","details":null}})", "api_error|API request failed with HTTP 409|null"},
        {409, R"({"ok":false,"error":{"code":"conflict","details":null}})",
         "conflict|API request failed with HTTP 409|null"},
        {422, R"({"ok":false,"error":{"code":"bad","message":["x"],"details":{"field":"name"}}})",
         R"(bad|API request failed with HTTP 422|{"field":"name"})"},
        {500, R"({"ok":false,"error":"boom","code":"ignored"})", "api_error|API request failed with HTTP 500|-"},
        {200, R"([{"ok":true}])", "invalid_json|API response is not JSON object|-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        transport->reply(c.status, c.body);
        // Both outcomes compare against the same column, so a row that succeeds when it should
        // fail, or the reverse, shows up as a mismatch.
        try {
            EXPECT_EQ(text(send("GET", "/p")), c.result);
        } catch (const DesktopBridgeFailure& failure) {
            // "-" stands for absent details, which keeps them apart from details that are present
            // but null.
            const std::string details = failure.details ? text(*failure.details) : "-";
            EXPECT_EQ(failure.code + "|" + failure.message + "|" + details, c.result);
        }
    }
}

TEST_F(DesktopAPIClientTest, RepliesThatAreNotJSONFailWithTheParsersOwnError) {
    // The bare values 5 and "ok" are legal JSON, yet they end in the same parse error as an empty
    // body or HTML. A top-level array instead gives invalid_json, as the envelope test shows.
    // Callers therefore have to expect two exception types.
    for (const char* body : {"", "<html>Bad gateway</html>", "5", "\"ok\""}) {
        SCOPED_TRACE(body);
        transport->reply(204, body);
        EXPECT_THROW(send("GET", "/p"), nlohmann::json::parse_error);
    }
    transport->replyNotHTTP();
    const auto failure = failureOf([&] { send("GET", "/p"); });
    EXPECT_EQ(failure.code + ": " + failure.message, "invalid_response: API response is not HTTP");
}

TEST_F(DesktopAPIClientTest, TransportFailuresPassThroughWithoutRetry) {
    tokens.answers = {TokenSource::token("t")};
    transport->fail(HTTPTransportError(HTTPTransportError::timedOut, "The request timed out."));
    const auto apiClient = client();
    try {
        run(apiClient.apiRequest("GET", "/p"));
        // Needed because a call that returned normally would skip the catch, and the counts below
        // would still match.
        ADD_FAILURE() << "no failure";
    } catch (const HTTPTransportError& error) {
        EXPECT_EQ(error.code(), HTTPTransportError::timedOut);
    }
    EXPECT_EQ(transport->requests.size(), 1u);
    EXPECT_EQ(tokens.invalidatorCalls, 0);
}

TEST_F(DesktopAPIClientTest, ARefusedTokenIsInvalidatedAndRetriedOnce) {
    // These two codes trigger the retry; the test with api_error further down shows one that does
    // not.
    for (const std::string code : {"invalid_access_token", "session_revoked"}) {
        SCOPED_TRACE(code);
        // Resets the call counts as well as the answers, so the expectations below hold for each
        // code on its own.
        tokens = TokenSource();
        tokens.answers = {TokenSource::token("old"), TokenSource::token("new")};
        transport->requests.clear();
        // The expected path is: provider gives "old", the server refuses it, the invalidator runs,
        // the provider gives "new", and the second request succeeds.
        transport->replyError(code).replyOK(R"({"done":true})");
        const auto apiClient = client();

        EXPECT_EQ(text(run(apiClient.apiRequest("GET", "/p"))), R"({"done":true})");

        EXPECT_EQ(tokens.invalidatorCalls, 1);
        EXPECT_EQ(tokens.providerCalls, 2);
        ASSERT_EQ(transport->requests.size(), 2u);
        EXPECT_EQ(headerOf(transport->requests[0], "Authorization"), "Bearer old");
        EXPECT_EQ(headerOf(transport->requests[1], "Authorization"), "Bearer new");
    }
}

TEST_F(DesktopAPIClientTest, ASecondRefusalIsThrownWithoutAThirdAttempt) {
    tokens.answers = {TokenSource::token("old"), TokenSource::token("new")};
    // The third reply is bait. If the client tried again it would succeed, and both the failure
    // check and the count of two would break.
    transport->replyError("session_revoked").replyError("session_revoked").replyOK();
    const auto apiClient = client();

    const auto failure = failureOf([&] { run(apiClient.apiRequest("GET", "/p")); });

    EXPECT_EQ(failure.code, "session_revoked");
    EXPECT_EQ(transport->requests.size(), 2u);
    // The second refusal does not invalidate again; it goes straight to the caller.
    EXPECT_EQ(tokens.invalidatorCalls, 1);
    EXPECT_EQ(tokens.providerCalls, 2);
}

TEST_F(DesktopAPIClientTest, AProviderThatRefusesIsInvalidatedAndAskedAgain) {
    // The first refusal comes from the provider itself, before anything is sent, yet it uses the
    // same recovery as a refusal by the server. The second answer holds no token, which is not an
    // error: the request goes out without a bearer header.
    tokens.answers = {TokenSource::failing("invalid_access_token"), TokenSource::token(std::nullopt)};
    transport->replyOK("1");
    const auto apiClient = client();

    EXPECT_EQ(text(run(apiClient.apiRequest("GET", "/p"))), "1");

    EXPECT_EQ(tokens.invalidatorCalls, 1);
    EXPECT_EQ(tokens.providerCalls, 2);
    // Two provider calls but one request, since the first attempt never reached the transport.
    ASSERT_EQ(transport->requests.size(), 1u);
    EXPECT_EQ(headerOf(transport->requests[0], "Authorization"), "<none>");
}

TEST_F(DesktopAPIClientTest, OtherFailuresAndOverriddenTokensAreNeverRetried) {
    tokens.answers = {TokenSource::token("t")};
    // The second reply carries a code that would normally cause a retry, so it is the override
    // alone that prevents one.
    transport->replyError("api_error", 500).replyError("session_revoked");
    const auto apiClient = client();

    EXPECT_EQ(failureOf([&] { run(apiClient.apiRequest("GET", "/p")); }).code, "api_error");
    EXPECT_EQ(failureOf([&] { run(apiClient.apiRequest("GET", "/p", std::nullopt, "")); }).code, "session_revoked");

    EXPECT_EQ(transport->requests.size(), 2u);
    EXPECT_EQ(tokens.providerCalls, 1) << "an override never asks the provider";
    EXPECT_EQ(tokens.invalidatorCalls, 0);
    EXPECT_EQ(headerOf(transport->requests[1], "Authorization"), "<none>");
}

TEST_F(DesktopAPIClientTest, PlainHTTPIsOnlyForALoopbackServerWhileDeveloping) {
    using Mode = DesktopAPIBackendMode;
    using Scope = DesktopPersistenceScope;
    // Plain http needs a loopback host plus either the local mode or the development scope; one of
    // the two is enough, and with neither it is refused. Loopback is matched by spelling:
    // localhost, dotted 127.x.x.x and [::1] pass, but short, hexadecimal and long IPv6 forms do
    // not. The host is what follows "@", so a loopback name placed before it does not count. An
    // empty host or a port that is not a number fails even with https.
    const struct {
        const char* base;
        Mode mode;
        Scope scope;
        bool allowed;
    } cases[] = {
        {"https://api.example.com", Mode::productionBackend, Scope::production, true},
        {"HTTPS://API.example.com:443/x", Mode::productionBackend, Scope::production, true},
        {"http://127.0.0.1:8080", Mode::serverApiLocal, Scope::production, true},
        {"http://localhost:8080", Mode::productionBackend, Scope::development, true},
        {"http://[::1]:9000", Mode::serverApiLocal, Scope::development, true},
        {"http://user@127.0.0.1:8080", Mode::serverApiLocal, Scope::development, true},
        {"http://127.0.0.1:8080", Mode::productionBackend, Scope::production, false},
        {"http://api.example.com", Mode::serverApiLocal, Scope::development, false},
        {"http://127.0.0.2", Mode::serverApiLocal, Scope::development, true},
        {"http://127.1", Mode::serverApiLocal, Scope::development, false},
        {"http://0x7f.0.0.1", Mode::serverApiLocal, Scope::development, false},
        {"http://[0:0:0:0:0:0:0:1]", Mode::serverApiLocal, Scope::development, false},
        {"http://localhost.example.com", Mode::serverApiLocal, Scope::development, false},
        {"http://127.0.0.1@evil.example.com", Mode::serverApiLocal, Scope::development, false},
        {"https://", Mode::productionBackend, Scope::production, false},
        {"https:///api", Mode::productionBackend, Scope::production, false},
        {"https://h:port", Mode::productionBackend, Scope::production, false},
        {"ftp://api.example.com", Mode::serverApiLocal, Scope::development, false},
        {"file:///etc", Mode::serverApiLocal, Scope::development, false},
    };
    tokens.answers = {TokenSource::token("secret")};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        transport->requests.clear();
        // A refused row sends nothing, so a reply queued for it would be left over for a later
        // row.
        if (c.allowed) transport->replyOK();
        // Built outside the failure check on purpose: a bad base address must not throw here, only
        // once a request is made.
        const auto apiClient = client(c.base, c.mode, c.scope);
        if (c.allowed) {
            EXPECT_NO_THROW(run(apiClient.apiRequest("GET", "/p")));
            EXPECT_EQ(transport->requests.size(), 1u);
        } else {
            EXPECT_EQ(failureOf([&] { run(apiClient.apiRequest("GET", "/p")); }).code, "invalid_api_base_url");
            EXPECT_TRUE(transport->requests.empty()) << "the token never leaves over an unsafe address";
        }
    }
}

}  // namespace

/*
 * Sends JSON requests to the desktop API and turns each reply envelope into its data or a
 * DesktopBridgeFailure. apiRequest obtains a token and calls sendAPIRequest, which has endpointURL
 * check the base address and build the URL, adds body and token, awaits the transport and reads
 * the envelope. The address and body checks run before the transport is called, so a bad one sends
 * nothing. A refused token leads to one invalidation and one second try.
 */
#include "cloud/DesktopAPIClient.hpp"

#include <cctype>
#include <cmath>
#include <string_view>
#include <utility>

#include "cloud/DesktopAPIReplyReading.hpp"
#include "platform/JSONParsing.hpp"
#include "platform/JSONTextReader.hpp"
#include "platform/JSONTextWriter.hpp"
#include "platform/Text.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "policy/DownloadAddress.hpp"

namespace plovtern {

namespace {

// Plain ASCII ranges, so the answer does not depend on the locale as std::isalpha does.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Characters an already percent-encoded path or query may hold as they stand.
bool isURLCharacter(char c, bool query) {
    if (isAlpha(c) || isDigit(c)) return true;
    // A "#" is not in the list, so a path cannot bring in a fragment; spaces, quotes, backslashes
    // and non-ASCII bytes are refused too. The first "?" splits path from query, so a further one
    // can only be in the query.
    switch (c) {
        case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
        case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/': case '%':
            return true;
        case '?': return query;
        default: return false;
    }
}

// Percent signs must introduce two hexadecimal digits.
bool isEncoded(std::string_view text, bool query) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!isURLCharacter(text[i], query)) return false;
        if (text[i] == '%') {
            // Both digits must lie inside the text: "%4" fails here (0 + 2 >= 2), while "%41" goes
            // on to the digit test. The digits are then visited again as ordinary characters,
            // which they pass.
            if (i + 2 >= text.size()) return false;
            if (!std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
                return false;
            }
        }
    }
    return true;
}

// The scheme and authority go into the request URL unchanged, while the host is split out only for
// the checks. A port is checked for form but not kept apart; it stays in the authority.
struct BaseAddress {
    std::string scheme;     // as written
    std::string authority;  // user, host and port as written
    std::string host;       // an IPv6 literal keeps its brackets
};

DesktopBridgeFailure invalidBaseURL() { return {"invalid_api_base_url", "Invalid desktop API base URL"}; }

// scheme "://" authority, then whatever path, query or fragment the base carries (all dropped).
BaseAddress splitBaseAddress(const std::string& baseURL) {
    const std::size_t schemeEnd = baseURL.find("://");
    // A scheme must have at least one character and start with a letter; digits, "+", "-" and "."
    // may only follow.
    if (schemeEnd == std::string::npos || schemeEnd == 0 || !isAlpha(baseURL[0])) throw invalidBaseURL();
    for (std::size_t i = 0; i < schemeEnd; ++i) {
        const char c = baseURL[i];
        if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) throw invalidBaseURL();
    }
    const std::size_t authorityStart = schemeEnd + 3;
    const std::size_t authorityEnd = baseURL.find_first_of("/?#", authorityStart);
    BaseAddress address;
    address.scheme = baseURL.substr(0, schemeEnd);
    address.authority = baseURL.substr(
        authorityStart, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - authorityStart);
    for (const char c : address.authority) {
        // The authority is pasted into the URL as it stands, so control characters, spaces and
        // delimiters must not get through. Without the cast, bytes from 0x80 up would be negative
        // where char is signed and be refused along with the control characters.
        if (static_cast<unsigned char>(c) <= ' ' || c == '\\' || c == '"' || c == '<' || c == '>') {
            throw invalidBaseURL();
        }
    }

    // The last "@" ends the user part, so an "@" inside that part cannot pass for the start of the
    // host.
    const std::size_t at = address.authority.rfind('@');
    const std::string_view hostPort =
        std::string_view(address.authority).substr(at == std::string::npos ? 0 : at + 1);
    std::string_view port;
    // The colons inside a bracketed IPv6 literal belong to the host; only what follows the closing
    // bracket can be a port.
    if (!hostPort.empty() && hostPort.front() == '[') {
        const std::size_t close = hostPort.find(']');
        if (close == std::string_view::npos) throw invalidBaseURL();
        address.host = std::string(hostPort.substr(0, close + 1));
        port = hostPort.substr(close + 1);
    } else {
        // "host:8443" gives the host "host" and the port ":8443". An IPv6 literal without
        // brackets, such as "::1", gives an empty host and "::1" as port, whose second colon fails
        // the digit test below.
        const std::size_t colon = hostPort.find(':');
        address.host = std::string(hostPort.substr(0, colon));
        if (colon != std::string_view::npos) port = hostPort.substr(colon);
        if (address.host.find_first_of("[]") != std::string::npos) throw invalidBaseURL();
    }
    // The port still has its leading colon here. A colon with no digits after it is accepted as an
    // empty port.
    if (!port.empty()) {
        if (port.front() != ':') throw invalidBaseURL();
        for (const char c : port.substr(1)) {
            if (!isDigit(c)) throw invalidBaseURL();
        }
    }
    return address;
}

// Non-finite numbers have no JSON form.
bool hasOnlyFiniteNumbers(const JSONValue& value) {
    // Walks the whole value, one call per nesting level, and stops at the first infinity or NaN.
    // Strings, booleans and null pass.
    if (const double* number = value.number()) return std::isfinite(*number);
    if (const auto* object = value.object()) {
        for (const auto& [key, member] : *object) {
            if (!hasOnlyFiniteNumbers(member)) return false;
        }
    }
    if (const auto* array = value.array()) {
        for (const auto& element : *array) {
            if (!hasOnlyFiniteNumbers(element)) return false;
        }
    }
    return true;
}

}  // namespace

namespace desktopapi {

// The pointer leads into the given value and is good only while that value lives unchanged. Null
// means no object or no such key; a key holding JSON null gives a pointer to that null.
const JSONValue* member(const JSONValue& value, std::string_view key) {
    const auto* object = value.object();
    if (object == nullptr) return nullptr;
    const auto found = object->find(std::string(key));
    return found == object->end() ? nullptr : &found->second;
}

// The codes come from the reply envelope, so an HTTP 401 with a different code does not count and
// is not tried again.
bool isAuthenticationFailure(const DesktopBridgeFailure& failure) {
    return failure.code == "invalid_access_token" || failure.code == "session_revoked";
}

// No provider means a request without a token. The provider is held by reference across the wait,
// so it must outlive the task; apiRequest passes a member and awaits at once, which requires the
// client to live as long.
async::Task<std::optional<std::string>> askForToken(const DesktopAPIClient::AccessTokenProvider& provider) {
    if (!provider) co_return std::nullopt;
    co_return co_await provider();
}

// An array gets through here, but sendAPIRequest then refuses it as "invalid_json" because an
// envelope must be an object.
JSONValue parseReplyDocument(std::string_view body) {
    auto value = readJSONText(body);
    if (!value.object() && !value.array()) {
        // A bare number or string is a fragment, which the reply reader does not accept.
        throwJSONParseError(101, 1, "syntax error while parsing value - the top level is not an object or array");
    }
    return value;
}

// Cancellation arrives in two forms, the task's own exception and a transport error with the
// cancelled code. Throwing the pointer again is how its type is found out. A null pointer is not a
// cancellation.
bool isCancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const async::TaskCancelled&) {
        return true;
    } catch (const HTTPTransportError& transportError) {
        return transportError.code() == HTTPTransportError::cancelled;
    } catch (...) {
        return false;
    }
}

}  // namespace desktopapi

using desktopapi::isAuthenticationFailure;
using desktopapi::member;

// Only the scheme and authority of the base are used, so a path in the base does not prefix the
// request. "items?x=1" becomes "/items?x=1", checked as path "/items" and query "x=1". The https
// rule is not applied here; endpointURL calls checkBaseURL first.
std::string DesktopAPIEndpoint::url(const std::string& baseURL, const std::string& path) {
    const BaseAddress base = splitBaseAddress(baseURL);
    const std::string full = path.empty() || path.front() != '/' ? "/" + path : path;
    const std::size_t question = full.find('?');
    const std::string_view pathPart = std::string_view(full).substr(0, question);
    const std::string_view queryPart =
        question == std::string::npos ? std::string_view() : std::string_view(full).substr(question + 1);
    if (!isEncoded(pathPart, false) || !isEncoded(queryPart, true)) {
        throw DesktopBridgeFailure("invalid_api_url", "Invalid desktop API URL: " + path);
    }
    return base.scheme + "://" + base.authority + full;
}

DesktopPersistenceScope DesktopAPIEndpoint::plainHTTPScope(DesktopAPIBackendMode backendMode,
                                                           DesktopPersistenceScope scope) {
    // The local server mode always runs in the development scope.
    return backendMode == DesktopAPIBackendMode::serverApiLocal ? DesktopPersistenceScope::development : scope;
}

void DesktopAPIEndpoint::checkBaseURL(const std::string& baseURL, DesktopAPIBackendMode backendMode,
                                      DesktopPersistenceScope scope) {
    const BaseAddress base = splitBaseAddress(baseURL);
    // The host can be empty although the authority is not, as with ":8443"; "[]" is an IPv6
    // literal with nothing in it.
    if (base.host.empty() || base.host == "[]") {
        throw DesktopBridgeFailure("invalid_api_base_url", "Desktop API base URL has no host");
    }
    // The scheme was kept as written, so "HTTPS" has to be lowered before it is compared.
    const std::string scheme = lowercased(base.scheme);
    if (scheme == "https") return;
    // Plain http would carry bearer tokens in the clear: only a server on this machine, and only while
    // developing against it.
    if (scheme == "http" && allowsPlainHTTP(base.host, DesktopAPIEndpoint::plainHTTPScope(backendMode, scope))) return;
    throw DesktopBridgeFailure("invalid_api_base_url",
                               "Desktop API base URL must use https (plain http only to a loopback host in "
                               "development)");
}

std::string DesktopAPIClient::endpointURL(const std::string& path) const {
    // Checked again for each request, before a token is attached to anything.
    DesktopAPIEndpoint::checkBaseURL(baseURL_, backendMode_, persistenceScope_);
    return DesktopAPIEndpoint::url(baseURL_, path);
}

void DesktopAPIClient::authorizeAPIRequest(HTTPRequest& request, const std::optional<std::string>& accessToken) {
    // A missing or empty token leaves the headers as they are, so the request goes out without a
    // bearer token.
    if (!accessToken || accessToken->empty()) return;
    // Header names ignore case, so any spelling is removed first; otherwise the request could
    // carry two Authorization headers.
    std::erase_if(request.headers, [](const auto& header) { return lowercased(header.first) == "authorization"; });
    request.headers.emplace_back("Authorization", "Bearer " + *accessToken);
}

// The parameters are taken by value because the coroutine keeps using its own copies after it is
// suspended.
async::Task<DesktopAPIClient::APIResponse> DesktopAPIClient::sendAPIRequest(
    std::string method, std::string path, std::optional<JSONValue> body,
    std::optional<std::string> accessToken) const {
    HTTPRequest request;
    request.url = endpointURL(path);
    request.timeoutInterval = timeout_;
    request.method = std::move(method);
    // A JSON null counts as no body: neither content nor a Content-Type header is set.
    if (body && !body->isNull()) {
        if ((body->object() == nullptr && body->array() == nullptr) || !hasOnlyFiniteNumbers(*body)) {
            throw DesktopBridgeFailure("invalid_params", "API request body is not a JSON object or array");
        }
        request.headers.emplace_back("Content-Type", "application/json");
        // Invalid UTF-8 in a string throws the writer's own error.
        request.body = jsontext::text(*body);
    }
    authorizeAPIRequest(request, accessToken);

    request.maximumBodyBytes = maximumReplyBytes;
    HTTPDataResponse reply;
    try {
        // The size cap is enforced by the transport and comes back as one error code, which is
        // translated below. Other transport errors pass unchanged, so isCancellation can still
        // recognise a cancelled request.
        reply = co_await transport_->data(std::move(request));
    } catch (const HTTPTransportError& error) {
        if (error.code() != HTTPTransportError::dataLengthExceedsMaximum) throw;
        throw DesktopBridgeFailure("invalid_response", "API response is larger than " +
                                                           std::to_string(maximumReplyBytes) + " bytes");
    }
    if (!reply.response.isHTTP) throw DesktopBridgeFailure("invalid_response", "API response is not HTTP");
    const int status = reply.response.statusCode;
    // Parsed whatever the HTTP status is, since a refusal carries its code and message in the
    // envelope.
    const JSONValue envelope = desktopapi::parseReplyDocument(reply.body);
    if (envelope.object() == nullptr) throw DesktopBridgeFailure("invalid_json", "API response is not JSON object");

    // Only the JSON literal true succeeds; the HTTP status decides nothing.
    const JSONValue* ok = member(envelope, "ok");
    if (ok != nullptr && ok->boolean() != nullptr && *ok->boolean()) {
        const JSONValue* data = member(envelope, "data");
        co_return APIResponse{status, data != nullptr ? *data : JSONValue()};
    }

    const JSONValue* error = member(envelope, "error");
    // Fallbacks for a failure that explains nothing: status 502 with {"ok": false} gives
    // "api_error" and "API request failed with HTTP 502".
    std::string code = "api_error";
    std::string message = "API request failed with HTTP " + std::to_string(status);
    std::optional<JSONValue> details;
    if (error != nullptr && error->object() != nullptr) {
        // A failure always has a code the control panel can tell apart: an empty one stays "api_error".
        if (const JSONValue* value = member(*error, "code");
            value != nullptr && value->string() != nullptr && !value->string()->empty()) {
            code = *value->string();
        }
        // Unlike the code, an empty message is taken over as it is.
        if (const JSONValue* value = member(*error, "message"); value != nullptr && value->string() != nullptr) {
            message = *value->string();
        }
        if (const JSONValue* value = member(*error, "details")) details = *value;
    }
    throw DesktopBridgeFailure(std::move(code), std::move(message), std::move(details));
}

async::Task<JSONValue> DesktopAPIClient::apiRequest(std::string method, std::string path,
                                                    std::optional<JSONValue> body,
                                                    std::optional<std::string> accessTokenOverride) const {
    // A token given by the caller is tried once: the provider and the invalidator are not called,
    // and a refusal goes straight back. An empty string counts as given too, and sends the request
    // without a bearer token.
    if (accessTokenOverride) {
        APIResponse response = co_await sendAPIRequest(std::move(method), std::move(path), std::move(body),
                                                        std::move(accessTokenOverride));
        co_return std::move(response.data);
    }

    try {
        std::optional<std::string> token = co_await desktopapi::askForToken(accessTokenProvider_);
        // Method, path and body are copied here because the second try still needs them; that one
        // may move them.
        APIResponse response = co_await sendAPIRequest(method, path, body, std::move(token));
        co_return std::move(response.data);
    } catch (const DesktopBridgeFailure& failure) {
        // Only a token refusal falls through to the second try. A timeout or other transport error
        // leaves at once, so a request that may have reached the server is not repeated. The retry
        // stands after the handler because C++ does not allow co_await inside one.
        if (!isAuthenticationFailure(failure)) throw;
    }

    // The token was refused: let its owner drop it, then try once more with whatever it gives now.
    if (accessTokenInvalidator_) co_await accessTokenInvalidator_();
    std::optional<std::string> token = co_await desktopapi::askForToken(accessTokenProvider_);
    // Outside the try block, so a second refusal reaches the caller and there is no loop.
    APIResponse response = co_await sendAPIRequest(std::move(method), std::move(path), std::move(body),
                                                    std::move(token));
    co_return std::move(response.data);
}

}  // namespace plovtern

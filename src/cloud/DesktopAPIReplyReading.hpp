#pragma once

// What the client's request operations share when they read a reply or classify a failure.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/DesktopAPIClient.hpp"
#include "platform/JSONValue.hpp"
#include "platform/async/Task.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern::desktopapi {

// A reply body as a JSON document whose top level is an object or an array. Anything else, an empty body
// included, throws the JSON parser's own parse_error (never a DesktopBridgeFailure), so callers tell "the
// reply was not JSON" apart from the failures the client raises.
JSONValue parseReplyDocument(std::string_view body);

// The member of an object under `key`; nullptr when the value is no object or has no such member.
const JSONValue* member(const JSONValue& value, std::string_view key);

// "invalid_access_token" or "session_revoked": the two failures that make the client drop its token.
bool isAuthenticationFailure(const DesktopBridgeFailure& failure);

// Whether the failure is the cancellation of the calling task or of its request.
bool isCancellation(const std::exception_ptr& error);

// The provider's current token; none when the client has no provider.
async::Task<std::optional<std::string>> askForToken(const DesktopAPIClient::AccessTokenProvider& provider);

// Whether the provider gave a token to send: an empty one counts as none.
inline bool isPresentToken(const std::optional<std::string>& token) { return token && !token->empty(); }

}  // namespace plovtern::desktopapi

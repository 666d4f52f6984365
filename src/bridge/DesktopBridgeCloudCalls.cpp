// The host's own calls to the cloud, made through the API client like any page request but never seen by
// the page: a pass-through call that answers the reply's body, and the registered-account check built on it.
#include "bridge/DesktopBridgeCloudCalls.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

constexpr std::string_view accountContextPath = "/api/v1/desktop/account-context";

[[noreturn]] void failInvalidCloudResponse() {
    throw DesktopBridgeFailure("invalid_response", "Cloud request response is invalid");
}

// A status that reads as a whole number in 200 to 299 (a fraction dropped). Anything that is not a finite
// number within the signed 64-bit range cannot be a status at all.
bool isSuccessStatus(const JSONValue* status) {
    if (status == nullptr || status->number() == nullptr) return false;
    const double value = *status->number();
    // 2^63 itself is out of range; -2^63 is the lowest representable.
    constexpr double upperBound = 9223372036854775808.0;
    if (!std::isfinite(value) || value >= upperBound || value < -upperBound) return false;
    const auto code = static_cast<std::int64_t>(value);
    return code >= 200 && code <= 299;
}

}  // namespace

DesktopBridgeCloudCalls::DesktopBridgeCloudCalls(std::shared_ptr<DesktopBridgeContext> context,
                                                 std::shared_ptr<DesktopBridgeInstalls> installs)
    : context_(std::move(context)), services_(context_->services()), installs_(std::move(installs)) {}

async::Task<JSONValue> DesktopBridgeCloudCalls::invokeCloudRequest(std::string method, std::string path,
                                                                   JSONValue body) {
    DesktopBridgeRequest request{
        "native-cloud-request-" + UUID::random().lowercasedString(),
        "cloudRequest",
        {JSONValue(JSONValue::Object{
            {"method", JSONValue(std::move(method))},
            {"path", JSONValue(std::move(path))},
            {"body", std::move(body)},
        })},
    };
    const auto apiClient = services_.apiClient;  // the invocation refers to it until it is done
    if (!apiClient) throw DesktopBridgeFailure("app_unavailable", "Desktop API client is unavailable");
    auto call = apiClient->invoke(std::move(request));
    JSONValue result = co_await std::move(call);
    co_await async::switchTo(*services_.mainExecutor);

    const auto* object = result.object();
    if (object == nullptr) failInvalidCloudResponse();
    const auto status = object->find("status");
    if (!isSuccessStatus(status == object->end() ? nullptr : &status->second)) failInvalidCloudResponse();
    const auto replyBody = object->find("body");
    if (replyBody == object->end()) failInvalidCloudResponse();
    co_return replyBody->second;
}

async::Task<void> DesktopBridgeCloudCalls::ensureRegisteredDesktopAccount() {
    auto call = invokeCloudRequest("GET", std::string(accountContextPath), JSONValue());
    const JSONValue context = co_await std::move(call);
    if (const auto* object = context.object()) {
        const auto kind = object->find("accountKind");
        if (kind != object->end() && kind->second.string() != nullptr && *kind->second.string() == "registered") {
            co_return;
        }
    }
    throw DesktopBridgeFailure("invalid_request", "Registered account is required",
                               JSONValue(JSONValue::Object{{"code", JSONValue("registered_account_required")}}));
}

}  // namespace plovtern

// The login and account methods: the desktop login through the auth session store, the internal session of a
// local server build, logging out, and the login prompt flag in the user defaults.
#include "bridge/DesktopBridgeAccountMethods.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "bridge/DesktopBridgeParameters.hpp"
#include "cloud/DesktopAuthSessionStore.hpp"
#include "platform/UserDefaults.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

constexpr std::string_view loginProvidersPath = "/api/v1/desktop/auth/login/providers";
constexpr std::string_view loginStartPath = "/api/v1/desktop/auth/login/start";

// Never returns, so code after an `if (!store)` check can use the store without another branch.
[[noreturn]] void failAuthStoreUnavailable() {
    throw DesktopBridgeFailure("app_unavailable", "Desktop auth session store is unavailable");
}

}  // namespace

// The services are read through the member, since the parameter is already moved from. That works
// only while `context_` stays declared ahead of `services_` in the class, because members are
// initialised in declaration order.
DesktopBridgeAccountMethods::DesktopBridgeAccountMethods(std::shared_ptr<DesktopBridgeContext> context)
    : context_(std::move(context)), services_(context_->services()) {}

// Relays a GET without a body and hands the reply on as it came, with no events for the page. One
// copy of the store pointer serves both the check and the call and stays in the coroutine frame
// until the reply is in.
async::Task<DesktopBridgeAccountMethods::NativeAnswer> DesktopBridgeAccountMethods::getDesktopLoginProviders() {
    const auto store = services_.authSessionStore;
    if (!store) failAuthStoreUnavailable();
    auto relay = store->relayAPIRequest("GET", std::string(loginProvidersPath), std::nullopt);
    JSONValue data = co_await std::move(relay);
    // The await may resume on another executor, so the answer is built only after the return to
    // the main one. A relay that throws skips this step and the failure goes straight to the
    // caller.
    co_await async::switchTo(*services_.mainExecutor);
    co_return NativeAnswer{std::move(data), {}};
}

// The request is taken by value because the coroutine can outlive the caller's own copy. The store
// is checked before the parameters: with both missing, the failure is "app_unavailable", not
// "invalid_params". Only the first parameter is sent, as the body, and further ones are ignored.
async::Task<DesktopBridgeAccountMethods::NativeAnswer> DesktopBridgeAccountMethods::startDesktopLogin(
    DesktopBridgeRequest request) {
    const auto store = services_.authSessionStore;
    if (!store) failAuthStoreUnavailable();
    if (request.params.empty()) throw DesktopBridgeFailure("invalid_params", "Invalid desktop login start input");
    auto relay = store->relayAPIRequest("POST", std::string(loginStartPath), request.params.front());
    JSONValue data = co_await std::move(relay);
    co_await async::switchTo(*services_.mainExecutor);
    co_return NativeAnswer{std::move(data), {}};
}

// Goes through the store's own completion call rather than the plain relay that starts the login.
// The events are made only once that call has succeeded, so a failed login announces no change.
async::Task<DesktopBridgeAccountMethods::NativeAnswer> DesktopBridgeAccountMethods::completeDesktopLogin(
    DesktopBridgeRequest request) {
    const auto store = services_.authSessionStore;
    if (!store) failAuthStoreUnavailable();
    if (request.params.empty()) throw DesktopBridgeFailure("invalid_params", "Invalid desktop login completion input");
    auto completing = store->completeDesktopLogin(request.params.front());
    const JSONValue result = co_await std::move(completing);
    co_await async::switchTo(*services_.mainExecutor);
    // The service's reply carries the new access and refresh tokens; the page gets the session summary
    // only, as after a bootstrap.
    co_return NativeAnswer{
        DesktopAuthSessionStore::bridgeSessionResult(result),
        DesktopBridgeEventPlanner::sourced({"shell.changed", "petLibrary.changed"}, "desktop_login_completed")};
}

async::Task<DesktopBridgeAccountMethods::NativeAnswer> DesktopBridgeAccountMethods::createInternalAuthSession() {
    // Decided before anything else: a production build never makes a session this way.
    if (!services_.allowsInternalAuthSession) {
        throw DesktopBridgeFailure("invalid_request", "Internal auth session is unavailable in production");
    }
    const auto store = services_.authSessionStore;
    if (!store) failAuthStoreUnavailable();
    // Reached only when the build allows it and a store exists. Without both, the refusal for
    // production is the one reported, as the flag is tested first.
    auto bootstrapping = store->bootstrapSession();
    JSONValue result = co_await std::move(bootstrapping);
    co_await async::switchTo(*services_.mainExecutor);
    co_return NativeAnswer{std::move(result), DesktopBridgeEventPlanner::sourced(
                                                  {"shell.changed", "petLibrary.changed"}, "auth_session_created")};
}

// A logout that throws leaves before the answer is built, so the page gets the failure and neither
// change event.
async::Task<DesktopBridgeAccountMethods::NativeAnswer> DesktopBridgeAccountMethods::logoutDesktopAuthSession() {
    const auto store = services_.authSessionStore;
    if (!store) failAuthStoreUnavailable();
    auto logout = store->logoutSession();
    JSONValue result = co_await std::move(logout);
    co_await async::switchTo(*services_.mainExecutor);
    co_return NativeAnswer{std::move(result), DesktopBridgeEventPlanner::sourced(
                                                  {"shell.changed", "petLibrary.changed"}, "auth_session_logged_out")};
}

// Missing user defaults and a flag that was never stored both read as false, so reading never
// fails for want of a store.
DesktopBridgeAccountMethods::NativeAnswer DesktopBridgeAccountMethods::getLoginPromptDismissed() {
    const auto& defaults = services_.standardUserDefaults;
    const bool dismissed = defaults && defaults->boolean(loginPromptDismissedKey).value_or(false);
    return NativeAnswer{JSONValue(dismissed), {}};
}

// Unlike the read, this fails without user defaults: answering normally would hide that the choice
// was not kept. The input is parsed first, ahead of that check.
DesktopBridgeAccountMethods::NativeAnswer DesktopBridgeAccountMethods::setLoginPromptDismissed(
    const DesktopBridgeRequest& request) {
    const bool dismissed = BoolBridgeInput(request).value;
    if (!services_.standardUserDefaults) throw DesktopBridgeFailure("app_unavailable", "User defaults are unavailable");
    services_.standardUserDefaults->set(loginPromptDismissedKey, dismissed);
    return NativeAnswer{JSONValue(), {}};
}

}  // namespace plovtern

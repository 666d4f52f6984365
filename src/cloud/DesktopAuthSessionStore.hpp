#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/DesktopAPIClient.hpp"
#include "cloud/DesktopAuthSessionAPI.hpp"
#include "cloud/DesktopAuthSessionMetadataStoring.hpp"
#include "cloud/DesktopCredentialStoring.hpp"
#include "platform/JSONValue.hpp"
#include "platform/async/Executor.hpp"
#include "platform/async/Task.hpp"
#include "policy/DesktopPersistenceScope.hpp"

namespace plovtern {

// The device session the service reported.
struct DesktopAuthDeviceSession {
    std::string userId;
    std::string sessionId;
    std::string deviceId;
    std::string devicePublicId;
    std::string platform;
    std::string appVersion;
    std::optional<std::string> osVersion;
    std::optional<std::string> deviceName;
    std::string expiresAt;

    // Nothing when the value is not an object or a required member is missing or not a string; an optional
    // member that is not a string is left out.
    static std::optional<DesktopAuthDeviceSession> fromJSON(const JSONValue& value);
    JSONValue json() const;

    bool operator==(const DesktopAuthDeviceSession&) const = default;
};

// Where the session reads the clock, the environment's token and what it tells the service about this
// machine. Tests pass fixed ones.
struct DesktopAuthSessionSources {
    std::function<std::chrono::system_clock::time_point()> now;
    // The raw YARRIN_DESKTOP_ACCESS_TOKEN, read on every call; the session trims it.
    std::function<std::optional<std::string>()> environmentAccessToken;
    std::function<std::string()> appVersion;
    std::function<std::string()> osVersion;
    // The host's name, when it has one.
    std::function<std::optional<std::string>()> deviceName;
    // The one-way hash of the machine's identity; nothing when the machine has none.
    std::function<std::optional<std::string>()> hardwareBindingHash;

    // The system clock, the process environment (its token honoured only in the development scope, as with
    // the client's own environment token), the main bundle's version, uname and the host name, and the
    // machine id.
    static DesktopAuthSessionSources live(DesktopPersistenceScope scope);
};

// The signed-in state of this device towards the cloud service: completes a login the control panel
// started, bootstraps a device session from a per-device secret, keeps the access token in memory and
// refreshes it with the stored refresh token, logs out and remembers that the user signed out. The cloud
// client's token provider and invalidator.
//
// The refresh token and the bootstrap secret are kept only in the credential store (encrypted); the user
// defaults hold the device's public id, the session metadata (the refresh token's expiry and the device
// session, no token) and the signed-out flag. The access token never leaves memory.
//
// An actor: every operation runs on its own strand over `executor`, one at a time between suspensions.
class DesktopAuthSessionStore {
public:
    static constexpr std::string_view refreshTokenAccount = "desktop-refresh-token";
    static constexpr std::string_view deviceBootstrapSecretAccount = "desktop-bootstrap-secret";
    // An access token this close to its expiry is refreshed before use.
    static constexpr double refreshSkewSeconds = 60;
    static constexpr std::string_view deviceBootstrapSecretPrefix = "plv_";
    static constexpr std::string_view hardwareBindingAlgorithm = "macos-ioplatformuuid-sha256-v1";

    // The session state. Only the refresh token's expiry and the device session are ever written out.
    struct PersistedSession {
        std::optional<std::string> accessToken;
        std::optional<std::string> accessTokenExpiresAt;
        std::optional<std::string> refreshTokenExpiresAt;
        std::optional<DesktopAuthDeviceSession> session;

        bool operator==(const PersistedSession&) const = default;
    };

    // `service` is the credential service name of the storage scope (desktopCredentialService); the
    // user-defaults keys are made from it. Reads the stored session metadata now; with a session known, the
    // first work on the strand reads its refresh token, and a token the credential store reports damaged
    // (as any read of it later does) signs the device out: no refresh can ever renew that session.
    DesktopAuthSessionStore(std::shared_ptr<const DesktopAuthSessionAPI> client,
                            std::shared_ptr<const DesktopCredentialStoring> credentialStore,
                            std::shared_ptr<DesktopAuthSessionMetadataStoring> metadataStore, std::string service,
                            std::shared_ptr<async::Executor> executor, DesktopAuthSessionSources sources);
    ~DesktopAuthSessionStore();
    DesktopAuthSessionStore(const DesktopAuthSessionStore&) = delete;
    DesktopAuthSessionStore& operator=(const DesktopAuthSessionStore&) = delete;

    // The in-memory token while it is more than the skew from its expiry; else a refresh's token when a
    // session is known and a refresh token stored; else the environment's token.
    async::Task<std::optional<std::string>> validAccessToken();
    // Returns the service's reply unchanged.
    async::Task<JSONValue> completeDesktopLogin(JSONValue input);
    // Returns {"session", "accountCreated"} of the service's reply.
    async::Task<JSONValue> bootstrapSession();
    // Clears the local session at once, then asks the service to revoke it. The revocation is best-effort:
    // offline, or refused, the logout still succeeds and returns {"sessionId", "revoked": false, "revokedAt"}.
    async::Task<JSONValue> logoutSession();
    // Forgets the session (refresh token, metadata, access token) and sets the signed-out flag. A refresh
    // under way when this happens stores nothing.
    async::Task<void> clear();
    async::Task<bool> hasActiveSession();
    // Sends one request that needs no session through the store's client, on the store's strand, so it is
    // ordered with the session changes. No access token goes with it. Gives the reply's data.
    async::Task<JSONValue> relayAPIRequest(std::string method, std::string path, std::optional<JSONValue> body);

    // For the cloud client. They hold the store weakly: once it is gone, no token and nothing to clear.
    DesktopAPIClient::AccessTokenProvider accessTokenProvider() const;
    DesktopAPIClient::AccessTokenInvalidator accessTokenInvalidator() const;

    const std::string& service() const;
    std::string devicePublicIdKey() const;
    std::string sessionKey() const;
    std::string signedOutKey() const;

    // The stored metadata without any access token; all absent when nothing is stored or it does not decode.
    static PersistedSession readPersistedSession(const DesktopAuthSessionMetadataStoring& metadataStore,
                                                 std::string_view sessionKey);
    // The compact JSON written at the session key: the refresh token's expiry and the session, when present.
    static std::string encodePersistedSession(const PersistedSession& session);
    // {"session", "accountCreated"} of a session result, null and false where it has none.
    static JSONValue bridgeSessionResult(const JSONValue& result);
    // Secure random bytes in base64url without padding. Throws "native_error" when the system has none.
    static std::string randomBase64URL(std::size_t byteCount);

private:
    struct State;
    struct RefreshOutcome;

    static async::Task<std::optional<std::string>> validAccessTokenOn(std::shared_ptr<State> state);
    static async::Task<std::optional<std::string>> accessTokenFor(std::weak_ptr<State> weak);
    static async::Task<void> clearFor(std::weak_ptr<State> weak);
    static async::Task<RefreshOutcome> refreshSessionCoalesced(std::shared_ptr<State> state);
    static async::Task<RefreshOutcome> runRefresh(std::shared_ptr<State> state, std::string refreshToken,
                                                  JSONValue device, std::uint64_t generation, std::uint64_t flight);
    static async::Task<JSONValue> completeDesktopLoginOn(std::shared_ptr<State> state, JSONValue input);
    // Stores a sign-in's result, unless a sign-out came after `signOutsBefore` was read: then it revokes the
    // new session and throws "session_revoked".
    static async::Task<void> keepSignIn(std::shared_ptr<State> state, const JSONValue& result,
                                        std::uint64_t signOutsBefore);
    static async::Task<JSONValue> bootstrapSessionOn(std::shared_ptr<State> state);
    static async::Task<JSONValue> logoutSessionOn(std::shared_ptr<State> state);
    static async::Task<void> clearOn(std::shared_ptr<State> state);
    static async::Task<bool> hasActiveSessionOn(std::shared_ptr<State> state);
    static async::Task<JSONValue> relayAPIRequestOn(std::shared_ptr<State> state, std::string method,
                                                   std::string path, std::optional<JSONValue> body);

    std::shared_ptr<State> state_;
};

}  // namespace plovtern

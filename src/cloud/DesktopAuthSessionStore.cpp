/*
 * Keeps one device session for many concurrent callers: it hands out access tokens, renews them
 * with a stored refresh token, and signs the device in and out. Public operations forward to
 * static coroutines that own the shared State, so a running call can outlast the store object.
 * They work on the session on the State's strand, but other operations get their turn while a
 * request is awaited, so the generation and signOuts counters tell a returning call whether its
 * result still counts. The refresh token lives in the credential store, the session record in the
 * metadata store and the access token in memory alone.
 */
#include "cloud/DesktopAuthSessionStore.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <utility>

#include "cloud/DesktopAPIReplyReading.hpp"
#include "cloud/DesktopHardwareIdentity.hpp"
#include "platform/Base64.hpp"
#include "platform/Crypto.hpp"
#include "platform/HTTPTransport.hpp"
#include "platform/ISO8601.hpp"
#include "platform/JSONFields.hpp"
#include "platform/JSONParsing.hpp"
#include "platform/JSONTextReader.hpp"
#include "platform/JSONTextWriter.hpp"
#include "platform/Log.hpp"
#include "platform/Text.hpp"
#include "platform/UUID.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

using desktopapi::member;

// A missing member and one of another type both come back as nothing, so a number where text
// belongs reads as absent.
std::optional<std::string> stringMember(const JSONValue& value, std::string_view key) {
    const JSONValue* found = member(value, key);
    if (found == nullptr || found->string() == nullptr) return std::nullopt;
    return *found->string();
}

// "tokens"."accessToken" of a session result.
std::optional<std::string> resultAccessToken(const JSONValue& result) {
    // member() gives nullptr for a value that is no object, so the null reply of a refresh that
    // never ran ends as "no token", not as an error.
    const JSONValue* tokens = member(result, "tokens");
    return tokens == nullptr ? std::nullopt : stringMember(*tokens, "accessToken");
}

// What a log line may say about a failure: its code, never a message (a reply may echo what was sent).
std::string failureCode(const std::exception_ptr& error) {
    // Rethrowing is the way to learn the type behind an exception_ptr. Types not listed here share
    // one code.
    try {
        std::rethrow_exception(error);
    } catch (const DesktopBridgeFailure& failure) {
        return failure.code;
    } catch (const HTTPTransportError& transportError) {
        return std::string(HTTPTransportError::domain) + " " + std::to_string(transportError.code());
    } catch (...) {
        return "native_error";
    }
}

// A stored record that does not decode is as good as none.
struct Undecodable {};
// Handed to JSONFields as its problem handler: the throw ends decoding at the first bad member,
// and the decoders below turn it into an empty result.
void undecodable(const JSONFieldProblem&) { throw Undecodable{}; }

// Absent and null optionals are nothing; any member of another type fails the whole record.
std::optional<DesktopAuthDeviceSession> decodeDeviceSession(const JSONValue& value) {
    const auto* object = value.object();
    if (!object) return std::nullopt;
    const JSONFields fields(*object, undecodable);
    DesktopAuthDeviceSession session;
    // The table holds pointers into the local session, so the session must stay where it is until
    // the loop has written through them.
    const std::array<std::pair<const char*, std::string*>, 7> required{{
        {"userId", &session.userId},
        {"sessionId", &session.sessionId},
        {"deviceId", &session.deviceId},
        {"devicePublicId", &session.devicePublicId},
        {"platform", &session.platform},
        {"appVersion", &session.appVersion},
        {"expiresAt", &session.expiresAt},
    }};
    try {
        for (const auto& [key, field] : required) *field = fields.requiredString(key);
        session.osVersion = fields.optionalString("osVersion");
        session.deviceName = fields.optionalString("deviceName");
    } catch (const Undecodable&) {
        return std::nullopt;
    }
    return session;
}

}  // namespace

// ---- device session record

std::optional<DesktopAuthDeviceSession> DesktopAuthDeviceSession::fromJSON(const JSONValue& value) {
    // Reads a session object from a service reply. It is more lenient than decodeDeviceSession,
    // which reads the stored record.
    if (value.object() == nullptr) return std::nullopt;
    DesktopAuthDeviceSession session;
    const std::array<std::pair<const char*, std::string*>, 7> required{{
        {"userId", &session.userId},
        {"sessionId", &session.sessionId},
        {"deviceId", &session.deviceId},
        {"devicePublicId", &session.devicePublicId},
        {"platform", &session.platform},
        {"appVersion", &session.appVersion},
        {"expiresAt", &session.expiresAt},
    }};
    // One missing or non-string required member rejects the session as a whole, so no half-filled
    // one gets out.
    for (const auto& [key, field] : required) {
        auto text = stringMember(value, key);
        if (!text) return std::nullopt;
        *field = std::move(*text);
    }
    // An optional member of the wrong type counts as absent here: a numeric osVersion still leaves
    // a valid session.
    session.osVersion = stringMember(value, "osVersion");
    session.deviceName = stringMember(value, "deviceName");
    return session;
}

JSONValue DesktopAuthDeviceSession::json() const {
    JSONValue::Object object{
        {"userId", userId},
        {"sessionId", sessionId},
        {"deviceId", deviceId},
        {"devicePublicId", devicePublicId},
        {"platform", platform},
        {"appVersion", appVersion},
        {"expiresAt", expiresAt},
    };
    // Absent optionals are left out of the object, not written as null.
    if (osVersion) object.emplace("osVersion", *osVersion);
    if (deviceName) object.emplace("deviceName", *deviceName);
    return JSONValue(std::move(object));
}

// ---- live sources

DesktopAuthSessionSources DesktopAuthSessionSources::live(DesktopPersistenceScope scope) {
    // Each source is a function, so its value is fetched at each use: a changed host name shows up
    // in the next device registration.
    DesktopAuthSessionSources sources;
    sources.now = [] { return std::chrono::system_clock::now(); };
    sources.environmentAccessToken = [scope]() -> std::optional<std::string> {
        // A production session never takes a token from outside, as with the client's own.
        if (scope != DesktopPersistenceScope::development) return std::nullopt;
        // Passed on raw. State::environmentAccessToken trims it and drops a blank one.
        const char* token = std::getenv("YARRIN_DESKTOP_ACCESS_TOKEN");
        if (token == nullptr) return std::nullopt;
        return std::string(token);
    };
    sources.appVersion = [] { return DesktopAPIClient::appVersion(); };
    sources.osVersion = [] {
        // uname returns 0 on success and gives text such as "Linux 6.1.0"; on failure the bare
        // system name stands in.
        utsname name{};
        if (::uname(&name) != 0) return std::string("Linux");
        return std::string(name.sysname) + " " + name.release;
    };
    sources.deviceName = []() -> std::optional<std::string> {
        // The buffer starts zeroed and gethostname is told of 255 of its 256 bytes, so the last
        // byte stays zero and the text ends inside the array even if a long name was cut without a
        // terminator.
        std::array<char, 256> host{};
        if (::gethostname(host.data(), host.size() - 1) != 0 || host[0] == '\0') return std::nullopt;
        return std::string(host.data());
    };
    sources.hardwareBindingHash = [] { return DesktopHardwareIdentity::hardwareBindingHash(); };
    return sources;
}

// ---- state

struct DesktopAuthSessionStore::RefreshOutcome {
    // The service's reply; null when no refresh token was stored.
    JSONValue reply;
    // Whether the reply became the session. A refresh that finds the session cleared or replaced while
    // it was on the wire stores nothing and gives its callers no token.
    bool saved = false;
};

// What the operations share, owned jointly by the store and the coroutines still running. Member
// order matters: the strand is built from *executor and the three keys from service, so executor
// must stay above strand, and service above the keys.
struct DesktopAuthSessionStore::State {
    State(std::shared_ptr<const DesktopAuthSessionAPI> api, std::shared_ptr<const DesktopCredentialStoring> credentials,
          std::shared_ptr<DesktopAuthSessionMetadataStoring> metadata, std::string serviceName,
          std::shared_ptr<async::Executor> target, DesktopAuthSessionSources theSources)
        : executor(std::move(target)),
          strand(*executor),
          client(std::move(api)),
          credentialStore(std::move(credentials)),
          metadataStore(std::move(metadata)),
          service(std::move(serviceName)),
          devicePublicIdKey(service + ".devicePublicId"),
          sessionKey(service + ".session"),
          signedOutKey(service + ".signedOut"),
          sources(std::move(theSources)) {}

    std::shared_ptr<async::Executor> executor;  // kept alive for the strand; refreshes run on it
    async::SerialExecutor strand;

    const std::shared_ptr<const DesktopAuthSessionAPI> client;
    const std::shared_ptr<const DesktopCredentialStoring> credentialStore;
    const std::shared_ptr<DesktopAuthSessionMetadataStoring> metadataStore;
    // Names the entries in the credential store and prefixes the metadata keys: a service "app"
    // uses "app.session". Changing it makes the device look new and signed out.
    const std::string service;
    const std::string devicePublicIdKey;
    const std::string sessionKey;
    const std::string signedOutKey;
    const DesktopAuthSessionSources sources;

    // Touched only on the strand once the store is built.
    PersistedSession inMemory;
    struct Flight {
        std::uint64_t id = 0;
        async::SharedTask<RefreshOutcome> task;
    };
    // Set while a refresh is on the wire. Callers who need a token meanwhile join its task instead
    // of sending a second request.
    std::optional<Flight> refreshInFlight;
    std::uint64_t nextFlightId = 1;
    // Bumped whenever the session is replaced or cleared, so a refresh that started before stores nothing.
    std::uint64_t generation = 0;
    // Bumped by every sign-out, so a sign-in that was on the wire meanwhile is not kept.
    std::uint64_t signOuts = 0;

    std::optional<std::chrono::system_clock::time_point> parseDate(const std::optional<std::string>& text) const {
        if (!text) return std::nullopt;
        return parseISO8601(*text);
    }

    // The in-memory token while it is further than the skew from its expiry.
    std::optional<std::string> usableInMemoryToken() const {
        if (!inMemory.accessToken || inMemory.accessToken->empty()) return std::nullopt;
        const auto expiry = parseDate(inMemory.accessTokenExpiresAt);
        // A missing or unreadable expiry makes the token unusable, so the caller refreshes instead
        // of sending a token of unknown age.
        if (!expiry) return std::nullopt;
        // Seconds left, negative once expired. If the skew were 60, a token with exactly 60
        // seconds left would already be refused and one with 61 given out.
        const double remaining = std::chrono::duration<double>(*expiry - sources.now()).count();
        if (remaining <= refreshSkewSeconds) return std::nullopt;
        return inMemory.accessToken;
    }

    // Either trace is enough: a sign-in reply without a readable session object still counts
    // through its refresh token's expiry. validAccessTokenOn looks at the stored refresh token
    // only when this holds.
    bool knowsSession() const { return inMemory.session.has_value() || inMemory.refreshTokenExpiresAt.has_value(); }

    std::optional<std::string> environmentAccessToken() const {
        const auto raw = sources.environmentAccessToken ? sources.environmentAccessToken() : std::nullopt;
        if (!raw) return std::nullopt;
        // A variable holding only whitespace counts as unset.
        std::string token = trimmingWhitespaceAndNewlines(*raw);
        if (token.empty()) return std::nullopt;
        return token;
    }

    // Any value but "true", or no value at all, means not signed out.
    bool isSignedOut() const { return metadataStore->string(signedOutKey) == std::optional<std::string>("true"); }

    // A refresh token found damaged on disk is lost for good: the session it belonged to is forgotten at once.
    std::optional<std::string> readRefreshToken() {
        const auto reading = credentialStore->readReportingDamage(service, refreshTokenAccount);
        // With no known session there is nothing to forget, and forgetSession would still bump
        // signOuts, which makes keepSignIn discard a sign-in that is on the wire.
        if (reading.damaged && knowsSession()) signOutForLostRefreshToken();
        const auto& bytes = reading.bytes;
        // Looked at after the damage check, so damaged storage has already signed the device out
        // when the caller sees no token.
        if (!bytes || !isValidUTF8(*bytes)) return std::nullopt;
        return trimmingWhitespaceAndNewlines(*bytes);
    }

    // Without its refresh token the session can never be renewed, and a token-less call would only be refused:
    // the device is signed out as a logout leaves it, so the control panel says so. The credential store has
    // set the damaged file aside already, so nothing is deleted here.
    void signOutForLostRefreshToken() {
        log("Plovtern desktop session signed out: its stored refresh token could not be decoded");
        forgetSession();
    }

    // Returns the stored secret when it is readable and not blank, and otherwise makes one and
    // stores it for later bootstraps. Signing out does not remove it.
    std::string deviceBootstrapSecret() const {
        if (const auto bytes = credentialStore->read(service, deviceBootstrapSecretAccount);
            bytes && isValidUTF8(*bytes)) {
            std::string secret = trimmingWhitespaceAndNewlines(*bytes);
            if (!secret.empty()) return secret;
        }
        // 48 random bytes become 64 base64 characters after the prefix, with no padding because 48
        // divides by 3.
        const std::string secret = std::string(deviceBootstrapSecretPrefix) + randomBase64URL(48);
        // Stored before it is returned: if the write throws, the bootstrap ends before the service
        // is sent a secret that this device has not kept.
        credentialStore->write(secret, service, deviceBootstrapSecretAccount);
        return secret;
    }

    // Created at first use and then kept. forgetSession leaves this key alone, so the device has
    // the same id before and after a sign-out.
    std::string devicePublicId() const {
        if (auto stored = metadataStore->string(devicePublicIdKey); stored && !stored->empty()) return *stored;
        const std::string created = "mac_" + UUID::random().lowercasedString();
        metadataStore->setString(devicePublicIdKey, created);
        return created;
    }

    // Describes the device for each login, bootstrap and refresh. It is more than a read: the
    // first call creates and stores the device id, so callers run it on the strand before they
    // send anything.
    JSONValue deviceRegistration() const {
        const auto name = sources.deviceName ? sources.deviceName() : std::nullopt;
        JSONValue::Object device{
            {"devicePublicId", devicePublicId()},
            {"platform", "macos"},
            {"appVersion", sources.appVersion ? sources.appVersion() : DesktopAPIClient::appVersion()},
            {"osVersion", sources.osVersion ? sources.osVersion() : std::string()},
            {"deviceName", name && !name->empty() ? *name : std::string("Mac")},
        };
        // Hash and algorithm are sent together or not at all.
        if (const auto hash = sources.hardwareBindingHash ? sources.hardwareBindingHash() : std::nullopt) {
            device.emplace("hardwareBindingHash", *hash);
            device.emplace("hardwareBindingAlgorithm", std::string(hardwareBindingAlgorithm));
        }
        return JSONValue(std::move(device));
    }

    // Makes a reply the current session. The refresh token is checked and written before memory
    // changes, so a throw from either step leaves the previous session and its generation in
    // place.
    void persistSessionResult(const JSONValue& result) {
        const JSONValue* tokens = member(result, "tokens");
        const auto refreshToken = tokens == nullptr ? std::nullopt : stringMember(*tokens, "refreshToken");
        if (!refreshToken) throw DesktopBridgeFailure("invalid_response", "Desktop auth session response is invalid");
        credentialStore->write(*refreshToken, service, refreshTokenAccount);
        // Starts empty instead of changing the old record, so a field missing from this reply
        // cannot keep the previous session's value.
        PersistedSession replaced;
        replaced.accessToken = stringMember(*tokens, "accessToken");
        replaced.accessTokenExpiresAt = stringMember(*tokens, "accessTokenExpiresAt");
        replaced.refreshTokenExpiresAt = stringMember(*tokens, "refreshTokenExpiresAt");
        if (const JSONValue* session = member(result, "session")) {
            replaced.session = DesktopAuthDeviceSession::fromJSON(*session);
        }
        inMemory = std::move(replaced);
        ++generation;
        persistInMemorySession();
    }

    // Less is stored than is held in memory: the encoder leaves the access token out, so the first
    // call after a restart has to refresh.
    void persistInMemorySession() { metadataStore->setData(sessionKey, encodePersistedSession(inMemory)); }

    void clear() {
        // Until the refresh token is gone nothing else changes, so a failed clear leaves a usable session.
        credentialStore->remove(service, refreshTokenAccount);
        forgetSession();
    }

    // Everything of the session but the stored refresh token, and the signed-out flag set.
    void forgetSession() {
        inMemory = PersistedSession();
        // A sign-out moves both counters while a new session moves only this one: a refresh must
        // give way to either, a sign-in only to a sign-out.
        ++generation;
        ++signOuts;
        metadataStore->remove(sessionKey);
        metadataStore->setString(signedOutKey, "true");
    }

    // Compares ids so that a finished flight clears its own entry and no other.
    void finishRefresh(std::uint64_t flight) {
        if (refreshInFlight && refreshInFlight->id == flight) refreshInFlight.reset();
    }
};

// ---- construction

DesktopAuthSessionStore::DesktopAuthSessionStore(std::shared_ptr<const DesktopAuthSessionAPI> client,
                                                 std::shared_ptr<const DesktopCredentialStoring> credentialStore,
                                                 std::shared_ptr<DesktopAuthSessionMetadataStoring> metadataStore,
                                                 std::string service, std::shared_ptr<async::Executor> executor,
                                                 DesktopAuthSessionSources sources)
    : state_(std::make_shared<State>(std::move(client), std::move(credentialStore), std::move(metadataStore),
                                     std::move(service), std::move(executor), std::move(sources))) {
    // Read without the strand, since nobody else can reach the state yet.
    state_->inMemory = readPersistedSession(*state_->metadataStore, state_->sessionKey);
    // With no session on record the credential store is not touched at startup.
    if (!state_->knowsSession()) return;
    // Ahead of every operation on the strand: a session whose refresh token did not survive on disk is signed out
    // before anyone asks whether there is one or sends a call with it.
    state_->strand.post([state = state_] {
        // The token itself is thrown away. The call is made for its side effect, the sign-out when
        // the stored token turns out to be damaged.
        try {
            (void)state->readRefreshToken();
        } catch (...) {
            // A file that cannot be read now (or a machine without its identity) may open later: the session
            // stays, and the next use of the token meets the failure itself.
        }
    });
}

// Cancels nothing: operations under way hold the State themselves, while the provider and
// invalidator hold it weakly and do nothing once it is gone.
DesktopAuthSessionStore::~DesktopAuthSessionStore() = default;

const std::string& DesktopAuthSessionStore::service() const { return state_->service; }
std::string DesktopAuthSessionStore::devicePublicIdKey() const { return state_->devicePublicIdKey; }
std::string DesktopAuthSessionStore::sessionKey() const { return state_->sessionKey; }
std::string DesktopAuthSessionStore::signedOutKey() const { return state_->signedOutKey; }

// ---- static helpers

DesktopAuthSessionStore::PersistedSession DesktopAuthSessionStore::readPersistedSession(
    const DesktopAuthSessionMetadataStoring& metadataStore, std::string_view sessionKey) {
    const auto data = metadataStore.data(sessionKey);
    if (!data) return {};
    JSONValue document;
    try {
        document = readJSONText(*data);
    } catch (const std::exception& error) {
        // Only text that is not JSON counts as "no session". Any other exception goes on to the
        // constructor's caller.
        if (!isJSONError(error)) throw;
        return {};
    }
    const auto* object = document.object();
    if (!object) return {};
    // Every member is decoded, as the whole record was written; the access-token fields are then
    // dropped whatever they hold: no access token comes back from disk.
    const JSONFields fields(*object, undecodable);
    PersistedSession decoded;
    try {
        (void)fields.optionalString("accessToken");
        (void)fields.optionalString("accessTokenExpiresAt");
        decoded.refreshTokenExpiresAt = fields.optionalString("refreshTokenExpiresAt");
        if (const auto* session = fields.optional("session")) {
            decoded.session = decodeDeviceSession(*session);
            // A session member that is present but unreadable voids the whole record, including
            // the refresh expiry decoded above, so knowsSession() is false afterwards. An absent
            // one leaves the expiry in use.
            if (!decoded.session) return {};
        }
    } catch (const Undecodable&) {
        return {};
    }
    return decoded;
}

// Writes what readPersistedSession reads, so the keys must match on both sides. A required device
// field added to decodeDeviceSession has to be written here too, or each stored record will be
// rejected at the next start.
std::string DesktopAuthSessionStore::encodePersistedSession(const PersistedSession& session) {
    // Compact, members in this order.
    JSONTextStreamWriter writer;
    writer.beginObject();
    writer.optionalStringMember("refreshTokenExpiresAt", session.refreshTokenExpiresAt);
    if (session.session) {
        const auto& device = *session.session;
        writer.key("session");
        writer.beginObject();
        writer.stringMember("userId", device.userId);
        writer.stringMember("sessionId", device.sessionId);
        writer.stringMember("deviceId", device.deviceId);
        writer.stringMember("devicePublicId", device.devicePublicId);
        writer.stringMember("platform", device.platform);
        writer.stringMember("appVersion", device.appVersion);
        writer.optionalStringMember("osVersion", device.osVersion);
        writer.optionalStringMember("deviceName", device.deviceName);
        writer.stringMember("expiresAt", device.expiresAt);
        writer.endObject();
    }
    writer.endObject();
    return writer.take();
}

// Builds a new object from two members instead of copying the reply, so the tokens do not travel
// on with it. A missing session becomes null and a missing accountCreated false.
JSONValue DesktopAuthSessionStore::bridgeSessionResult(const JSONValue& result) {
    const JSONValue* session = member(result, "session");
    const JSONValue* accountCreated = member(result, "accountCreated");
    return JSONValue(JSONValue::Object{
        {"session", session != nullptr ? *session : JSONValue()},
        {"accountCreated", accountCreated != nullptr ? *accountCreated : JSONValue(false)},
    });
}

std::string DesktopAuthSessionStore::randomBase64URL(std::size_t byteCount) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = secureRandomBytes(byteCount);
    } catch (const CryptoFailure&) {
        // Turned into the bridge's failure type, so callers get a code like that of other
        // failures.
        throw DesktopBridgeFailure("native_error", "Desktop bootstrap credential generation failed");
    }
    std::string text = base64Encode(bytes);
    // The raw bytes are wiped as soon as the text carries the value.
    secureErase(bytes);
    // Swaps the two characters that have a meaning in URLs and then drops the padding: 16 bytes
    // encode to 24 characters ending in "==", which leaves 22.
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    std::erase(text, '=');
    return text;
}

// ---- operations

async::Task<std::optional<std::string>> DesktopAuthSessionStore::validAccessToken() {
    return validAccessTokenOn(state_);
}
async::Task<JSONValue> DesktopAuthSessionStore::completeDesktopLogin(JSONValue input) {
    return completeDesktopLoginOn(state_, std::move(input));
}
async::Task<JSONValue> DesktopAuthSessionStore::bootstrapSession() { return bootstrapSessionOn(state_); }
async::Task<JSONValue> DesktopAuthSessionStore::logoutSession() { return logoutSessionOn(state_); }
async::Task<void> DesktopAuthSessionStore::clear() { return clearOn(state_); }
async::Task<bool> DesktopAuthSessionStore::hasActiveSession() { return hasActiveSessionOn(state_); }
async::Task<JSONValue> DesktopAuthSessionStore::relayAPIRequest(std::string method, std::string path,
                                                                std::optional<JSONValue> body) {
    return relayAPIRequestOn(state_, std::move(method), std::move(path), std::move(body));
}

DesktopAPIClient::AccessTokenProvider DesktopAuthSessionStore::accessTokenProvider() const {
    // Weak, because the State owns the API object, whose client may hold this callback; a strong
    // reference could keep both alive for good. The lambda is no coroutine itself: accessTokenFor
    // takes its own copy of the pointer, so its frame does not rely on the lambda's captures.
    return [weak = std::weak_ptr<State>(state_)] { return accessTokenFor(weak); };
}

DesktopAPIClient::AccessTokenInvalidator DesktopAuthSessionStore::accessTokenInvalidator() const {
    // Ends in State::clear(), so a client that drops its token signs the device out and loses the
    // refresh token as well.
    return [weak = std::weak_ptr<State>(state_)] { return clearFor(weak); };
}

async::Task<std::optional<std::string>> DesktopAuthSessionStore::accessTokenFor(std::weak_ptr<State> weak) {
    auto state = weak.lock();
    if (!state) co_return std::nullopt;
    co_return co_await validAccessTokenOn(std::move(state));
}

async::Task<void> DesktopAuthSessionStore::clearFor(std::weak_ptr<State> weak) {
    auto state = weak.lock();
    if (!state) co_return;
    co_await clearOn(std::move(state));
}

async::Task<std::optional<std::string>> DesktopAuthSessionStore::validAccessTokenOn(std::shared_ptr<State> state) {
    co_await async::switchTo(state->strand);
    // Sources are tried from cheapest to last resort: the token in memory, a refresh, then the
    // environment.
    if (auto token = state->usableInMemoryToken()) co_return token;
    if (state->knowsSession() && state->readRefreshToken()) {
        const RefreshOutcome outcome = co_await refreshSessionCoalesced(state);
        // Not saved means that the session changed while the request was out, or that there was no
        // refresh token left. A token in such a reply is withheld, and the environment is not
        // asked in its place.
        if (!outcome.saved) co_return std::nullopt;
        co_return resultAccessToken(outcome.reply);
    }
    // Reached without a known session or a readable refresh token. A refresh that fails throws
    // instead and does not end up here.
    co_return state->environmentAccessToken();
}

async::Task<DesktopAuthSessionStore::RefreshOutcome> DesktopAuthSessionStore::refreshSessionCoalesced(
    std::shared_ptr<State> state) {
    // Runs on the strand.
    if (state->refreshInFlight) {
        // Copied before the wait, because finishRefresh empties refreshInFlight while callers are
        // still waiting, and a reference into it would dangle.
        const async::SharedTask<RefreshOutcome> joined = state->refreshInFlight->task;
        co_return co_await joined;
    }
    auto refreshToken = state->readRefreshToken();
    // The default outcome has saved == false, which validAccessTokenOn turns into no token.
    if (!refreshToken) co_return RefreshOutcome{};
    JSONValue device = state->deviceRegistration();
    const std::uint64_t flight = state->nextFlightId++;
    // The request runs off the actor so other operations go on meanwhile; it comes back to the actor to
    // store its result, whoever is still waiting for it.
    async::SharedTask<RefreshOutcome> task(
        *state->executor, runRefresh(state, std::move(*refreshToken), std::move(device), state->generation, flight));
    // Nothing is awaited between the check at the top and this line, so no other caller on the
    // strand can slip in and start a second request with the same refresh token.
    state->refreshInFlight = State::Flight{flight, task};
    co_return co_await task;
}

async::Task<DesktopAuthSessionStore::RefreshOutcome> DesktopAuthSessionStore::runRefresh(
    std::shared_ptr<State> state, std::string refreshToken, JSONValue device, std::uint64_t generation,
    std::uint64_t flight) {
    JSONValue reply;
    std::exception_ptr failure;
    try {
        // The API object must live until its task has finished, so the coroutine holds a reference
        // of its own.
        const auto client = state->client;
        reply = co_await client->refreshDesktopSession(std::move(refreshToken), std::move(device));
    } catch (...) {
        // A handler may not contain co_await, so the failure is kept and thrown again after the
        // return to the strand.
        failure = std::current_exception();
    }
    try {
        co_await async::switchTo(state->strand);
    } catch (const async::TaskCancelled&) {
        // The switch has happened all the same; the flight must still be let go.
        if (!failure) failure = std::current_exception();
    }
    // Comes before the rethrow: if a failed flight stayed registered, later callers would join it
    // and get the old failure again and again.
    state->finishRefresh(flight);
    if (failure) std::rethrow_exception(failure);
    // A refresh begun at generation 4 finds 5 if a sign-in or sign-out came in between, and
    // storing it would bring back the session that was replaced.
    if (generation != state->generation) {
        log("Plovtern desktop session refresh finished after the session was cleared or replaced; not stored");
        co_return RefreshOutcome{std::move(reply), false};
    }
    state->persistSessionResult(reply);
    co_return RefreshOutcome{std::move(reply), true};
}

async::Task<JSONValue> DesktopAuthSessionStore::completeDesktopLoginOn(std::shared_ptr<State> state, JSONValue input) {
    co_await async::switchTo(state->strand);
    JSONValue device = state->deviceRegistration();
    const auto client = state->client;
    // Taken before the request leaves. If it is 2 now and a logout makes it 3 meanwhile,
    // keepSignIn discards the result.
    const std::uint64_t signOuts = state->signOuts;
    JSONValue result = co_await client->completeDesktopLogin(std::move(input), std::move(device));
    co_await keepSignIn(state, result, signOuts);
    co_return result;
}

// The result is a reference into the caller's frame, so callers must await this task while that
// value is alive, as both do here.
async::Task<void> DesktopAuthSessionStore::keepSignIn(std::shared_ptr<State> state, const JSONValue& result,
                                                      std::uint64_t signOutsBefore) {
    co_await async::switchTo(state->strand);
    if (state->signOuts == signOutsBefore) {
        state->persistSessionResult(result);
        // Lifted only once the session is stored: if storing throws, the device still counts as
        // signed out.
        state->metadataStore->remove(state->signedOutKey);
        co_return;
    }
    // The person signed out while this sign-in was on the wire: the device stays signed out, and the session
    // the service has just made is revoked rather than left behind.
    log("Plovtern desktop sign-in finished after a sign-out; not kept");
    if (const auto token = resultAccessToken(result); token && !token->empty()) {
        std::exception_ptr failure;
        try {
            const auto client = state->client;
            co_await client->logoutDesktopSession(*token);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // Cancellation is passed on to the caller. Any other failure is only logged, and the
            // sign-in still ends with the exception below.
            if (desktopapi::isCancellation(failure)) std::rethrow_exception(failure);
            log("Plovtern desktop session from the discarded sign-in could not be revoked: " + failureCode(failure));
        }
    }
    throw DesktopBridgeFailure("session_revoked", "Desktop sign-in finished after the device signed out");
}

async::Task<JSONValue> DesktopAuthSessionStore::bootstrapSessionOn(std::shared_ptr<State> state) {
    co_await async::switchTo(state->strand);
    JSONValue device = state->deviceRegistration();
    // Like the device id, the secret may be created and stored by this call, so both are fetched
    // on the strand before the request.
    std::string secret = state->deviceBootstrapSecret();
    const auto client = state->client;
    const std::uint64_t signOuts = state->signOuts;
    JSONValue result = co_await client->bootstrapDeviceSession(std::move(device), std::move(secret));
    co_await keepSignIn(state, result, signOuts);
    co_return bridgeSessionResult(result);
}

async::Task<JSONValue> DesktopAuthSessionStore::relayAPIRequestOn(std::shared_ptr<State> state, std::string method,
                                                                  std::string path, std::optional<JSONValue> body) {
    // Reads nothing of the session, so it works while signed out, and a sign-out in the meantime
    // does not affect its result.
    co_await async::switchTo(state->strand);
    const auto client = state->client;
    co_return co_await client->sendAPIRequest(std::move(method), std::move(path), std::move(body));
}

// Works in three steps: collect whatever can revoke the session, clear it locally, then tell the
// service. The order matters, because clearing wipes the tokens that the last step needs, and a
// slow or failing service must not delay the local sign-out.
async::Task<JSONValue> DesktopAuthSessionStore::logoutSessionOn(std::shared_ptr<State> state) {
    co_await async::switchTo(state->strand);

    // Copied now because clearing empties inMemory. It is used only in the answer made up at the
    // end.
    const std::string sessionId = state->inMemory.session ? state->inMemory.session->sessionId : "unknown";
    // What the revocation will need, taken while the session is still here: the token validAccessToken()
    // would give, or the means to get one.
    const std::optional<std::string> accessToken = state->usableInMemoryToken();
    std::optional<async::SharedTask<RefreshOutcome>> runningRefresh;
    std::optional<std::string> refreshToken;
    std::optional<std::string> environmentToken;
    if (!accessToken) {
        // The assignment inside the condition is intended: the token is kept for later and tested
        // at once. With a refresh already running, its result is awaited instead of using the same
        // token a second time.
        if (state->knowsSession() && (refreshToken = state->readRefreshToken())) {
            if (state->refreshInFlight) runningRefresh = state->refreshInFlight->task;
        } else {
            environmentToken = state->environmentAccessToken();
        }
    }

    // Signed out here and now, whether or not the service can be told.
    state->clear();

    // Reached only if clear() did not throw. When the stored refresh token cannot be removed, the
    // logout ends there with nothing sent and the session intact on both sides.
    std::optional<JSONValue> revocation;
    std::exception_ptr failure;
    try {
        std::optional<std::string> token = accessToken ? accessToken : environmentToken;
        if (runningRefresh) {
            // It stores nothing now the session is cleared, but its token can still revoke the session.
            const RefreshOutcome outcome = co_await *runningRefresh;
            token = resultAccessToken(outcome.reply);
        } else if (!token && refreshToken) {
            JSONValue device = state->deviceRegistration();
            const auto client = state->client;
            // Sent straight through the client: refreshSessionCoalesced would look for the refresh
            // token in the store, where it no longer is, and would save the reply as a new
            // session.
            const JSONValue reply = co_await client->refreshDesktopSession(std::move(*refreshToken), std::move(device));
            token = resultAccessToken(reply);
        }
        // Without a token nothing is sent, and the local answer below is returned.
        if (token && !token->empty()) {
            const auto client = state->client;
            revocation = co_await client->logoutDesktopSession(std::move(*token));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Only cancellation makes the logout fail at this point. Other failures are logged, since
        // the device is signed out already.
        if (desktopapi::isCancellation(failure)) std::rethrow_exception(failure);
        log("Plovtern desktop session signed out locally; the service could not revoke it: " + failureCode(failure));
    }
    if (revocation) co_return std::move(*revocation);
    // Stands in when the service gave no answer: revoked is false because the session may still be
    // valid there.
    co_return JSONValue(JSONValue::Object{
        {"sessionId", sessionId},
        {"revoked", false},
        {"revokedAt", formatISO8601(state->sources.now())},
    });
}

async::Task<void> DesktopAuthSessionStore::clearOn(std::shared_ptr<State> state) {
    co_await async::switchTo(state->strand);
    // Local only: unlike a logout, nothing is sent to the service.
    state->clear();
}

async::Task<bool> DesktopAuthSessionStore::hasActiveSessionOn(std::shared_ptr<State> state) {
    co_await async::switchTo(state->strand);
    // Both are needed, and a token from the environment does not count as a session.
    co_return !state->isSignedOut() && state->knowsSession();
}

}  // namespace plovtern

#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/AppTesting.hpp"
#include "cloud/HardwareBoundFileDesktopCredentialStore.hpp"
#include "support/FakeCloudServer.hpp"
#include "support/Patience.hpp"

namespace plovtern::testing {

// The development token of the process environment, for one test: the session falls back to it while signed out.
class EnvironmentToken {
public:
    explicit EnvironmentToken(const std::string& token) { setenv("YARRIN_DESKTOP_ACCESS_TOKEN", token.c_str(), 1); }
    ~EnvironmentToken() { unsetenv("YARRIN_DESKTOP_ACCESS_TOKEN"); }
    EnvironmentToken(const EnvironmentToken&) = delete;
    EnvironmentToken& operator=(const EnvironmentToken&) = delete;
};

// The application as it starts for real: the cloud client over a live HTTP session to the fake service, its device
// session over a credential store in the temporary home.
class CloudLaunch {
public:
    static inline const std::string service{desktopCredentialService(DesktopPersistenceScope::development)};

    AppHarness h;
    FakeCloudServer server;
    std::string baseURL = server.baseURL();

    std::shared_ptr<const DesktopCredentialStoring> credentials() const {
        return std::make_shared<HardwareBoundFileDesktopCredentialStore>(
            h.home / "auth", nullptr, [] { return std::string("4f1c2b9e8d7a41c6b3e2f1a0c9d8e7f6"); });
    }

    // A device that signed in on an earlier run: its refresh token and session record are on disk.
    void signedInEarlier(const std::string& refreshToken) {
        credentials()->write(refreshToken, service, DesktopAuthSessionStore::refreshTokenAccount);
        DesktopAuthSessionStore::PersistedSession stored;
        stored.refreshTokenExpiresAt = "2099-01-01T00:00:00Z";
        stored.session = DesktopAuthDeviceSession::fromJSON(*JSONValue::fromAny(nlohmann::json{
            {"userId", "u-1"}, {"sessionId", "s-1"}, {"deviceId", "d-1"}, {"devicePublicId", "mac_1"},
            {"platform", "macos"}, {"appVersion", "1.0"}, {"expiresAt", "2099-01-01T00:00:00Z"}}));
        UserDefaultsDesktopAuthSessionMetadataStore(std::make_shared<UserDefaults>(h.defaultsFile()))
            .setData(service + ".session", DesktopAuthSessionStore::encodePersistedSession(stored));
    }

    // Changes the context further before the launch.
    std::function<void(MacAppDelegateContext&)> extend;

    // The sync store file in the temporary home, and the store the launch opened on it.
    std::filesystem::path syncFile = h.home / "sync" / "desktop-local-sync.v1.json";
    std::shared_ptr<DesktopLocalSyncStore> syncStore;
    void withSyncStore(std::function<void(MacAppDelegateContext&)> more = {}) {
        extend = [this, more = std::move(more)](MacAppDelegateContext& context) {
            context.openLocalSyncStore = [this] {
                syncStore = std::make_shared<DesktopLocalSyncStore>(syncFile, *h.slots.background);
                return syncStore;
            };
            if (more) more(context);
        };
    }

    std::shared_ptr<MacAppDelegate> launch() {
        auto context = h.context();
        context.makeAPIClient = nullptr;
        auto variables = context.environment.values();
        // Plain http to the loopback service is the local server mode's.
        variables["YARRIN_DESKTOP_API_MODE"] = "server-api-local";
        variables["YARRIN_DESKTOP_API_BASE_URL"] = baseURL;
        context.environment = Environment(variables);
        context.http = std::make_shared<CurlHTTPSession>();
        context.credentialStore = credentials();
        if (extend) extend(context);
        auto delegate = MacAppDelegate::make(std::move(context));
        delegate->applicationDidFinishLaunching();
        // The control panel waits for the pets unless asked for; these tests are about the panel at work, from the
        // start, as a person asking for it at once has it.
        delegate->openControlPanelFromPetMenu();
        h.settle();
        return delegate;
    }

    // Runs the main actor until `done` holds; the HTTP replies come on the session's own thread.
    template <class Predicate>
    bool settleUntil(Predicate done, double seconds = 20) {
        const auto end = std::chrono::steady_clock::now() + plovtern::testing::patientDuration(seconds);
        while (std::chrono::steady_clock::now() < end) {
            h.advanceBy(0.05);
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    static nlohmann::json sessionReply(const std::string& accessToken, const std::string& refreshToken) {
        return {{"tokens",
                 {{"accessToken", accessToken},
                  {"accessTokenExpiresAt", "2099-01-01T00:00:00Z"},
                  {"refreshToken", refreshToken},
                  {"refreshTokenExpiresAt", "2099-02-01T00:00:00Z"}}},
                {"session",
                 {{"userId", "u-1"}, {"sessionId", "s-1"}, {"deviceId", "d-1"}, {"devicePublicId", "mac_1"},
                  {"platform", "macos"}, {"appVersion", "1.0"}, {"expiresAt", "2099-02-01T00:00:00Z"}}},
                {"accountCreated", false}};
    }
};

}  // namespace plovtern::testing

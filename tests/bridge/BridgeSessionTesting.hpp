/*
 * Assembles a ready-to-use session store in one call, working from the HTTP session outwards: the
 * API client, the machine identity, the credential store, then the facts the store asks about its
 * surroundings. The caller keeps its own pointers to the metadata store and the executor, so it
 * can inspect the one and drive the other. The app version, system version and device name are
 * fixed, while the time comes from the real clock.
 */
#pragma once

// A real auth session store for bridge tests: the cloud client points at a fake service on this machine, the
// credentials are bound to a made-up machine id in `folder`, and the remembered session lives in `metadata`.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cloud/DesktopAPIClient.hpp"
#include "cloud/DesktopAuthSessionAPI.hpp"
#include "cloud/DesktopAuthSessionMetadataStoring.hpp"
#include "cloud/DesktopAuthSessionStore.hpp"
#include "cloud/DesktopCredentialStoring.hpp"
#include "cloud/DesktopHardwareIdentity.hpp"
#include "cloud/HardwareBoundFileDesktopCredentialStore.hpp"
#include "platform/CurlHTTPSession.hpp"
#include "platform/HardwareIdentity.hpp"
#include "support/Patience.hpp"

namespace plovtern::testing {

template <class Metadata, class Executor>
std::shared_ptr<DesktopAuthSessionStore> makeBridgeAuthSessionStore(const std::string& baseURL,
                                                                    const std::filesystem::path& folder,
                                                                    std::shared_ptr<Metadata> metadata,
                                                                    std::shared_ptr<Executor> executor) {
    const auto session = CurlHTTPSession::shared();
    DesktopAPIClient client(baseURL, session, session, session, plovtern::testing::patientSeconds(5.0),
                            DesktopAPIBackendMode::serverApiLocal,
                            []() -> async::Task<std::optional<std::string>> { co_return std::nullopt; });
    // Both lambdas below capture copies of this identity. They stay valid after the function
    // returns, and the credentials and the binding hash are derived from the same machine.
    const HardwareIdentity identity(folder / "machine");
    auto credentials = std::make_shared<HardwareBoundFileDesktopCredentialStore>(
        folder / "Auth", nullptr, [identity] { return DesktopHardwareIdentity::ioPlatformUUID(identity); });
    DesktopAuthSessionSources sources;
    sources.now = [] { return std::chrono::system_clock::now(); };
    // Answers with no token instead of reading the process environment, so a variable set on the
    // developer's computer cannot change a test's result.
    sources.environmentAccessToken = [] { return std::optional<std::string>(); };
    sources.appVersion = [] { return std::string("1.4.2"); };
    sources.osVersion = [] { return std::string("Linux 6.1.0"); };
    sources.deviceName = [] { return std::optional<std::string>("studio"); };
    sources.hardwareBindingHash = [identity] { return DesktopHardwareIdentity::hardwareBindingHash(identity); };
    return std::make_shared<DesktopAuthSessionStore>(
        std::make_shared<DesktopAPIClientAuthSessionAPI>(std::move(client)), credentials, std::move(metadata),
        std::string(desktopCredentialService(DesktopPersistenceScope::development)), std::move(executor),
        std::move(sources));
}

}  // namespace plovtern::testing

#pragma once

// Release update test helpers: packages written as the downloader leaves them, and the release cycle against the
// fake cloud service on 127.0.0.1 (a live libcurl session, a signed-in client, a background pool for the work and
// real files in a temporary release-updates directory).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/DesktopAPIClient.hpp"
#include "platform/CurlHTTPSession.hpp"
#include "platform/FileSystem.hpp"
#include "platform/SHA256.hpp"
#include "platform/async/Async.hpp"
#include "support/FakeCloudPetService.hpp"
#include "support/FakeCloudServer.hpp"
#include "support/Patience.hpp"
#include "support/TempDirectory.hpp"
#include "updates/PendingReleaseUpdateStore.hpp"

namespace plovtern::testing {

inline std::string patternedBytes(std::size_t size, char salt = 0) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251 + salt) % 256);
    return bytes;
}

inline std::vector<std::string> entriesOf(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    if (!std::filesystem::exists(directory)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A package of `bytes` written as `directory / fileName`, with what the downloader gives once it verified it: a
// release of `version` and `build` that names the package's size and SHA-256.
inline ReleaseUpdatePackageDownloadResult verifiedPackage(const std::filesystem::path& directory,
                                                          const std::string& fileName, const std::string& bytes,
                                                          const std::string& version = "1.4.2",
                                                          const std::string& build = "142") {
    std::filesystem::create_directories(directory);
    const auto packageURL = directory / fileName;
    writeAtomically(packageURL, bytes);
    DesktopUpdateRelease release{version,
                                 build,
                                 "stable",
                                 "1.0.0",
                                 "2026-03-01T00:00:00Z",
                                 "https://cdn.example.com/" + fileName,
                                 static_cast<std::int64_t>(bytes.size()),
                                 lowercaseHex(sha256OfFile(packageURL)),
                                 {}};
    return {release, packageURL, release.sizeBytes, release.sha256};
}

// Waits for `done` while other threads work; false when it never came.
template <class Predicate>
bool eventually(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + patientDuration(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Lines and calls that may arrive from any thread.
template <class T>
class Recorded {
public:
    void add(T value) {
        std::lock_guard lock(mutex_);
        values_.push_back(std::move(value));
    }
    std::vector<T> values() const {
        std::lock_guard lock(mutex_);
        return values_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<T> values_;
};

// A status report's completion call, counted.
inline async::Task<void> recordCall(std::shared_ptr<Recorded<int>> calls) {
    calls->add(1);
    co_return;
}

class ReleaseCycleTest : public ::testing::Test {
protected:
    static constexpr const char* token = "at_release_token";
    static constexpr const char* checkedAt = "2026-03-05T08:09:10.123Z";
    static constexpr const char* packagePath = "/packages/Plovtern-1.4.2.dmg";
    static constexpr const char* packageName = "Plovtern-1.4.2.dmg";

    // `signedIn` false: no access token, so status reports send nothing.
    std::shared_ptr<const DesktopAPIClient> client(bool signedIn = true) {
        const auto session = CurlHTTPSession::shared();
        auto provider = [signedIn]() -> async::Task<std::optional<std::string>> {
            if (!signedIn) co_return std::nullopt;
            co_return std::string(token);
        };
        return std::make_shared<const DesktopAPIClient>(server.baseURL(), session, session, session,
                                                        plovtern::testing::patientSeconds(5.0),
                                                        DesktopAPIBackendMode::serverApiLocal, provider);
    }

    PendingReleaseUpdateStore store() const {
        return PendingReleaseUpdateStore::make(updates, DesktopPolicyProvider::fallback());
    }

    FakeRelease release(std::string build = "142", bool required = false) const {
        FakeRelease result;
        result.version = "1.4.2";
        result.build = std::move(build);
        result.required = required;
        result.packagePath = packagePath;
        result.packageBytes = packageBytes;
        return result;
    }

    DesktopUpdateRelease announced(const FakeRelease& fake) {
        auto json = service.announceRelease(fake);
        return DesktopUpdateRelease::fromJSON(*JSONValue::fromAny(json));
    }

    // A verified package of `release` with its hand-off record, as an earlier download leaves them.
    PendingReleaseUpdate pendingPackage(const DesktopUpdateRelease& release, const std::string& preparedAt,
                                        bool required = false) const {
        std::filesystem::create_directories(updates);
        writeAtomically(updates / packageName, packageBytes);
        ReleaseUpdatePackageDownloadResult downloaded{release, updates / packageName,
                                                      static_cast<std::int64_t>(packageBytes.size()), release.sha256};
        return store().save(downloaded, required, preparedAt);
    }

    template <class T>
    T run(async::Task<T> task) {
        return async::spawn(caller, std::move(task)).wait();
    }

    std::vector<std::string> statusStates() const {
        std::vector<std::string> states;
        for (const auto& status : service.releaseStatuses()) states.push_back(status.value("state", ""));
        return states;
    }

    FakeCloudServer server;
    TempDirectory root;
    FakeCloudPetService service{server, root / "official", root / "service", token};
    std::filesystem::path updates = root / "Production" / "ReleaseUpdates";
    std::string packageBytes = patternedBytes(200 * 1024 + 11);
    async::ThreadPool caller{"release-cycle-caller", 1};
    std::shared_ptr<async::ThreadPool> work = std::make_shared<async::ThreadPool>("release-cycle-work", 2);
    Recorded<std::string> logLines;
    std::shared_ptr<Recorded<int>> reportedCalls = std::make_shared<Recorded<int>>();
};

}  // namespace plovtern::testing

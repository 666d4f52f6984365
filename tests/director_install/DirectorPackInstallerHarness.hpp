/*
 * Builds an installer whose surroundings a test can watch, and runs its tasks to an outcome the
 * test can compare. A task goes through `run`, which spawns it on a one-thread pool and blocks the
 * test thread until it ends, or through `outcomeOf`, which turns exceptions into fields. Meanwhile
 * receipts and state calls land in two recorders, each with its own mutex, so the test thread can
 * read them at any moment. The recorders belong to the fixture and not to an installer, so a
 * second installer in the same test carries on from the first one's state.
 */
#pragma once

// An installer over a temp cache root, talking to the fake director pack service on 127.0.0.1 through the
// live cloud client, with a receipt reporter and a state store that remember what the installer told them.

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/DesktopAPIClient.hpp"
#include "director_install/DesktopDirectorPackAPIProviding.hpp"
#include "director_install/DirectorPackInstallReceiptRecord.hpp"
#include "director_install/DirectorPackInstallStateStore.hpp"
#include "director_install/DirectorPackInstaller.hpp"
#include "director_install/DirectorPackInstallFixture.hpp"
#include "director_install/FakeDirectorPackService.hpp"
#include "platform/CurlHTTPSession.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/FakeCloudServer.hpp"
#include "support/Patience.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern::testing::directorinstall {

// Keeps every receipt in the order the installer queued it; posts nothing.
class RecordingReceiptReporter final : public DirectorPackInstallReceiptReporting {
public:
    async::Task<void> record(DirectorPackInstallReceiptRecord receipt) override {
        // The body does not suspend while the lock is held, so the thread that took the mutex also
        // releases it. An await added in this scope could resume on another thread with the lock
        // still taken.
        std::lock_guard guard(lock_);
        receipts_.push_back(std::move(receipt));
        co_return;
    }
    // Finishes at once and leaves the list alone, so receipts can still be read after a flush.
    async::Task<void> flushPending() override { co_return; }

    void clear() {
        std::lock_guard guard(lock_);
        receipts_.clear();
    }
    // Hands out a copy made under the lock, so a test can walk it while the installer goes on
    // recording.
    std::vector<DirectorPackInstallReceiptRecord> receipts() const {
        std::lock_guard guard(lock_);
        return receipts_;
    }
    // "status/stage/cacheHit" of each receipt, in order.
    std::vector<std::string> summary() const {
        std::vector<std::string> lines;
        for (const auto& receipt : receipts()) {
            const auto input = receipt.input.foundationValue();
            const auto metadata = input.value("metadata", nlohmann::json::object());
            // Status "installed" with metadata stage "commit" and cacheHit true gives
            // "installed/commit/hit". An absent status or stage leaves its part empty and an
            // absent cacheHit counts as a miss, so the same receipt without metadata gives
            // "installed//miss".
            lines.push_back(input.value("status", std::string()) + "/" + metadata.value("stage", std::string()) +
                            "/" + (metadata.value("cacheHit", false) ? "hit" : "miss"));
        }
        return lines;
    }

private:
    mutable std::mutex lock_;
    std::vector<DirectorPackInstallReceiptRecord> receipts_;
};

// The real state file, with a journal of the calls that reached it.
class JournalingStateStore final : public DirectorPackInstallStateStoring {
public:
    explicit JournalingStateStore(std::filesystem::path file) : store_(std::move(file)) {}

    async::Task<void> markDiscovered(std::string petId, DesktopDirectorPackBindingPayload binding) override {
        // Here and in the other marking methods the note comes before the store call, so a call
        // whose write throws is still in the journal. Pet id and binding are not part of the
        // entry.
        note("discovered");
        store_.markDiscoveredNow(petId, binding);
        co_return;
    }
    async::Task<void> markStage(std::string petId, DesktopDirectorPackBindingPayload binding, std::string status,
                                std::string stage) override {
        // Status comes first: "downloading" at stage "assets" is journaled as
        // "downloading/assets".
        note(status + "/" + stage);
        store_.markStageNow(petId, binding, status, stage);
        co_return;
    }
    async::Task<void> markInstalled(std::string petId, DesktopDirectorPackBindingPayload binding) override {
        note("installed");
        store_.markInstalledNow(petId, binding);
        co_return;
    }
    async::Task<void> markFailed(std::string petId, DesktopDirectorPackBindingPayload binding, std::string stage,
                                 std::exception_ptr error) override {
        // The journal keeps only the stage; the error itself goes to the store.
        note("failed/" + stage);
        store_.markFailedNow(petId, binding, stage, error);
        co_return;
    }
    async::Task<void> removePet(std::string petId) override {
        note("removePet");
        store_.removePetNow(petId);
        co_return;
    }
    // This and the two recovered-empty calls below leave no entry, so polling the state does not
    // disturb a journal that a test compares.
    async::Task<DirectorPackInstallStateIndex> snapshot() override { co_return store_.snapshotNow(); }
    async::Task<bool> recoveredEmpty() override { co_return store_.recoveredEmptyNow(); }
    async::Task<void> clearRecoveredEmpty() override {
        store_.clearRecoveredEmptyNow();
        co_return;
    }

    void clearJournal() {
        std::lock_guard guard(lock_);
        journal_.clear();
    }
    std::vector<std::string> journal() const {
        std::lock_guard guard(lock_);
        return journal_;
    }
    // Calls made through this reference bypass `note` and do not show up in the journal.
    DirectorPackInstallStateStore& store() { return store_; }

private:
    // The lock covers the append alone and is free again before `store_` is called; it does not
    // serialise access to the store.
    void note(std::string entry) {
        std::lock_guard guard(lock_);
        journal_.push_back(std::move(entry));
    }

    DirectorPackInstallStateStore store_;
    mutable std::mutex lock_;
    std::vector<std::string> journal_;
};

// Passes everything to the live client; a test may put a hook in front of the asset address request.
class HookedDirectorPackAPI final : public DesktopDirectorPackAPIProviding {
public:
    explicit HookedDirectorPackAPI(std::shared_ptr<const DesktopDirectorPackAPIProviding> inner)
        : inner_(std::move(inner)) {}

    // Runs synchronously inside each asset address request, before the inner call is made. It is
    // read without a lock, so set it before the task starts. If it throws, the inner request is
    // not made.
    std::function<void()> beforeAssetDownloadUrls;

    async::Task<JSONValue> getDirectorPackProjection(std::string petId) const override {
        // Arguments are taken by value throughout this class because they then live in the
        // coroutine frame across the await; reference parameters could dangle by the time the task
        // resumes.
        co_return co_await inner_->getDirectorPackProjection(std::move(petId));
    }
    async::Task<JSONValue> createDirectorPackDownloadUrl(std::string versionId) const override {
        co_return co_await inner_->createDirectorPackDownloadUrl(std::move(versionId));
    }
    async::Task<JSONValue> createDirectorPackAssetDownloadUrls(
        std::string versionId, std::vector<DirectorPackAssetReference> assets) const override {
        if (beforeAssetDownloadUrls) beforeAssetDownloadUrls();
        co_return co_await inner_->createDirectorPackAssetDownloadUrls(std::move(versionId), std::move(assets));
    }
    async::Task<std::filesystem::path> downloadFile(std::string reference, std::filesystem::path destinationURL,
                                                    std::optional<std::int64_t> expectedSizeBytes,
                                                    std::string failureCode, std::string failureSubject,
                                                    bool allowRangeRetry, int transientRetryCount) const override {
        co_return co_await inner_->downloadFile(std::move(reference), std::move(destinationURL), expectedSizeBytes,
                                                std::move(failureCode), std::move(failureSubject), allowRangeRetry,
                                                transientRetryCount);
    }
    async::Task<JSONValue> apiRequest(std::string method, std::string path, std::optional<JSONValue> body,
                                      std::optional<std::string> accessTokenOverride) const override {
        co_return co_await inner_->apiRequest(std::move(method), std::move(path), std::move(body),
                                              std::move(accessTokenOverride));
    }
    async::Task<void> reportDirectorPackInstallReceipt(std::string versionId, JSONValue input) const override {
        co_await inner_->reportDirectorPackInstallReceipt(std::move(versionId), std::move(input));
    }

private:
    std::shared_ptr<const DesktopDirectorPackAPIProviding> inner_;
};

// The outcome of a task that was expected to fail.
struct Outcome {
    // `outcomeOf` fills one of the four fields per task: success, cancellation, a bridge failure,
    // or the text of some other exception.
    bool succeeded = false;
    bool cancelled = false;
    std::optional<DesktopBridgeFailure> failure;
    std::string otherError;
    // Empty for success, cancellation and other errors alike, so a test can compare the code
    // without checking the optional first.
    std::string code() const { return failure ? failure->code : ""; }
};

class InstallerHarness : public ::testing::Test {
protected:
    // The fake service is built with this same value and the client's token callback returns it,
    // so both sides change together.
    static constexpr const char* token = "token-1";

    static DesktopAPIClient client(const std::string& baseURL) {
        const auto session = CurlHTTPSession::shared();
        return DesktopAPIClient(baseURL, session, session, session, plovtern::testing::patientSeconds(5.0),
                                DesktopAPIBackendMode::serverApiLocal,
                                []() -> async::Task<std::optional<std::string>> { co_return std::string(token); });
    }

    // An installer over `root`; every installer of one test shares the state store and the receipts.
    DirectorPackInstaller installer(std::optional<DirectorPackSignatureVerifier> verifier = std::nullopt,
                                    std::shared_ptr<const DesktopDirectorPackAPIProviding> api = nullptr,
                                    std::optional<std::string> baseURL = std::nullopt) {
        // A given `api` replaces the live client, and `baseURL` is then ignored. Without `api`,
        // the client talks to `baseURL`, or to the fixture's own server if that is absent too.
        // Without `verifier`, the one built from the fixture's `key` is used.
        DirectorPackInstaller::Parts parts;
        parts.api = api ? api : std::make_shared<DesktopAPIClientDirectorPackAPI>(client(baseURL.value_or(server.baseURL())));
        parts.paths = DirectorPackCachePaths{root.path() / "director", DesktopPolicyProvider::fallback()};
        parts.signatureVerifier = std::make_shared<const DirectorPackSignatureVerifier>(
            verifier ? std::move(*verifier) : verifierTrusting(key));
        parts.receiptReporter = receipts;
        parts.stateStore = state;
        return DirectorPackInstaller(std::move(parts));
    }

    // Must stay the same directory as in `installer` and in the initialiser of `state`, whose file
    // lies inside it.
    std::filesystem::path cacheRoot() const { return root.path() / "director"; }

    template <class T>
    T run(async::Task<T> task) {
        // `wait` hands back the task's result or lets its exception out on the test thread, which
        // is what `outcomeOf` relies on.
        return async::spawn(caller, std::move(task)).wait();
    }

    template <class T>
    Outcome outcomeOf(async::Task<T> task) {
        Outcome outcome;
        // The general handler stays last, since placed earlier it would also take any listed type
        // that derives from std::exception. Something thrown that is none of these leaves the
        // function.
        try {
            run(std::move(task));
            outcome.succeeded = true;
        } catch (const async::TaskCancelled&) {
            outcome.cancelled = true;
        } catch (const DesktopBridgeFailure& failure) {
            outcome.failure = failure;
        } catch (const std::exception& error) {
            outcome.otherError = error.what();
        }
        return outcome;
    }

    std::size_t requestsTo(const std::string& path) const {
        // Counts in a copy of the request list, and only where the whole path is equal.
        const auto all = server.requests();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const FakeRequest& request) { return request.path == path; }));
    }

    // Names below the directory, recursively, relative to it.
    static std::vector<std::string> entriesBelow(const std::filesystem::path& directory) {
        std::vector<std::string> names;
        std::error_code error;
        // A directory that was never created gives an empty list instead of an exception.
        if (!std::filesystem::exists(directory, error)) return names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
            // Directories are listed as well as files: one file at objects/sha256/x gives
            // "objects", "objects/sha256" and "objects/sha256/x".
            names.push_back(std::filesystem::relative(entry.path(), directory).generic_string());
        }
        // Directory iteration has no defined order, so only the sorted list can be compared with a
        // fixed one.
        std::sort(names.begin(), names.end());
        return names;
    }

    // The order of these members matters: `service` takes `server`, and the initialiser of `state`
    // reads `root`, so both must be constructed earlier.
    TempDirectory root;
    FakeCloudServer server;
    FakeDirectorPackService service{server, token};
    SigningKey key;
    std::shared_ptr<RecordingReceiptReporter> receipts = std::make_shared<RecordingReceiptReporter>();
    std::shared_ptr<JournalingStateStore> state =
        std::make_shared<JournalingStateStore>(root.path() / "director" / "install-state.v1.json");
    // Declared last and therefore destroyed first, while the server, the state store and the
    // receipts still exist.
    async::ThreadPool caller{"director-install-test-caller", 1};
};

}  // namespace plovtern::testing::directorinstall

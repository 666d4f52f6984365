// The native pet install: the pet's director pack when one is bound, else every action version of its
// install manifest, with a local install job and "download.changed" events for the page.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/DesktopBridgeInstalls.hpp"
#include "bridge/DesktopBridgeOutbox.hpp"
#include "director_install/DirectorPackInstaller.hpp"
#include "localcache/DesktopPetInstallManifest.hpp"
#include "localcache/InstalledPetRuntimeIndexBuilder.hpp"
#include "localcache/InstalledPetRuntimePackage.hpp"
#include "localcache_install/InstalledPetRuntimePrewarmer.hpp"
#include "localcache_install/LocalActionGeometryCacheMigrator.hpp"
#include "platform/Log.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "preview/DesktopPreviewPayloadInjector.hpp"
#include "sync/DesktopLocalDeviceStateStore.hpp"
#include "sync/DesktopLocalSyncStore.hpp"

namespace plovtern {

namespace {

constexpr const char* downloadChangedEvent = "download.changed";
constexpr const char* petInstallJobKind = "pet_install";

// Shared by one install and the progress reports of its prewarm. Each report reaches the main executor as a
// task of its own and may come after the install has ended; such a report would move a finished job back to
// "installing" (or leave it at a download state) and tell the page that a finished install is running again.
// So once the install has ended, reports are dropped: the job and the page keep the install's own last word.
struct InstallProgressGate {
    bool ended = false;
};

// Closes the gate however the install leaves; the terminal updates close it themselves before they write. An
// install left without one (a cancelled request) would otherwise keep its job at a download state for good, a
// download the page shows as running: its job ends "cancelled", in a task of its own since the cancelled one
// cannot wait for the store any more.
struct InstallProgressGateCloser {
    std::shared_ptr<InstallProgressGate> gate;
    std::weak_ptr<DesktopBridgeInstalls> host;
    std::string jobId;
    ~InstallProgressGateCloser();
};

async::Task<void> endCancelledInstall(std::weak_ptr<DesktopBridgeInstalls> weakHost, std::string jobId) {
    if (const auto host = weakHost.lock())
        co_await host->updateLocalInstallJob(jobId, "cancelled", 100.0, std::nullopt);
}

InstallProgressGateCloser::~InstallProgressGateCloser() {
    if (gate->ended) return;
    gate->ended = true;
    if (const auto strong = host.lock(); strong && strong->context().services().mainExecutor) {
        async::spawn(*strong->context().services().mainExecutor, endCancelledInstall(host, jobId));
    }
}

JSONValue progressPayload(const std::string& petId, const std::string& state, double progressPercent) {
    return JSONValue(JSONValue::Object{{"kind", JSONValue("pet.install")},
                                       {"petId", JSONValue(petId)},
                                       {"state", JSONValue(state)},
                                       {"progressPercent", JSONValue(progressPercent)}});
}

JSONValue::Object prewarmCounts(const InstalledPetRuntimePrewarmResult& result) {
    return JSONValue::Object{
        {"installedActionCount", JSONValue(static_cast<double>(result.installedActionIds.size()))},
        {"skippedActionCount", JSONValue(static_cast<double>(result.skippedActionIds.size()))},
        {"migratedActionCount", JSONValue(static_cast<double>(result.migratedActionIds.size()))},
        {"failedActionCount", JSONValue(static_cast<double>(result.failures.size()))},
    };
}

void notifyInstalled(const std::shared_ptr<DesktopBridgeHostCommands>& commands, const std::string& petId) {
    if (!commands) return;
    commands->prewarmPetRuntime(petId);
    commands->refreshDesktopState();
}

// One progress report of the prewarm, on the main executor.
async::Task<void> reportInstallProgress(std::weak_ptr<DesktopBridgeInstalls> weakHost, std::string jobId,
                                        std::shared_ptr<InstallProgressGate> gate,
                                        InstalledPetRuntimePrewarmProgress progress) {
    if (gate->ended) co_return;
    if (const auto host = weakHost.lock()) {
        co_await host->updateLocalInstallJob(jobId, DesktopBridgeInstalls::localInstallJobStatus(progress.state),
                                             static_cast<double>(progress.progressPercent), std::nullopt);
    }
    if (gate->ended) co_return;
    if (const auto host = weakHost.lock()) {
        const double shown = static_cast<double>(std::clamp<std::int64_t>(progress.progressPercent, 0, 100));
        host->context().emit(downloadChangedEvent, progressPayload(progress.petId, progress.state, shown));
    }
}

// The common failure ending: the job fails at 100 and the page is told why. The caller rethrows the error.
async::Task<void> endFailedInstall(DesktopBridgeInstalls& host, std::string petId, std::string jobId,
                                   std::exception_ptr error, std::shared_ptr<InstallProgressGate> gate) {
    std::string code;
    std::string message;
    std::optional<JSONValue> details;
    try {
        std::rethrow_exception(error);
    } catch (const DesktopBridgeFailure& failure) {
        code = failure.code;
        message = failure.message;
        details = failure.details;
    } catch (const std::exception& failure) {
        code = "native_error";
        message = failure.what();
    } catch (...) {
        code = "native_error";
    }
    gate->ended = true;
    co_await host.updateLocalInstallJob(jobId, "failed", 100.0, message);
    JSONValue::Object fields = *progressPayload(petId, "failed", 100.0).object();
    if (!code.empty()) fields["errorCode"] = JSONValue(code);
    if (!message.empty()) fields["errorMessage"] = JSONValue(message);
    if (details) fields["errorDetails"] = *details;
    host.context().emit(downloadChangedEvent, JSONValue(std::move(fields)));
}

// The director pack path; nothing when the pet has no active pack (or the feature is off).
async::Task<std::optional<JSONValue>> installActiveDirectorPack(DesktopBridgeInstalls& host, std::string petId,
                                                                std::string jobId,
                                                                std::shared_ptr<const DirectorPackInstalling> installer,
                                                                std::shared_ptr<InstallProgressGate> gate) {
    std::optional<DirectorPackInstallResult> installed = co_await installer->installActivePack(petId);
    if (!installed) co_return std::nullopt;
    co_await async::checkCancellation();
    co_await host.outbox().markPetInstalledLocally(petId);
    gate->ended = true;
    co_await host.updateLocalInstallJob(jobId, "ready", 100.0, std::nullopt);
    if (const auto& injector = host.context().services().previewInjector) injector->invalidate(petId);
    notifyInstalled(host.context().services().commands, petId);
    host.context().emit(downloadChangedEvent, progressPayload(petId, "ready", 100.0));
    co_return JSONValue(JSONValue::Object{
        {"petId", JSONValue(petId)},
        {"state", JSONValue("ready")},
        {"installedActionCount", JSONValue(static_cast<double>(installed->installedActions.size()))},
        {"skippedActionCount", JSONValue(0.0)},
        {"migratedActionCount", JSONValue(0.0)},
        {"failedActionCount", JSONValue(0.0)},
        {"directorPackInstalled", JSONValue(true)},
        {"directorPackVersionId", JSONValue(installed->binding.versionId)},
        {"progressPercent", JSONValue(100.0)},
    });
}

// The action version path: every action the manifest binds, then the runtime index and package.
async::Task<JSONValue> installManifestActions(DesktopBridgeInstalls& host, std::string petId, std::string jobId,
                                              std::shared_ptr<InstallProgressGate> gate) {
    const auto& services = host.context().services();
    const auto& fallback = DesktopPolicyProvider::fallback();
    const JSONValue json = co_await host.fetchAndCacheInstallManifest(petId);
    const DesktopPetInstallManifest manifest = DesktopPetInstallManifest::fromJSON(json, fallback);

    const LocalActionVersionCache cache = *services.actionVersionCache;
    const InstalledPetRuntimePrewarmer prewarmer(
        services.actionVersionInstaller, LocalActionGeometryCacheMigrator(cache, fallback),
        InstalledPetRuntimePrewarmer::maxConcurrentInstalls(services.desktopPolicyProvider), services.fileIOQueue);
    // Called from the installing threads: every report becomes a task of its own on the main executor.
    InstalledPetRuntimePrewarmProgressHandler onProgress = [weakHost = host.weak_from_this(),
                                                            executor = services.mainExecutor, jobId,
                                                            gate](const InstalledPetRuntimePrewarmProgress& progress) {
        async::spawn(*executor, reportInstallProgress(weakHost, jobId, gate, progress));
    };
    const InstalledPetRuntimePrewarmResult result = co_await prewarmer.prewarm(petId, manifest, std::move(onProgress));

    JSONValue::Object counts = prewarmCounts(result);
    if (!result.failures.empty()) {
        JSONValue::Array failures;
        for (const auto& failure : result.failures) {
            failures.emplace_back(JSONValue::Object{{"actionId", JSONValue(failure.actionId)},
                                                    {"actionVersionId", JSONValue(failure.actionVersionId)},
                                                    {"code", JSONValue(failure.code)}});
        }
        JSONValue::Object details = counts;
        details["failures"] = JSONValue(std::move(failures));
        throw DesktopBridgeFailure("pet_install_incomplete", "Pet install did not finish",
                                   JSONValue(std::move(details)));
    }
    if (result.installedActionIds.empty() && result.skippedActionIds.empty() && result.migratedActionIds.empty()) {
        throw DesktopBridgeFailure("pet_install_incomplete", "Pet install manifest has no installable actions",
                                   JSONValue(counts));
    }

    auto writePackage = [paths = cache.paths, petId, manifest] {
        const auto& policy = DesktopPolicyProvider::fallback();
        const InstalledPetRuntimeIndex index = InstalledPetRuntimeIndexBuilder{paths, policy}.build(petId, manifest);
        const InstalledPetRuntimePackageStore store{.paths = paths, .policyProvider = policy};
        store.write(index);
    };
    co_await host.context().performFileIO(std::move(writePackage));
    co_await async::checkCancellation();
    co_await host.outbox().markPetInstalledLocally(petId);
    // What the page was last told of the pet's files (missing, say) is stale now.
    if (const auto& injector = services.previewInjector) injector->invalidate(petId);

    gate->ended = true;
    co_await host.updateLocalInstallJob(jobId, "ready", 100.0, std::nullopt);
    notifyInstalled(services.commands, petId);
    host.context().emit(downloadChangedEvent, progressPayload(petId, "ready", 100.0));
    JSONValue::Object reply = std::move(counts);
    reply["petId"] = JSONValue(petId);
    reply["state"] = JSONValue("ready");
    reply["progressPercent"] = JSONValue(100.0);
    co_return JSONValue(std::move(reply));
}

}  // namespace

DesktopBridgeInstalls::DesktopBridgeInstalls(std::shared_ptr<DesktopBridgeContext> context,
                                             std::shared_ptr<DesktopBridgeOutbox> outbox)
    : context_(std::move(context)), services_(context_->services()), outbox_(std::move(outbox)) {}

// Lifts the hold on the pet's installs, here and in the installer, when the last reference goes.
struct DesktopBridgeInstalls::PetInstallHold {
    std::weak_ptr<DesktopBridgeInstalls> owner;
    std::string petId;
    std::shared_ptr<void> installerHold;

    ~PetInstallHold() {
        const auto installs = owner.lock();
        if (!installs) return;
        std::lock_guard guard(installs->installsLock_);
        if (const auto held = installs->heldPets_.find(petId);
            held != installs->heldPets_.end() && --held->second <= 0) {
            installs->heldPets_.erase(held);
        }
    }
};

async::Task<JSONValue> DesktopBridgeInstalls::installDesktopPet(DesktopBridgeRequest request) {
    const std::string petId = InstallDesktopPetBridgeInput(request).petId;
    async::TaskHandle<JSONValue> install;
    {
        std::lock_guard guard(installsLock_);
        // The pet's files are being removed: what this install wrote would be a leftover of them.
        if (heldPets_.contains(petId)) throw async::TaskCancelled{};
        install = async::spawn(*services_.mainExecutor, runDesktopPetInstall(shared_from_this(), petId));
        auto& running = runningInstalls_[petId];
        std::erase_if(running, [](const async::TaskHandle<JSONValue>& ended) { return ended.isDone(); });
        running.push_back(install);
    }
    try {
        co_return co_await install;
    } catch (const async::TaskCancelled&) {
        // The request's own cancellation ends the install too.
        install.cancel();
        throw;
    }
}

async::Task<std::shared_ptr<void>> DesktopBridgeInstalls::endPetInstalls(std::string petId) {
    std::vector<async::TaskHandle<JSONValue>> running;
    {
        std::lock_guard guard(installsLock_);
        heldPets_[petId] += 1;
        if (const auto found = runningInstalls_.find(petId); found != runningInstalls_.end()) {
            running = std::move(found->second);
            runningInstalls_.erase(found);
        }
    }
    // Taken before the first wait: a cancelled caller lifts the hold again.
    const auto hold = std::make_shared<PetInstallHold>(PetInstallHold{weak_from_this(), petId, nullptr});
    for (const auto& install : running) install.cancel();
    for (const auto& install : running) {
        try {
            (void)co_await install;
        } catch (...) {
            // Its end is what is waited for; the caller's own cancellation is checked below.
        }
        co_await async::checkCancellation();
    }
    // What the installs handed to the installer may still be running there: shared installs go on for their other
    // waiters.
    if (const auto installer = services_.actionVersionInstaller) {
        hold->installerHold = co_await installer->holdPetInstalls(petId);
    }
    co_return hold;
}

async::Task<JSONValue> DesktopBridgeInstalls::runDesktopPetInstall(std::shared_ptr<DesktopBridgeInstalls> keptAlive,
                                                                   std::string petId) {
    (void)keptAlive;  // the install works for the host until it ends
    const std::string jobId = co_await recordLocalInstallJobStarted(petId, petInstallJobKind);
    co_await updateLocalInstallJob(jobId, "downloading", 0.0, std::nullopt);
    context_->emit(downloadChangedEvent, progressPayload(petId, "downloading", 0.0));
    const auto gate = std::make_shared<InstallProgressGate>();
    const InstallProgressGateCloser closer{gate, weak_from_this(), jobId};

    if (const auto director = services_.directorPackInstaller) {
        auto installed = co_await async::attempt(installActiveDirectorPack(*this, petId, jobId, director, gate));
        if (installed.failure) {
            // No fall-back to action versions: the page hears of the pack's failure.
            co_await markPetCloudOnlyLocallyIfNoDirectorCache(petId, director);
            co_await endFailedInstall(*this, petId, jobId, installed.failure, gate);
            std::rethrow_exception(installed.failure);
        }
        if (*installed.value) co_return std::move(**installed.value);
    }

    std::optional<JSONValue> reply;
    std::exception_ptr failure;
    try {
        // Without them the install cannot go on; it ends like any other failure, so the job does not stay at
        // "downloading" and the page hears why.
        if (!services_.actionVersionInstaller || !services_.actionVersionCache) {
            throw DesktopBridgeFailure("cache_unavailable", "Local cache is unavailable");
        }
        reply = co_await installManifestActions(*this, petId, jobId, gate);
    } catch (const async::TaskCancelled&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await endFailedInstall(*this, petId, jobId, failure, gate);
        std::rethrow_exception(failure);
    }
    co_return std::move(*reply);
}

async::Task<std::string> DesktopBridgeInstalls::recordLocalInstallJobStarted(std::string petId, std::string kind) {
    DesktopLocalJobRecord job;
    job.jobId = "job_" + UUID::random().lowercasedString();
    job.kind = std::move(kind);
    job.status = "queued";
    job.progressPercent = 0;
    job.petId = std::move(petId);
    job.createdAt = DesktopBridgeContext::bridgeTimestamp();
    job.updatedAt = job.createdAt;
    job.retryable = true;
    const std::string jobId = job.jobId;
    if (const auto store = services_.localSyncStore) {
        try {
            auto upsert = [job = std::move(job)](DesktopLocalSyncStore& sync) { sync.upsertLocalJob(job); };
            co_await store->performIO(std::move(upsert));
        } catch (const async::TaskCancelled&) {
            throw;
        } catch (...) {
            // A job record that cannot be stored does not stop the install.
        }
    }
    co_return jobId;
}

async::Task<void> DesktopBridgeInstalls::updateLocalInstallJob(std::string jobId, std::string status,
                                                               double progressPercent,
                                                               std::optional<std::string> latestError) {
    const auto store = services_.localSyncStore;
    if (!store) co_return;
    try {
        auto update = [jobId = std::move(jobId), status = std::move(status), progressPercent,
                       latestError = std::move(latestError)](DesktopLocalSyncStore& sync) {
            sync.updateLocalJob(jobId, status, progressPercent, latestError);
        };
        co_await store->performIO(std::move(update));
    } catch (const async::TaskCancelled&) {
        throw;
    } catch (...) {
        // As above: the job record is bookkeeping, the install goes on.
    }
}

std::string DesktopBridgeInstalls::localInstallJobStatus(std::string_view progressState) {
    for (const std::string_view kept : {"downloading", "verifying", "ready", "failed"}) {
        if (progressState == kept) return std::string(kept);
    }
    return "installing";
}

async::Task<void> DesktopBridgeInstalls::markPetCloudOnlyLocallyIfNoDirectorCache(
    std::string petId, std::shared_ptr<const DirectorPackInstalling> installer) {
    if (installer) {
        // An unreadable cache holds no usable pack.
        auto cached = co_await async::attempt(installer->restoreActiveInstalledPackFromCache(petId));
        if (cached && *cached.value) co_return;
    }

    std::exception_ptr failure;
    try {
        const auto store = services_.localDeviceStateStore;
        if (!store) throw DesktopBridgeContext::localDeviceStateStoreUnavailable();
        auto mark = [petId](DesktopLocalDeviceStateStore& state) {
            return state.setLocalAvailability(petId, "cloud_only");
        };
        DesktopLocalDeviceStateMutation mutation = co_await store->performIO(std::move(mark));
        co_await outbox_->enqueueOutbox(std::move(mutation), petId);
    } catch (const async::TaskCancelled&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log("Plovtern failed to clear local Director install availability for " + petId + ": " +
            failureDescription(failure));
    }
}

}  // namespace plovtern

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "localcache/ActionVersionInstalling.hpp"
#include "localcache/DesktopPetInstallManifest.hpp"
#include "localcache_install/LocalActionGeometryCacheMigrator.hpp"
#include "platform/async/Executor.hpp"
#include "platform/async/Task.hpp"
#include "policy/DesktopPolicyProvider.hpp"

namespace plovtern {

struct InstalledPetRuntimePrewarmProgress {
    std::string petId;
    // "preparing", a state the installer reported ("downloading", ...), or "ready" when there was
    // nothing to prewarm.
    std::string state;
    std::int64_t completedActionCount = 0;
    std::int64_t totalActionCount = 0;
    std::int64_t progressPercent = 0;  // 0 to 100

    bool operator==(const InstalledPetRuntimePrewarmProgress&) const = default;
};

struct InstalledPetRuntimePrewarmFailure {
    std::string actionId;
    std::string actionVersionId;
    std::string code;  // the DesktopBridgeFailure's code, else "native_error"

    bool operator==(const InstalledPetRuntimePrewarmFailure&) const = default;
};

// Action ids per disposition, each list in ascending action id order.
struct InstalledPetRuntimePrewarmResult {
    std::string petId;
    std::vector<std::string> installedActionIds;  // installed by this prewarm
    std::vector<std::string> skippedActionIds;    // already installed with a valid geometry file
    std::vector<std::string> migratedActionIds;   // installed before; this prewarm wrote its geometry file
    std::vector<InstalledPetRuntimePrewarmFailure> failures;

    bool operator==(const InstalledPetRuntimePrewarmResult&) const = default;
};

// May be called from several threads at once, and records may arrive out of count order.
using InstalledPetRuntimePrewarmProgressHandler = std::function<void(const InstalledPetRuntimePrewarmProgress&)>;

// Makes every action version that a pet's install manifest binds ready to play before the pet
// needs it: skipped when prepared already, migrated when only its geometry file was missing,
// installed otherwise. Works a few targets at a time, in ascending action id order, each finished
// target making room for the next at once. Holds nothing between calls.
class InstalledPetRuntimePrewarmer {
public:
    // `maxConcurrentInstalls` below 1 counts as 1. The migrator's blocking checks run on
    // `blockingExecutor`; targets run as tasks on the executor of the prewarm's caller.
    InstalledPetRuntimePrewarmer(std::shared_ptr<ActionVersionInstalling> installer,
                                 LocalActionGeometryCacheMigrator geometryMigrator, std::int64_t maxConcurrentInstalls,
                                 std::shared_ptr<async::Executor> blockingExecutor);

    // A failed install becomes a failure of the answer, never of the call. Throws only
    // async::TaskCancelled: cancelling the prewarm (or a cancellation inside a target) cancels the
    // running targets, waits until all of them have ended and answers nothing; records already
    // passed to the handler stand.
    async::Task<InstalledPetRuntimePrewarmResult> prewarm(
        std::string petId, DesktopPetInstallManifest manifest,
        InstalledPetRuntimePrewarmProgressHandler onProgress = {}) const;

    std::int64_t maxConcurrentInstalls() const { return maxConcurrentInstalls_; }

    // What callers pass as the limit: policy nativeBehavior.actionPrewarmMaxConcurrentInstalls, at least 1.
    static std::int64_t maxConcurrentInstalls(const DesktopPolicyProvider& policyProvider);

private:
    struct InstallTarget {
        std::string actionId;
        std::string actionVersionId;
    };
    struct InstallTargetOutcome {
        enum class Disposition { failed, installed, skipped, migrated };

        std::size_t index = 0;
        std::string actionId;
        std::string actionVersionId;
        Disposition disposition = Disposition::failed;
        std::string failureCode;  // with `failed` only
    };
    class PrewarmProgressTracker;
    class TargetGroup;

    static std::vector<InstallTarget> installTargets(const DesktopPetInstallManifest& manifest);
    static async::Task<InstalledPetRuntimePrewarmResult> run(InstalledPetRuntimePrewarmer self, std::string petId,
                                                             DesktopPetInstallManifest manifest,
                                                             InstalledPetRuntimePrewarmProgressHandler onProgress);
    // The outcome of every target, in target order.
    async::Task<std::vector<InstallTargetOutcome>> runTargets(std::string petId, std::vector<InstallTarget> targets,
                                                              std::shared_ptr<PrewarmProgressTracker> tracker) const;
    static async::Task<InstallTargetOutcome> prewarmTarget(InstalledPetRuntimePrewarmer self, std::string petId,
                                                           InstallTarget target, std::size_t index,
                                                           std::shared_ptr<PrewarmProgressTracker> tracker);

    std::shared_ptr<ActionVersionInstalling> installer_;
    LocalActionGeometryCacheMigrator geometryMigrator_;
    std::int64_t maxConcurrentInstalls_;
    std::shared_ptr<async::Executor> blockingExecutor_;
};

}  // namespace plovtern

/*
 * Runs two steps in order: the planner loads and verifies the pending package on the file
 * executor, then the opener is given its path. The "started" result is built only after the
 * opener's task ends without throwing, so it says the hand-over happened, not that the update is
 * installed.
 */
#include "updates/ReleaseUpdateInstallExecutor.hpp"

#include <utility>

#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

ReleaseUpdateInstallExecutor::ReleaseUpdateInstallExecutor(ReleaseUpdateInstallPlanner planner,
                                                           std::shared_ptr<ReleaseUpdatePackageOpening> opener,
                                                           std::shared_ptr<async::Executor> fileExecutor)
    : planner_(std::move(planner)), opener_(std::move(opener)), fileExecutor_(std::move(fileExecutor)) {}

async::Task<StartReleaseUpdateInstallResult> ReleaseUpdateInstallExecutor::startPendingInstall() {
    // Copies held in the coroutine frame keep the executor and the opener alive across the
    // suspensions.
    const auto fileExecutor = fileExecutor_;
    const auto opener = opener_;
    auto planning = planner_.planPendingInstall(*fileExecutor);
    const auto plan = co_await std::move(planning);
    if (!plan) throw DesktopBridgeFailure("release_install_not_ready", "Release update is not ready");
    auto opening = opener->openReleaseUpdatePackage(plan->packageURL);
    co_await std::move(opening);
    co_return StartReleaseUpdateInstallResult{"started", "正在准备更新", "请按系统提示完成更新", plan->pending.version,
                                              plan->pending.required};
}

}  // namespace plovtern

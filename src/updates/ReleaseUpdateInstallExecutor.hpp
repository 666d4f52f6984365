#pragma once

// Starts the install of the pending release: plans it (the package verified again against its record) and
// hands the disk image to the system, whose prompts the user follows.

#include <memory>

#include "platform/async/Executor.hpp"
#include "updates/ReleaseUpdateInstallPlanner.hpp"
#include "updates/ReleaseUpdateInstalling.hpp"
#include "updates/ReleaseUpdatePackageOpening.hpp"

namespace plovtern {

class ReleaseUpdateInstallExecutor final : public ReleaseUpdateInstalling {
public:
    // The planning (reading and hashing the package) runs on `fileExecutor`, a background executor.
    ReleaseUpdateInstallExecutor(ReleaseUpdateInstallPlanner planner,
                                 std::shared_ptr<ReleaseUpdatePackageOpening> opener,
                                 std::shared_ptr<async::Executor> fileExecutor);

    // "release_install_not_ready" without a record; the planner's and the opener's failures pass through.
    // The record and the package stay: the next start-up clears them once the update is installed.
    async::Task<StartReleaseUpdateInstallResult> startPendingInstall() override;

    const ReleaseUpdateInstallPlanner& planner() const { return planner_; }

private:
    ReleaseUpdateInstallPlanner planner_;
    std::shared_ptr<ReleaseUpdatePackageOpening> opener_;
    std::shared_ptr<async::Executor> fileExecutor_;
};

}  // namespace plovtern

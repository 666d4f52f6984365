#pragma once

// Planning the install of the pending release: the recorded package, verified again against its record, and
// how it is handed to the system.

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/async/Executor.hpp"
#include "platform/async/Task.hpp"
#include "updates/PendingReleaseUpdateStore.hpp"

namespace plovtern {

enum class ReleaseUpdateInstallStrategy { dmgHandoff };

std::string_view toString(ReleaseUpdateInstallStrategy strategy);
std::optional<ReleaseUpdateInstallStrategy> releaseUpdateInstallStrategyFromString(std::string_view text);

struct ReleaseUpdateInstallPlan {
    PendingReleaseUpdate pending;
    std::filesystem::path packageURL;  // the recorded package, directly inside the release-updates directory
    ReleaseUpdateInstallStrategy strategy = ReleaseUpdateInstallStrategy::dmgHandoff;
    bool operator==(const ReleaseUpdateInstallPlan&) const = default;
};

struct ReleaseUpdateInstallPlanner {
    PendingReleaseUpdateStore store;

    // Nothing when there is no hand-off record. Otherwise the record's package must match its recorded size
    // ("release_handoff_size_mismatch") and SHA-256 ("release_handoff_checksum_mismatch") and be a disk image
    // ("release_install_package_unsupported"); the store's own failures pass through. Blocking: it reads the
    // whole package, so run it on a background executor.
    std::optional<ReleaseUpdateInstallPlan> planPendingInstall() const;
    // The same on `fileExecutor`, resuming on the caller's executor; the package is never hashed there.
    async::Task<std::optional<ReleaseUpdateInstallPlan>> planPendingInstall(async::Executor& fileExecutor) const;
};

}  // namespace plovtern

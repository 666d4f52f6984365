#pragma once

// Opens a release package with the desktop's default application for it, on the main executor.

#include <filesystem>
#include <memory>

#include "platform/async/Executor.hpp"
#include "platform/desktop/Workspace.hpp"
#include "updates/ReleaseUpdatePackageOpening.hpp"

namespace plovtern {

class SystemReleaseUpdatePackageOpener final : public ReleaseUpdatePackageOpening {
public:
    // Without a workspace nothing can be opened and every request fails.
    SystemReleaseUpdatePackageOpener(std::shared_ptr<Workspace> workspace,
                                     std::shared_ptr<async::Executor> mainExecutor);

    // Hands the package's file:// URL to the workspace; "release_install_open_failed" when no handler took it.
    async::Task<void> openReleaseUpdatePackage(std::filesystem::path packageURL) override;

private:
    std::shared_ptr<Workspace> workspace_;
    std::shared_ptr<async::Executor> mainExecutor_;
};

}  // namespace plovtern

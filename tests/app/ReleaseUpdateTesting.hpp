#pragma once

// The release update services as a script, for the tests of the release update checks and of the application
// that puts them to work.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ReleaseUpdateServices.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern::testing {

inline DesktopReleaseStatus statusOf(DesktopReleaseStatusState state, std::string title) {
    DesktopReleaseStatus status;
    status.state = state;
    status.title = std::move(title);
    status.checkedAt = "2026-03-05T08:09:10.123Z";
    return status;
}

inline ReleaseUpdateDownloadProgress stepOf(ReleaseUpdateDownloadState state, std::int64_t downloaded,
                                            std::int64_t total) {
    ReleaseUpdateDownloadProgress progress;
    progress.state = state;
    progress.version = "1.4.2";
    progress.required = true;
    progress.downloadedBytes = downloaded;
    progress.totalBytes = total;
    return progress;
}

// The update services as a script: each coordinator reports its statuses through its owner's callback,
// as the real ones do, and everything that reaches them is recorded.
struct UpdateScript {
    struct Made {
        std::optional<std::filesystem::path> packageDirectory;
    };
    std::vector<Made> coordinators;
    std::vector<std::filesystem::path> reconcilerDirectories;
    int checks = 0;
    int checksFinished = 0;
    int downloads = 0;
    int reconciles = 0;
    bool reconciled = false;             // the reconciler's answer
    double checkSeconds = 0;             // virtual seconds between "checking" and the answer
    bool checkFails = false;             // the check fails after "checking"
    bool cancellationAsFailure = false;  // a cancelled check throws a failure of its own
    DesktopReleaseStatus answer = statusOf(DesktopReleaseStatusState::idle, "up to date");
    std::vector<ReleaseUpdateDownloadProgress> steps;

    ReleaseUpdateServices services(std::shared_ptr<UpdateScript> self) const {
        ReleaseUpdateServices result;
        result.makeCheckCoordinator = [self](const std::shared_ptr<RuntimeHostAPIClient>&,
                                             const std::optional<std::filesystem::path>& packageDirectory,
                                             const DesktopPolicyProvider&,
                                             ReleaseUpdateServices::StatusReported reported) {
            self->coordinators.push_back({packageDirectory});
            return std::make_shared<Coordinator>(self, std::move(reported));
        };
        result.makeReconciler = [self](const std::shared_ptr<RuntimeHostAPIClient>&,
                                       const std::filesystem::path& directory, const DesktopPolicyProvider&,
                                       ReleaseUpdateServices::StatusReported reported) {
            self->reconcilerDirectories.push_back(directory);
            return std::make_shared<Reconciler>(self, std::move(reported));
        };
        return result;
    }

    class Coordinator final : public StartupUpdateCheckCoordinating {
    public:
        Coordinator(std::shared_ptr<UpdateScript> script, ReleaseUpdateServices::StatusReported reported)
            : script_(std::move(script)), reported_(std::move(reported)) {}

        async::Task<DesktopReleaseStatus> performCheck(bool shouldReconcilePendingPackage) override {
            EXPECT_TRUE(shouldReconcilePendingPackage);
            const auto script = script_;
            script->checks += 1;
            co_await reported_();
            if (script->checkSeconds > 0) {
                bool cancelled = false;
                try {
                    co_await async::sleepFor(script->checkSeconds);
                } catch (const async::TaskCancelled&) {
                    if (!script->cancellationAsFailure) throw;
                    cancelled = true;
                }
                if (cancelled) throw DesktopBridgeFailure("request_cancelled", "The request was cancelled");
            }
            if (script->checkFails) {
                co_await reported_();
                throw DesktopBridgeFailure("network_unavailable", "The cloud API cannot be reached");
            }
            co_await reported_();
            script->checksFinished += 1;
            co_return script->answer;
        }

        async::Task<DesktopReleaseStatus> downloadOnDemand(ProgressHandler onProgress) override {
            const auto script = script_;
            script->downloads += 1;
            for (const auto& step : script->steps) {
                co_await onProgress(step);
                if (step.state == ReleaseUpdateDownloadState::ready) co_await reported_();
            }
            co_return statusOf(DesktopReleaseStatusState::ready, "ready");
        }

    private:
        std::shared_ptr<UpdateScript> script_;
        ReleaseUpdateServices::StatusReported reported_;
    };

    class Reconciler final : public CompletedReleaseUpdateReconciling {
    public:
        Reconciler(std::shared_ptr<UpdateScript> script, ReleaseUpdateServices::StatusReported reported)
            : script_(std::move(script)), reported_(std::move(reported)) {}
        async::Task<bool> reconcile() override {
            const auto script = script_;
            script->reconciles += 1;
            if (!script->reconciled) co_return false;
            co_await reported_();
            co_return true;
        }

    private:
        std::shared_ptr<UpdateScript> script_;
        ReleaseUpdateServices::StatusReported reported_;
    };
};

}  // namespace plovtern::testing

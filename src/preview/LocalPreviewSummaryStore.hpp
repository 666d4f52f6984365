#pragma once

// Remembers per pet the last preview summary built for a change token, and for a few seconds whether the pet
// has installed local content, so replies do not rebuild summaries that cannot have changed.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "preview/LocalPreviewRegistry.hpp"
#include "platform/async/Executor.hpp"

namespace plovtern {

// resolved (with a summary or with none) or unresolved.
struct LocalPreviewSummaryCacheResult {
    bool resolved = false;
    std::optional<LocalPreviewPetSummary> summary;

    static LocalPreviewSummaryCacheResult unresolved() { return {}; }
    static LocalPreviewSummaryCacheResult resolvedWith(std::optional<LocalPreviewPetSummary> summary) {
        return {true, std::move(summary)};
    }
    bool operator==(const LocalPreviewSummaryCacheResult&) const = default;
};

// Times are seconds on `clock`. Thread-safe; `build` runs outside the lock, so two callers that miss at once
// may both build and the later write wins.
class LocalPreviewSummaryStore {
public:
    static constexpr double freshnessSeconds = 5;
    static constexpr const char* unavailableToken = "unavailable";

    using Build = std::function<std::optional<LocalPreviewPetSummary>()>;

    // Without a clock, a monotonic wall clock.
    explicit LocalPreviewSummaryStore(std::shared_ptr<const async::Clock> clock = nullptr);

    // The summary remembered for this token, or what `build` answers (remembered, even when none). An
    // exception of `build` passes through and nothing is stored.
    std::optional<LocalPreviewPetSummary> summary(const std::string& petId, const std::string& token,
                                                  const Build& build);
    LocalPreviewSummaryCacheResult cachedSummary(const std::string& petId, double now) const;
    void cacheUnavailableSummary(const std::string& petId, double now);
    std::optional<bool> cachedInstalledAvailability(const std::string& petId, double now) const;
    void cacheInstalledAvailability(bool installed, const std::string& petId, double now);
    void invalidate(const std::string& petId);

    double now() const;

private:
    struct Entry {
        std::string token;
        std::optional<LocalPreviewPetSummary> summary;
        double cachedAt = 0;
    };
    struct Availability {
        bool installed = false;
        double cachedAt = 0;
    };

    std::shared_ptr<const async::Clock> clock_;
    mutable std::mutex lock_;
    std::map<std::string, Entry> entries_;
    std::map<std::string, Availability> installedAvailabilityByPetId_;
};

}  // namespace plovtern

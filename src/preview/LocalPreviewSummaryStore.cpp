/*
 * Keeps two maps per pet under one mutex: the last summary with its token, and whether the pet is
 * installed. The method summary trusts an entry by its token whatever its age, while the cached
 * lookups trust it by age and know no token. Callers that pass a time must take it from now(),
 * since ages are plain differences on that clock.
 */
#include "preview/LocalPreviewSummaryStore.hpp"

#include <chrono>

namespace plovtern {

namespace {

// Steady time does not jump when the system time is set; its start is arbitrary, so only
// differences mean anything.
class SteadyClock final : public async::Clock {
public:
    double now() const override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
};

}  // namespace

LocalPreviewSummaryStore::LocalPreviewSummaryStore(std::shared_ptr<const async::Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<SteadyClock>()) {}

double LocalPreviewSummaryStore::now() const { return clock_->now(); }

std::optional<LocalPreviewPetSummary> LocalPreviewSummaryStore::summary(const std::string& petId,
                                                                        const std::string& token,
                                                                        const Build& build) {
    {
        std::lock_guard guard(lock_);
        // A remembered none counts as a hit too, so build is not called again for the same token.
        if (auto it = entries_.find(petId); it != entries_.end() && it->second.token == token) {
            // A hit renews the entry's age, which lets cachedSummary answer from it for another
            // five seconds.
            it->second.cachedAt = now();
            return it->second.summary;
        }
    }
    auto built = build();
    // Read after build, so a slow build does not use up the freshness of its own result.
    const double at = now();
    std::lock_guard guard(lock_);
    entries_[petId] = Entry{token, built, at};
    // Only a summary proves that the pet is installed; none leaves the earlier availability as it
    // was.
    if (built) installedAvailabilityByPetId_[petId] = Availability{true, at};
    return built;
}

LocalPreviewSummaryCacheResult LocalPreviewSummaryStore::cachedSummary(const std::string& petId, double now) const {
    std::lock_guard guard(lock_);
    const auto it = entries_.find(petId);
    // An entry stored at 100 is fresh at 104.9 and stale at 105. The negated comparison also makes
    // a NaN time stale.
    if (it == entries_.end() || !(now - it->second.cachedAt < freshnessSeconds)) {
        return LocalPreviewSummaryCacheResult::unresolved();
    }
    return LocalPreviewSummaryCacheResult::resolvedWith(it->second.summary);
}

void LocalPreviewSummaryStore::cacheUnavailableSummary(const std::string& petId, double now) {
    std::lock_guard guard(lock_);
    // This token differs from a real change token, so the next call of summary with one builds
    // again.
    entries_[petId] = Entry{unavailableToken, std::nullopt, now};
    installedAvailabilityByPetId_[petId] = Availability{false, now};
}

// None means not known or too old, which callers must keep apart from a known false.
std::optional<bool> LocalPreviewSummaryStore::cachedInstalledAvailability(const std::string& petId,
                                                                          double now) const {
    std::lock_guard guard(lock_);
    const auto it = installedAvailabilityByPetId_.find(petId);
    if (it == installedAvailabilityByPetId_.end() || !(now - it->second.cachedAt < freshnessSeconds)) {
        return std::nullopt;
    }
    return it->second.installed;
}

void LocalPreviewSummaryStore::cacheInstalledAvailability(bool installed, const std::string& petId, double now) {
    std::lock_guard guard(lock_);
    installedAvailabilityByPetId_[petId] = Availability{installed, now};
}

// Both maps are cleared under one lock hold, so no reader finds one answer gone and the other
// still there.
void LocalPreviewSummaryStore::invalidate(const std::string& petId) {
    std::lock_guard guard(lock_);
    entries_.erase(petId);
    installedAvailabilityByPetId_.erase(petId);
}

}  // namespace plovtern

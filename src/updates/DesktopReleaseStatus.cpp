#include "updates/DesktopReleaseStatus.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace plovtern {

namespace {

constexpr std::array<std::pair<DesktopReleaseStatusState, std::string_view>, 6> statusStateNames{{
    {DesktopReleaseStatusState::idle, "idle"},
    {DesktopReleaseStatusState::checking, "checking"},
    {DesktopReleaseStatusState::available, "available"},
    {DesktopReleaseStatusState::ready, "ready"},
    {DesktopReleaseStatusState::completed, "completed"},
    {DesktopReleaseStatusState::failed, "failed"},
}};

constexpr std::array<std::pair<ReleaseUpdateDownloadState, std::string_view>, 4> downloadStateNames{{
    {ReleaseUpdateDownloadState::downloading, "downloading"},
    {ReleaseUpdateDownloadState::verifying, "verifying"},
    {ReleaseUpdateDownloadState::ready, "ready"},
    {ReleaseUpdateDownloadState::failed, "failed"},
}};

template <class E, std::size_t N>
std::string_view nameOf(const std::array<std::pair<E, std::string_view>, N>& names, E value) {
    for (const auto& [candidate, name] : names) {
        if (candidate == value) return name;
    }
    return {};
}

template <class E, std::size_t N>
std::optional<E> valueNamed(const std::array<std::pair<E, std::string_view>, N>& names, std::string_view text) {
    for (const auto& [candidate, name] : names) {
        if (name == text) return candidate;
    }
    return std::nullopt;
}

}  // namespace

std::string_view toString(DesktopReleaseStatusState state) { return nameOf(statusStateNames, state); }

std::optional<DesktopReleaseStatusState> desktopReleaseStatusStateFromString(std::string_view text) {
    return valueNamed(statusStateNames, text);
}

std::string_view toString(ReleaseUpdateDownloadState state) { return nameOf(downloadStateNames, state); }

std::optional<ReleaseUpdateDownloadState> releaseUpdateDownloadStateFromString(std::string_view text) {
    return valueNamed(downloadStateNames, text);
}

JSONValue DesktopReleaseStatus::jsonValue() const {
    JSONValue::Object object{
        {"state", JSONValue(std::string(toString(state)))},
        {"title", JSONValue(title)},
        {"message", JSONValue(message)},
        {"required", JSONValue(required)},
    };
    if (version) object["version"] = JSONValue(*version);
    if (checkedAt) object["checkedAt"] = JSONValue(*checkedAt);
    if (packageReadyAt) object["packageReadyAt"] = JSONValue(*packageReadyAt);
    return JSONValue(std::move(object));
}

JSONValue releaseDownloadProgressPayload(const ReleaseUpdateDownloadProgress& progress) {
    double percent = 0;
    if (progress.totalBytes > 0) {
        percent = static_cast<double>(progress.downloadedBytes) / static_cast<double>(progress.totalBytes) * 100;
        percent = std::isnan(percent) ? 0 : std::clamp(percent, 0.0, 100.0);
    }
    JSONValue::Object object{
        {"kind", JSONValue("release.download")},
        {"state", JSONValue(std::string(toString(progress.state)))},
        {"version", JSONValue(progress.version)},
        {"required", JSONValue(progress.required)},
        {"downloadedBytes", JSONValue(static_cast<long long>(progress.downloadedBytes))},
        {"totalBytes", JSONValue(static_cast<long long>(progress.totalBytes))},
        {"progressPercent", JSONValue(percent)},
    };
    if (progress.errorCode) object["errorCode"] = JSONValue(*progress.errorCode);
    if (progress.errorMessage) object["errorMessage"] = JSONValue(*progress.errorMessage);
    if (progress.errorDetails) object["errorDetails"] = *progress.errorDetails;
    return JSONValue(std::move(object));
}

}  // namespace plovtern

/*
 * Produces the wording and the JSON by which the update cycle and a package download are shown.
 * Two name tables translate between enumerators and their text, and the named constructors all go
 * through one helper that fills a status record. Nothing here decides which state applies or keeps
 * any state: callers pick the constructor and supply the times. The two payload functions then
 * turn a finished record into a JSON object, leaving out optional members that are not set.
 */
#include "updates/DesktopReleaseStatus.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "platform/ISO8601.hpp"
#include "updates/DesktopReleaseContract.hpp"

namespace plovtern {

namespace {

// A new enumerator needs a row here, or its name comes out empty in the JSON. The array size has
// to equal the number of rows: with 7 and six rows, the spare entry would pair idle with an empty
// name, and parsing empty text would then answer idle.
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

// The returned view points into string literals, so it stays valid for the whole run. A value
// without a row gives an empty view instead of an error.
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

std::string releaseTimestamp(std::chrono::system_clock::time_point time) { return formatISO8601(time, true); }

namespace {

// The initializer follows the declaration order of the struct's members. Title and message are
// both strings, so swapping them would still compile. Only a ready status passes a packageReadyAt;
// the others leave it unset.
DesktopReleaseStatus status(DesktopReleaseStatusState state, std::string title, std::string message,
                            std::optional<std::string> version, bool required, std::string checkedAt,
                            std::optional<std::string> packageReadyAt = std::nullopt) {
    return DesktopReleaseStatus{state,    std::move(title),     std::move(message),       std::move(version),
                                required, std::move(checkedAt), std::move(packageReadyAt)};
}

}  // namespace

DesktopReleaseStatus DesktopReleaseStatus::checking(std::string checkedAt) {
    return status(DesktopReleaseStatusState::checking, "正在检查更新", "正在确认是否有新版本", std::nullopt, false,
                  std::move(checkedAt));
}

// Shares the state "failed" with downloadFailed; a reader can tell them apart only by the title
// and message, since a failed download may lack a version too.
DesktopReleaseStatus DesktopReleaseStatus::checkFailed(std::string checkedAt) {
    return status(DesktopReleaseStatusState::failed, "暂时无法检查更新", "稍后会自动重试", std::nullopt, false,
                  std::move(checkedAt));
}

DesktopReleaseStatus DesktopReleaseStatus::upToDate(std::string checkedAt) {
    return status(DesktopReleaseStatusState::idle, "已是最新版本", "当前版本可以正常使用", std::nullopt, false,
                  std::move(checkedAt));
}

DesktopReleaseStatus DesktopReleaseStatus::available(const DesktopUpdateRelease& release, std::string checkedAt) {
    return status(DesktopReleaseStatusState::available, "发现新版本", "新版本 " + release.version + " 可以更新",
                  release.version, false, std::move(checkedAt));
}

DesktopReleaseStatus DesktopReleaseStatus::requiredUpdate(const DesktopUpdateRelease& release, std::string checkedAt) {
    return status(DesktopReleaseStatusState::available, "需要更新后继续使用",
                  "请更新到 " + release.version + " 后继续使用", release.version, true, std::move(checkedAt));
}

// Whether the update is mandatory comes as an argument because the release record does not hold
// it; it is a member of the check result.
DesktopReleaseStatus DesktopReleaseStatus::ready(const DesktopUpdateRelease& release, bool required,
                                                 std::string checkedAt, std::string packageReadyAt) {
    return status(DesktopReleaseStatusState::ready, "新版本已准备好", "稍后可以更新到 " + release.version,
                  release.version, required, std::move(checkedAt), std::move(packageReadyAt));
}

DesktopReleaseStatus DesktopReleaseStatus::downloadFailed(std::optional<std::string> version, bool required,
                                                          std::string checkedAt) {
    return status(DesktopReleaseStatusState::failed, "暂时无法下载更新", "请稍后重试", std::move(version), required,
                  std::move(checkedAt));
}

DesktopReleaseStatus DesktopReleaseStatus::completed(std::string version, std::string checkedAt) {
    // The message is built in its own statement, before the version is moved. Inside the call the
    // order in which arguments are evaluated is not fixed, so the move could empty the string
    // before it is read.
    std::string message = "当前已是 " + version;
    return status(DesktopReleaseStatusState::completed, "更新已完成", std::move(message), std::move(version), false,
                  std::move(checkedAt));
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

// The percentage is worked out in floating point, since integer division would stay at 0 until the
// download is complete. 512 of 2048 bytes give 25; 3000 of 2048 give about 146 and are clamped to
// 100. Only the percentage is clamped: the byte counts go out as they were passed in.
JSONValue releaseDownloadProgressPayload(const ReleaseUpdateDownloadProgress& progress) {
    double percent = 0;
    if (progress.totalBytes > 0) {
        percent = static_cast<double>(progress.downloadedBytes) / static_cast<double>(progress.totalBytes) * 100;
        // The NaN test comes first because std::clamp hands a NaN back unchanged, all comparisons
        // with it being false.
        percent = std::isnan(percent) ? 0 : std::clamp(percent, 0.0, 100.0);
    }
    // The byte counts are cast because std::int64_t is long long on macOS but long on 64-bit
    // Linux; the cast gives JSONValue the same type on both.
    JSONValue::Object object{
        {"kind", JSONValue("release.download")},
        {"state", JSONValue(std::string(toString(progress.state)))},
        {"version", JSONValue(progress.version)},
        {"required", JSONValue(progress.required)},
        {"downloadedBytes", JSONValue(static_cast<long long>(progress.downloadedBytes))},
        {"totalBytes", JSONValue(static_cast<long long>(progress.totalBytes))},
        {"progressPercent", JSONValue(percent)},
    };
    // The error members depend only on being set; the state is not looked at here, so the caller
    // has to leave them empty for steps that did not fail.
    if (progress.errorCode) object["errorCode"] = JSONValue(*progress.errorCode);
    if (progress.errorMessage) object["errorMessage"] = JSONValue(*progress.errorMessage);
    if (progress.errorDetails) object["errorDetails"] = *progress.errorDetails;
    return JSONValue(std::move(object));
}

}  // namespace plovtern

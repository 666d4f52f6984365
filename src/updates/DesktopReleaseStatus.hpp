#pragma once

// Where the application stands in its release update cycle, and the steps of a package download, as the
// control panel is shown them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/JSONValue.hpp"

namespace plovtern {

struct DesktopUpdateRelease;

// The form of every time the release cycle records ("checkedAt", "packageReadyAt", "preparedAt"): ISO 8601 in
// UTC with three fractional digits and "Z", e.g. "2026-03-05T08:09:10.123Z".
std::string releaseTimestamp(std::chrono::system_clock::time_point time);

enum class DesktopReleaseStatusState { idle, checking, available, ready, completed, failed };

std::string_view toString(DesktopReleaseStatusState state);
// Exact, case-sensitive.
std::optional<DesktopReleaseStatusState> desktopReleaseStatusStateFromString(std::string_view text);

// Where the application stands in the update cycle, as the control panel shows it.
struct DesktopReleaseStatus {
    DesktopReleaseStatusState state = DesktopReleaseStatusState::idle;
    std::string title;
    std::string message;
    std::optional<std::string> version;
    bool required = false;
    std::optional<std::string> checkedAt;
    std::optional<std::string> packageReadyAt;

    // "state", "title", "message", "required" always; the optional members only when present (never null).
    JSONValue jsonValue() const;
    bool operator==(const DesktopReleaseStatus&) const = default;

    // The statuses of the update cycle, each with its fixed title and message; every one carries `checkedAt`.
    // A mandatory release keeps the state "available": only `required`, the title and the message differ.
    static DesktopReleaseStatus checking(std::string checkedAt);
    static DesktopReleaseStatus checkFailed(std::string checkedAt);
    static DesktopReleaseStatus upToDate(std::string checkedAt);
    static DesktopReleaseStatus available(const DesktopUpdateRelease& release, std::string checkedAt);
    // "required" in the catalogue; the member `required` holds the name.
    static DesktopReleaseStatus requiredUpdate(const DesktopUpdateRelease& release, std::string checkedAt);
    // The release's package is verified and waiting to be installed since `packageReadyAt`.
    static DesktopReleaseStatus ready(const DesktopUpdateRelease& release, bool required, std::string checkedAt,
                                      std::string packageReadyAt);
    // `version` and `required` of the release when one was known, else none and false.
    static DesktopReleaseStatus downloadFailed(std::optional<std::string> version, bool required,
                                               std::string checkedAt);
    static DesktopReleaseStatus completed(std::string version, std::string checkedAt);
};

enum class ReleaseUpdateDownloadState { downloading, verifying, ready, failed };

std::string_view toString(ReleaseUpdateDownloadState state);

// One step of an on-demand release download; the error members only in "failed".
struct ReleaseUpdateDownloadProgress {
    ReleaseUpdateDownloadState state = ReleaseUpdateDownloadState::downloading;
    std::string version;
    bool required = false;
    std::int64_t downloadedBytes = 0;
    std::int64_t totalBytes = 0;
    std::optional<std::string> errorCode;
    std::optional<std::string> errorMessage;
    std::optional<JSONValue> errorDetails;
    bool operator==(const ReleaseUpdateDownloadProgress&) const = default;
};

// The "download.changed" payload of a release download step: {"kind": "release.download", "state", "version",
// "required", "downloadedBytes", "totalBytes", "progressPercent"} and the error members when present. The
// percentage is 0 without a known total and stays within 0...100.
JSONValue releaseDownloadProgressPayload(const ReleaseUpdateDownloadProgress& progress);

}  // namespace plovtern

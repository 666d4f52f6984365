#pragma once

// Where the application stands in its release update cycle, and the steps of a package download, as the
// control panel is shown them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "policy/JSONValue.hpp"

namespace plovtern {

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
};

enum class ReleaseUpdateDownloadState { downloading, verifying, ready, failed };

std::string_view toString(ReleaseUpdateDownloadState state);
std::optional<ReleaseUpdateDownloadState> releaseUpdateDownloadStateFromString(std::string_view text);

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

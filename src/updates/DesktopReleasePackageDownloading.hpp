#pragma once

// How a release package's bytes are fetched: streamed into a file with progress. The desktop API client
// provides it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/async/Task.hpp"

namespace plovtern {

class DesktopReleasePackageDownloading {
public:
    virtual ~DesktopReleasePackageDownloading() = default;
    // Awaited after every chunk with the body bytes received so far.
    using Progress = std::function<async::Task<void>(std::int64_t)>;

    // Streams the body behind `reference` (an absolute https address, http only to this machine, or a path on
    // the API server) into `destination`, created or emptied first, and answers the number of body bytes
    // written. Reading stops as soon as more than `limitBytes` have arrived, so the answer then exceeds the
    // limit. Failures carry `failureCode` and `failureSubject`; the caller owns the file whatever happens.
    virtual async::Task<std::int64_t> downloadDataToFileWithProgress(
        std::string reference, std::filesystem::path destination, std::string failureCode, std::string failureSubject,
        std::int64_t limitBytes, Progress onProgress) const = 0;
};

}  // namespace plovtern

/*
 * Turns a release announcement into a checked package file. The name comes from the address, the
 * bytes go to a temporary file, and size, digest and name must pass in that order before a rename
 * gives the file its final name. File work on the normal path runs on fileExecutor, while the
 * coroutine awaits each step. Failures from the fetch onwards meet in one place that removes the
 * temporary file and rethrows.
 */
#include "updates/ReleaseUpdatePackageDownloader.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/SHA256.hpp"
#include "platform/UUID.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

constexpr const char* failureCode = "release_download_failed";
constexpr const char* failureSubject = "Release package";

// Judges single characters, not the structure of the address. A space or a non-ASCII byte fails
// and sends packageFileName to its fallback.
bool isURLCharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=:@/?#[]%").find(c) != std::string_view::npos;
}

// The path of an address: after the scheme and authority, before the query and fragment.
std::string_view addressPath(std::string_view address) {
    address = address.substr(0, address.find_first_of("?#"));
    if (const auto scheme = address.find("://"); scheme != std::string_view::npos) {
        // Searching starts behind "://" to skip its own slashes; an address that ends with the
        // host has an empty path.
        const auto pathStart = address.find('/', scheme + 3);
        return pathStart == std::string_view::npos ? std::string_view() : address.substr(pathStart);
    }
    return address;
}

struct MeasuredPackage {
    std::int64_t sizeBytes = 0;
    std::string sha256;
};

}  // namespace

std::string ReleaseUpdatePackageDownloader::packageFileName(const DesktopUpdateRelease& release) {
    const std::string& address = release.downloadUrl;
    const bool parses = !address.empty() && std::all_of(address.begin(), address.end(), isURLCharacter);
    if (parses) {
        std::string_view path = addressPath(address);
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        // With trailing slashes gone, "/p/a.dmg/" gives "a.dmg", and a path of slashes alone is
        // empty and falls through to the fallback. Percent escapes are kept as written.
        const auto slash = path.rfind('/');
        const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (!last.empty()) return std::string(last);
    }
    return "Plovtern-" + release.version + ".dmg";
}

async::Task<ReleaseUpdatePackageDownloadResult> ReleaseUpdatePackageDownloader::download(DesktopUpdateRelease release,
                                                                                         Progress onProgress) const {
    if (!downloader || !fileExecutor) {
        throw DesktopBridgeFailure(failureCode, std::string(failureSubject) + " downloader is not configured");
    }
    const std::string fileName = packageFileName(release);
    // A refused name does not end the download here. It is remembered for the temporary name, and
    // the second validation throws after the size and digest checks, so their failures are
    // reported first.
    bool fileNameValid = true;
    try {
        policyProvider.validateReleasePackageFileName(fileName);
    } catch (const DesktopBridgeFailure&) {
        fileNameValid = false;
    }
    // The temporary name borrows the package name only once the policy has accepted it.
    const std::string temporaryBase = fileNameValid ? fileName : std::string("release-package");
    // The random part keeps two downloads of one package apart, and the shared directory lets the
    // final step be a plain rename.
    const std::filesystem::path temporaryURL =
        updatesDirectory / ("." + temporaryBase + "." + UUID::random().uuidString() + ".download");
    const std::filesystem::path packageURL = updatesDirectory / fileName;
    const std::int64_t total = release.sizeBytes;

    const auto makeDirectory = [this] { std::filesystem::create_directories(updatesDirectory); };
    co_await async::runBlocking(*fileExecutor, makeDirectory);

    // Carries the exception out of the handler, so that fetch, check and rename failures share one
    // cleanup.
    std::exception_ptr failure;
    MeasuredPackage measured;
    try {
        DesktopReleasePackageDownloading::Progress report;
        if (onProgress) {
            // Holds onProgress by reference, which works because the parameter lives in this
            // coroutine's frame until the fetch has been awaited.
            report = [&onProgress, total](std::int64_t received) -> async::Task<void> {
                // With a total of 100, 120 received is reported as 100 and -1 as 0. The inner max
                // keeps the upper bound from falling below the lower one, which std::clamp
                // requires, when the total is negative.
                const std::int64_t clamped = std::clamp<std::int64_t>(received, 0, std::max<std::int64_t>(total, 0));
                co_await onProgress(clamped, total);
            };
        }
        auto fetch =
            downloader->downloadDataToFileWithProgress(release.downloadUrl, temporaryURL, failureCode, failureSubject,
                                                       std::max<std::int64_t>(total, 0), std::move(report));
        co_await std::move(fetch);

        // Size first, so a package of the wrong size is never hashed; both read the file, off the caller.
        const auto measure = [&temporaryURL, total]() -> MeasuredPackage {
            const auto size = static_cast<std::int64_t>(std::filesystem::file_size(temporaryURL));
            if (size != total) {
                throw DesktopBridgeFailure("release_size_mismatch", "Release package size does not match");
            }
            return MeasuredPackage{size, lowercaseHex(sha256OfFile(temporaryURL))};
        };
        measured = co_await async::runBlocking(*fileExecutor, measure);
        if (measured.sha256 != release.sha256) {
            throw DesktopBridgeFailure("release_checksum_mismatch", "Release package checksum does not match");
        }
        // Must stay ahead of the rename: packageURL was built from the name before the policy had
        // accepted it.
        policyProvider.validateReleasePackageFileName(fileName);

        const auto putInPlace = [&temporaryURL, &packageURL] {
            // A rename replaces an existing file in one step, so a reader sees the old package or the new one.
            std::filesystem::rename(temporaryURL, packageURL);
        };
        co_await async::runBlocking(*fileExecutor, putInPlace);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Also after a cancellation, when the pool can no longer be reached: removing one file is quick.
        std::error_code ignored;
        // The non-throwing form, since the temporary file may not exist and a removal error must
        // not replace the failure being rethrown.
        std::filesystem::remove(temporaryURL, ignored);
        std::rethrow_exception(failure);
    }
    // The release is moved only now, because the fetch and the digest check above still read it.
    co_return ReleaseUpdatePackageDownloadResult{std::move(release), packageURL, measured.sizeBytes,
                                                 std::move(measured.sha256)};
}

}  // namespace plovtern

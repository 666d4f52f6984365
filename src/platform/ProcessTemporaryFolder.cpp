#include "platform/ProcessTemporaryFolder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/UUID.hpp"

namespace plovtern {

namespace {

[[noreturn]] void failTemporaryFolder(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

std::chrono::system_clock::time_point modificationTime(const struct stat& status) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
}

// Whether at least `age` has passed since the time; a time in the future never has.
bool isOlderThan(std::chrono::system_clock::time_point time, std::chrono::seconds age) {
    return std::chrono::system_clock::now() - time >= age;
}

}  // namespace

ProcessTemporaryFolder::ProcessTemporaryFolder(std::filesystem::path parent, std::string prefix)
    : path_(std::move(parent) / (std::move(prefix) + UUID::random().lowercasedString())) {}

ProcessTemporaryFolder::~ProcessTemporaryFolder() {
    // The folder stays for the quit to remove; only the descriptor goes.
    std::lock_guard lock(mutex_);
    if (lockDescriptor_ >= 0) ::close(std::exchange(lockDescriptor_, -1));
}

bool ProcessTemporaryFolder::isMade() const {
    std::lock_guard lock(mutex_);
    return lockDescriptor_ >= 0;
}

const std::filesystem::path& ProcessTemporaryFolder::make() {
    std::lock_guard lock(mutex_);
    if (lockDescriptor_ >= 0) {
        struct stat status {};
        if (::lstat(path_.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return path_;
        // Removed behind our back (a cleaner of the temporary directory): start again.
        ::close(std::exchange(lockDescriptor_, -1));
    }
    // The name is random; a folder already there was not made by us, so it is not used.
    if (::mkdir(path_.c_str(), 0700) != 0) failTemporaryFolder("Could not make the temporary folder", path_, errno);
    const std::filesystem::path lockFile = path_ / std::string(lockFileName);
    const int descriptor = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0 || ::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (descriptor >= 0) ::close(descriptor);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        failTemporaryFolder("Could not lock the temporary folder", lockFile, error);
    }
    lockDescriptor_ = descriptor;
    return path_;
}

void ProcessTemporaryFolder::remove() {
    std::lock_guard lock(mutex_);
    if (lockDescriptor_ < 0) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    ::close(std::exchange(lockDescriptor_, -1));
}

std::vector<std::filesystem::path> ProcessTemporaryFolder::sweepAbandoned(const std::filesystem::path& parent,
                                                                          std::string_view prefix) {
    std::vector<std::filesystem::path> removed;
    std::error_code error;
    std::filesystem::directory_iterator entries(parent, error);
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const std::filesystem::path folder = entries->path();
        if (!folder.filename().string().starts_with(prefix)) continue;
        struct stat status {};
        // Only a real folder (not a link to one) that this user owns.
        if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
            continue;
        }
        const std::filesystem::path lockFile = folder / std::string(lockFileName);
        const int descriptor = ::open(lockFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0) {
            if (errno != ENOENT || !isOlderThan(modificationTime(status), lockFreeAbandonedAge)) continue;
        } else {
            struct stat lockStatus {};
            const bool abandoned = ::fstat(descriptor, &lockStatus) == 0 && S_ISREG(lockStatus.st_mode) &&
                                   isOlderThan(modificationTime(lockStatus), unlockedGraceAge) &&
                                   ::flock(descriptor, LOCK_EX | LOCK_NB) == 0;
            if (!abandoned) {
                ::close(descriptor);
                continue;
            }
            // Removed while the lock is held, so no owner can come back to it half-way.
        }
        std::error_code removeError;
        std::filesystem::remove_all(folder, removeError);
        if (descriptor >= 0) ::close(descriptor);
        if (!removeError) removed.push_back(folder);
    }
    return removed;
}

}  // namespace plovtern

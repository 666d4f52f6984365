#pragma once

// A private folder of this process in a shared temporary directory: named at construction, made only when
// something is first put there, removed on quit, and swept by a later start when a crash left it behind.
//
// The folder is "<parent>/<prefix><random UUID>", mode 0700. While this process owns it, it holds an exclusive
// lock (flock) on the lock file inside; the system drops that lock when the process ends, however it ends. A
// sweep removes a folder only when it can take that lock itself, so it never touches the live folder of
// another running instance, whatever its process id or process namespace.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace plovtern {

class ProcessTemporaryFolder {
public:
    static constexpr std::string_view lockFileName = ".owner.lock";
    // A folder whose lock could be taken still counts as in use this long after its lock file was made:
    // its owner takes the lock right after making the file.
    static constexpr std::chrono::seconds unlockedGraceAge{60};
    // A folder without a lock file (made by an earlier version, or by a process that died before it made the
    // file) is taken for abandoned only when it has not changed for this long.
    static constexpr std::chrono::seconds lockFreeAbandonedAge{60 * 60};

    // Names the folder; nothing is made.
    ProcessTemporaryFolder(std::filesystem::path parent, std::string prefix);
    ~ProcessTemporaryFolder();
    ProcessTemporaryFolder(const ProcessTemporaryFolder&) = delete;
    ProcessTemporaryFolder& operator=(const ProcessTemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    bool isMade() const;

    // Makes the folder and takes its lock on first use; later calls return it as it is. A path that is already
    // taken (not made by this object) is refused. Thread-safe. Throws std::filesystem::filesystem_error.
    const std::filesystem::path& make();
    // Removes the folder with everything in it and gives up the lock; a later make() starts a new one at the
    // same path. Failures are ignored: the next start's sweep takes what is left.
    void remove();

    // Removes the folders "<parent>/<prefix>*" that are real folders of this user and abandoned: their lock can
    // be taken and its file is older than unlockedGraceAge, or they have no lock file and have not changed for
    // lockFreeAbandonedAge. Returns the removed paths; anything that cannot be examined is left alone.
    static std::vector<std::filesystem::path> sweepAbandoned(const std::filesystem::path& parent,
                                                             std::string_view prefix);

private:
    std::filesystem::path path_;
    mutable std::mutex mutex_;
    int lockDescriptor_ = -1;  // guarded by mutex_; the held lock while the folder is made
};

}  // namespace plovtern

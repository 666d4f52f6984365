/*
 * Writes, reads, sets aside and cleans up files so that a crash or a second writer does not leave
 * a half-written target. A write fills and syncs a uniquely named temporary beside the target,
 * renames it into place, then syncs the folder. Temporaries left by an interrupted write are
 * recognised later by their name and age. Damaged files get numbered ".corrupt" names, and working
 * folders are created and pruned under one process-wide mutex. Most failures surface as
 * filesystem_error, but the set-aside functions report file errors in their result and the sweeps
 * skip what they cannot remove.
 */
#include "platform/FileSystem.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/Log.hpp"
#include "platform/UUID.hpp"

namespace plovtern {
namespace {

// The error comes in as a value, so a caller that cleans up before calling must save errno first.
[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Closes on scope exit; close() errors that matter are checked explicitly before this runs.
class FileDescriptor {
public:
    explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
    ~FileDescriptor() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }
    // A copy would close the same descriptor twice, and by then the number could belong to another
    // file.
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    friend void swap(FileDescriptor& a, FileDescriptor& b) noexcept { std::swap(a.descriptor_, b.descriptor_); }

    int get() const { return descriptor_; }
    // Returns close()'s errno, or 0.
    int close() {
        const int result = ::close(descriptor_);
        // Marks the descriptor as gone, so the destructor does not close a number that another
        // thread may have been given since.
        descriptor_ = -1;
        // Linux releases the descriptor even when close() reports EINTR, so it is never retried.
        return result == 0 ? 0 : errno;
    }

private:
    int descriptor_;
};

int openRetrying(const char* path, int flags, mode_t mode = 0) {
    int descriptor = -1;
    do {
        descriptor = ::open(path, flags, mode);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

// write() may take fewer bytes than offered: if 4 of 10 are accepted, the loop goes on with the
// remaining 6. Returns 0 on success, otherwise the errno value.
int writeAll(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// A null `what` means that all steps succeeded.
struct StepFailure {
    const char* what = nullptr;
    int error = 0;
    // Tells the caller whether there is a file to unlink. When creation itself failed, whatever
    // bears that name was not made by this call and must stay.
    bool temporaryCreated = false;
};

// Writes, syncs and closes the temporary; reports the failing step, if any. With `permissions` the file has
// exactly those (the umask may have narrowed them, never widened); without, 0666 less the umask.
StepFailure fillTemporary(const std::filesystem::path& temporary, std::string_view bytes,
                          std::optional<std::filesystem::perms> permissions) {
    const auto mode = permissions ? static_cast<mode_t>(*permissions & std::filesystem::perms::mask) : mode_t{0666};
    // O_EXCL makes creation fail if the name exists, so an existing file is neither truncated nor
    // written through a link.
    FileDescriptor file(openRetrying(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (file.get() < 0) {
        return {"cannot create temporary file", errno, false};
    }
    if (permissions && ::fchmod(file.get(), mode) != 0) {
        return {"cannot set temporary file permissions", errno, true};
    }
    if (const int error = writeAll(file.get(), bytes); error != 0) {
        return {"cannot write temporary file", error, true};
    }
    // The data must reach the disk before the rename; otherwise a power loss could leave the
    // target's name on incomplete content.
    if (::fsync(file.get()) != 0) {
        return {"cannot sync temporary file", errno, true};
    }
    // Closed by hand because some file systems report a failed write only at close(), and the
    // destructor would drop that error.
    if (const int error = file.close(); error != 0) {
        return {"cannot close temporary file", error, true};
    }
    return {};
}

std::int64_t nanoseconds(const struct statx_timestamp& timestamp) {
    return static_cast<std::int64_t>(timestamp.tv_sec) * 1'000'000'000 + timestamp.tv_nsec;
}

}  // namespace

namespace {

// A temporary of `target` is named <prefix><UUID in capitals><suffix>, beside it; the sweep of abandoned ones
// reads names by the same rule.
std::string atomicTemporaryPrefix(const std::filesystem::path& target, AtomicTemporaryName naming) {
    // For "a.json" the hidden naming gives ".a.json." and the other gives "a.json.".
    return (naming == AtomicTemporaryName::hidden ? "." : "") + target.filename().string() + ".";
}
constexpr std::string_view atomicTemporarySuffix = ".tmp";

// How the filled temporary takes the target's name.
enum class Placement {
    replacing,       // whatever is at the target goes
    onlyWhereFree,   // an existing entry stays, and nothing is written
};

// Moves the temporary to target without replacing an existing entry; false when one is there. Uses
// renameat2(RENAME_NOREPLACE) where the file system has it, else a hard link (which never replaces either).
bool placeWhereFree(const std::filesystem::path& temporary, const std::filesystem::path& target) {
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
    int error = errno;
    // These codes mean that the file system or kernel lacks the no-replace rename, so the link is
    // tried. Other codes, EEXIST among them, are already the answer.
    if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
        // After link() the file has both names, so removing the temporary one leaves the content
        // at the target.
        if (::link(temporary.c_str(), target.c_str()) == 0) {
            ::unlink(temporary.c_str());
            return true;
        }
        error = errno;
    }
    ::unlink(temporary.c_str());
    if (error == EEXIST) return false;
    fail("cannot place file", target, error);
}

// The write behind writeAtomically and the aside copies: false only when `onlyWhereFree` found the name taken.
bool writeThroughTemporary(const std::filesystem::path& target, std::string_view bytes, AtomicTemporaryName naming,
                           Placement placement, std::optional<std::filesystem::perms> permissions = std::nullopt) {
    // A path such as "folder/" has no file name; it is refused before anything is created.
    if (!target.has_filename()) {
        fail("cannot write a file at a folder path", target, EISDIR);
    }
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    // The random UUID gives concurrent writers of one target separate temporaries, and staying in
    // the target's folder lets the rename work without crossing file systems.
    const std::string temporaryName =
        atomicTemporaryPrefix(target, naming) + UUID::random().uuidString() + std::string(atomicTemporarySuffix);
    const std::filesystem::path temporary = target.has_parent_path() ? folder / temporaryName
                                                                      : std::filesystem::path(temporaryName);

    if (const StepFailure failure = fillTemporary(temporary, bytes, permissions); failure.what != nullptr) {
        if (failure.temporaryCreated) {
            ::unlink(temporary.c_str());
        }
        // The error names the target, since the temporary's path would mean nothing to the caller.
        fail(failure.what, target, failure.error);
    }
    if (placement == Placement::onlyWhereFree) {
        // placeWhereFree has removed the temporary by the time it returns false or throws, so no
        // cleanup is needed here.
        if (!placeWhereFree(temporary, target)) return false;
    } else if (::rename(temporary.c_str(), target.c_str()) != 0) {
        // Saved first because unlink() may overwrite errno.
        const int error = errno;
        ::unlink(temporary.c_str());
        fail("cannot replace file", target, error);
    }

    // Without this the rename itself may not survive a power loss. The new content is in place already,
    // and every reader sees it: a folder that cannot be synced is reported, never turned into a failed write.
    FileDescriptor directory(openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0) {
        const int error = errno;
        log("Plovtern wrote " + target.filename().string() + " but could not open its folder to sync it: " +
            std::error_code(error, std::generic_category()).message());
        return true;
    }
    // Some file systems cannot sync a folder at all; that is no failure of this write.
    if (::fsync(directory.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
        const int error = errno;
        log("Plovtern wrote " + target.filename().string() + " but could not sync its folder: " +
            std::error_code(error, std::generic_category()).message());
    }
    return true;
}

}  // namespace

// The rename puts a new file at the target, so the old file's permissions are not carried over,
// and a symbolic link there is itself replaced rather than followed.
void writeAtomically(const std::filesystem::path& target, std::string_view bytes, AtomicTemporaryName naming) {
    (void)writeThroughTemporary(target, bytes, naming, Placement::replacing);
}

namespace {

// The rest of an open file, read to its end; failures name `path`.
std::string readAll(const FileDescriptor& file, const std::filesystem::path& path) {
    std::string contents;
    struct stat status {};
    // The size is just a hint for reserving memory. The loop reads until read() returns 0, so a
    // file that grows meanwhile, or reports size 0 as many under /proc do, is still read to its
    // end.
    if (::fstat(file.get(), &status) == 0 && status.st_size > 0) {
        contents.reserve(static_cast<std::size_t>(status.st_size));
    }
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("cannot read file", path, errno);
        }
        if (got == 0) {
            break;
        }
        contents.append(buffer, static_cast<std::size_t>(got));
    }
    return contents;
}

int openAtRetrying(int directory, const char* name, int flags) {
    int descriptor = -1;
    do {
        descriptor = ::openat(directory, name, flags);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

}  // namespace

std::string readFile(const std::filesystem::path& path) {
    FileDescriptor file(openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        fail("cannot open file", path, errno);
    }
    return readAll(file, path);
}

// Opens `relative` one segment at a time, each from the descriptor of the folder before it, so no
// segment below root can be a symbolic link and a folder renamed midway cannot redirect the walk.
// Root's own last component may not be a link either, though links earlier in root's path are
// followed.
std::string readFileBeneath(const std::filesystem::path& root, const std::filesystem::path& relative) {
    const auto path = root / relative;
    if (relative.empty() || relative.is_absolute()) fail("cannot open file beneath a folder", path, EINVAL);
    FileDescriptor current(openRetrying(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (current.get() < 0) fail("cannot open folder", root, errno);
    std::vector<std::string> segments;
    for (const auto& segment : relative) {
        const auto text = segment.string();
        // The whole path is checked before the first segment is opened. "a/../b" is refused, and
        // so is "a/", whose trailing slash yields an empty last segment.
        if (text.empty() || text == "." || text == "..") fail("cannot open file beneath a folder", path, EINVAL);
        segments.push_back(text);
    }
    for (std::size_t index = 0; index < segments.size(); ++index) {
        const bool last = index + 1 == segments.size();
        // O_NOFOLLOW makes openat() fail on a link; O_DIRECTORY is left off the last segment,
        // which is the file to read.
        const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY);
        FileDescriptor next(openAtRetrying(current.get(), segments[index].c_str(), flags));
        if (next.get() < 0) fail(last ? "cannot open file" : "cannot open folder", path, errno);
        // After the swap `next` holds the parent folder and closes it at the end of this pass, so
        // at most two descriptors are open at once.
        swap(current, next);
    }
    return readAll(current, path);
}

namespace {

// "<file>.corrupt", then "<file>.corrupt.2", "<file>.corrupt.3", ...
std::filesystem::path corruptStoreFileCopyName(const std::filesystem::path& file, int number) {
    std::filesystem::path name = file;
    name += number == 1 ? std::string(".corrupt") : ".corrupt." + std::to_string(number);
    return name;
}

}  // namespace

// Tries the numbered names in order and stops at the first that already holds these bytes or can
// be written. The result carries either the copy's path in `aside` or a reason in `failure`; file
// errors are caught here, so a caller handling a damaged file does not also have to handle an
// exception.
CorruptStoreFileCopy keepCorruptStoreFileAside(const std::filesystem::path& file, std::string_view bytes,
                                               std::optional<std::filesystem::perms> permissions) {
    CorruptStoreFileCopy copy{corruptStoreFileCopyName(file, 1), std::nullopt};
    try {
        for (int number = 1; number <= maximumCorruptStoreFileCopies; ++number) {
            std::filesystem::path candidate = corruptStoreFileCopyName(file, number);
            if (existsAt(candidate)) {
                // The same damaged file seen again (no save has replaced it yet): its copy is there already.
                std::optional<std::string> held;
                try {
                    held = readFile(candidate);
                } catch (const std::exception&) {
                }
                // A candidate that could not be read leaves `held` empty, which compares unequal
                // even to empty bytes, so the next number is tried.
                if (held == bytes) {
                    copy.aside = std::move(candidate);
                    return copy;
                }
                continue;
            }
            // False means that the name was taken after the existsAt check; the loop then moves on
            // to the next number.
            if (writeThroughTemporary(candidate, bytes, AtomicTemporaryName::hidden, Placement::onlyWhereFree,
                                      permissions)) {
                copy.aside = std::move(candidate);
                return copy;
            }
        }
        copy.failure = "every name for a copy beside " + file.filename().string() + " is taken";
    } catch (const std::exception& error) {
        copy.failure = error.what();
    }
    return copy;
}

// Renames the file itself instead of writing a copy, so its content need not be readable. With
// "a.json.corrupt" taken, the file becomes "a.json.corrupt.2".
CorruptStoreFileCopy moveStoreFileAside(const std::filesystem::path& file) {
    CorruptStoreFileCopy moved{corruptStoreFileCopyName(file, 1), std::nullopt};
    for (int number = 1; number <= maximumCorruptStoreFileCopies; ++number) {
        std::filesystem::path candidate = corruptStoreFileCopyName(file, number);
        int result = ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE);
        if (result != 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
            // Without a rename that refuses to replace, look first; only a race could still replace a copy.
            if (existsAt(candidate)) continue;
            result = ::rename(file.c_str(), candidate.c_str());
        }
        if (result == 0) {
            moved.aside = std::move(candidate);
            return moved;
        }
        const int error = errno;
        // The candidate name is occupied, so the next is tried. The codes besides EEXIST can come
        // from the plain rename when a folder is involved. Other errors would recur for the next
        // number too, so they end the search.
        if (error == EEXIST || error == ENOTEMPTY || error == ENOTDIR || error == EISDIR) continue;
        moved.failure = std::error_code(error, std::generic_category()).message();
        return moved;
    }
    moved.failure = "every name for a copy beside " + file.filename().string() + " is taken";
    return moved;
}

std::optional<std::string> readFileIfExists(const std::filesystem::path& path) {
    try {
        return readFile(path);
    } catch (const std::filesystem::filesystem_error& error) {
        // Only a missing file becomes nullopt. Errors such as a denied permission are rethrown, so
        // an unreadable file is not mistaken for an absent one.
        if (error.code() == std::errc::no_such_file_or_directory) {
            return std::nullopt;
        }
        throw;
    }
}

// Follows symbolic links, so the signature describes the file a link points to. nullopt stands for
// any statx failure, not just a missing file.
std::optional<FileSignature> fileSignature(const std::filesystem::path& path) {
    struct statx status {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &status) != 0) {
        return std::nullopt;
    }
    FileSignature signature;
    signature.size = status.stx_size;
    // The returned mask says whether the file system supplied a birth time. Where it did not, the
    // status change time stands in, and that moves with later changes to the file.
    signature.birthTimeNanoseconds =
        (status.stx_mask & STATX_BTIME) != 0 ? nanoseconds(status.stx_btime) : nanoseconds(status.stx_ctime);
    signature.modificationTimeNanoseconds = nanoseconds(status.stx_mtime);
    // Packs both device numbers into one value without overlap: major 8, minor 1 gives 8 * 2^32 +
    // 1 = 34359738369.
    signature.device = (static_cast<std::uint64_t>(status.stx_dev_major) << 32) | status.stx_dev_minor;
    signature.inode = status.stx_ino;
    signature.statusChangeTimeNanoseconds = nanoseconds(status.stx_ctime);
    return signature;
}

// Looks at the entry itself, so a dangling symbolic link counts as existing. If the status cannot
// be determined, the answer is false.
bool existsAt(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

// Swaps the two folders in one atomic step where RENAME_EXCHANGE is available. Otherwise three
// renames do it through `aside`, which should be a free name on the same file system; during
// those, `second` is briefly absent.
void exchangeDirectories(const std::filesystem::path& first, const std::filesystem::path& second,
                         const std::filesystem::path& aside) {
    if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) return;
    const int code = errno;
    if (code != EINVAL && code != ENOSYS && code != EOPNOTSUPP) {
        throw std::filesystem::filesystem_error("cannot exchange directories", first, second,
                                                std::error_code(code, std::generic_category()));
    }
    std::filesystem::rename(second, aside);
    std::error_code error;
    std::filesystem::rename(first, second, error);
    if (error) {
        std::error_code ignored;
        // Puts the original `second` back. A failure here is ignored so that the exception reports
        // the rename that went wrong first.
        std::filesystem::rename(aside, second, ignored);
        throw std::filesystem::filesystem_error("cannot exchange directories", first, second, error);
    }
    std::filesystem::rename(aside, first);
}

namespace {

std::chrono::system_clock::time_point modificationTime(const struct stat& status) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
}

// Whether the entry's own time is at least `minimumAge` before `now`; a time in the future (a clock set back) never
// is.
bool oldEnough(const struct stat& status, std::chrono::system_clock::time_point now, std::chrono::seconds minimumAge) {
    return now - modificationTime(status) >= minimumAge;
}

// 32 hexadecimal digits and 4 hyphens.
constexpr std::size_t uuidTextLength = 36;

// Removes `path` when it is a regular file unchanged for at least `minimumAge` (none: of any age); the name was
// checked before.
bool removeIfAbandoned(const std::filesystem::path& path, std::optional<std::chrono::seconds> minimumAge) {
    struct stat status {};
    // lstat() does not follow links, so a symbolic link fails the regular-file test and stays.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    if (minimumAge && !oldEnough(status, std::chrono::system_clock::now(), *minimumAge)) return false;
    return ::unlink(path.c_str()) == 0;
}

void logUnfinishedSaveRemoved(std::string_view store, const std::filesystem::path& removed) {
    log("Plovtern " + std::string(store) + " removed an unfinished save: " + removed.filename().string());
}

}  // namespace

// For a folder, its own time and that of each entry below it must be old enough, because writing
// into a nested file does not change the times of the folders above it. Anything that cannot be
// examined, including an entry deleted during the walk, gives false.
bool unchangedFor(const std::filesystem::path& path, std::chrono::seconds minimumAge) {
    const auto now = std::chrono::system_clock::now();
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !oldEnough(status, now, minimumAge)) return false;
    if (!S_ISDIR(status.st_mode)) return true;
    std::error_code error;
    // The iterator never follows a link to a folder.
    std::filesystem::recursive_directory_iterator entries(path, error);
    for (; !error && entries != std::filesystem::recursive_directory_iterator(); entries.increment(error)) {
        if (::lstat(entries->path().c_str(), &status) != 0 || !oldEnough(status, now, minimumAge)) return false;
    }
    // An error also ends the loop, and a partly walked tree must not count as unchanged.
    return !error;
}

bool isAtomicTemporaryName(std::string_view name) {
    constexpr std::string_view suffix = atomicTemporarySuffix;
    // At least one character of name, the dot, the UUID and the suffix.
    if (name.size() < 2 + uuidTextLength + suffix.size() || !name.ends_with(suffix)) return false;
    // The shortest accepted name has 42 characters, as in "a.<UUID>.tmp": the UUID then starts at
    // index 2 and the dot before it is at index 1.
    const auto uuidStart = name.size() - suffix.size() - uuidTextLength;
    if (name[uuidStart - 1] != '.') return false;
    const auto text = name.substr(uuidStart, uuidTextLength);
    const auto uuid = UUID::parse(text);
    // Formatting the parsed UUID again and comparing rejects other spellings, such as lower-case
    // digits, that the writer does not produce.
    return uuid && uuid->uuidString() == text;
}

// Goes through the target's folder and removes old temporaries of this one target and naming. A
// folder that cannot be listed ends the sweep without an exception, and the result holds what was
// removed until then.
std::vector<std::filesystem::path> removeAbandonedAtomicTemporaries(const std::filesystem::path& target,
                                                                    AtomicTemporaryName naming,
                                                                    std::chrono::seconds minimumAge) {
    std::vector<std::filesystem::path> removed;
    if (!target.has_filename()) return removed;
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    const std::string prefix = atomicTemporaryPrefix(target, naming);

    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        // The exact length matters as well as the prefix: for target "a", the temporary
        // ".a.b.<UUID>.tmp" of a file "a.b" also starts with ".a." but is two characters too long.
        const std::string name = entries->path().filename().string();
        // The prefix names the file and the naming; what follows it must be exactly the UUID and the suffix.
        if (name.size() != prefix.size() + uuidTextLength + atomicTemporarySuffix.size() || !name.starts_with(prefix) ||
            !isAtomicTemporaryName(name)) {
            continue;
        }
        const std::filesystem::path path = folder / name;
        if (removeIfAbandoned(path, minimumAge)) removed.push_back(path);
    }
    return removed;
}

void sweepAbandonedAtomicTemporaries(const std::filesystem::path& target, AtomicTemporaryName naming,
                                     std::string_view store) {
    for (const auto& removed : removeAbandonedAtomicTemporaries(target, naming)) {
        logUnfinishedSaveRemoved(store, removed);
    }
}

// Handles a single path whose target is not known, so the shape of the name decides alone. The
// name is tested before the file is touched, and a removal is logged.
bool sweepAbandonedAtomicTemporary(const std::filesystem::path& path, std::string_view store,
                                   std::optional<std::chrono::seconds> minimumAge) {
    if (!isAtomicTemporaryName(path.filename().string()) || !removeIfAbandoned(path, minimumAge)) return false;
    logUnfinishedSaveRemoved(store, path);
    return true;
}

namespace {

std::mutex& workingFoldersLock() {
    // A function-local static is built on first use, so the mutex is ready even for a caller that
    // runs during static initialisation.
    static std::mutex lock;
    return lock;
}

}  // namespace

// Holding the lock stops removeEmptyWorkingFolders from deleting a new, still empty parent before
// its child is made. `checkFirst` runs under the same lock, so it must not call either function,
// as the mutex is not recursive; if it throws, no folder is created.
void createWorkingFolder(const std::filesystem::path& directory, const std::function<void()>& checkFirst) {
    const std::lock_guard guard(workingFoldersLock());
    if (checkFirst) checkFirst();
    std::filesystem::create_directories(directory);
}

// Removes empty folders from `directory` upwards, stopping below root. For root "/w" and directory
// "/w/a/b" the relative path has two components, so "/w/a/b" and then "/w/a" are tried, but not
// "/w".
void removeEmptyWorkingFolders(const std::filesystem::path& root, const std::filesystem::path& directory) {
    const auto relative = directory.lexically_relative(root);
    // Refuses root itself and paths outside it, where walking up would reach folders that do not
    // belong to root.
    if (relative.empty() || relative == "." || *relative.begin() == "..") return;
    const std::lock_guard guard(workingFoldersLock());
    auto folder = directory;
    for (auto component = relative.begin(); component != relative.end(); ++component) {
        std::error_code error;
        const auto status = std::filesystem::symlink_status(folder, error);
        // A folder that is already gone is skipped and its parent still tried; a file or a
        // symbolic link in its place ends the walk.
        if (std::filesystem::exists(status)) {
            if (!std::filesystem::is_directory(status)) return;
            if (!std::filesystem::remove(folder, error)) return;  // not empty
        }
        folder = folder.parent_path();
    }
}

}  // namespace plovtern

#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plovtern {

// How the temporary sibling of an atomic write is named: "<name>.<UUID>.tmp", or hidden as
// ".<name>.<UUID>.tmp" for files whose folder the user may look into.
enum class AtomicTemporaryName { plain, hidden };

// Replaces the file at target with bytes so that readers see either the old or the new content,
// never a mix: writes a sibling temporary (named as `naming` says), fsyncs it, renames it over
// target and fsyncs the folder. The parent folder must exist; nothing else is created. On failure
// the temporary is removed and std::filesystem::filesystem_error names the path. Once the rename
// is done the write has happened: a folder that cannot be synced after it is logged, not thrown.
void writeAtomically(const std::filesystem::path& target, std::string_view bytes,
                     AtomicTemporaryName naming = AtomicTemporaryName::plain);

// The whole file; throws std::filesystem::filesystem_error on any failure.
std::string readFile(const std::filesystem::path& path);

// The whole file at `relative` below `root`, opened one folder at a time without following a symbolic link
// (the root included): a link on the way fails as the system reports it (ELOOP or ENOTDIR). `relative` must
// be a plain relative path, without "." or ".." segments. Throws std::filesystem::filesystem_error.
std::string readFileBeneath(const std::filesystem::path& root, const std::filesystem::path& relative);

// Copies the bytes of a store file that does not decode aside, so the next save, which replaces the file,
// loses nothing: to "<file>.corrupt", or where that holds other bytes, to the first free one of
// "<file>.corrupt.2", "<file>.corrupt.3", ... An earlier copy is never replaced; one that holds these very
// bytes already is the copy. A new copy is made with exactly `permissions` whatever the umask (from its first
// byte on, so the copy of a secret is never readable by others), or as writeAtomically makes files when none
// are given. Where the copy is, or why none could be made.
inline constexpr int maximumCorruptStoreFileCopies = 100;
struct CorruptStoreFileCopy {
    std::filesystem::path aside;
    std::optional<std::string> failure;  // none: the copy is in place
};
CorruptStoreFileCopy keepCorruptStoreFileAside(const std::filesystem::path& file, std::string_view bytes,
                                               std::optional<std::filesystem::perms> permissions = std::nullopt);
// For an entry at `file` that cannot be read at all (no permission, a folder): moves it to the first of the
// same names that is free, never over an earlier copy. Where it went, or why it could not be moved.
CorruptStoreFileCopy moveStoreFileAside(const std::filesystem::path& file);

// nullopt when nothing exists at path; other failures (a folder, no permission) still throw.
std::optional<std::string> readFileIfExists(const std::filesystem::path& path);

// Whether anything is at path, a symbolic link counting as itself (a dangling one included);
// a path that cannot be examined counts as nothing there.
bool existsAt(const std::filesystem::path& path);

// Swaps the two entries (folders or files) in one step where the file system can (renameat2
// with RENAME_EXCHANGE). Elsewhere `second` steps aside to `aside`, `first` takes its place and
// the old `second` moves to `first`, each a rename; a failure of the middle step puts `second`
// back. Throws std::filesystem::filesystem_error.
void exchangeDirectories(const std::filesystem::path& first, const std::filesystem::path& second,
                         const std::filesystem::path& aside);

// Enough of a file's identity to notice that it was replaced or rewritten.
struct FileSignature {
    std::uint64_t size = 0;
    // Creation time where the file system records it, else the status-change time.
    std::int64_t birthTimeNanoseconds = 0;
    std::int64_t modificationTimeNanoseconds = 0;
    // Which file it is, and when its content, name or attributes last changed: a file swapped in under
    // the same name, or rewritten in place, differs here even when size and dates were kept.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t statusChangeTimeNanoseconds = 0;

    friend bool operator==(const FileSignature&, const FileSignature&) = default;
};

// Follows symbolic links; nullopt when the file cannot be examined (missing, no permission).
std::optional<FileSignature> fileSignature(const std::filesystem::path& path);

// How long a temporary of an atomic write must have gone unchanged before a sweep takes it for abandoned: no
// save in flight takes anywhere near this long, so a younger one may still be another process's.
inline constexpr std::chrono::seconds abandonedAtomicTemporaryAge{10 * 60};

// Whether nothing at `path` has changed for at least `minimumAge`: its own modification time and, for a folder,
// that of everything below it (work in flight writes inside its folder, not to the folder itself). Links are
// never followed; each counts by its own time. A time in the future (a clock set back) counts as a change now,
// and so does anything that cannot be examined.
bool unchangedFor(const std::filesystem::path& path, std::chrono::seconds minimumAge);

// Whether `name` is one writeAtomically gives the temporary of some file beside it: "<name>.<UUID>.tmp" with a
// name of at least one character and the UUID in upper case (a hidden temporary is one whose name begins
// with ".").
bool isAtomicTemporaryName(std::string_view name);

// Removes what interrupted atomic writes of `target` left behind: the siblings named exactly as writeAtomically
// names its temporaries for `naming` ("<name>.<UUID>.tmp" or ".<name>.<UUID>.tmp", the UUID in upper case)
// that are regular files last modified at least `minimumAge` ago. Anything else, and whatever cannot be
// examined or removed, is left as it is. Returns the removed paths.
std::vector<std::filesystem::path> removeAbandonedAtomicTemporaries(
    const std::filesystem::path& target, AtomicTemporaryName naming,
    std::chrono::seconds minimumAge = abandonedAtomicTemporaryAge);

// What every store that writes atomically does when it first opens its file, before any save of its own has
// begun: removeAbandonedAtomicTemporaries for `target`, with a log line "Plovtern <store> removed an unfinished
// save: <name>" for each temporary removed.
void sweepAbandonedAtomicTemporaries(const std::filesystem::path& target, AtomicTemporaryName naming,
                                     std::string_view store);
// The same for one entry that a sweep of a whole tree meets, where no one file names the temporaries: removes
// `path` when its name is a temporary's (isAtomicTemporaryName) and it is a regular file unchanged for at least
// `minimumAge` (none: whatever its age, for a caller that knows no one else writes there), with the same log
// line. Whether it was removed.
bool sweepAbandonedAtomicTemporary(const std::filesystem::path& path, std::string_view store,
                                   std::optional<std::chrono::seconds> minimumAge = abandonedAtomicTemporaryAge);

// Working folders below one shared root (downloads of installs running side by side). Creating one and
// removing the ones left empty take the same process-wide lock, so a clean-up never takes away a parent
// another install is just creating its own folder in.
//
// create_directories for `directory`, under that lock, once `checkFirst` (when given) has returned. The check runs
// under the lock too, so it sees the folders on the way as the creation will: a check that resolves the path (where
// its links lead) cannot find a parent gone that a clean-up takes away an instant later. Throws what the check
// throws, or std::filesystem::filesystem_error.
void createWorkingFolder(const std::filesystem::path& directory, const std::function<void()>& checkFirst = {});
// Removes `directory` when it holds nothing (a kept file stays) and then each parent it leaves empty, up to but
// not including `root`. Only empty folders go, so a folder still in use ends the walk; a `directory` not
// strictly below `root`, or anything that is not a folder, is left alone. Never throws.
void removeEmptyWorkingFolders(const std::filesystem::path& root, const std::filesystem::path& directory);

}  // namespace plovtern

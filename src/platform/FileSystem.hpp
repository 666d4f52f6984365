#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plovtern {

// Replaces the file at target with bytes so that readers see either the old or the new content,
// never a mix: writes a sibling "<name>.<UUID>.tmp", fsyncs it, renames it over target and fsyncs
// the folder. The parent folder must exist; nothing else is created. On failure the temporary is
// removed and std::filesystem::filesystem_error names the path.
void writeAtomically(const std::filesystem::path& target, std::string_view bytes);

// The whole file; throws std::filesystem::filesystem_error on any failure.
std::string readFile(const std::filesystem::path& path);

// nullopt when nothing exists at path; other failures (a folder, no permission) still throw.
std::optional<std::string> readFileIfExists(const std::filesystem::path& path);

// Whether anything is at path, a symbolic link counting as itself (a dangling one included);
// a path that cannot be examined counts as nothing there.
bool existsAt(const std::filesystem::path& path);

// Enough of a file's identity to notice that it was replaced or rewritten.
struct FileSignature {
    std::uint64_t size = 0;
    // Creation time where the file system records it, else the status-change time.
    std::int64_t birthTimeNanoseconds = 0;
    std::int64_t modificationTimeNanoseconds = 0;

    friend bool operator==(const FileSignature&, const FileSignature&) = default;
};

// Follows symbolic links; nullopt when the file cannot be examined (missing, no permission).
std::optional<FileSignature> fileSignature(const std::filesystem::path& path);

}  // namespace plovtern

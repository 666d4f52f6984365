#pragma once

// What the device's two local stores share about their files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plovtern {

// Copies the bytes of a store file that does not decode to "<file>.corrupt" (atomically, replacing an earlier
// copy), so the next save, which replaces the file, loses nothing. Where the copy went, or why it failed.
struct CorruptStoreFileCopy {
    std::filesystem::path aside;
    std::optional<std::string> failure;  // none: the copy is in place
};
CorruptStoreFileCopy keepCorruptStoreFileAside(const std::filesystem::path& file, std::string_view bytes);

}  // namespace plovtern

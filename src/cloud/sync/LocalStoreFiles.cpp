/*
 * Puts undecodable store bytes beside their file; a std::exception from the write comes back in
 * the result instead of being thrown.
 */
#include "cloud/sync/LocalStoreFiles.hpp"

#include <exception>

#include "platform/FileSystem.hpp"

namespace plovtern {

CorruptStoreFileCopy keepCorruptStoreFileAside(const std::filesystem::path& file, std::string_view bytes) {
    CorruptStoreFileCopy copy{file, std::nullopt};
    // Appends to the whole name: a.json gives a.json.corrupt.
    copy.aside += ".corrupt";
    try {
        writeAtomically(copy.aside, bytes, AtomicTemporaryName::hidden);
    } catch (const std::exception& error) {
        copy.failure = error.what();
    }
    return copy;
}

}  // namespace plovtern

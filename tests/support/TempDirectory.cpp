/*
 * Creates the folder in the constructor, which throws on failure, and clears it in the destructor,
 * which drops filesystem errors through an error_code.
 */
#include "support/TempDirectory.hpp"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace plovtern::testing {

TempDirectory::TempDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "plovtern-test-XXXXXX").string();
    // Overwrites the X's in place, so `pattern` then holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
}

TempDirectory::~TempDirectory() {
    std::error_code ignored;
    // Tests may leave read-only folders behind; make them writable so removal can finish.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // Runs before the iterator descends, so a locked folder can be entered. Links are skipped
        // because permissions would change their target.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace plovtern::testing

#pragma once

// A test program that includes this runs with a temporary folder of its own: before main, TMPDIR names a fresh
// folder under the system's temporary folder, removed with everything in it when the program ends. What the
// code under test puts into "the temporary folder", and what its start-up sweeps there, is then the program's
// own, never another process's (a user's crashed run, another test program's).

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace plovtern::testing {

inline const std::filesystem::path ownTemporaryFolder = [] {
    std::error_code error;
    auto parent = std::filesystem::temp_directory_path(error);
    if (error) parent = "/tmp";
    std::string pattern = (parent / "plovtern-tests-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    ::setenv("TMPDIR", pattern.c_str(), 1);
    // Kept apart from the variable, which may be destroyed before the handler runs.
    static const std::string* const removedAtExit = new std::string(pattern);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(*removedAtExit, ignored);
    });
    return std::filesystem::path(pattern);
}();

}  // namespace plovtern::testing

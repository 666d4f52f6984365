#pragma once

// The build tree a test runs against, and the folder in it where tests leave what a person may want to look at
// after a run (screenshots). A test writes nowhere else but its own temporary folders.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace plovtern::testing {

// PLOVTERN_BUILD_DIR when set (CTest sets it), else the tree the test was built in.
inline std::filesystem::path buildTreeDirectory() {
    const char* fromEnvironment = std::getenv("PLOVTERN_BUILD_DIR");
    return fromEnvironment != nullptr && *fromEnvironment != '\0' ? std::filesystem::path(fromEnvironment)
                                                                   : std::filesystem::path(PLOVTERN_TEST_BUILD_DIR);
}

// "<build tree>/test-screenshots/<name>"; the folder is made when missing.
inline std::filesystem::path screenshotPath(const std::string& name) {
    const auto folder = buildTreeDirectory() / "test-screenshots";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    return folder / name;
}

}  // namespace plovtern::testing

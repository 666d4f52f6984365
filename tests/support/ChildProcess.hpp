#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace plovtern::testing {

// Runs body in a forked child and answers what it returned (0-255), or -1 when the child did not exit on its
// own. The child ends with _exit: no exit handlers and no test framework teardown run there, so body reports
// through its result (and stderr), never through EXPECT.
int runInChild(const std::function<int()>& body);

// Gives up root for the rest of the calling process, so that file permissions bind it as they bind a user;
// nothing happens for a process that is not root. Only ever call it in a child of runInChild. False when the
// rights could not be given up.
bool giveUpRoot();

// A new folder `name` below `parent` that the process can still write after giveUpRoot: as root it belongs
// to the unprivileged user, and the folders up to it let that user through.
std::filesystem::path folderForUnprivilegedUse(const std::filesystem::path& parent, const std::string& name);

}  // namespace plovtern::testing

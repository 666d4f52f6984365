/*
 * Runs part of a test in a forked process that can shed root; only an exit code comes back. As
 * root, the folder must be prepared before the child drops its rights, since handing it over takes
 * root. Both steps take their ids from one helper, so the child ends up owning the folder.
 */
#include "support/ChildProcess.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

namespace plovtern::testing {

namespace {

// "nobody", or its customary ids where the user database lacks it.
std::pair<uid_t, gid_t> unprivilegedIds() {
    if (const passwd* entry = ::getpwnam("nobody")) return {entry->pw_uid, entry->pw_gid};
    return {65534, 65534};
}

}  // namespace

int runInChild(const std::function<int()>& body) {
    // Empties the stdio buffers before the fork; otherwise the child would inherit pending text
    // and print it a second time.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        int result = 255;
        try {
            result = body();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "child failed: %s\n", error.what());
        } catch (...) {
            std::fprintf(stderr, "child failed\n");
        }
        std::fflush(nullptr);
        ::_exit(result);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // An exit status keeps eight bits, so a body returning 256 reads as 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool giveUpRoot() {
    if (::geteuid() != 0) return true;
    const auto [user, group] = unprivilegedIds();
    // The user id goes last: once it is no longer root, the process may not change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(user) != 0) return false;
    return ::geteuid() != 0;
}

std::filesystem::path folderForUnprivilegedUse(const std::filesystem::path& parent, const std::string& name) {
    namespace fs = std::filesystem;
    const auto folder = parent / name;
    fs::create_directories(folder);
    if (::geteuid() != 0) return folder;
    const auto [user, group] = unprivilegedIds();
    if (::chown(folder.c_str(), user, group) != 0) {
        throw fs::filesystem_error("cannot hand the folder over", folder, std::error_code(errno, std::generic_category()));
    }
    // Everyone may pass through the folders above it inside the temporary folder (a test's own temporary
    // folder is made for its owner alone).
    const auto temporary = fs::temp_directory_path();
    // Walks upward from parent, ending at the temporary folder or at a folder whose path relative
    // to it starts with "..".
    for (auto above = parent; above != temporary && above.has_relative_path() &&
                              above.lexically_relative(temporary).string().rfind("..", 0) != 0;
         above = above.parent_path()) {
        fs::permissions(above, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    }
    return folder;
}

}  // namespace plovtern::testing

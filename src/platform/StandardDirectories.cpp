/*
 * Finds the user's home, data, cache and config folders, and strips relative paths from the
 * process's XDG variables. The constructor settles the home folder first, since the other folders
 * fall back to places below it. The stripping function shares no state with the class: it edits
 * the real process environment, while the class reads the Environment it is given.
 */
#include "platform/StandardDirectories.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Environment.hpp"

namespace plovtern {
namespace {

std::optional<std::filesystem::path> passwordDatabaseHome() {
    // sysconf gives -1 when it has no figure, so 16384 bytes serve as the first size.
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    struct passwd entry {};
    struct passwd* result = nullptr;
    // ERANGE means the record's strings did not fit, so the lookup repeats with twice the room.
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
        return std::nullopt;
    }
    // pw_dir points into buffer, so the path has to copy it before the function returns.
    return std::filesystem::path(result->pw_dir);
}

std::filesystem::path resolveHome(const Environment& environment, std::optional<std::filesystem::path> home) {
    if (home && !home->empty()) {
        return *home;
    }
    if (auto variable = environment.value("HOME"); variable && !variable->empty()) {
        return *variable;
    }
    if (auto fromDatabase = passwordDatabaseHome()) {
        return *fromDatabase;
    }
    throw std::runtime_error("no home folder: HOME is unset and the user has no password database entry");
}

// The XDG rules ignore relative values, as they would depend on the working folder.
std::filesystem::path baseDirectory(const Environment& environment, const char* variable,
                                    const std::filesystem::path& fallback) {
    if (auto value = environment.value(variable)) {
        std::filesystem::path path(*value);
        if (path.is_absolute()) {
            return path;
        }
    }
    return fallback;
}

}  // namespace

// home_ must stay declared before the other members: they are initialised in declaration order and
// their fallbacks read it.
StandardDirectories::StandardDirectories(const Environment& environment, std::optional<std::filesystem::path> home)
    : home_(resolveHome(environment, std::move(home))),
      dataHome_(baseDirectory(environment, "XDG_DATA_HOME", home_ / ".local" / "share")),
      cacheHome_(baseDirectory(environment, "XDG_CACHE_HOME", home_ / ".cache")),
      configHome_(baseDirectory(environment, "XDG_CONFIG_HOME", home_ / ".config")) {}

void removeRelativeXDGPathsFromEnvironment() {
    for (const char* variable :
         {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && value[0] != '/') ::unsetenv(variable);
    }
    for (const char* variable : {"XDG_DATA_DIRS", "XDG_CONFIG_DIRS"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr) continue;
        std::string kept;
        const std::string_view list(value);
        // For "/a:b:/c" the entries start at 0, 3 and 5, "b" is dropped and kept becomes "/a:/c".
        // After the last entry end is list.size(), so start moves past it and the loop ends.
        for (std::size_t start = 0; start <= list.size();) {
            const auto end = std::min(list.find(':', start), list.size());
            const auto entry = list.substr(start, end - start);
            if (entry.starts_with('/')) {
                if (!kept.empty()) kept += ':';
                kept += entry;
            }
            start = end + 1;
        }
        // list views the environment's own string, so it must not be read once the variable is
        // changed below.
        if (kept == list) continue;
        // With no entry left, the rules' own defaults apply.
        if (kept.empty()) {
            ::unsetenv(variable);
        } else {
            ::setenv(variable, kept.c_str(), 1);
        }
    }
}

}  // namespace plovtern

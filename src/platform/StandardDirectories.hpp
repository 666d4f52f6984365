#pragma once

#include <filesystem>
#include <optional>

namespace plovtern {

class Environment;

// The per-user folders, following the XDG base directory rules. Nothing is created here.
class StandardDirectories {
public:
    // home overrides $HOME and the password database. Throws std::runtime_error when no home
    // folder can be found at all.
    explicit StandardDirectories(const Environment& environment, std::optional<std::filesystem::path> home = {});

    const std::filesystem::path& home() const { return home_; }
    // $XDG_DATA_HOME when set to an absolute path, else ~/.local/share.
    const std::filesystem::path& dataHome() const { return dataHome_; }
    // $XDG_CACHE_HOME when set to an absolute path, else ~/.cache.
    const std::filesystem::path& cacheHome() const { return cacheHome_; }
    // $XDG_CONFIG_HOME when set to an absolute path, else ~/.config.
    const std::filesystem::path& configHome() const { return configHome_; }

    // What macOS calls "Application Support".
    const std::filesystem::path& applicationSupport() const { return dataHome_; }
    // What macOS calls "Caches".
    const std::filesystem::path& caches() const { return cacheHome_; }

private:
    std::filesystem::path home_;
    std::filesystem::path dataHome_;
    std::filesystem::path cacheHome_;
    std::filesystem::path configHome_;
};

// The XDG base directory rules call a relative path in their variables invalid, to be ignored. Removes such
// values from the process environment, and the relative entries from the search path lists, so that the
// libraries and the processes started from here ignore them as StandardDirectories does instead of reading and
// writing below whatever the working folder is. Call it before any other thread runs.
void removeRelativeXDGPathsFromEnvironment();

}  // namespace plovtern

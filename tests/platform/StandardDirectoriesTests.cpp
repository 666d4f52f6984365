/*
 * Checks where per-user folders are resolved from and how relative XDG paths are handled. The
 * first two tests pass variables and a home folder straight to StandardDirectories, so their
 * expected paths do not depend on the real environment, apart from the fallback to the password
 * database. The last test changes real environment variables, so each of its cases runs in a child
 * process and hands its verdict back as a number.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Environment.hpp"
#include "platform/StandardDirectories.hpp"
#include "support/ChildProcess.hpp"

namespace plovtern {
namespace {

using Path = std::filesystem::path;

TEST(StandardDirectoriesTest, FollowsXDGVariablesOnlyWhenAbsolute) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> variables;
        Path data;
        Path cache;
        Path config;
    };
    // Each variable is judged on its own: in the last row the empty data and cache values fall
    // back to the home folder while the absolute config value is used. "~/.config" counts as
    // relative, since the tilde is not expanded and the value does not start with a slash.
    const std::vector<Case> cases = {
        {"defaults", {}, "/home/pet/.local/share", "/home/pet/.cache", "/home/pet/.config"},
        {"all set",
         {{"XDG_DATA_HOME", "/xdg/data"}, {"XDG_CACHE_HOME", "/xdg/cache"}, {"XDG_CONFIG_HOME", "/xdg/config"}},
         "/xdg/data",
         "/xdg/cache",
         "/xdg/config"},
        {"relative ignored",
         {{"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "./cache"}, {"XDG_CONFIG_HOME", "~/.config"}},
         "/home/pet/.local/share",
         "/home/pet/.cache",
         "/home/pet/.config"},
        {"empty ignored",
         {{"XDG_DATA_HOME", ""}, {"XDG_CACHE_HOME", ""}, {"XDG_CONFIG_HOME", "/xdg/config"}},
         "/home/pet/.local/share",
         "/home/pet/.cache",
         "/xdg/config"},
    };
    for (const Case& testCase : cases) {
        const StandardDirectories directories(Environment(testCase.variables), Path("/home/pet"));
        EXPECT_EQ(directories.home(), "/home/pet") << testCase.name;
        EXPECT_EQ(directories.dataHome(), testCase.data) << testCase.name;
        EXPECT_EQ(directories.cacheHome(), testCase.cache) << testCase.name;
        EXPECT_EQ(directories.configHome(), testCase.config) << testCase.name;
        // These two have no column of their own because they must equal the data and cache
        // folders.
        EXPECT_EQ(directories.applicationSupport(), testCase.data) << testCase.name;
        EXPECT_EQ(directories.caches(), testCase.cache) << testCase.name;
    }
}

TEST(StandardDirectoriesTest, HomeComesFromOverrideThenHOMEThenPasswordDatabase) {
    const Environment withHome({{"HOME", "/from/env"}});
    EXPECT_EQ(StandardDirectories(withHome, Path("/injected")).home(), "/injected");
    EXPECT_EQ(StandardDirectories(withHome).home(), "/from/env");
    EXPECT_EQ(StandardDirectories(withHome).configHome(), "/from/env/.config");

    const passwd* entry = ::getpwuid(::getuid());
    // An account can lack an entry, for example under an arbitrary user id in a container. The
    // skip returns before entry is dereferenced, and the checks above have already run.
    if (entry == nullptr) {
        GTEST_SKIP() << "this user has no password database entry";
    }
    EXPECT_EQ(StandardDirectories(Environment()).home(), Path(entry->pw_dir));
    // An empty HOME counts as unset.
    EXPECT_EQ(StandardDirectories(Environment({{"HOME", ""}})).home(), Path(entry->pw_dir));
}

// A relative path in an XDG variable is no path at all: the process drops it from its environment, so that the
// libraries it loads (GLib, GTK, the web engine, fontconfig) and the processes it starts do not read and write
// below the working folder. Absolute values and entries stay as they were.
TEST(StandardDirectoriesTest, RelativeXDGPathsLeaveTheProcessEnvironment) {
    struct Case {
        const char* variable;
        const char* value;
        // An empty optional means the variable must be unset, not merely empty.
        std::optional<std::string> after;
    };
    // Lists are filtered entry by entry, in order: "share:/usr/share:./local:/usr/local/share"
    // loses "share" and "./local". "etc:xdg" keeps no entry, so the whole variable goes. HOME is
    // not an XDG variable and stays even when relative.
    const std::vector<Case> cases = {
        {"XDG_DATA_HOME", "data", std::nullopt},
        {"XDG_CONFIG_HOME", "./config", std::nullopt},
        {"XDG_CACHE_HOME", "~/.cache", std::nullopt},
        {"XDG_STATE_HOME", "state/", std::nullopt},
        {"XDG_RUNTIME_DIR", "", std::nullopt},
        {"XDG_DATA_DIRS", "share:/usr/share:./local:/usr/local/share", "/usr/share:/usr/local/share"},
        {"XDG_CONFIG_DIRS", "etc:xdg", std::nullopt},
        {"HOME", "relative-home", "relative-home"},
        {"XDG_DATA_HOME", "/abs/data", "/abs/data"},
        {"XDG_CONFIG_DIRS", "/etc/xdg:/opt/xdg", "/etc/xdg:/opt/xdg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        // In a child, so that this process's own environment stays as it was.
        const int result = testing::runInChild([&] {
            ::setenv(c.variable, c.value, 1);
            removeRelativeXDGPathsFromEnvironment();
            const char* after = std::getenv(c.variable);
            if (!c.after) return after == nullptr ? 0 : 1;
            // The null test must come first, because comparing a std::string with a null pointer
            // is undefined.
            return after != nullptr && *c.after == after ? 0 : 1;
        });
        EXPECT_EQ(result, 0);
    }
}

}  // namespace
}  // namespace plovtern

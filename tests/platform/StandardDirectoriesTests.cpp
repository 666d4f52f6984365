#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "platform/Environment.hpp"
#include "platform/StandardDirectories.hpp"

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
    if (entry == nullptr) {
        GTEST_SKIP() << "this user has no password database entry";
    }
    EXPECT_EQ(StandardDirectories(Environment()).home(), Path(entry->pw_dir));
    EXPECT_EQ(StandardDirectories(Environment({{"HOME", ""}})).home(), Path(entry->pw_dir));
}

}  // namespace
}  // namespace plovtern

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/ProcessTemporaryFolder.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

namespace fs = std::filesystem;
using testing::TempDirectory;

constexpr std::string_view prefix = "plovtern-generation-";

fs::file_time_type agedBy(std::chrono::seconds age) {
    return fs::file_time_type::clock::now() - age - std::chrono::seconds(5);
}

std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> result;
    for (const auto& entry : fs::directory_iterator(folder)) result.insert(entry.path().filename().string());
    return result;
}

TEST(ProcessTemporaryFolderTest, NamingMakesNothingTheFirstUseMakesAPrivateFolderAndQuitRemovesIt) {
    TempDirectory parent;
    ProcessTemporaryFolder folder(parent.path(), std::string(prefix));
    EXPECT_EQ(folder.path().parent_path(), parent.path());
    EXPECT_TRUE(folder.path().filename().string().starts_with(prefix));
    EXPECT_TRUE(fs::is_empty(parent.path())) << "naming the folder makes nothing";
    EXPECT_FALSE(folder.isMade());

    EXPECT_EQ(folder.make(), folder.path());
    EXPECT_EQ(folder.make(), folder.path());
    EXPECT_TRUE(folder.isMade());
    EXPECT_EQ(fs::status(folder.path()).permissions() & fs::perms::all, fs::perms::owner_all);
    std::ofstream(folder.path() / "copy.png") << "bytes";
    fs::create_directory(folder.path() / "previews");
    std::ofstream(folder.path() / "previews" / "p.png") << "bytes";

    folder.remove();
    EXPECT_TRUE(fs::is_empty(parent.path()));
    EXPECT_FALSE(folder.isMade());
    // Used again after all (a late request during the quit): a fresh folder at the same path.
    EXPECT_EQ(folder.make(), folder.path());
    EXPECT_TRUE(fs::is_directory(folder.path()));
}

TEST(ProcessTemporaryFolderTest, APathSomeoneElseMadeFirstIsNotUsed) {
    TempDirectory parent;
    ProcessTemporaryFolder folder(parent.path(), std::string(prefix));
    fs::create_directory(folder.path());
    std::ofstream(folder.path() / "planted") << "x";
    EXPECT_THROW(folder.make(), fs::filesystem_error);
    EXPECT_TRUE(fs::exists(folder.path() / "planted"));
}

// What a crash left is swept at the next start; a folder another running instance holds never is, however
// old, and nothing that is not ours by name and kind is touched.
TEST(ProcessTemporaryFolderTest, TheSweepRemovesAbandonedFoldersAndNeverALiveOne) {
    TempDirectory parent;
    const auto abandonedAge = ProcessTemporaryFolder::lockFreeAbandonedAge;

    // Live: held by another owner (a lock on another open file description conflicts like another process's).
    ProcessTemporaryFolder live(parent.path(), std::string(prefix));
    live.make();
    fs::last_write_time(live.path() / std::string(ProcessTemporaryFolder::lockFileName), agedBy(abandonedAge));
    fs::last_write_time(live.path(), agedBy(abandonedAge));

    // Its owner died: the lock file is there, nobody holds it.
    const auto crashed = parent / (std::string(prefix) + "crashed");
    fs::create_directory(crashed);
    std::ofstream(crashed / std::string(ProcessTemporaryFolder::lockFileName));
    std::ofstream(crashed / "preview.png") << "bytes";
    fs::last_write_time(crashed / std::string(ProcessTemporaryFolder::lockFileName),
                        agedBy(ProcessTemporaryFolder::unlockedGraceAge));

    // Its lock file was made a moment ago: its owner is about to lock it.
    const auto starting = parent / (std::string(prefix) + "starting");
    fs::create_directory(starting);
    std::ofstream(starting / std::string(ProcessTemporaryFolder::lockFileName));

    // Without a lock file (an earlier version's empty folder): swept once it has not changed for long.
    const auto oldEmpty = parent / (std::string(prefix) + "Ab12Cd");
    fs::create_directory(oldEmpty);
    fs::last_write_time(oldEmpty, agedBy(abandonedAge));
    const auto recentEmpty = parent / (std::string(prefix) + "Ef34Gh");
    fs::create_directory(recentEmpty);

    // Not ours by name or by kind.
    const auto otherName = parent / "plovtern-other-xyz";
    fs::create_directory(otherName);
    fs::last_write_time(otherName, agedBy(abandonedAge));
    const auto file = parent / (std::string(prefix) + "file");
    std::ofstream(file) << "x";
    fs::last_write_time(file, agedBy(abandonedAge));
    const auto target = parent / "elsewhere";
    fs::create_directory(target);
    std::ofstream(target / "keep") << "x";
    const auto link = parent / (std::string(prefix) + "link");
    fs::create_directory_symlink(target, link);

    const auto removed = ProcessTemporaryFolder::sweepAbandoned(parent.path(), prefix);
    EXPECT_EQ(std::set<fs::path>(removed.begin(), removed.end()), (std::set<fs::path>{crashed, oldEmpty}));
    EXPECT_EQ(names(parent.path()),
              (std::set<std::string>{live.path().filename().string(), "plovtern-generation-starting",
                                     "plovtern-generation-Ef34Gh", "plovtern-other-xyz", "plovtern-generation-file",
                                     "elsewhere", "plovtern-generation-link"}));
    EXPECT_TRUE(fs::exists(target / "keep"));
    // The live owner still holds its folder.
    EXPECT_TRUE(live.isMade());
    EXPECT_EQ(live.make(), live.path());
    EXPECT_TRUE(fs::exists(live.path() / std::string(ProcessTemporaryFolder::lockFileName)));

    const int descriptor = ::open((live.path() / std::string(ProcessTemporaryFolder::lockFileName)).c_str(), O_RDONLY);
    ASSERT_GE(descriptor, 0);
    EXPECT_NE(::flock(descriptor, LOCK_EX | LOCK_NB), 0) << "held while its owner lives";
    ::close(descriptor);
}

TEST(ProcessTemporaryFolderTest, AFolderWhoseOwnerEndedWithoutRemovingItIsSweptNextTime) {
    TempDirectory parent;
    fs::path left;
    {
        ProcessTemporaryFolder owner(parent.path(), std::string(prefix));
        left = owner.make();
        std::ofstream(left / "copy.png") << "bytes";
    }  // the owner goes without remove(), as a killed process does: the lock goes with it
    fs::last_write_time(left / std::string(ProcessTemporaryFolder::lockFileName),
                        agedBy(ProcessTemporaryFolder::unlockedGraceAge));
    EXPECT_EQ(ProcessTemporaryFolder::sweepAbandoned(parent.path(), prefix), std::vector<fs::path>{left});
    EXPECT_TRUE(fs::is_empty(parent.path()));
}

}  // namespace
}  // namespace plovtern

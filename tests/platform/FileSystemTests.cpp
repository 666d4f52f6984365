/*
 * Checks the file operations that stores and installs rely on: atomic writes, copies of corrupt
 * files, folder exchange, signatures, reads that refuse links, sweeps of leftover temporaries and
 * the handling of working folders. Each test builds real entries in a TempDirectory of its own,
 * runs the operation and compares both the outcome and what is left on disk. Two tests need more
 * than one actor: a child process without root rights for a permission failure, and a second
 * thread for a race between creating and removing folders.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "PlainFileTesting.hpp"
#include "platform/FileSystem.hpp"
#include "support/CapturedLog.hpp"
#include "support/ChildProcess.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

using testing::TempDirectory;
using testing::writePlain;

// Lists the names directly inside a folder without descending. A set makes the comparison
// independent of the order in which the file system returns them, and an unexpected leftover shows
// up as an extra name.
std::set<std::string> entries(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

TEST(FileSystemTest, WriteAtomicallyCreatesAndReplacesLeavingNoTemporary) {
    TempDirectory directory;
    const auto target = directory / "settings.json";

    writeAtomically(target, "first");
    EXPECT_EQ(readFile(target), "first");

    // The explicit length keeps the leading zero byte, where a plain C string would end at once.
    // The seven bytes are 00, 01, FF and the four letters of "tail".
    const std::string binary("\0\x01\xFFtail", 7);
    writeAtomically(target, binary);
    EXPECT_EQ(readFile(target), binary);

    writeAtomically(target, "");
    EXPECT_EQ(readFile(target), "");

    // Three writes later only the target remains, so none of them left its temporary behind.
    EXPECT_EQ(entries(directory.path()), std::set<std::string>{"settings.json"});
}

// The rename is what replaces the file: once it is done, a folder that cannot be synced is a log line, and the
// caller learns that its write happened.
TEST(FileSystemTest, AFolderThatCannotBeSyncedAfterTheRenameIsLoggedNotAFailedWrite) {
    TempDirectory directory;
    const auto folder = testing::folderForUnprivilegedUse(directory.path(), "store");
    const auto target = folder / "state.json";
    writePlain(target, "old");
    // Its owner may still make and rename entries in it, but not open it to sync it.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_write | std::filesystem::perms::owner_exec);

    // Root ignores permission bits, so the rights are given up first, and in a child process so
    // that the test process keeps its own. The result tells the failures apart: 100 when root
    // could not be given up, 1 when the write threw, 2 when the log line was missing.
    const int result = testing::runInChild([&] {
        if (!testing::giveUpRoot()) return 100;
        testing::CapturedLog log;
        try {
            writeAtomically(target, "new");
        } catch (const std::exception&) {
            return 1;
        }
        return log.contains("Plovtern wrote state.json but could not open its folder to sync it: ") ? 0 : 2;
    });
    EXPECT_EQ(result, 0);
    // Listing the folder below needs read permission, which was taken away above.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    EXPECT_EQ(readFile(target), "new");
    EXPECT_EQ(entries(folder), std::set<std::string>{"state.json"});
}

TEST(FileSystemTest, ACorruptFileCopyNeverReplacesAnEarlierOne) {
    TempDirectory directory;
    const auto file = directory / "store.json";
    // Builds the expected name: the first copy has no number and the second ends in ".2", so there
    // is no ".1".
    const auto aside = [&](const std::string& suffix) { return directory / ("store.json.corrupt" + suffix); };
    // The steps run in order in one folder and depend on the copies left by those before. The last
    // one offers the second bytes again while three copies exist and must be led back to ".2", so
    // a match is sought by content among all copies, not just in the first or the latest.
    const struct {
        const char* name;
        std::string bytes;
        std::filesystem::path expected;
    } steps[] = {
        {"a first copy", "first damage", aside("")},
        {"the same bytes again are the same copy", "first damage", aside("")},
        {"other bytes take the next free name", "second damage", aside(".2")},
        {"and so on", "third damage", aside(".3")},
        {"each earlier copy is still found", "second damage", aside(".2")},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const auto copy = keepCorruptStoreFileAside(file, step.bytes);
        // The streamed message is evaluated only when the expectation fails, so failure is
        // dereferenced only when it holds something.
        EXPECT_FALSE(copy.failure) << *copy.failure;
        EXPECT_EQ(copy.aside, step.expected);
        EXPECT_EQ(readFile(step.expected), step.bytes);
    }
    EXPECT_EQ(readFile(aside("")), "first damage");
    EXPECT_EQ(entries(directory.path()),
              (std::set<std::string>{"store.json.corrupt", "store.json.corrupt.2", "store.json.corrupt.3"}));

    // Something else in the first copy's place (a folder) is passed over, never replaced.
    TempDirectory other;
    // The entry inside lets the last check show that the folder kept its content and was not
    // swapped for an empty one.
    std::filesystem::create_directories(other / "store.json.corrupt" / "held");
    const auto copy = keepCorruptStoreFileAside(other / "store.json", "damage");
    EXPECT_FALSE(copy.failure);
    EXPECT_EQ(copy.aside, other / "store.json.corrupt.2");
    EXPECT_TRUE(std::filesystem::exists(other / "store.json.corrupt" / "held"));
}

// A copy of a secret's file is never readable by others, not even while it is written: with permissions asked for,
// the copy has exactly those whatever the umask; without, it is made as any saved file is.
TEST(FileSystemTest, ACorruptFileCopyTakesTheAskedPermissionsWhateverTheUmask) {
    using std::filesystem::perms;
    // With a umask of 0 a file made in the ordinary way ends up readable and writable by all,
    // 0666, which is what the row without asked permissions expects. The other row must stay at
    // 0600 under the same umask.
    const struct {
        const char* name;
        std::optional<perms> asked;
        perms expected;
    } cases[] = {
        {"owner only", perms::owner_read | perms::owner_write, perms::owner_read | perms::owner_write},
        {"none asked", std::nullopt,
         perms::owner_read | perms::owner_write | perms::group_read | perms::group_write | perms::others_read |
             perms::others_write},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory directory;
        // A umask of 0 strips no bits, so permissions that are too wide cannot be hidden by the
        // environment. The mask belongs to the whole process and is put back right after the call,
        // before an assertion can leave the test.
        const mode_t previous = ::umask(0);
        const auto copy = keepCorruptStoreFileAside(directory / "store.json", "damage", c.asked);
        ::umask(previous);
        ASSERT_FALSE(copy.failure) << *copy.failure;
        EXPECT_EQ(std::filesystem::status(copy.aside).permissions() & perms::mask, c.expected);
        EXPECT_EQ(entries(directory.path()), std::set<std::string>{"store.json.corrupt"});
    }
}

// What cannot be read at all cannot be copied: it steps aside itself, under the same names, never over a copy.
TEST(FileSystemTest, AnUnreadableStoreFileMovesToTheFirstFreeCopyName) {
    TempDirectory directory;
    const auto file = directory / "store.json";
    writePlain(directory / "store.json.corrupt", "first damage");
    // Takes the second name with a folder, so together with the file at the first name the next
    // free one is ".3".
    std::filesystem::create_directories(directory / "store.json.corrupt.2" / "held");
    // A folder in the store file's place stands for something that cannot be read as a file; its
    // inner entry shows later that it was moved whole.
    std::filesystem::create_directories(file / "inside");

    const auto moved = moveStoreFileAside(file);
    ASSERT_FALSE(moved.failure) << *moved.failure;
    EXPECT_EQ(moved.aside, directory / "store.json.corrupt.3");
    EXPECT_TRUE(std::filesystem::is_directory(directory / "store.json.corrupt.3" / "inside"));
    EXPECT_FALSE(existsAt(file));
    EXPECT_EQ(readFile(directory / "store.json.corrupt"), "first damage");
    EXPECT_TRUE(std::filesystem::exists(directory / "store.json.corrupt.2" / "held"));

    // The first call moved the entry away, so a second one reports a failure in its result instead
    // of throwing.
    EXPECT_TRUE(moveStoreFileAside(file).failure) << "nothing there to move";
}

TEST(FileSystemTest, ExchangeSwapsTwoFoldersAndLeavesNothingAside) {
    TempDirectory directory;
    std::filesystem::create_directories(directory / "new");
    std::filesystem::create_directories(directory / "live");
    writePlain(directory / "new" / "content", "new");
    writePlain(directory / "live" / "content", "old");

    // Both folders must exist beforehand. Afterwards each name holds the other's content, and the
    // third path, which the call may use on the way, is gone again.
    exchangeDirectories(directory / "new", directory / "live", directory / "aside");
    EXPECT_EQ(readFile(directory / "live" / "content"), "new");
    EXPECT_EQ(readFile(directory / "new" / "content"), "old");
    EXPECT_EQ(entries(directory.path()), (std::set<std::string>{"live", "new"}));

    // With one side missing the exchange throws, and the live folder must still be in place with
    // its content.
    EXPECT_THROW(exchangeDirectories(directory / "missing", directory / "live", directory / "aside"),
                 std::filesystem::filesystem_error);
    EXPECT_EQ(readFile(directory / "live" / "content"), "new");
}

TEST(FileSystemTest, WriteAtomicallyFailsWithThePathAndCleansUp) {
    TempDirectory directory;
    std::filesystem::create_directory(directory / "folder");
    writePlain(directory / "folder" / "keep.txt", "kept");

    struct Case {
        const char* name;
        std::filesystem::path target;
        std::filesystem::path watchedFolder;
    };
    const std::vector<Case> cases = {
        {"parent missing", directory / "missing" / "file.json", directory.path()},
        {"target is a folder", directory / "folder", directory.path()},
    };
    for (const Case& testCase : cases) {
        // Taken before the attempt, so the comparison after it catches a leftover temporary as
        // well as a lost entry.
        const auto before = entries(testCase.watchedFolder);
        try {
            writeAtomically(testCase.target, "data");
            ADD_FAILURE() << testCase.name << ": no exception";
        } catch (const std::filesystem::filesystem_error& error) {
            // The error names the target the caller passed, not a temporary file the caller knows
            // nothing of.
            EXPECT_EQ(error.path1(), testCase.target) << testCase.name;
            EXPECT_NE(std::string(error.what()).find(testCase.target.string()), std::string::npos) << error.what();
        }
        EXPECT_EQ(entries(testCase.watchedFolder), before) << testCase.name;
    }
    // A missing parent is an error and is not created on the way.
    EXPECT_FALSE(std::filesystem::exists(directory / "missing"));
    EXPECT_EQ(readFile(directory / "folder" / "keep.txt"), "kept");
}

TEST(FileSystemTest, ReadFileReportsMissingAndUnreadablePaths) {
    TempDirectory directory;
    writePlain(directory / "present.txt", "hello\nworld");

    EXPECT_EQ(readFile(directory / "present.txt"), "hello\nworld");
    EXPECT_EQ(readFileIfExists(directory / "present.txt"), "hello\nworld");
    EXPECT_EQ(readFileIfExists(directory / "absent.txt"), std::nullopt);

    // Caught by hand rather than with EXPECT_THROW because both the code and the path of the error
    // are checked.
    try {
        readFile(directory / "absent.txt");
        ADD_FAILURE() << "no exception";
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
        EXPECT_EQ(error.path1(), directory / "absent.txt");
    }
    // A folder exists, so "if exists" does not hide that it cannot be read as a file.
    EXPECT_THROW(readFileIfExists(directory.path()), std::filesystem::filesystem_error);
}

TEST(FileSystemTest, SignatureDescribesTheFile) {
    TempDirectory directory;
    const auto path = directory / "pet.webp";
    // A missing file has no signature, and asking for one does not throw.
    EXPECT_EQ(fileSignature(path), std::nullopt);

    writeAtomically(path, "12345");
    const auto first = fileSignature(path);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->size, 5u);
    // Two looks with no write between them must be equal, otherwise an untouched file would seem
    // changed.
    EXPECT_EQ(fileSignature(path), first);

    // Birth (or status-change) time is a real instant, not a placeholder.
    const auto now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The window runs from an hour ago to a minute ahead, which leaves room for clock differences
    // yet rules out zero. The 64-bit operand matters: 3600 times 1'000'000'000 does not fit in a
    // 32-bit int.
    EXPECT_GT(first->birthTimeNanoseconds, now - std::int64_t{3600} * 1'000'000'000);
    EXPECT_LE(first->birthTimeNanoseconds, now + std::int64_t{60} * 1'000'000'000);

    // The size goes from 5 to 9 bytes, so the signatures differ even if the clock is too coarse to
    // tell the two writes apart.
    writeAtomically(path, "123456789");
    const auto rewritten = fileSignature(path);
    ASSERT_TRUE(rewritten.has_value());
    EXPECT_EQ(rewritten->size, 9u);
    EXPECT_NE(rewritten, first);
}

TEST(FileSystemTest, SignatureCarriesModificationTimeInNanoseconds) {
    TempDirectory directory;
    const auto path = directory / "frame.png";
    writePlain(path, "x");
    // The file clock may count from another epoch than the system clock, so the instant is built
    // as system time and converted.
    const auto stamp =
        std::filesystem::file_time_type::clock::from_sys(std::chrono::sys_days(std::chrono::year(2024) / 2 / 29) +
                                                         std::chrono::hours(12) + std::chrono::nanoseconds(123456789));
    std::filesystem::last_write_time(path, stamp);

    const auto signature = fileSignature(path);
    ASSERT_TRUE(signature.has_value());
    // Midnight UTC on 29 February 2024 is 1709164800 seconds after the epoch, and twelve hours add
    // 43200, giving 1709208000. The odd nanoseconds would be lost if the time were rounded to
    // micro- or milliseconds anywhere.
    EXPECT_EQ(signature->modificationTimeNanoseconds, std::int64_t{1709208000} * 1'000'000'000 + 123456789);
}

// A file below a root is read only when no folder on the way, nor the file, nor the root is a link.
TEST(FileSystemTest, ReadFileBeneathFollowsNoLink) {
    TempDirectory directory;
    const auto root = directory.path() / "pack";
    std::filesystem::create_directories(root / "effects" / "assets");
    writePlain(root / "effects" / "assets" / "a.json", "inside");
    writePlain(directory.path() / "outside.json", "outside");
    // This link leads back to the folder above the root, so following it would make outside.json
    // reachable by a path that looks as if it were inside.
    std::filesystem::create_directory_symlink(directory.path(), root / "linked");
    std::filesystem::create_symlink(directory.path() / "outside.json", root / "effects" / "link.json");
    std::filesystem::create_directory_symlink(root, directory.path() / "root-link");

    EXPECT_EQ(readFileBeneath(root, "effects/assets/a.json"), "inside");
    struct Refused {
        std::filesystem::path root;
        std::filesystem::path relative;
        std::errc error;
    };
    // The error depends on where the link stands: a link in place of a folder, the root included,
    // is not a directory, while a link as the last part counts as too many link levels. Paths that
    // climb with ".." or are absolute are refused as invalid arguments, whether or not they lead
    // to a file.
    const Refused cases[] = {
        {root, "linked/outside.json", std::errc::not_a_directory},  // a linked folder on the way
        {root, "effects/link.json", std::errc::too_many_symbolic_link_levels},
        {directory.path() / "root-link", "effects/assets/a.json", std::errc::not_a_directory},
        {root, "effects/missing.json", std::errc::no_such_file_or_directory},
        {root, "../outside.json", std::errc::invalid_argument},
        {root, "/etc/hostname", std::errc::invalid_argument},
    };
    for (const auto& c : cases) {
        try {
            (void)readFileBeneath(c.root, c.relative);
            ADD_FAILURE() << c.relative << " was read";
        } catch (const std::filesystem::filesystem_error& error) {
            // Both sides are error codes, so the category has to match as well as the number.
            EXPECT_EQ(error.code(), std::make_error_code(c.error)) << c.relative << ": " << error.what();
        }
    }
}

// Only what an interrupted writeAtomically of that very file leaves is swept, and only once no save in flight
// can still own it.
TEST(FileSystemTest, AbandonedAtomicTemporariesOfTheFileAreSweptAndNothingElse) {
    TempDirectory directory;
    const auto target = directory / "settings.json";
    const std::string uuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    // One minute past the limit, so the aged files are clearly old enough whatever time the test
    // itself takes.
    const auto old =
        std::filesystem::file_time_type::clock::now() - abandonedAtomicTemporaryAge - std::chrono::minutes(1);
    // A row places one file, sweeps with the given naming and says whether the file must go. The
    // names differ from the accepted form in one respect each, such as lower-case digits, missing
    // hyphens, a further suffix or another file's name, so a failing row points to the rule that
    // was broken.
    struct Case {
        std::string name;
        AtomicTemporaryName naming;
        bool aged;
        bool swept;
    };
    const std::vector<Case> cases{
        {"settings.json." + uuid + ".tmp", AtomicTemporaryName::plain, true, true},
        {".settings.json." + uuid + ".tmp", AtomicTemporaryName::hidden, true, true},
        // A save that may still be under way, in this process or another.
        {"settings.json." + uuid + ".tmp", AtomicTemporaryName::plain, false, false},
        // Not the writer's name for this file and this naming.
        {".settings.json." + uuid + ".tmp", AtomicTemporaryName::plain, true, false},
        {"settings.json." + uuid + ".tmp", AtomicTemporaryName::hidden, true, false},
        {"settings.json.0f8fad5b-d9cb-469f-a165-70867728950e.tmp", AtomicTemporaryName::plain, true, false},
        {"settings.json.0F8FAD5BD9CB469FA16570867728950E.tmp", AtomicTemporaryName::plain, true, false},
        {"settings.json." + uuid + ".tmp.keep", AtomicTemporaryName::plain, true, false},
        {"other.json." + uuid + ".tmp", AtomicTemporaryName::plain, true, false},
        {"xsettings.json." + uuid + ".tmp", AtomicTemporaryName::plain, true, false},
        {"settings.json.corrupt", AtomicTemporaryName::plain, true, false},
        {"settings.json", AtomicTemporaryName::plain, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = directory / c.name;
        writePlain(path, "partial");
        // Without this the file keeps the time of its creation a moment ago and counts as a save
        // in flight.
        if (c.aged) std::filesystem::last_write_time(path, old);
        const auto removed = removeAbandonedAtomicTemporaries(target, c.naming);
        EXPECT_EQ(!std::filesystem::exists(path), c.swept);
        // The returned list must agree with the disk: exactly the removed path, or nothing.
        EXPECT_EQ(removed, c.swept ? std::vector<std::filesystem::path>{path} : std::vector<std::filesystem::path>{});
        // Clears the file if the sweep left it, so the next row starts from an empty folder;
        // removing a path that is already gone is no error.
        std::filesystem::remove(path);
    }

    // A folder or a link under the writer's name is nothing the writer made.
    const auto folder = directory / ("settings.json." + uuid + ".tmp");
    std::filesystem::create_directory(folder);
    // Dated back so that its age cannot be what saves the folder, only its being a folder.
    std::filesystem::last_write_time(folder, old);
    EXPECT_TRUE(removeAbandonedAtomicTemporaries(target, AtomicTemporaryName::plain).empty());
    std::filesystem::remove(folder);
    writePlain(directory / "elsewhere", "x");
    std::filesystem::create_symlink(directory / "elsewhere", folder);
    EXPECT_TRUE(removeAbandonedAtomicTemporaries(target, AtomicTemporaryName::plain).empty());
    EXPECT_TRUE(std::filesystem::exists(directory / "elsewhere"));
}

// A sweep of a whole tree meets temporaries of files it does not know by name: it goes by the writer's naming
// alone, with the same age, the same kind of entry and the same log line as a store's sweep of its own file.
TEST(FileSystemTest, ATreeSweepTakesTheOldTemporaryOfAnyFileAndLogsIt) {
    TempDirectory directory;
    const std::string uuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    const auto old =
        std::filesystem::file_time_type::clock::now() - abandonedAtomicTemporaryAge - std::chrono::minutes(1);
    writePlain(directory / "elsewhere", "x");
    enum class Kind { file, folder, link };
    struct Case {
        std::string name;
        Kind kind;
        bool aged;
        bool swept;
    };
    // The stem may be anything, even a single letter, but it must be there and be followed by a
    // dot: "x." before the identifier is enough, while a lone dot, nothing at all or a hyphen as
    // separator is not. The last two rows have an accepted name but are not regular files.
    const std::vector<Case> cases{
        {"install-manifest.json." + uuid + ".tmp", Kind::file, true, true},
        {".pet.json." + uuid + ".tmp", Kind::file, true, true},
        {"x." + uuid + ".tmp", Kind::file, true, true},
        {"install-manifest.json." + uuid + ".tmp", Kind::file, false, false},
        {"." + uuid + ".tmp", Kind::file, true, false},
        {uuid + ".tmp", Kind::file, true, false},
        {"pet.json-" + uuid + ".tmp", Kind::file, true, false},
        {"pet.json.0f8fad5b-d9cb-469f-a165-70867728950e.tmp", Kind::file, true, false},
        {"pet.json." + uuid + ".tmp.keep", Kind::file, true, false},
        {"pet.json." + uuid + ".tmp", Kind::folder, true, false},
        {"pet.json." + uuid + ".tmp", Kind::link, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = directory / c.name;
        if (c.kind == Kind::file) writePlain(path, "partial");
        if (c.kind == Kind::folder) std::filesystem::create_directory(path);
        if (c.kind == Kind::link) std::filesystem::create_symlink(directory / "elsewhere", path);
        if (c.aged) std::filesystem::last_write_time(path, old);
        testing::CapturedLog log;

        EXPECT_EQ(sweepAbandonedAtomicTemporary(path, "test store"), c.swept);
        EXPECT_EQ(!existsAt(path), c.swept);
        // The whole log is compared, so a removal gives exactly one line, with the caller's label
        // and the bare file name, and an entry left alone gives none.
        EXPECT_EQ(log.lines(),
                  c.swept ? std::vector<std::string>{"Plovtern test store removed an unfinished save: " + c.name}
                          : std::vector<std::string>{});
        // For the link row this removes the link itself and not its target, which the check after
        // the loop relies on.
        std::filesystem::remove(path);
    }
    EXPECT_TRUE(existsAt(directory / "elsewhere"));
}

// Work in flight writes inside its folder, so a folder's own date says little: it is unchanged only when nothing
// below it changed either. Links count by their own date, never by what they lead to.
TEST(FileSystemTest, AFolderIsUnchangedOnlyWhenNothingBelowItChanged) {
    TempDirectory directory;
    const auto age = std::chrono::seconds(600);
    const auto now = std::filesystem::file_time_type::clock::now();
    // With an age of 600 seconds this is 660 seconds ago, old enough for the age used in the rows
    // and too young for the longer one tried at the end.
    const auto old = now - age - std::chrono::minutes(1);
    const auto folder = directory / "work";
    writePlain(directory / "young-elsewhere", "x");
    std::filesystem::create_directories(folder / "extracted/frames");
    writePlain(folder / "extracted/frames/frame_0001.webp", "frame");
    std::filesystem::create_symlink(directory / "young-elsewhere", folder / "link");
    // Sets the date of the entry itself. The standard last_write_time follows links and would
    // change the link's target, so utimensat is called with AT_SYMLINK_NOFOLLOW. The time is split
    // into whole seconds and the remaining nanoseconds, as timespec requires.
    const auto dateBack = [&](const std::filesystem::path& path, std::filesystem::file_time_type time) {
        const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::file_clock::to_sys(time).time_since_epoch())
                                    .count();
        const timespec at{static_cast<time_t>(sinceEpoch / 1'000'000'000),
                          static_cast<long>(sinceEpoch % 1'000'000'000)};
        const timespec times[2] = {at, at};
        // A failed assertion leaves only this lambda, not the test around it.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    };
    // Must list the folder and all it contains: an entry left out would keep its fresh creation
    // date and make the folder count as changed in every row.
    const std::vector<std::filesystem::path> all{folder / "extracted/frames/frame_0001.webp", folder / "link",
                                                 folder / "extracted/frames", folder / "extracted", folder};
    struct Case {
        std::string name;
        std::filesystem::path young;  // dated now; none: everything is old
        std::optional<std::filesystem::file_time_type> youngTime;
        bool unchanged;
    };
    const std::vector<Case> cases{
        {"everything old", {}, {}, true},
        {"a file deep inside changed", folder / "extracted/frames/frame_0001.webp", now, false},
        {"a folder inside changed", folder / "extracted/frames", now, false},
        {"the link itself changed", folder / "link", now, false},
        {"the folder itself changed", folder, now, false},
        {"a date in the future", folder / "extracted", now + std::chrono::hours(1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets every date first, so the young entry of one row does not linger into the next.
        for (const auto& path : all) dateBack(path, old);
        // A date an hour ahead also counts as changed, so a clock that was set back does not make
        // work in flight look old.
        if (c.youngTime) dateBack(c.young, *c.youngTime);
        EXPECT_EQ(unchangedFor(folder, age), c.unchanged);
    }
    for (const auto& path : all) dateBack(path, old);
    EXPECT_TRUE(unchangedFor(folder / "link", age));  // what it leads to is young
    EXPECT_TRUE(unchangedFor(folder / "extracted/frames/frame_0001.webp", age));
    // The limit is now 4200 seconds, more than the 660 the file has been unchanged.
    EXPECT_FALSE(unchangedFor(folder / "extracted/frames/frame_0001.webp", age + std::chrono::hours(1)));
    // A missing path is not reported as unchanged, and it does not throw either.
    EXPECT_FALSE(unchangedFor(directory / "missing", age));
}

// Installs of two actions of one pet side by side: one checks where its download folder's path leads before creating
// it, while the other, ending, removes the folders it left empty, the pet's own among them. The removal waits for the
// check and the creation, so the check never sees the pet's folder vanish halfway.
TEST(FileSystemTest, AWorkingFolderCheckSeesNoParentVanishBeforeTheFolderIsMade) {
    TempDirectory temp;
    const auto root = temp.path() / "downloads";
    const auto pet = root / "pet_one";
    const auto ending = pet / "walk" / "v1";
    const auto starting = pet / "idle" / "v1";
    createWorkingFolder(ending);

    // The two promises order the threads: checking lets the removal start once the check is
    // running, and removed tells the check that the removal has finished. They are declared before
    // the thread, whose destructor joins, so they outlive its use of them.
    std::promise<void> checking;
    std::promise<void> removed;
    auto removedFuture = removed.get_future();
    std::jthread endingInstall([&, checkingFuture = checking.get_future()] {
        checkingFuture.wait();
        removeEmptyWorkingFolders(root, ending);
        removed.set_value();
    });
    bool petFolderStayedThroughTheCheck = false;
    // The callback runs before the new folder is made, when only the ending install's folders keep
    // the pet's folder there. If the removal is held back, the wait runs its full 300 milliseconds
    // and the pet's folder is still present; if it were not, the removal would end the wait early
    // and the folder would be gone.
    createWorkingFolder(starting, [&] {
        checking.set_value();
        // Long enough for an unhindered removal to happen.
        (void)removedFuture.wait_for(std::chrono::milliseconds(300));
        petFolderStayedThroughTheCheck = std::filesystem::is_directory(pet);
    });
    // Waits for the removal, which can go on once the starting folder exists, so the checks below
    // see the final state.
    endingInstall.join();

    EXPECT_TRUE(petFolderStayedThroughTheCheck);
    EXPECT_TRUE(std::filesystem::is_directory(starting));
    EXPECT_FALSE(std::filesystem::exists(ending));
    // The removal took "walk" along with its empty "v1" but stopped at the pet's folder, which by
    // then held "idle".
    EXPECT_EQ(entries(pet), std::set<std::string>{"idle"});
}

}  // namespace
}  // namespace plovtern

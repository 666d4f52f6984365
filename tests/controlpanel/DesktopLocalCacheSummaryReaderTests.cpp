/*
 * Checks how a cache folder is measured, using real files in a temporary directory and a time that
 * each test passes in. Because that time is an argument, a test can step past the reuse window or
 * the age limit for leftovers without waiting. A reader keeps state between calls: its last
 * measurement, which invalidate drops, and the fact that its cleanup has run, which invalidate
 * does not reset. The order of calls within a test therefore matters.
 */
#include <gtest/gtest.h>

#include "preview/DesktopLocalCacheSummaryReader.hpp"
#include "support/LocalCacheTesting.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::writeFile;

class DesktopLocalCacheSummaryReaderTest : public ::testing::Test {
protected:
    testing::TempDirectory root;
    // Must stay below root: members are initialized in declaration order, and this one needs the
    // path.
    DesktopLocalCacheSummaryReader reader{root.path()};
    const std::chrono::system_clock::time_point now = std::chrono::system_clock::now();

    // Counts back from the same now that the tests pass to summary, so an age of 25h is exact.
    // File times have their own clock, hence the conversion.
    void age(const fs::path& path, std::chrono::hours hours) const {
        fs::last_write_time(path, std::chrono::file_clock::from_sys(now - hours));
    }
};

TEST_F(DesktopLocalCacheSummaryReaderTest, MeasuresVisibleRegularFilesAndRendersTheSummary) {
    writeFile(root / "pet-1/actions/idle/v1/frames/a.png", std::string(100, 'a'));
    writeFile(root / "pet-1/pet.json", std::string(20, 'b'));
    writeFile(root / "pet-2/.hidden/big.bin", std::string(5000, 'c'));
    writeFile(root / ".staging/big.bin", std::string(5000, 'd'));
    writeFile(root / "pet-2/.hidden-file", std::string(700, 'e'));
    fs::create_symlink(root / "pet-1/pet.json", root / "pet-2/link.json");

    const auto summary = reader.summary(3, now);
    // 100 + 20 = 120. Dot-named files and the contents of dot-named directories do not count, nor
    // does the link, which would add pet.json's 20 bytes again.
    EXPECT_EQ(summary, (DesktopLocalCacheSummary{3, 120, 9126805504}));
    EXPECT_EQ(summary.jsonValue(),
              JSONValue(JSONValue::Object{{"petCount", 3}, {"totalBytes", 120}, {"limitBytes", 9126805504.0}}));
    EXPECT_EQ(reader.summary(-4, now).petCount, 0);
}

TEST_F(DesktopLocalCacheSummaryReaderTest, ReusesAMeasurementForThirtySecondsUntilInvalidated) {
    writeFile(root / "a.bin", std::string(10, 'a'));
    EXPECT_EQ(reader.summary(1, now).totalBytes, 10u);
    writeFile(root / "b.bin", std::string(5, 'b'));
    EXPECT_EQ(reader.summary(1, now + 10s).totalBytes, 10u);
    EXPECT_EQ(reader.summary(1, now + 29s).totalBytes, 10u);
    // The window excludes its end: at 29s the old 10 still stands, at 30s both files are measured,
    // 10 + 5 = 15.
    EXPECT_EQ(reader.summary(1, now + 30s).totalBytes, 15u);

    writeFile(root / "c.bin", std::string(1, 'c'));
    reader.invalidate();
    // One second after the last measurement, so without invalidate this would still be 15.
    EXPECT_EQ(reader.summary(1, now + 31s).totalBytes, 16u);
}

TEST_F(DesktopLocalCacheSummaryReaderTest, FirstMeasurementRemovesDayOldLeftoversOnlyOnce) {
    struct Leftover {
        fs::path path;
        std::chrono::hours age;
        bool directory;
        bool removed;
    };
    const std::vector<Leftover> leftovers{
        {"pet-1/x.download", 25h, false, true},
        {"pet-1/y.download", 23h, false, false},
        {"pet-1/actions/walk/v2.installing", 30h, true, true},
        {"pet-1/archive.zip", 48h, false, false},
        {"pet-1/.hidden/z.download", 48h, false, false},
    };
    for (const auto& leftover : leftovers) {
        if (leftover.directory) {
            writeFile(root / leftover.path / "frames/frame_0001.png", "frame");
        } else {
            writeFile(root / leftover.path, "part");
        }
        // Comes after the writes, since creating a file sets its time and that of the directory it
        // lands in.
        age(root / leftover.path, leftover.age);
    }

    reader.summary(1, now);
    for (const auto& leftover : leftovers) {
        SCOPED_TRACE(leftover.path.string());
        EXPECT_EQ(fs::exists(root / leftover.path), !leftover.removed);
    }

    // Later ones stay for the rest of the process, even once they are old enough.
    reader.invalidate();
    // y.download is now 23 + 2 = 25 hours old, the age at which x.download was removed.
    reader.summary(1, now + 2h);
    EXPECT_TRUE(fs::exists(root / "pet-1/y.download"));
}

TEST_F(DesktopLocalCacheSummaryReaderTest, AMissingRootMeasuresZero) {
    DesktopLocalCacheSummaryReader missing(root / "nowhere");
    EXPECT_EQ(missing.summary(2, now), (DesktopLocalCacheSummary{2, 0, 9126805504}));
}

}  // namespace
}  // namespace plovtern

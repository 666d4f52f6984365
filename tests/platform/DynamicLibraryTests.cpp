/*
 * Exercises DynamicLibrary against the system's own C and math libraries: opening by name, looking
 * up symbols, reporting failures and handing over ownership. A failed lookup gives null and leaves
 * the reason in lastError, while a failed open throws DynamicLibraryError. The tests need a
 * platform whose loader finds libm.so.6 and libc.so.6.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/DynamicLibrary.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

using testing::TempDirectory;

TEST(DynamicLibraryTest, ResolvesFunctionsOfARealLibrary) {
    const DynamicLibrary math = DynamicLibrary::open("libm.so.6");
    EXPECT_EQ(math.path(), "libm.so.6");
    auto* cosine = math.function<double(double)>("cos");
    // Stops the test here, since the next line calls through the pointer.
    ASSERT_NE(cosine, nullptr);
    EXPECT_EQ(cosine(0.0), 1.0);
    EXPECT_NE(math.symbol("sqrt"), nullptr);
    // Lookups that succeed leave no error text behind.
    EXPECT_EQ(math.lastError(), "");
}

TEST(DynamicLibraryTest, MissingSymbolIsNullWithTheLoadersReason) {
    const DynamicLibrary math = DynamicLibrary::open("libm.so.6");
    EXPECT_EQ(math.symbol("plovtern_no_such_symbol"), nullptr);
    EXPECT_NE(math.lastError().find("plovtern_no_such_symbol"), std::string::npos) << math.lastError();
    EXPECT_EQ(math.function<void()>("plovtern_no_such_symbol"), nullptr);
}

TEST(DynamicLibraryTest, OpenFailuresCarryTheLoadersText) {
    TempDirectory directory;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the loader sees it.
    std::ofstream(directory / "libfake.so") << "not an ELF file";
    for (const auto& path : {directory / "libmissing.so", directory / "libfake.so"}) {
        try {
            DynamicLibrary::open(path);
            ADD_FAILURE() << "opened " << path;
        } catch (const DynamicLibraryError& error) {
            EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos) << error.what();
        }
    }
}

TEST(DynamicLibraryTest, MovingTransfersOwnership) {
    DynamicLibrary original = DynamicLibrary::open("libm.so.6");
    DynamicLibrary moved = std::move(original);
    EXPECT_NE(moved.symbol("cos"), nullptr);
    EXPECT_EQ(original.symbol("cos"), nullptr);  // NOLINT(bugprone-use-after-move): checking the moved-from state
    EXPECT_EQ(original.lastError(), "library is closed");

    // Assigns over an object that already holds an open library, which moving into a new object
    // does not cover; path and symbols must both come from the new one.
    DynamicLibrary other = DynamicLibrary::open("libc.so.6");
    other = std::move(moved);
    EXPECT_EQ(other.path(), "libm.so.6");
    EXPECT_NE(other.function<double(double)>("cos"), nullptr);
}

}  // namespace
}  // namespace plovtern

/*
 * Checks that each call to log becomes one line, whichever sink receives it. A CapturedLog takes
 * the lines for as long as it is in scope and gives the sink back to the one before it, so scopes
 * decide where a message lands. The last test uses no capture and points the standard error
 * descriptor at a file instead.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Log.hpp"
#include "support/CapturedLog.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

using testing::CapturedLog;
using testing::TempDirectory;

TEST(LogTest, EachCallIsExactlyOneLine) {
    struct Case {
        std::string message;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"Plovtern started", "Plovtern started"},
        {"first\nsecond", "first second"},
        {"windows\r\nline", "windows  line"},
        {"trailing\n", "trailing "},
        {"", ""},
    };
    for (const Case& testCase : cases) {
        // A new capture for each case, so lines() holds this message alone. The empty message
        // still has to give one line, an empty one, and not an empty list.
        CapturedLog captured;
        log(testCase.message);
        EXPECT_EQ(captured.lines(), std::vector<std::string>{testCase.line}) << testCase.message;
    }
}

TEST(LogTest, NestedSinksRestoreThePreviousOne) {
    CapturedLog outer;
    log("one");
    {
        CapturedLog inner;
        log("two");
        EXPECT_EQ(inner.lines(), std::vector<std::string>{"two"});
    }
    log("three");
    EXPECT_EQ(outer.lines(), (std::vector<std::string>{"one", "three"}));
    EXPECT_TRUE(outer.contains("hre"));
    EXPECT_FALSE(outer.contains("two"));
}

TEST(LogTest, LinesFromManyThreadsStayWhole) {
    CapturedLog captured;
    constexpr int threadCount = 8;
    constexpr int linesPerThread = 200;
    std::vector<std::thread> threads;
    for (int thread = 0; thread < threadCount; ++thread) {
        threads.emplace_back([thread] {
            for (int line = 0; line < linesPerThread; ++line) {
                log("Plovtern thread " + std::to_string(thread) + " line " + std::to_string(line));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // The lines are read after all threads are joined, so none can still be writing. 8 threads of
    // 200 lines give 1600; a lost or split line changes that count.
    const auto lines = captured.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threadCount * linesPerThread));
    for (int thread = 0; thread < threadCount; ++thread) {
        EXPECT_TRUE(
            captured.contains("thread " + std::to_string(thread) + " line " + std::to_string(linesPerThread - 1)));
    }
}

TEST(LogTest, DefaultSinkWritesToStandardError) {
    TempDirectory directory;
    const auto capturePath = directory / "stderr.txt";
    const int capture = ::open(capturePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(capture, 0);
    // Keeps a second descriptor for the real standard error, since dup2 replaces what descriptor 2
    // refers to and the saved copy is the way back.
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ::dup2(capture, STDERR_FILENO);
    log("Plovtern to stderr\nstill the same line");
    log("Plovtern second");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(capture);

    std::ifstream stream(capturePath);
    std::stringstream contents;
    contents << stream.rdbuf();
    EXPECT_EQ(contents.str(), "Plovtern to stderr still the same line\nPlovtern second\n");
}

}  // namespace
}  // namespace plovtern

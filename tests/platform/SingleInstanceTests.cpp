#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Environment.hpp"
#include "platform/SingleInstance.hpp"
#include "support/CapturedLog.hpp"
#include "support/ChildProcess.hpp"
#include "support/Patience.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

using testing::TempDirectory;

// Counts the requests a holder hears, and lets a test wait for one.
class HeardRequests {
public:
    std::function<void()> callback() {
        return [this] {
            std::lock_guard lock(mutex_);
            ++count_;
            changed_.notify_all();
        };
    }
    int count() const {
        std::lock_guard lock(mutex_);
        return count_;
    }
    bool waitFor(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, testing::patientDuration(10), [&] { return count_ >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// Whether a claim made in another process finds the lock held: 1 held elsewhere, 0 taken, 2 neither.
int claimInAnotherProcess(const std::filesystem::path& folder, const std::filesystem::path& dataFolder) {
    return testing::runInChild([&] {
        auto claim = SingleInstance::claim(folder, dataFolder);
        if (claim.heldElsewhere) return 1;
        return claim.held ? 0 : 2;
    });
}

// Sends raw bytes to the socket and answers what came back before the peer closed.
std::string sendRawToInstance(const std::filesystem::path& socketPath, const std::string& bytes, bool halfClose) {
    const int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(connection);
        return "<no connection>";
    }
    (void)send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (halfClose) shutdown(connection, SHUT_WR);
    std::string answer;
    char buffer[64];
    ssize_t count;
    while ((count = recv(connection, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, std::size_t(count));
    close(connection);
    return answer;
}

TEST(SingleInstance, ASecondClaimIsRefusedWhileTheFirstHoldsTheLockAndSucceedsOnceItIsReleased) {
    TempDirectory runtime;
    TempDirectory home;
    const auto data = home / "data";
    auto first = SingleInstance::claim(runtime.path(), data);
    ASSERT_TRUE(first.held) << first.problem;
    EXPECT_FALSE(first.heldElsewhere);
    EXPECT_EQ(first.problem, "");

    EXPECT_EQ(claimInAnotherProcess(runtime.path(), data), 1);
    const auto inThisProcess = SingleInstance::claim(runtime.path(), data);
    EXPECT_TRUE(inThisProcess.heldElsewhere);
    EXPECT_FALSE(inThisProcess.held);

    first.held.reset();
    EXPECT_EQ(claimInAnotherProcess(runtime.path(), data), 0);
    EXPECT_TRUE(SingleInstance::claim(runtime.path(), data).held);
}

// A holder that ends without cleaning up (killed, crashed) leaves its socket file; the kernel drops its lock, so
// the next start takes over, replaces the socket and is reachable on it.
TEST(SingleInstance, ACrashedHoldersLeftoversBlockNeitherTheNextClaimNorItsRequests) {
    TempDirectory runtime;
    TempDirectory home;
    const auto data = home / "data";
    const int crashed = testing::runInChild([&] {
        auto claim = SingleInstance::claim(runtime.path(), data);
        if (!claim.held) return 1;
        (void)claim.held.release();  // the process ends without its destructor, as a crash would
        return 0;
    });
    ASSERT_EQ(crashed, 0);
    std::vector<std::filesystem::path> left;
    for (const auto& entry : std::filesystem::directory_iterator(runtime.path())) left.push_back(entry.path());
    ASSERT_EQ(left.size(), 2u) << "the lock and the socket stay behind";

    auto next = SingleInstance::claim(runtime.path(), data);
    ASSERT_TRUE(next.held) << next.problem;
    EXPECT_EQ(next.problem, "");
    HeardRequests heard;
    next.held->serve(heard.callback());
    EXPECT_TRUE(SingleInstance::requestControlPanel(runtime.path(), data, 10));
    EXPECT_TRUE(heard.waitFor(1));
}

TEST(SingleInstance, DifferentDataFoldersHaveLocksAndSocketsOfTheirOwn) {
    TempDirectory runtime;
    TempDirectory home;
    const std::vector<std::filesystem::path> folders{home / "one" / "data", home / "two" / "data", home / "data"};
    std::vector<SingleInstance::Claim> claims;
    std::vector<HeardRequests> heard(folders.size());
    for (std::size_t i = 0; i < folders.size(); ++i) {
        claims.push_back(SingleInstance::claim(runtime.path(), folders[i]));
        ASSERT_TRUE(claims.back().held) << folders[i];
        claims.back().held->serve(heard[i].callback());
    }
    ASSERT_TRUE(SingleInstance::requestControlPanel(runtime.path(), folders[1], 10));
    ASSERT_TRUE(heard[1].waitFor(1));
    EXPECT_EQ(heard[0].count(), 0);
    EXPECT_EQ(heard[2].count(), 0);
}

// A data folder has one lock however its path is spelled: through a link ($XDG_DATA_HOME may be one, or lie
// below one), with a trailing slash, with "." or "..", made already or not yet. Whichever spelling holds it, a
// start with another finds it held and reaches the holder.
TEST(SingleInstance, ADataFolderHasOneLockHoweverItsPathIsSpelled) {
    TempDirectory runtime;
    TempDirectory home;
    const auto data = home / "real" / "data";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(home / "real" / "other");
    std::filesystem::create_directory_symlink(data, home / "data-link");
    std::filesystem::create_directory_symlink(home / "real", home / "parent-link");
    std::filesystem::create_directory_symlink(home / "real" / "other", home / "other-link");
    const auto notMade = home / "real" / "new" / "data";

    struct Case {
        const char* name;
        std::filesystem::path plain;
        std::filesystem::path spelled;
    };
    const std::vector<Case> cases{
        {"a trailing slash", data, data.string() + "/"},
        {"a link to it", data, home / "data-link"},
        {"a link to it with a trailing slash", data, (home / "data-link").string() + "/"},
        {"a link above it", data, home / "parent-link" / "data"},
        {"a dot", data, home / "real" / "." / "data"},
        {"'..' after a link, which leaves the link's target", data, home / "other-link" / ".." / "data"},
        {"not made yet, with a trailing slash", notMade, notMade.string() + "/"},
        {"not made yet, below a link", notMade, home / "parent-link" / "new" / "data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [holder, starter] : {std::pair(c.plain, c.spelled), std::pair(c.spelled, c.plain)}) {
            auto claim = SingleInstance::claim(runtime.path(), holder);
            ASSERT_TRUE(claim.held) << holder << ": " << claim.problem;
            HeardRequests heard;
            claim.held->serve(heard.callback());
            const bool found = SingleInstance::claim(runtime.path(), starter).heldElsewhere;
            EXPECT_TRUE(found) << starter;
            if (!found) continue;
            EXPECT_TRUE(SingleInstance::requestControlPanel(runtime.path(), starter, 10)) << starter;
            EXPECT_TRUE(heard.waitFor(1)) << starter;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(home / "real" / "new")) << "a claim made the data folder";
}

// However many peers connect and say nothing, or start a request and never end it, a real request is answered
// in its usual time: the holder hears every peer at once, each with a deadline of its own, and lets the
// longest-waiting ones go when too many wait.
TEST(SingleInstance, IdlePeersKeepNoRequestWaiting) {
    TempDirectory runtime;
    TempDirectory home;
    const auto data = home / "data";
    auto claim = SingleInstance::claim(runtime.path(), data);
    ASSERT_TRUE(claim.held);
    HeardRequests heard;
    claim.held->serve(heard.callback());
    const auto socketPath = claim.held->socketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);

    // Connected without waiting on the holder, as many as it lets in within a generous bound: a holder that
    // keeps each peer waiting in turn lets few in.
    std::vector<int> idle;
    const auto openUntil = std::chrono::steady_clock::now() + testing::patientDuration(10);
    while (idle.size() < 200 && std::chrono::steady_clock::now() < openUntil) {
        const int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(connection, 0);
        if (connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            close(connection);
            poll(nullptr, 0, 10);
            continue;
        }
        if (idle.size() % 2 == 1) (void)send(connection, "show-control", 12, MSG_NOSIGNAL);
        idle.push_back(connection);
    }

    EXPECT_TRUE(SingleInstance::requestControlPanel(runtime.path(), data, SingleInstance::answerSeconds));
    EXPECT_TRUE(heard.waitFor(1));
    EXPECT_EQ(heard.count(), 1);
    for (const int connection : idle) close(connection);
}

TEST(SingleInstance, ARequestReachesTheHolderOncePerRequestAndOnlyWhileItServes) {
    TempDirectory runtime;
    TempDirectory home;
    const auto data = home / "data";
    auto claim = SingleInstance::claim(runtime.path(), data);
    ASSERT_TRUE(claim.held);
    HeardRequests heard;
    claim.held->serve(heard.callback());
    EXPECT_TRUE(SingleInstance::requestControlPanel(runtime.path(), data, 10));
    EXPECT_TRUE(SingleInstance::requestControlPanel(runtime.path(), data, 10));
    ASSERT_TRUE(heard.waitFor(2));

    // A quitting holder answers no more; the lock stays its own.
    claim.held->stopServing();
    EXPECT_FALSE(std::filesystem::exists(claim.held->socketPath()));
    EXPECT_FALSE(SingleInstance::requestControlPanel(runtime.path(), data, 0.2));
    EXPECT_TRUE(SingleInstance::claim(runtime.path(), data).heldElsewhere);
    EXPECT_EQ(heard.count(), 2);
}

TEST(SingleInstance, WhatIsNotARequestIsIgnoredAndTheHolderGoesOnServing) {
    TempDirectory runtime;
    TempDirectory home;
    const auto data = home / "data";
    auto claim = SingleInstance::claim(runtime.path(), data);
    ASSERT_TRUE(claim.held);
    HeardRequests heard;
    claim.held->serve(heard.callback());
    const auto socketPath = claim.held->socketPath();

    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> cases{
        {"nothing", ""},
        {"another request", "quit\n"},
        {"the request without its line end", "show-control-panel"},
        {"the request with more after it", "show-control-panel\nshow-control-panel\n"},
        {"no line end within the limit", std::string(SingleInstance::maximumRequestBytes * 4, 'x')},
        {"binary", std::string("\0\xff\n", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sendRawToInstance(socketPath, c.bytes, true), "") << c.name;
    }
    // A peer that connects and says nothing is given up on, and the next one is heard.
    const int silent = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(connect(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(sendRawToInstance(socketPath, "show-control-panel\n", false), "ok\n");
    close(silent);
    ASSERT_TRUE(heard.waitFor(1));
    EXPECT_EQ(heard.count(), 1);
}

// Only a process of the same user is heard: another user who can reach the socket is turned away.
TEST(SingleInstance, ARequestFromAnotherUserIsNotHeard) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    TempDirectory runtime;
    TempDirectory home;
    const auto folder = testing::folderForUnprivilegedUse(runtime.path(), "shared");
    const auto data = home / "data";
    auto claim = SingleInstance::claim(folder, data);
    ASSERT_TRUE(claim.held);
    // Open to everyone, so that only the peer check stands in the way.
    std::filesystem::permissions(claim.held->socketPath(), std::filesystem::perms::all);
    HeardRequests heard;
    claim.held->serve(heard.callback());
    const auto socketPath = claim.held->socketPath();
    const int asAnotherUser = testing::runInChild([&] {
        if (!testing::giveUpRoot()) return 3;
        const auto answer = sendRawToInstance(socketPath, "show-control-panel\n", true);
        return answer == "<no connection>" ? 2 : answer == "ok\n" ? 1 : 0;
    });
    EXPECT_EQ(asAnotherUser, 0) << "1: heard, 2: could not connect, 3: could not give up root";
    // The same request from the user's own process is heard, so the one above was turned away, not lost.
    EXPECT_TRUE(SingleInstance::requestControlPanel(folder, data, 10));
    ASSERT_TRUE(heard.waitFor(1));
    EXPECT_EQ(heard.count(), 1);
}

// The folders a runtime folder is chosen among, all inside a test folder: the session's, the temporary folder and
// the user's cache folder, with the environment that names them.
class RuntimeFolderChoice : public ::testing::Test {
protected:
    RuntimeFolderChoice() {
        std::filesystem::create_directory(root / "temporary");
        std::filesystem::create_directory(root / "home");
    }

    Environment environment(const std::optional<std::string>& runtime) const {
        std::map<std::string, std::string> values{{"HOME", (root / "home").string()},
                                                  {"TMPDIR", (root / "temporary").string()},
                                                  {"XDG_CACHE_HOME", cacheHome.string()}};
        if (runtime) values["XDG_RUNTIME_DIR"] = *runtime;
        return Environment(values);
    }

    // A folder made with `mode`, whatever the process's umask.
    std::filesystem::path folder(const std::string& name, mode_t mode) const {
        const auto made = root / name;
        std::filesystem::create_directory(made);
        chmod(made.c_str(), mode);
        return made;
    }

    // Another user's folder where the process could make one of its own, or a link a stranger could change.
    struct Stranger {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
    };
    std::vector<Stranger> strangers() const {
        std::vector<Stranger> all{
            {"a folder everyone may write", [](const auto& at) {
                 std::filesystem::create_directory(at);
                 chmod(at.c_str(), 01777);
             }},
            {"a folder its group may write", [](const auto& at) {
                 std::filesystem::create_directory(at);
                 chmod(at.c_str(), 0770);
             }},
            {"a folder others may enter", [](const auto& at) {
                 std::filesystem::create_directory(at);
                 chmod(at.c_str(), 0755);
             }},
            {"a link to a private folder", [this](const auto& at) {
                 std::filesystem::create_directory_symlink(folder("linked-" + at.filename().string(), 0700), at);
             }},
            {"a file", [](const auto& at) { std::ofstream(at) << "x"; }},
        };
        if (geteuid() == 0) {
            all.push_back({"another user's private folder", [](const auto& at) {
                               const auto made = testing::folderForUnprivilegedUse(at.parent_path(),
                                                                                   at.filename().string());
                               chmod(made.c_str(), 0700);
                           }});
        }
        return all;
    }

    std::filesystem::path temporaryFolder() const {
        return root / "temporary" / ("plovtern-runtime-" + std::to_string(getuid()));
    }
    std::filesystem::path cacheFolder() const { return cacheHome / "plovtern-runtime"; }

    static bool isPrivateFolder(const std::filesystem::path& path) {
        struct stat status {};
        return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == getuid() &&
               (status.st_mode & 0777) == 0700;
    }

    TempDirectory root;
    std::filesystem::path cacheHome = root / "home" / "cache";
};

TEST_F(RuntimeFolderChoice, IsTheSessionsFolderWhenItIsTheUsersAlone) {
    const auto session = folder("session", 0700);
    CapturedLog log;
    EXPECT_EQ(SingleInstance::runtimeFolder(environment(session.string())), session);
    EXPECT_EQ(SingleInstance::runtimeFolder(environment(session.string() + "/")), session);
    EXPECT_FALSE(std::filesystem::exists(temporaryFolder()));
    EXPECT_FALSE(std::filesystem::exists(cacheHome));
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

// No session folder, or one that another user can write or change: a private folder of the user's under the
// temporary folder, made for the user alone. A session folder that is set but not used is logged.
TEST_F(RuntimeFolderChoice, IsAPrivateFolderUnderTheTemporaryFolderWhenTheSessionsIsMissingOrNotTheUsersAlone) {
    for (const std::optional<std::string>& unset :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("relative/run")}) {
        SCOPED_TRACE(unset.value_or("<unset>"));
        CapturedLog log;
        EXPECT_EQ(SingleInstance::runtimeFolder(environment(unset)), temporaryFolder());
        EXPECT_EQ(log.lines(), std::vector<std::string>{});
    }
    EXPECT_TRUE(isPrivateFolder(temporaryFolder()));

    auto cases = strangers();
    cases.push_back({"a folder not made", [](const auto&) {}});
    int made = 0;
    for (const auto& stranger : cases) {
        SCOPED_TRACE(stranger.name);
        const auto session = root / ("session-" + std::to_string(made++));
        stranger.make(session);
        for (const auto& spelled : {session.string(), session.string() + "/"}) {
            CapturedLog log;
            EXPECT_EQ(SingleInstance::runtimeFolder(environment(spelled)), temporaryFolder()) << spelled;
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_TRUE(log.lines()[0].starts_with("Plovtern single instance check: not using " + session.string() +
                                                   ": "))
                << log.lines()[0];
        }
    }
    EXPECT_FALSE(std::filesystem::exists(cacheHome));
}

// A start whose session folder another user can write is kept out by no lock of theirs: it claims elsewhere.
TEST_F(RuntimeFolderChoice, AnotherUsersLockInASharedSessionFolderKeepsNoStartOut) {
    const auto shared = folder("session", 01777);
    TempDirectory home;
    const auto data = home / "data";
    // Theirs, held, and open to anyone.
    auto theirs = SingleInstance::claim(shared, data);
    ASSERT_TRUE(theirs.held) << theirs.problem;
    for (const auto& entry : std::filesystem::directory_iterator(shared)) chmod(entry.path().c_str(), 0666);

    const auto folder = SingleInstance::runtimeFolder(environment(shared.string()));
    ASSERT_TRUE(folder);
    EXPECT_NE(*folder, shared);
    const auto ours = SingleInstance::claim(*folder, data);
    EXPECT_TRUE(ours.held) << ours.problem;
}

// The temporary folder is everyone's: another user may have taken the name of the user's folder there. The
// user's own cache folder then holds one for the user alone, and every later start that meets the same taken
// name comes to it again; when that too is not the user's alone there is none.
TEST_F(RuntimeFolderChoice, IsAPrivateFolderInTheUsersCacheWhenTheTemporaryOneIsTaken) {
    int made = 0;
    for (const auto& stranger : strangers()) {
        SCOPED_TRACE(stranger.name);
        std::filesystem::remove_all(root / "temporary");
        std::filesystem::create_directory(root / "temporary");
        std::filesystem::remove_all(root / "home");
        stranger.make(temporaryFolder());
        CapturedLog log;
        for (int start = 0; start < 2; ++start) {
            EXPECT_EQ(SingleInstance::runtimeFolder(environment(std::nullopt)), cacheFolder());
        }
        EXPECT_TRUE(isPrivateFolder(cacheFolder()));
        ASSERT_EQ(log.lines().size(), 2u);
        EXPECT_TRUE(log.lines()[0].starts_with("Plovtern single instance check: not using " +
                                               temporaryFolder().string() + ": "))
            << log.lines()[0];

        std::filesystem::remove(cacheFolder());
        std::filesystem::create_directory_symlink(folder("linked-cache-" + std::to_string(made++), 0700),
                                                  cacheFolder());
        EXPECT_EQ(SingleInstance::runtimeFolder(environment(std::nullopt)), std::nullopt);
        EXPECT_TRUE(log.contains("Plovtern single instance check: not using " + cacheFolder().string() +
                                 ": it is a link"));
    }
}

}  // namespace
}  // namespace plovtern

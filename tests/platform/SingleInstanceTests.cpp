#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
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
#include <memory>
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
int claimInAnotherProcess(const std::filesystem::path& dataFolder) {
    return testing::runInChild([&] {
        auto claim = SingleInstance::claim(dataFolder);
        if (claim.heldElsewhere) return 1;
        return claim.held ? 0 : 2;
    });
}

// Takes the lock of `dataFolder` and listens in `runtime`, as a start that runs does.
std::unique_ptr<SingleInstance> holdAndListen(const std::filesystem::path& dataFolder,
                                              const std::optional<std::filesystem::path>& runtime) {
    auto claim = SingleInstance::claim(dataFolder);
    if (!claim.held) {
        ADD_FAILURE() << dataFolder << ": " << claim.problem;
        return nullptr;
    }
    if (const auto problem = claim.held->listen(runtime); runtime && problem) ADD_FAILURE() << *problem;
    return std::move(claim.held);
}

// A connection to the socket at `path`, blocking unless `nonBlocking`; -1 when none could be made. A blocking
// one's reads give up after a generous while, so that a holder that never answers fails the test, not hangs it.
int connectToInstance(const std::filesystem::path& path, bool nonBlocking = false) {
    const int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    const timeval patience{static_cast<time_t>(testing::patientSeconds(30)), 0};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(connection);
        return -1;
    }
    return connection;
}

// Sends raw bytes to the socket and answers what came back before the peer closed.
std::string sendRawToInstance(const std::filesystem::path& socketPath, const std::string& bytes, bool halfClose) {
    const int connection = connectToInstance(socketPath);
    if (connection < 0) return "<no connection>";
    (void)send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (halfClose) shutdown(connection, SHUT_WR);
    std::string answer;
    char buffer[64];
    ssize_t count;
    while ((count = recv(connection, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, std::size_t(count));
    close(connection);
    return answer;
}

// Whether the holder closed `connection` (its end reads as ended) within `seconds`.
bool closedByTheHolderWithin(int connection, double seconds) {
    pollfd entry{connection, POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(testing::patientSeconds(seconds) * 1000));
    if (ready <= 0) return false;
    char byte;
    return recv(connection, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST(SingleInstance, ASecondClaimIsRefusedWhileTheFirstHoldsTheLockAndSucceedsOnceItIsReleased) {
    TempDirectory home;
    const auto data = home / "data";
    auto first = SingleInstance::claim(data);
    ASSERT_TRUE(first.held) << first.problem;
    EXPECT_FALSE(first.heldElsewhere);
    EXPECT_EQ(first.problem, "");
    EXPECT_EQ(first.held->lockPath(), data / SingleInstance::lockFileName);

    EXPECT_EQ(claimInAnotherProcess(data), 1);
    const auto inThisProcess = SingleInstance::claim(data);
    EXPECT_TRUE(inThisProcess.heldElsewhere);
    EXPECT_FALSE(inThisProcess.held);

    first.held.reset();
    EXPECT_EQ(claimInAnotherProcess(data), 0);
    EXPECT_TRUE(SingleInstance::claim(data).held);
}

// A holder that ends without cleaning up (killed, crashed) leaves its socket file and its word in the lock file;
// the kernel drops its lock, so the next start takes over, replaces the socket and is reachable on it.
TEST(SingleInstance, ACrashedHoldersLeftoversBlockNeitherTheNextClaimNorItsRequests) {
    TempDirectory runtime;
    TempDirectory home;
    const auto data = home / "data";
    const int crashed = testing::runInChild([&] {
        auto claim = SingleInstance::claim(data);
        if (!claim.held || claim.held->listen(runtime.path())) return 1;
        (void)claim.held.release();  // the process ends without its destructor, as a crash would
        return 0;
    });
    ASSERT_EQ(crashed, 0);
    std::vector<std::filesystem::path> left;
    for (const auto& entry : std::filesystem::directory_iterator(runtime.path())) left.push_back(entry.path());
    ASSERT_EQ(left.size(), 1u) << "the socket stays behind";

    const auto next = holdAndListen(data, runtime.path());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->socketPath(), left[0]);
    HeardRequests heard;
    next->serve(heard.callback());
    EXPECT_TRUE(SingleInstance::requestControlPanel(data, 10));
    EXPECT_TRUE(heard.waitFor(1));
}

// An earlier holder's word in the lock file says nothing about the next one: once a claim holds the lock, the file
// holds no word until the new holder listens, so a start meanwhile waits for it instead of taking an old "cannot
// be reached" or an old socket for its answer.
TEST(SingleInstance, AClaimClearsTheEarlierHoldersWordUntilItListens) {
    TempDirectory runtime;
    TempDirectory home;
    const auto data = home / "data";
    for (const std::optional<std::filesystem::path>& earlier :
         {std::optional(runtime.path()), std::optional<std::filesystem::path>()}) {
        SCOPED_TRACE(earlier ? "listening" : "not reachable");
        ASSERT_EQ(testing::runInChild([&] {
                      auto claim = SingleInstance::claim(data);
                      if (!claim.held) return 1;
                      (void)claim.held->listen(earlier);
                      (void)claim.held.release();
                      return 0;
                  }),
                  0);
        ASSERT_NE(std::filesystem::file_size(data / SingleInstance::lockFileName), 0u);
        auto claim = SingleInstance::claim(data);
        ASSERT_TRUE(claim.held) << claim.problem;
        EXPECT_EQ(std::filesystem::file_size(claim.held->lockPath()), 0u);
    }
}

TEST(SingleInstance, DifferentDataFoldersHaveLocksAndSocketsOfTheirOwn) {
    TempDirectory runtime;
    TempDirectory home;
    const std::vector<std::filesystem::path> folders{home / "one" / "data", home / "two" / "data", home / "data"};
    std::vector<std::unique_ptr<SingleInstance>> holders;
    std::vector<HeardRequests> heard(folders.size());
    for (std::size_t i = 0; i < folders.size(); ++i) {
        holders.push_back(holdAndListen(folders[i], runtime.path()));
        ASSERT_TRUE(holders.back()) << folders[i];
        holders.back()->serve(heard[i].callback());
    }
    ASSERT_TRUE(SingleInstance::requestControlPanel(folders[1], 10));
    ASSERT_TRUE(heard[1].waitFor(1));
    EXPECT_EQ(heard[0].count(), 0);
    EXPECT_EQ(heard[2].count(), 0);
}

// A data folder has one lock however it is reached: through a link ($XDG_DATA_HOME may be one, or lie below one),
// with a trailing slash, with "." or "..", through a bind mount, made already or not yet. Whichever path holds
// it, a start with another finds it held and reaches the holder.
TEST(SingleInstance, ADataFolderHasOneLockHoweverItIsReached) {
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
            std::filesystem::remove_all(notMade);
            const auto held = holdAndListen(holder, runtime.path());
            ASSERT_TRUE(held) << holder;
            HeardRequests heard;
            held->serve(heard.callback());
            const bool found = SingleInstance::claim(starter).heldElsewhere;
            EXPECT_TRUE(found) << starter;
            if (!found) continue;
            EXPECT_TRUE(SingleInstance::requestControlPanel(starter, 10)) << starter;
            EXPECT_TRUE(heard.waitFor(1)) << starter;
        }
    }

    // A bind mount shows the same folder under a path no link leads from; it needs a mount namespace of its own.
    const auto held = holdAndListen(data, runtime.path());
    ASSERT_TRUE(held);
    HeardRequests heard;
    held->serve(heard.callback());
    const auto bound = home / "bound";
    std::filesystem::create_directory(bound);
    const int throughABindMount = testing::runInChild([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(data.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return 3;
        }
        if (!SingleInstance::claim(bound).heldElsewhere) return 1;
        return SingleInstance::requestControlPanel(bound, 10) ? 0 : 2;
    });
    if (throughABindMount == 3) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(throughABindMount, 0) << "1: the lock was not found held, 2: the holder was not reached";
    EXPECT_TRUE(heard.waitFor(1));
}

// The lock says which copy runs, not the environment a start sees: a holder is found and reached by a start
// that would choose another runtime folder, or none at all. One that has no socket (no private runtime folder)
// says so in its lock file, and a later start ends at once instead of waiting for an answer.
TEST(SingleInstance, TheHolderIsFoundWhateverRuntimeFolderTheStartWouldChoose) {
    TempDirectory runtime;
    TempDirectory home;
    const auto data = home / "data";
    {
        const auto held = holdAndListen(data, runtime.path());
        ASSERT_TRUE(held);
        HeardRequests heard;
        held->serve(heard.callback());
        EXPECT_TRUE(SingleInstance::requestControlPanel(data, 10));
        EXPECT_TRUE(heard.waitFor(1));
    }

    auto claim = SingleInstance::claim(data);
    ASSERT_TRUE(claim.held);
    EXPECT_EQ(claim.held->listen(std::nullopt), std::optional<std::string>("no private runtime folder"));
    EXPECT_EQ(claim.held->socketPath(), std::filesystem::path());
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(SingleInstance::requestControlPanel(data, 120));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(60)) << "it waited for no one";
    EXPECT_TRUE(SingleInstance::claim(data).heldElsewhere);
}

// A runtime folder too deep for a socket address (a long $TMPDIR or cache path) still takes the socket, and a
// later start reaches it there.
TEST(SingleInstance, ARuntimeFolderTooDeepForASocketAddressStillServes) {
    TempDirectory home;
    auto runtime = home.path();
    while (runtime.string().size() < 2 * sizeof(sockaddr_un::sun_path)) runtime /= std::string(40, 'r');
    std::filesystem::create_directories(runtime);
    const auto data = home / "data";
    const auto held = holdAndListen(data, runtime);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->socketPath().parent_path(), runtime);
    HeardRequests heard;
    held->serve(heard.callback());
    EXPECT_TRUE(SingleInstance::requestControlPanel(data, 10));
    EXPECT_TRUE(heard.waitFor(1));
    held->stopServing();
    EXPECT_FALSE(std::filesystem::exists(held->socketPath()));
}

// However many peers connect and say nothing, or start a request and never end it, a real request is answered
// in its usual time: the holder hears every peer at once, each with a deadline of its own, and lets the
// longest-waiting ones go when too many wait.
TEST(SingleInstance, IdlePeersKeepNoRequestWaiting) {
    TempDirectory runtime;
    TempDirectory home;
    const auto data = home / "data";
    const auto held = holdAndListen(data, runtime.path());
    ASSERT_TRUE(held);
    HeardRequests heard;
    held->serve(heard.callback());
    const auto socketPath = held->socketPath();

    // Connected without waiting on the holder, as many as it lets in within a generous bound: a holder that
    // keeps each peer waiting in turn lets few in.
    std::vector<int> idle;
    const auto openUntil = std::chrono::steady_clock::now() + testing::patientDuration(10);
    while (idle.size() < 200 && std::chrono::steady_clock::now() < openUntil) {
        const int connection = connectToInstance(socketPath, true);
        if (connection < 0) {
            poll(nullptr, 0, 10);
            continue;
        }
        if (idle.size() % 2 == 1) (void)send(connection, "show-control", 12, MSG_NOSIGNAL);
        idle.push_back(connection);
    }

    EXPECT_TRUE(SingleInstance::requestControlPanel(data, SingleInstance::answerSeconds));
    EXPECT_TRUE(heard.waitFor(1));
    EXPECT_EQ(heard.count(), 1);
    for (const int connection : idle) close(connection);
}

// A peer that connects and sends nothing is cut off once its time is up, not before, and the holder goes on
// hearing others.
TEST(SingleInstance, ASilentPeerIsCutOffAtItsDeadline) {
    TempDirectory runtime;
    TempDirectory home;
    const auto data = home / "data";
    const auto held = holdAndListen(data, runtime.path());
    ASSERT_TRUE(held);
    HeardRequests heard;
    SingleInstance::Limits limits;
    limits.requestTime = std::chrono::milliseconds(300);
    held->serve(heard.callback(), limits);

    for (const bool halfRequest : {false, true}) {
        SCOPED_TRACE(halfRequest ? "a request begun and never ended" : "nothing sent");
        const auto connected = std::chrono::steady_clock::now();
        const int silent = connectToInstance(held->socketPath());
        ASSERT_GE(silent, 0);
        if (halfRequest) (void)send(silent, "show-control", 12, MSG_NOSIGNAL);
        EXPECT_TRUE(closedByTheHolderWithin(silent, 30)) << "the silent peer was never cut off";
        EXPECT_GE(std::chrono::steady_clock::now() - connected, limits.requestTime) << "cut off before its time";
        close(silent);
    }
    EXPECT_EQ(sendRawToInstance(held->socketPath(), "show-control-panel\n", false), "ok\n");
    ASSERT_TRUE(heard.waitFor(1));
    EXPECT_EQ(heard.count(), 1);
}

// The holder hears a bounded number of peers at once: each newcomer beyond them pushes out the one that has
// waited longest, however long its own deadline, and the newest ones stay heard.
TEST(SingleInstance, TheHolderHearsABoundedNumberOfPeersAtOnce) {
    TempDirectory runtime;
    TempDirectory home;
    const auto data = home / "data";
    const auto held = holdAndListen(data, runtime.path());
    ASSERT_TRUE(held);
    HeardRequests heard;
    SingleInstance::Limits limits;
    limits.peers = 4;
    limits.requestTime = std::chrono::hours(1);  // no peer here is cut off for its time
    held->serve(heard.callback(), limits);

    // It lets them in in the order they came in, so the first ones are the ones pushed out.
    constexpr std::size_t beyond = 3;
    std::vector<int> peers;
    for (std::size_t i = 0; i < limits.peers + beyond; ++i) {
        peers.push_back(connectToInstance(held->socketPath()));
        ASSERT_GE(peers.back(), 0);
    }
    for (std::size_t i = 0; i < beyond; ++i) {
        EXPECT_TRUE(closedByTheHolderWithin(peers[i], 10)) << "peer " << i << " is still heard";
    }
    // The newest are still heard: each one's request is answered.
    for (std::size_t i = beyond; i < peers.size(); ++i) {
        EXPECT_EQ(send(peers[i], "show-control-panel\n", 19, MSG_NOSIGNAL), 19);
    }
    for (std::size_t i = beyond; i < peers.size(); ++i) {
        char answer[4] = {};
        EXPECT_EQ(recv(peers[i], answer, 3, MSG_WAITALL), 3) << "peer " << i;
        EXPECT_EQ(std::string(answer), "ok\n") << "peer " << i;
    }
    for (const int peer : peers) close(peer);
    EXPECT_TRUE(heard.waitFor(int(limits.peers)));
    EXPECT_EQ(heard.count(), int(limits.peers));
}

TEST(SingleInstance, ARequestReachesTheHolderOncePerRequestAndOnlyWhileItServes) {
    TempDirectory runtime;
    TempDirectory home;
    const auto data = home / "data";
    const auto held = holdAndListen(data, runtime.path());
    ASSERT_TRUE(held);
    HeardRequests heard;
    held->serve(heard.callback());
    EXPECT_TRUE(SingleInstance::requestControlPanel(data, 10));
    EXPECT_TRUE(SingleInstance::requestControlPanel(data, 10));
    ASSERT_TRUE(heard.waitFor(2));

    // A quitting holder answers no more; the lock stays its own.
    held->stopServing();
    EXPECT_FALSE(std::filesystem::exists(held->socketPath()));
    EXPECT_FALSE(SingleInstance::requestControlPanel(data, 0.2));
    EXPECT_TRUE(SingleInstance::claim(data).heldElsewhere);
    EXPECT_EQ(heard.count(), 2);
}

TEST(SingleInstance, WhatIsNotARequestIsIgnoredAndTheHolderGoesOnServing) {
    TempDirectory runtime;
    TempDirectory home;
    const auto data = home / "data";
    const auto held = holdAndListen(data, runtime.path());
    ASSERT_TRUE(held);
    HeardRequests heard;
    held->serve(heard.callback());
    const auto socketPath = held->socketPath();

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
    // A peer that connects and says nothing does not keep the next one from being heard.
    const int silent = connectToInstance(socketPath);
    ASSERT_GE(silent, 0);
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
    const auto held = holdAndListen(data, folder);
    ASSERT_TRUE(held);
    // Open to everyone, so that only the peer check stands in the way.
    std::filesystem::permissions(held->socketPath(), std::filesystem::perms::all);
    HeardRequests heard;
    held->serve(heard.callback());
    const auto socketPath = held->socketPath();
    const int asAnotherUser = testing::runInChild([&] {
        if (!testing::giveUpRoot()) return 3;
        const auto answer = sendRawToInstance(socketPath, "show-control-panel\n", true);
        return answer == "<no connection>" ? 2 : answer == "ok\n" ? 1 : 0;
    });
    EXPECT_EQ(asAnotherUser, 0) << "1: heard, 2: could not connect, 3: could not give up root";
    // The same request from the user's own process is heard, so the one above was turned away, not lost.
    EXPECT_TRUE(SingleInstance::requestControlPanel(data, 10));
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

// A session folder that another user can write holds no socket of ours: another user could take its name first or
// answer in our place. The socket goes to a private folder, and a later start reaches it there.
TEST_F(RuntimeFolderChoice, ASharedSessionFolderHoldsNoSocketOfOurs) {
    const auto shared = folder("session", 01777);
    TempDirectory home;
    const auto data = home / "data";
    const auto folder = SingleInstance::runtimeFolder(environment(shared.string()));
    ASSERT_TRUE(folder);
    EXPECT_NE(*folder, shared);
    const auto held = holdAndListen(data, *folder);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->socketPath().parent_path(), *folder);
    EXPECT_TRUE(std::filesystem::is_empty(shared));
    HeardRequests heard;
    held->serve(heard.callback());
    EXPECT_TRUE(SingleInstance::requestControlPanel(data, 10));
    EXPECT_TRUE(heard.waitFor(1));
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

#include "platform/SingleInstance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/Crypto.hpp"
#include "platform/Environment.hpp"
#include "platform/Log.hpp"
#include "platform/SHA256.hpp"
#include "platform/StandardDirectories.hpp"

namespace plovtern {

namespace {

constexpr std::string_view showControlPanelRequest = "show-control-panel\n";
constexpr std::string_view acceptedReply = "ok\n";
// Connections that may wait for the server to let them in; it takes as many as it hears at once whenever it
// wakes.
constexpr int singleInstanceListenBacklog = 64;
// The holder's word in its lock file: this prefix, where it listens (nothing: it cannot be reached) and a line
// end. A file without a whole line holds no word yet.
constexpr std::string_view socketWordPrefix = "socket=";
// More than any path the word may hold.
constexpr std::size_t maximumLockFileBytes = 8192;

// The socket's name: from the lock file's identity, so that two data folders never share one, and a holder only
// ever replaces a socket that an earlier holder of the same lock left.
std::string instanceSocketName(int lock) {
    struct stat status {};
    if (fstat(lock, &status) != 0) return "plovtern.socket";
    const std::string identity = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(identity.data()), identity.size());
    return "plovtern-" + lowercaseHex(sha256(bytes)).substr(0, 16) + ".socket";
}

// Why `folder` may not hold the lock and the socket, or none when it is the user's alone. Another user who can
// write there could hold the lock or keep us from opening it; one who can change a link could point it at a
// folder of theirs.
std::optional<std::string> whyNotPrivate(const std::filesystem::path& folder) {
    struct stat status {};
    if (lstat(folder.c_str(), &status) != 0) return std::string(std::strerror(errno));
    if (S_ISLNK(status.st_mode)) return "it is a link";
    if (!S_ISDIR(status.st_mode)) return "it is not a folder";
    if (status.st_uid != getuid()) return "it belongs to another user";
    if ((status.st_mode & 022) != 0) return "others may write in it";
    if ((status.st_mode & 077) != 0) return "others may look into it";
    return std::nullopt;
}

// Makes `folder` for the user alone unless it exists, and says why it is not private when it is not.
std::optional<std::string> makePrivateFolder(const std::filesystem::path& folder) {
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::string("cannot make it: ") + std::strerror(errno);
    }
    return whyNotPrivate(folder);
}

enum class SocketUse { bind, connect };

// Binds or connects `socket` to the socket file at `path`; 0 on success, else -1 with errno set. A path too long
// for a socket address is reached through a descriptor of its folder, whose name in /proc is short.
int useInstanceSocket(int socket, const std::filesystem::path& path, SocketUse use) {
    const auto at = [&](const std::string& text) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (text.size() >= sizeof address.sun_path) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
        const auto* raw = reinterpret_cast<const sockaddr*>(&address);
        return use == SocketUse::bind ? bind(socket, raw, sizeof address) : connect(socket, raw, sizeof address);
    };
    const std::string text = path.string();
    if (text.size() < sizeof(sockaddr_un::sun_path)) return at(text);
    const int folder = open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return -1;
    const int result = at("/proc/self/fd/" + std::to_string(folder) + "/" + path.filename().string());
    const int reason = errno;
    close(folder);
    errno = reason;
    return result;
}

// What the holder wrote into the lock file at `lockPath`: where it listens, an empty path when it cannot be
// reached, or none when it has said nothing yet (it is still starting).
std::optional<std::filesystem::path> holderSocket(const std::filesystem::path& lockPath) {
    const int file = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (file < 0) return std::nullopt;
    std::string text(maximumLockFileBytes, '\0');
    ssize_t count;
    do {
        count = pread(file, text.data(), text.size(), 0);
    } while (count < 0 && errno == EINTR);
    close(file);
    if (count <= 0) return std::nullopt;
    text.resize(static_cast<std::size_t>(count));
    const auto end = text.find('\n');
    if (end == std::string::npos || !text.starts_with(socketWordPrefix)) return std::nullopt;
    return std::filesystem::path(text.substr(socketWordPrefix.size(), end - socketWordPrefix.size()));
}

bool instancePeerIsThisUser(int socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    return credentials.uid == getuid();
}

// Rounded up: a wait of what is left never wakes just before the deadline.
int instanceMillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads one line of at most `limit` bytes (its newline included) from a non-blocking socket until `deadline`;
// none when the peer sends more, closes early or is too slow.
std::optional<std::string> readInstanceLine(int socket, std::size_t limit,
                                            std::chrono::steady_clock::time_point deadline) {
    std::string line;
    while (line.empty() || line.back() != '\n') {
        char buffer[SingleInstance::maximumRequestBytes];
        const std::size_t room = std::min(sizeof buffer, limit - line.size());
        if (room == 0) return std::nullopt;
        const ssize_t count = recv(socket, buffer, room, 0);
        if (count > 0) {
            line.append(buffer, static_cast<std::size_t>(count));
            continue;
        }
        if (count == 0) return std::nullopt;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
        pollfd entry{socket, POLLIN, 0};
        const int wait = instanceMillisecondsUntil(deadline);
        if (wait == 0) return std::nullopt;
        if (poll(&entry, 1, wait) < 0 && errno != EINTR) return std::nullopt;
    }
    return line;
}

bool sendToInstancePeer(int socket, std::string_view text) {
    while (!text.empty()) {
        const ssize_t sent = send(socket, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

}  // namespace

std::optional<std::filesystem::path> SingleInstance::runtimeFolder(const Environment& environment) {
    const auto passOver = [](const std::filesystem::path& folder, const std::string& reason) {
        log("Plovtern single instance check: not using " + folder.string() + ": " + reason);
    };
    if (const auto runtime = environment.value("XDG_RUNTIME_DIR");
        runtime && !runtime->empty() && std::filesystem::path(*runtime).is_absolute()) {
        // Without a trailing slash, which would let lstat follow a link.
        auto folder = std::filesystem::path(*runtime).lexically_normal();
        if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
        const auto problem = whyNotPrivate(folder);
        if (!problem) return folder;
        passOver(folder, *problem);
    }
    const auto temporaryVariable = environment.value("TMPDIR");
    const std::filesystem::path temporary =
        temporaryVariable && std::filesystem::path(*temporaryVariable).is_absolute() ? *temporaryVariable : "/tmp";
    const auto shared = temporary / ("plovtern-runtime-" + std::to_string(getuid()));
    const auto sharedProblem = makePrivateFolder(shared);
    if (!sharedProblem) return shared;
    passOver(shared, *sharedProblem);
    // The temporary folder is everyone's: another user may have taken the name first. The cache folder is the
    // user's own, and a start that meets the same taken name comes here again.
    std::filesystem::path cacheHome;
    try {
        cacheHome = StandardDirectories(environment).caches();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const auto own = cacheHome / "plovtern-runtime";
    std::error_code error;
    std::filesystem::create_directories(cacheHome, error);
    const auto ownProblem = makePrivateFolder(own);
    if (!ownProblem) return own;
    passOver(own, *ownProblem);
    return std::nullopt;
}

SingleInstance::Claim SingleInstance::claim(const std::filesystem::path& dataFolder) {
    Claim result;
    std::error_code error;
    std::filesystem::create_directories(dataFolder, error);
    if (error) {
        result.problem = "cannot make " + dataFolder.string() + ": " + error.message();
        return result;
    }
    auto lockPath = dataFolder / lockFileName;
    const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) {
        result.problem = "cannot open " + lockPath.string() + ": " + std::strerror(errno);
        return result;
    }
    int locked;
    do {
        locked = flock(lock, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const int reason = errno;
        close(lock);
        if (reason == EWOULDBLOCK) {
            result.heldElsewhere = true;
        } else {
            result.problem = "cannot lock " + lockPath.string() + ": " + std::strerror(reason);
        }
        return result;
    }
    // An earlier holder's word is no longer true: a later start waits for this one's.
    (void)ftruncate(lock, 0);
    result.held.reset(new SingleInstance(lock, std::move(lockPath)));
    return result;
}

bool SingleInstance::requestControlPanel(const std::filesystem::path& dataFolder, double seconds) {
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    const auto lockPath = dataFolder / lockFileName;
    while (true) {
        if (const auto socketPath = holderSocket(lockPath)) {
            if (socketPath->empty()) return false;  // it said it cannot be reached
            // Non-blocking, so that a full queue of connections waiting for the holder fails at once instead of
            // holding this start past its deadline.
            const int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (connection < 0) return false;
            if (useInstanceSocket(connection, *socketPath, SocketUse::connect) == 0) {
                // Only the user's own copy may answer for it.
                bool answered = false;
                if (instancePeerIsThisUser(connection) && sendToInstancePeer(connection, showControlPanelRequest)) {
                    answered =
                        readInstanceLine(connection, acceptedReply.size(), deadline) == std::string(acceptedReply);
                }
                close(connection);
                return answered;
            }
            close(connection);
        }
        // Not listening yet (just starting) or any more (quitting), or its queue is full: try again shortly, up
        // to the deadline.
        const int wait = std::min(instanceMillisecondsUntil(deadline), 50);
        if (wait == 0) return false;
        poll(nullptr, 0, wait);
    }
}

SingleInstance::SingleInstance(int lock, std::filesystem::path lockPath)
    : lock_(lock), lockPath_(std::move(lockPath)) {}

std::optional<std::string> SingleInstance::listen(const std::optional<std::filesystem::path>& runtimeFolder) {
    std::optional<std::string> problem;
    if (runtimeFolder) {
        // The name is this lock's, so a socket file there is a crashed run's: it goes.
        const auto path = *runtimeFolder / instanceSocketName(lock_);
        unlink(path.c_str());
        const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listener < 0 || useInstanceSocket(listener, path, SocketUse::bind) != 0 ||
            ::listen(listener, singleInstanceListenBacklog) != 0) {
            problem = "cannot listen on " + path.string() + ": " + std::strerror(errno);
            if (listener >= 0) close(listener);
        } else {
            listener_ = listener;
            socketPath_ = path;
        }
    } else {
        problem = "no private runtime folder";
    }
    // Where later starts ask, or that they cannot.
    const std::string word = std::string(socketWordPrefix) + socketPath_.string() + "\n";
    ssize_t written;
    do {
        written = ftruncate(lock_, 0) == 0 ? pwrite(lock_, word.data(), word.size(), 0) : -1;
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(word.size())) {
        const std::string why =
            "cannot write " + lockPath_.string() + ": " + (written < 0 ? std::strerror(errno) : "it was cut short");
        problem = problem ? *problem + "; " + why : why;
    }
    return problem;
}

SingleInstance::~SingleInstance() {
    stopServing();
    close(lock_);
}

void SingleInstance::stopServing() {
    if (server_.joinable()) {
        const char stop = 0;
        while (write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
        }
        server_.join();
    }
    for (int& descriptor : wake_) {
        if (descriptor >= 0) close(std::exchange(descriptor, -1));
    }
    if (listener_ >= 0) {
        close(std::exchange(listener_, -1));
        // Still ours: the lock is held.
        unlink(socketPath_.c_str());
    }
}

void SingleInstance::serve(std::function<void()> onShowControlPanel) { serve(std::move(onShowControlPanel), Limits{}); }

void SingleInstance::serve(std::function<void()> onShowControlPanel, Limits limits) {
    if (listener_ < 0 || server_.joinable()) return;
    if (pipe2(wake_, O_CLOEXEC) != 0) return;
    server_ = std::thread([this, onShowControlPanel = std::move(onShowControlPanel), limits] {
        serveUntilStopped(onShowControlPanel, limits);
    });
}

namespace {

// A peer let in and not yet answered: what it sent so far, and until when it may send the rest.
struct PendingInstancePeer {
    int socket = -1;
    std::chrono::steady_clock::time_point deadline;
    std::string received;
};

enum class InstancePeerRequest { incomplete, showControlPanel, refused };

// Takes what the peer has sent so far without waiting: a whole line ends it, as does a peer that closes early,
// fails or sends more than a request may hold.
InstancePeerRequest readInstancePeer(PendingInstancePeer& peer) {
    while (true) {
        char buffer[SingleInstance::maximumRequestBytes];
        const std::size_t room = std::min(sizeof buffer, SingleInstance::maximumRequestBytes - peer.received.size());
        if (room == 0) return InstancePeerRequest::refused;
        const ssize_t count = recv(peer.socket, buffer, room, 0);
        if (count > 0) {
            peer.received.append(buffer, static_cast<std::size_t>(count));
            if (peer.received.back() != '\n') continue;
            return peer.received == showControlPanelRequest ? InstancePeerRequest::showControlPanel
                                                            : InstancePeerRequest::refused;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return InstancePeerRequest::incomplete;
        return InstancePeerRequest::refused;
    }
}

}  // namespace

// Hears every peer at once from one poll loop, each with a deadline of its own: a silent or slow peer holds up
// no other.
void SingleInstance::serveUntilStopped(const std::function<void()>& onShowControlPanel, Limits limits) const {
    std::deque<PendingInstancePeer> peers;  // in the order they came in
    std::vector<pollfd> entries;
    while (true) {
        entries.assign({{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}});
        auto nextDeadline = std::chrono::steady_clock::time_point::max();
        for (const auto& peer : peers) {
            entries.push_back({peer.socket, POLLIN, 0});
            nextDeadline = std::min(nextDeadline, peer.deadline);
        }
        const int wait = peers.empty() ? -1 : instanceMillisecondsUntil(nextDeadline);
        if (poll(entries.data(), entries.size(), wait) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (entries[1].revents != 0) break;

        // The peers in first, so that a request that came is answered before newcomers can push it out.
        const auto now = std::chrono::steady_clock::now();
        std::deque<PendingInstancePeer> waiting;
        for (std::size_t i = 0; i < peers.size(); ++i) {
            auto& peer = peers[i];
            const auto request =
                entries[i + 2].revents != 0 ? readInstancePeer(peer) : InstancePeerRequest::incomplete;
            if (request == InstancePeerRequest::incomplete && now < peer.deadline) {
                waiting.push_back(std::move(peer));
                continue;
            }
            const bool accepted = request == InstancePeerRequest::showControlPanel;
            if (accepted) (void)sendToInstancePeer(peer.socket, acceptedReply);
            close(peer.socket);
            if (accepted && onShowControlPanel) onShowControlPanel();
        }
        peers = std::move(waiting);

        // At most as many newcomers as are heard at once: each one let in is read at least once.
        if (entries[0].revents == 0) continue;
        for (std::size_t taken = 0; taken < limits.peers; ++taken) {
            const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (connection < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (!instancePeerIsThisUser(connection)) {
                close(connection);
                continue;
            }
            if (peers.size() >= limits.peers) {
                close(peers.front().socket);
                peers.pop_front();
            }
            peers.push_back({connection, std::chrono::steady_clock::now() + limits.requestTime, {}});
        }
    }
    for (const auto& peer : peers) close(peer.socket);
}

}  // namespace plovtern

#pragma once

// The real PlovternMac as a child process over a temporary home: its stderr goes to a pipe that the test
// reads line by line, with a deadline on every wait so that a hung application fails the test instead of
// hanging it. Shared by the process tests and the start-up benchmark.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace plovtern::testing {

// Where one start of the application keeps its data, below a home folder of the caller's.
struct AppFolders {
    std::filesystem::path home;

    std::filesystem::path dataHome() const { return home / "data"; }
    std::filesystem::path configHome() const { return home / "config"; }
    std::filesystem::path defaultsFile() const {
        return configHome() / "Plovtern" / "app.plovtern.PlovternMac.json";
    }
    // The pet's cache folder in whichever persistence scope the build runs (Development or Production).
    std::optional<std::filesystem::path> petCacheFolder(const std::string& petId) const {
        std::error_code error;
        for (const auto& scope : std::filesystem::directory_iterator(dataHome() / "Plovtern", error)) {
            const auto folder = scope.path() / "DesktopCache" / petId;
            if (std::filesystem::is_directory(folder)) return folder;
        }
        return std::nullopt;
    }
};

// How a start differs from a plain one, beyond its variables.
struct AppLaunch {
    // Variables the start goes without, those set for it above included (a session without $XDG_RUNTIME_DIR).
    std::vector<std::string> unset;
    // A command the executable is started through; the executable's path is its last argument.
    std::vector<std::string> through;
    // Where it starts; none: the caller's working folder.
    std::optional<std::filesystem::path> workingFolder;
};

class AppProcess {
public:
    using Clock = std::chrono::steady_clock;

    // Starts `executable` with the caller's environment minus everything that would point it at the user's
    // desktop, data or a different configuration, plus `variables`, which replace any of the same name.
    AppProcess(const std::filesystem::path& executable, const AppFolders& folders,
               const std::map<std::string, std::string>& variables, const AppLaunch& launch = {}) {
        std::vector<std::string> environment;
        const auto unset = [&](std::string_view name) {
            for (const auto& left : launch.unset) {
                if (left == name) return true;
            }
            return false;
        };
        // The folders of `folders`, unless the caller gives or leaves out the variable.
        const auto setDefault = [&](const std::string& name, const std::string& value) {
            if (!variables.contains(name) && !unset(name)) environment.push_back(name + "=" + value);
        };
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            const auto name = text.substr(0, text.find('='));
            if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "HOME" || name.starts_with("XDG_") ||
                name.starts_with("PLOVTERN_") || name.starts_with("YARRIN_") || name == "ASAN_OPTIONS" ||
                variables.contains(std::string(name)) || unset(name))
                continue;
            environment.emplace_back(text);
        }
        // A quit drops the background work still queued, and the tasks waiting for it are never unwound
        // before the process ends: no leak check at exit here. The in-process tests, which let every task
        // finish, check for leaks.
        if (const char* asan = std::getenv("ASAN_OPTIONS")) {
            environment.push_back(std::string("ASAN_OPTIONS=") + asan + ":detect_leaks=0");
        }
        setDefault("HOME", folders.home.string());
        setDefault("XDG_DATA_HOME", folders.dataHome().string());
        setDefault("XDG_CONFIG_HOME", folders.configHome().string());
        setDefault("XDG_CACHE_HOME", (folders.home / "cache").string());
        // A runtime folder of its own, as a login session has: the socket that a later start asks the running
        // copy through lives there and goes with the home.
        if (!variables.contains("XDG_RUNTIME_DIR") && !unset("XDG_RUNTIME_DIR")) {
            const auto runtime = folders.home / "run";
            std::filesystem::create_directories(runtime);
            std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
            environment.push_back("XDG_RUNTIME_DIR=" + runtime.string());
        }
        for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);

        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for the application's log");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (launch.workingFolder) posix_spawn_file_actions_addchdir_np(&actions, launch.workingFolder->c_str());
        std::vector<std::string> arguments = launch.through;
        arguments.push_back(executable.string());
        const std::string program = arguments.front();
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        started = Clock::now();
        const int spawned = posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (spawned != 0) {
            close(fds[0]);
            pid_ = -1;
            throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
        }
        pipe_ = fds[0];
    }

    // A process still running at the end (a failed test) is killed, never left behind.
    ~AppProcess() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (pipe_ >= 0) close(pipe_);
    }

    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& log() const { return log_; }
    const std::vector<std::string>& lines() const { return lines_; }

    // The first whole line that starts with `prefix` (read so far or within `seconds`), and when it was read.
    struct Line {
        std::string text;
        Clock::time_point readAt;
    };
    std::optional<Line> waitForLine(std::string_view prefix, double seconds) {
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        std::size_t looked = 0;
        while (true) {
            for (; looked < lines_.size(); ++looked) {
                if (lines_[looked].starts_with(prefix)) return Line{lines_[looked], readTimes_[looked]};
            }
            if (!readSome(deadline)) return std::nullopt;
        }
    }

    // Keeps the pipe drained for `seconds` (the application blocks on a full pipe otherwise); false when the
    // log ended before.
    bool keepReadingFor(double seconds) {
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        while (Clock::now() < deadline) {
            if (!readSome(deadline) && pipe_ < 0) return false;
        }
        return true;
    }

    void signal(int number) const { kill(pid_, number); }

    // Reads the log to its end and reaps the process; the wait status, or nothing when it is still running
    // after `seconds`.
    std::optional<int> waitForExit(double seconds) {
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        while (pipe_ >= 0 && readSome(deadline)) {
        }
        while (!status_) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                status_ = status;
                break;
            }
            if (Clock::now() >= deadline) return std::nullopt;
            // The log is closed but the process has not ended yet: a short, bounded poll.
            poll(nullptr, 0, 5);
        }
        return status_;
    }

    // Lines of the log that contain `text`.
    std::vector<std::string> linesContaining(std::string_view text) const {
        std::vector<std::string> found;
        for (const auto& line : lines_) {
            if (line.find(text) != std::string::npos) found.push_back(line);
        }
        return found;
    }

    Clock::time_point started;

private:
    // Reads what the pipe holds, waiting until `deadline` for something; false at the deadline or the end.
    bool readSome(Clock::time_point deadline) {
        if (pipe_ < 0) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd entry{pipe_, POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(left));
        if (ready < 0) return errno == EINTR;
        if (ready == 0) return false;
        char buffer[4096];
        const ssize_t count = read(pipe_, buffer, sizeof buffer);
        if (count < 0) return errno == EINTR || errno == EAGAIN;
        const auto now = Clock::now();
        if (count == 0) {
            close(pipe_);
            pipe_ = -1;
            if (!partial_.empty()) addLine(std::move(partial_), now);
            partial_.clear();
            return false;
        }
        log_.append(buffer, static_cast<std::size_t>(count));
        partial_.append(buffer, static_cast<std::size_t>(count));
        for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
            addLine(partial_.substr(0, end), now);
            partial_.erase(0, end + 1);
        }
        return true;
    }

    void addLine(std::string line, Clock::time_point at) {
        lines_.push_back(std::move(line));
        readTimes_.push_back(at);
    }

    pid_t pid_ = -1;
    int pipe_ = -1;
    std::optional<int> status_;
    std::string log_;
    std::string partial_;
    std::vector<std::string> lines_;
    std::vector<Clock::time_point> readTimes_;
};

inline std::filesystem::path builtExecutable(const std::filesystem::path& buildDirectory) {
    return buildDirectory / "PlovternMac.app" / "Contents" / "MacOS" / "PlovternMac";
}

}  // namespace plovtern::testing

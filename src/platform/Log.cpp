#include "platform/Log.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace plovtern {
namespace {

class StandardErrorSink final : public LogSink {
public:
    void write(std::string_view line) override {
        std::string buffer;
        buffer.reserve(line.size() + 1);
        buffer.append(line);
        buffer.push_back('\n');
        // One write(2) per line keeps lines whole even when other processes share stderr;
        // the loop only matters for pipes that accept less than the whole line.
        const char* data = buffer.data();
        std::size_t remaining = buffer.size();
        while (remaining > 0) {
            const ssize_t written = ::write(STDERR_FILENO, data, remaining);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;  // Nowhere left to report a failing stderr.
            }
            data += written;
            remaining -= static_cast<std::size_t>(written);
        }
    }
};

struct LogState {
    std::mutex mutex;
    StandardErrorSink standardError;
    LogSink* sink = &standardError;
};

LogState& state() {
    // Never destroyed, so logging from static destructors of other objects stays safe.
    static LogState* instance = new LogState();
    return *instance;
}

}  // namespace

void log(std::string_view message) {
    std::string line(message);
    for (char& character : line) {
        if (character == '\n' || character == '\r') {
            character = ' ';
        }
    }
    LogState& shared = state();
    std::lock_guard lock(shared.mutex);
    shared.sink->write(line);
}

ScopedLogSink::ScopedLogSink(LogSink& sink) {
    LogState& shared = state();
    std::lock_guard lock(shared.mutex);
    previous_ = shared.sink;
    shared.sink = &sink;
}

ScopedLogSink::~ScopedLogSink() {
    LogState& shared = state();
    std::lock_guard lock(shared.mutex);
    shared.sink = previous_;
}

}  // namespace plovtern

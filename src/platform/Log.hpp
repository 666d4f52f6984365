#pragma once

#include <string_view>

namespace plovtern {

// Where log lines end up. The default sink writes to stderr; tests swap in their own.
class LogSink {
public:
    virtual ~LogSink() = default;
    // Receives one line without its trailing newline. Calls are serialised, so a sink
    // needs no locking of its own for write(); it must not call log() itself.
    virtual void write(std::string_view line) = 0;
};

// Writes the message as exactly one line: embedded CR and LF become spaces, so one call can
// never be mistaken for two entries. No prefix is added; callers write "Plovtern ...".
void log(std::string_view message);

// Routes log() to a sink for its lifetime, then restores whatever was installed before.
// Scopes nest and must end in reverse order of creation.
class ScopedLogSink {
public:
    explicit ScopedLogSink(LogSink& sink);
    ~ScopedLogSink();

    ScopedLogSink(const ScopedLogSink&) = delete;
    ScopedLogSink& operator=(const ScopedLogSink&) = delete;

private:
    LogSink* previous_;
};

}  // namespace plovtern

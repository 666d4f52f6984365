#pragma once

// How long a test may wait in real time. A test waits for the event it expects where it can; where it has to
// bound a wait on the wall clock (a state it polls for, a network timeout it gives a real client, a reply the
// fake server holds back, an effect that must still be on when it is looked at), the seconds go through
// patientSeconds. A sanitizer build runs several times slower, and its suites run side by side on a loaded
// machine: a bound that a plain build meets with room to spare would fail such a run for nothing.

#include <chrono>

namespace plovtern::testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool builtWithThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool builtWithThreadSanitizer = true;
#else
inline constexpr bool builtWithThreadSanitizer = false;
#endif
#else
inline constexpr bool builtWithThreadSanitizer = false;
#endif

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool builtWithAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool builtWithAddressSanitizer = true;
#else
inline constexpr bool builtWithAddressSanitizer = false;
#endif
#else
inline constexpr bool builtWithAddressSanitizer = false;
#endif

inline constexpr bool builtWithSanitizer = builtWithThreadSanitizer || builtWithAddressSanitizer;

// How many times longer than in a plain build a wait may take in this one: ThreadSanitizer slows a program down
// five to fifteen times, AddressSanitizer two to three times.
inline constexpr double patienceFactor = builtWithThreadSanitizer ? 10.0 : builtWithAddressSanitizer ? 4.0 : 1.0;

// A wall-clock bound of `seconds` in a plain build, as this build needs it.
constexpr double patientSeconds(double seconds) { return seconds * patienceFactor; }

inline std::chrono::steady_clock::duration patientDuration(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(patientSeconds(seconds)));
}

}  // namespace plovtern::testing

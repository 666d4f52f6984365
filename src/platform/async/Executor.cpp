#include "platform/async/Executor.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <string>

#include "platform/Log.hpp"

namespace plovtern::async {

double uptimeSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double sanitizedDelay(double seconds) {
    constexpr double tenYears = 10.0 * 365.0 * 24.0 * 3600.0;
    if (std::isnan(seconds) || seconds < 0) return 0;
    return seconds > tenYears ? tenYears : seconds;
}

namespace detail {

void runGuarded(Job& job, const char* executorName) noexcept {
    try {
        job();
    } catch (const std::exception& error) {
        plovtern::log(std::string("Plovtern ") + executorName + " job failed: " + error.what());
    } catch (...) {
        plovtern::log(std::string("Plovtern ") + executorName + " job failed with an unknown exception");
    }
}

}  // namespace detail
}  // namespace plovtern::async

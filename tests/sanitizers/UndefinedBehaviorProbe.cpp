// A fuzz target with a signed overflow on one input, "overflow": built like every fuzz target of its tree, it must
// stop at UBSan's report and fail the run whatever UBSAN_OPTIONS say (tests/scripts/undefined_behavior_fatal.sh).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

// Not inlined and fed from the input, so that the compiler cannot fold the overflow away.
[[gnu::noinline]] std::int64_t pastTheLargest(std::int64_t value) { return value + 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr char overflow[] = "overflow";
    if (size != sizeof overflow - 1 || std::memcmp(data, overflow, size) != 0) return 0;
    volatile std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    return pastTheLargest(largest) < 0 ? 1 : 0;
}

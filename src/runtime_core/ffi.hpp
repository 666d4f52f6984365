#pragma once

// The behavior core's C interface: exactly three exported functions, bytes
// in and bytes out. No exception crosses this boundary.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime_core/json.hpp"

#define PLOVTERN_RUNTIME_EXPORT __attribute__((visibility("default")))

extern "C" {

PLOVTERN_RUNTIME_EXPORT std::uint32_t plovtern_runtime_abi_version(void);
PLOVTERN_RUNTIME_EXPORT bool plovtern_runtime_decide_json(const std::uint8_t* input, std::size_t inputLength,
                                                          std::uint8_t** output, std::size_t* outputLength,
                                                          std::size_t* outputCapacity);
PLOVTERN_RUNTIME_EXPORT void plovtern_runtime_free_buffer(std::uint8_t* buffer, std::size_t length,
                                                          std::size_t capacity);
}

namespace plovtern_runtime::ffi {

// Written when even a failure envelope cannot be: 109 bytes, byte for byte.
inline constexpr std::string_view fallback_envelope =
    R"({"ok":false,"error":{"code":"runtime_serialize_failed","message":"Runtime response could not be serialized"}})";

// {"ok":false,"error":{"code":...,"message":...}}, or the fallback text.
std::string ffi_error_json(std::string_view code, std::string_view message) noexcept;
// The whole response for a request: a success or a failure envelope.
std::string respond(const std::uint8_t* input, std::size_t inputLength) noexcept;
// The same written into `out` (replacing what it held): the C interface hands
// that buffer over as it is. Empty when even a failure envelope could not be written.
void respond(json::Buffer& out, const std::uint8_t* input, std::size_t inputLength) noexcept;

}  // namespace plovtern_runtime::ffi

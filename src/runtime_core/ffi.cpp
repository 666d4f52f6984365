#include "runtime_core/ffi.hpp"

#include <cstdlib>
#include <cstring>
#include <exception>

#include "runtime_core/decision.hpp"

namespace plovtern_runtime::ffi {

std::string ffi_error_json(std::string_view code, std::string_view message) noexcept {
    try {
        std::string out = R"({"ok":false,"error":{"code":)";
        json::writeString(out, code);
        out += R"(,"message":)";
        json::writeString(out, message);
        out += "}}";
        return out;
    } catch (...) {
        try {
            return std::string(fallback_envelope);
        } catch (...) {
            return {};
        }
    }
}

std::string respond(const std::uint8_t* input, std::size_t inputLength) noexcept {
    if (input == nullptr) return ffi_error_json("runtime_invalid_input", "Runtime input pointer is null");
    // Everything the decision builds lives in this thread's arena until the reply is written.
    const arena::Scope scope;
    const std::string_view text(reinterpret_cast<const char*>(input), inputLength);
    try {
        if (auto error = json::utf8Error(text)) return ffi_error_json("runtime_invalid_utf8", *error);
    } catch (...) {
        return ffi_error_json("runtime_serialize_failed", "Runtime response could not be serialized");
    }
    json::Value data;
    try {
        data = decision::decide_value(text);
    } catch (const std::exception& error) {
        return ffi_error_json("runtime_invalid_input", error.what());
    } catch (...) {
        return ffi_error_json("runtime_invalid_input", "Runtime decision failed");
    }
    try {
        // "ok" comes first, then the decision; the decision's own members are sorted.
        std::string out = R"({"ok":true,"data":)";
        out += json::write(data);
        out += "}";
        return out;
    } catch (const std::exception& error) {
        return ffi_error_json("runtime_serialize_failed", error.what());
    } catch (...) {
        return ffi_error_json("runtime_serialize_failed", "Runtime response could not be serialized");
    }
}

}  // namespace plovtern_runtime::ffi

extern "C" {

std::uint32_t plovtern_runtime_abi_version(void) { return 1; }

bool plovtern_runtime_decide_json(const std::uint8_t* input, std::size_t inputLength, std::uint8_t** output,
                                  std::size_t* outputLength, std::size_t* outputCapacity) {
    const std::string response = plovtern_runtime::ffi::respond(input, inputLength);
    if (output == nullptr || outputLength == nullptr || outputCapacity == nullptr) return false;
    const std::size_t size = response.empty() ? plovtern_runtime::ffi::fallback_envelope.size() : response.size();
    auto* buffer = static_cast<std::uint8_t*>(std::malloc(size));
    if (buffer == nullptr) return false;
    std::memcpy(buffer, response.empty() ? plovtern_runtime::ffi::fallback_envelope.data() : response.data(), size);
    *output = buffer;
    *outputLength = size;
    *outputCapacity = size;
    return true;
}

void plovtern_runtime_free_buffer(std::uint8_t* buffer, std::size_t /*length*/, std::size_t capacity) {
    if (buffer != nullptr && capacity != 0) std::free(buffer);
}
}

// Any bytes in: the behavior core must answer without crashing, hanging or
// reading out of bounds. Each reader either succeeds or throws its error;
// nothing else may escape.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime_core/ffi.hpp"
#include "runtime_core/json.hpp"
#include "runtime_core/model.hpp"
#include "runtime_core/registry_documents.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)plovtern_runtime::json::utf8Error(text);
    // The whole C call: an envelope out for any bytes in, nothing left allocated.
    std::uint8_t* output = nullptr;
    std::size_t length = 0;
    std::size_t capacity = 0;
    if (!plovtern_runtime_decide_json(data, size, &output, &length, &capacity) || length == 0 ||
        output[0] != '{') {
        __builtin_trap();
    }
    plovtern_runtime_free_buffer(output, length, capacity);
    // The document readers share the reading rules; give them the same bytes.
    try {
        (void)plovtern_runtime::read_behavior_graph(text);
    } catch (const plovtern_runtime::json::Error&) {
    }
    try {
        (void)plovtern_runtime::read_director_manifest(text);
    } catch (const plovtern_runtime::json::Error&) {
    }
    return 0;
}

// Any bytes as one of the behavior core's registry documents that the decision request does not reach on its
// own: the continuation manifest and a behavior graph (the pet's states and what moves it between them), each
// read by its reader. A reader either gives its record or throws its error text; nothing else may escape.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime_core/json.hpp"
#include "runtime_core/registry_documents.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        (void)plovtern_runtime::read_continuation_manifest(text);
    } catch (const plovtern_runtime::json::Error& error) {
        if (std::string_view(error.what()).empty()) __builtin_trap();
    }
    try {
        (void)plovtern_runtime::read_behavior_graph(text);
    } catch (const plovtern_runtime::json::Error& error) {
        if (std::string_view(error.what()).empty()) __builtin_trap();
    }
    return 0;
}

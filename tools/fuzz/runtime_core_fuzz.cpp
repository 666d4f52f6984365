// Any bytes in: the behavior core must answer without crashing, hanging or
// reading out of bounds. Each reader either succeeds or throws its error;
// nothing else may escape.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime_core/json.hpp"
#include "runtime_core/model.hpp"
#include "runtime_core/registry_documents.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)plovtern_runtime::json::utf8Error(text);
    try {
        (void)plovtern_runtime::read_runtime_input(text);
    } catch (const plovtern_runtime::json::Error&) {
    }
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

/*
 * Carries a request as UTF-8 JSON bytes through the decision and back as a JSON reply, turning
 * exceptions into failure envelopes on the way. respond() checks the pointer and the encoding,
 * parses and decides, then writes into a Buffer. plovtern_runtime_decide_json hands that buffer to
 * the C caller, who gives it back to plovtern_runtime_free_buffer. Each step has its own catch,
 * which picks the error code for the envelope.
 */
#include "runtime_core/ffi.hpp"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "runtime_core/arena.hpp"
#include "runtime_core/decision.hpp"
#include "runtime_core/model.hpp"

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
        // Copying the fixed text allocates and may throw as well; an empty string is the last
        // resort.
        try {
            return std::string(fallback_envelope);
        } catch (...) {
            return {};
        }
    }
}

namespace {

void fail(json::Buffer& out, std::string_view code, std::string_view message) noexcept {
    try {
        // Drops a reply that was cut off halfway, so the envelope stands alone.
        out.clear();
        out.append(ffi_error_json(code, message));
    } catch (...) {
        out.clear();  // the C interface falls back to its fixed envelope
    }
}

}  // namespace

void respond(json::Buffer& out, const std::uint8_t* input, std::size_t inputLength) noexcept {
    if (input == nullptr) return fail(out, "runtime_invalid_input", "Runtime input pointer is null");
    const std::string_view text(reinterpret_cast<const char*>(input), inputLength);
    try {
        if (auto error = json::utf8Error(text)) return fail(out, "runtime_invalid_utf8", *error);
    } catch (...) {
        return fail(out, "runtime_serialize_failed", "Runtime response could not be serialized");
    }
    // Everything the decision builds lives in this thread's arena until the reply is written.
    const arena::Scope scope;
    // Declared after the scope, so it is destroyed before the arena scope ends.
    std::optional<RuntimeDecision> decision;
    try {
        decision = decision::try_decide(read_runtime_input_in_place(text));
    } catch (const std::exception& error) {
        return fail(out, "runtime_invalid_input", error.what());
    } catch (...) {
        return fail(out, "runtime_invalid_input", "Runtime decision failed");
    }
    try {
        // "ok" comes first, then the decision; the decision's own members are sorted.
        out.clear();
        out.reserve(inputLength + 1024);  // the writes carry the memory lists back: about the request's size
        out += R"({"ok":true,"data":)";
        write_decision(out, *decision);
        out += "}";
    } catch (const std::exception& error) {
        fail(out, "runtime_serialize_failed", error.what());
    } catch (...) {
        fail(out, "runtime_serialize_failed", "Runtime response could not be serialized");
    }
}

std::string respond(const std::uint8_t* input, std::size_t inputLength) noexcept {
    try {
        json::Buffer out;
        respond(out, input, inputLength);
        return std::string(out.view());
    } catch (...) {
        return {};
    }
}

}  // namespace plovtern_runtime::ffi

extern "C" {

std::uint32_t plovtern_runtime_abi_version(void) { return 1; }

// Returns true for failure envelopes too; the caller reads `ok` in the reply. On false the output
// parameters are left untouched.
bool plovtern_runtime_decide_json(const std::uint8_t* input, std::size_t inputLength, std::uint8_t** output,
                                  std::size_t* outputLength, std::size_t* outputCapacity) {
    // The reply is written once, into the buffer handed over.
    plovtern_runtime::json::Buffer reply;
    plovtern_runtime::ffi::respond(reply, input, inputLength);
    if (output == nullptr || outputLength == nullptr || outputCapacity == nullptr) return false;
    if (reply.empty()) {
        try {
            reply.append(plovtern_runtime::ffi::fallback_envelope);
        } catch (...) {
            return false;
        }
    }
    *outputLength = reply.size();
    *outputCapacity = reply.capacity();
    *output = reinterpret_cast<std::uint8_t*>(reply.release());
    // The caller now owns the buffer and needs the capacity to free it: a capacity of 0 frees
    // nothing.
    return true;
}

// The buffer has to come from the malloc family, as std::free releases it; the length plays no
// part.
void plovtern_runtime_free_buffer(std::uint8_t* buffer, std::size_t /*length*/, std::size_t capacity) {
    if (buffer != nullptr && capacity != 0) std::free(buffer);
}
}

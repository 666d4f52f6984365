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
        try {
            return std::string(fallback_envelope);
        } catch (...) {
            return {};
        }
    }
}

namespace {

void fail(std::string& out, std::string_view code, std::string_view message) noexcept {
    try {
        out = ffi_error_json(code, message);
    } catch (...) {
        out.clear();  // the C interface falls back to its fixed envelope
    }
}

}  // namespace

void respond(std::string& out, const std::uint8_t* input, std::size_t inputLength) noexcept {
    if (input == nullptr) return fail(out, "runtime_invalid_input", "Runtime input pointer is null");
    const std::string_view text(reinterpret_cast<const char*>(input), inputLength);
    try {
        if (auto error = json::utf8Error(text)) return fail(out, "runtime_invalid_utf8", *error);
    } catch (...) {
        return fail(out, "runtime_serialize_failed", "Runtime response could not be serialized");
    }
    // Everything the decision builds lives in this thread's arena until the reply is written.
    const arena::Scope scope;
    std::optional<RuntimeDecision> decision;
    try {
        decision = decision::try_decide(read_runtime_input(text));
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
    std::string out;
    respond(out, input, inputLength);
    return out;
}

}  // namespace plovtern_runtime::ffi

namespace {

// Copies the reply (the fixed envelope when it is empty) into a buffer the caller frees.
bool deliver(const std::string& response, std::uint8_t** output, std::size_t* outputLength,
             std::size_t* outputCapacity) {
    if (output == nullptr || outputLength == nullptr || outputCapacity == nullptr) return false;
    const std::string_view reply = response.empty() ? plovtern_runtime::ffi::fallback_envelope : response;
    auto* buffer = static_cast<std::uint8_t*>(std::malloc(reply.size()));
    if (buffer == nullptr) return false;
    std::memcpy(buffer, reply.data(), reply.size());
    *output = buffer;
    *outputLength = reply.size();
    *outputCapacity = reply.size();
    return true;
}

}  // namespace

extern "C" {

std::uint32_t plovtern_runtime_abi_version(void) { return 1; }

bool plovtern_runtime_decide_json(const std::uint8_t* input, std::size_t inputLength, std::uint8_t** output,
                                  std::size_t* outputLength, std::size_t* outputCapacity) {
    // One reply buffer per thread, reused: its capacity settles at the size of
    // the replies this thread gives, so writing a reply does not grow it.
    thread_local std::string response;
    plovtern_runtime::ffi::respond(response, input, inputLength);
    const bool delivered = deliver(response, output, outputLength, outputCapacity);
    // A huge request's buffer is not kept for the rest of the thread's life.
    if (response.capacity() > (std::size_t{1} << 20)) std::string().swap(response);
    return delivered;
}

void plovtern_runtime_free_buffer(std::uint8_t* buffer, std::size_t /*length*/, std::size_t capacity) {
    if (buffer != nullptr && capacity != 0) std::free(buffer);
}
}

/*
 * Finds, loads and calls a native decision library through a C interface. A path set in the
 * environment takes precedence over the bundle's folders, and loading resolves the exports and
 * checks the ABI number before a caller gets hold of the library. A decision then travels as JSON
 * text: the input is encoded on the background executor, passed to the library, and the answer is
 * parsed while the library's buffer is still held. Loading problems, failed calls and error
 * envelopes from the library surface as DesktopBridgeFailure, told apart by their code.
 */
#include "runtimehost/RuntimeCoreBinding.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "platform/JSONTextReader.hpp"
#include "platform/JSONTextWriter.hpp"
#include "platform/Log.hpp"
#include "policy/DesktopBridgeFailure.hpp"

namespace plovtern {

namespace {

// Compared for equality, so a library that reports 2 is refused just like one that reports 0. It
// belongs with the function types in RuntimeCoreFFISymbols: a lookup by name cannot tell that a
// signature has changed.
constexpr std::uint32_t requiredABIVersion = 1;
constexpr const char* decideExport = "plovtern_runtime_decide_json";
constexpr const char* freeExport = "plovtern_runtime_free_buffer";
constexpr const char* versionExport = "plovtern_runtime_abi_version";

// The result is a view into the argument, so the caller's text must outlive it. For "  /a b \n"
// first is 2 and last is 5, which gives the four characters "/a b"; text of whitespace alone gives
// an empty view.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view whitespace = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(whitespace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(whitespace);
    return text.substr(first, last - first + 1);
}

DesktopBridgeFailure inputInvalid() {
    return DesktopBridgeFailure("runtime_input_invalid", "Runtime input could not be encoded");
}

// F is the function type the caller expects. Only the name is checked, so a wrong F would go
// unnoticed until the call.
template <class F>
F* lookUp(const DynamicLibrary& library, const char* name) {
    auto* function = library.function<F>(name);
    if (function == nullptr) {
        throw DesktopBridgeFailure("runtime_core_symbol_missing",
                                   std::string("Runtime core symbol is missing: ") + name);
    }
    return function;
}

// Hands the library's buffer back to it exactly once, however the call ends.
class ResponseBuffer {
public:
    explicit ResponseBuffer(RuntimeCoreFFISymbols::FreeBuffer* freeBuffer) : freeBuffer_(freeBuffer) {}
    ~ResponseBuffer() {
        // A pointer still null means the library handed nothing over, so there is nothing to give
        // back.
        if (pointer != nullptr) freeBuffer_(pointer, length, capacity);
    }
    // A copy would return the same buffer a second time.
    ResponseBuffer(const ResponseBuffer&) = delete;
    ResponseBuffer& operator=(const ResponseBuffer&) = delete;

    // Public because the library fills these three through their addresses.
    std::uint8_t* pointer = nullptr;
    std::size_t length = 0;
    // Not needed for reading; kept because the library's free function takes it along with pointer
    // and length.
    std::size_t capacity = 0;

private:
    RuntimeCoreFFISymbols::FreeBuffer* freeBuffer_;
};

// The decision read straight from the library's buffer, which goes back to it however the reading ends.
RuntimeDecision callLibrary(const RuntimeCoreFFISymbols& symbols, const std::string& request) {
    // Declared before the call so that its destructor covers each way out: a refused call, an
    // empty response and an exception while decoding.
    ResponseBuffer buffer(symbols.freeBuffer);
    const bool succeeded = symbols.decideJSON(reinterpret_cast<const std::uint8_t*>(request.data()), request.size(),
                                              &buffer.pointer, &buffer.length, &buffer.capacity);
    if (!succeeded) throw DesktopBridgeFailure("runtime_core_call_failed", "Runtime core call failed");
    // A non-null pointer with length 0 is refused here too, and is still handed back to the
    // library.
    if (buffer.pointer == nullptr || buffer.length == 0) {
        throw DesktopBridgeFailure("runtime_core_empty_response", "Runtime core returned an empty response");
    }
    // The view is valid only until this function returns, when the buffer goes back.
    return RuntimeCoreDecisionProvider::decodeResponse(
        std::string_view(reinterpret_cast<const char*>(buffer.pointer), buffer.length));
}

}  // namespace

// ---- Finding the library ----

std::optional<std::filesystem::path> RuntimeCoreLibraryResolver::resolve(const Environment& environment,
                                                                         const std::optional<Bundle>& bundle) {
    // Unset or blank falls through to the bundle. A configured path is returned without checking
    // that it exists, so a mistyped one fails when loaded instead of falling back to the bundled
    // library.
    if (const auto configured = environment.value(environmentVariable)) {
        const std::string_view path = trimmed(*configured);
        if (!path.empty()) {
            // A relative path names a file under the working directory, never one on the loader's search path.
            std::error_code error;
            auto absolute = std::filesystem::absolute(std::filesystem::path(path), error);
            return error ? std::filesystem::path(path) : absolute;
        }
    }
    if (!bundle) return std::nullopt;
    return resolveBundledLibrary(bundle->privateFrameworksPath(), bundle->resourcePath());
}

std::optional<std::filesystem::path> RuntimeCoreLibraryResolver::resolveBundledLibrary(
    const std::optional<std::filesystem::path>& frameworksURL,
    const std::optional<std::filesystem::path>& resourceURL) {
    // The frameworks folder is tried first, so its copy wins when both folders hold one. The loop
    // goes over pointers to the optionals, hence the double dereference below.
    for (const auto* folder : {&frameworksURL, &resourceURL}) {
        if (!*folder) continue;
        auto candidate = **folder / libraryFileName;
        // With an error code, a folder that cannot be examined counts as not holding the library
        // instead of throwing.
        std::error_code error;
        if (std::filesystem::exists(candidate, error)) return candidate;
    }
    return std::nullopt;
}

// ---- Loading it ----

RuntimeCoreDynamicLibrary::RuntimeCoreDynamicLibrary(DynamicLibrary library, RuntimeCoreFFISymbols symbols)
    : library_(std::move(library)), symbols_(symbols) {}

std::shared_ptr<RuntimeCoreDynamicLibrary> RuntimeCoreDynamicLibrary::load(const std::filesystem::path& path) {
    std::optional<DynamicLibrary> library;
    try {
        library.emplace(DynamicLibrary::open(path));
    } catch (const DynamicLibraryError& error) {
        throw DesktopBridgeFailure("runtime_core_unavailable", error.what());
    }
    // Any failure below unwinds through `library`, which closes it before the error reaches the caller.
    RuntimeCoreFFISymbols symbols;
    symbols.decideJSON = lookUp<RuntimeCoreFFISymbols::DecideJSON>(*library, decideExport);
    symbols.freeBuffer = lookUp<RuntimeCoreFFISymbols::FreeBuffer>(*library, freeExport);
    symbols.abiVersion = lookUp<RuntimeCoreFFISymbols::ABIVersion>(*library, versionExport);
    // Checked after the lookups, so a library lacking an export is reported as missing a symbol,
    // whatever its version.
    if (symbols.abiVersion() != requiredABIVersion) {
        throw DesktopBridgeFailure("runtime_core_abi_unsupported", "Runtime core ABI is not supported");
    }
    log("Plovtern runtime core loaded: " + path.string());
    // The symbols point into the loaded library, so both move into one object and the pointers are
    // good only while it stays open.
    return std::shared_ptr<RuntimeCoreDynamicLibrary>(new RuntimeCoreDynamicLibrary(std::move(*library), symbols));
}

// ---- Deciding ----

RuntimeCoreDecisionProvider::RuntimeCoreDecisionProvider(std::shared_ptr<RuntimeCoreDynamicLibrary> library,
                                                         std::shared_ptr<async::Executor> background)
    : library_(std::move(library)), background_(std::move(background)) {}

async::Task<RuntimeDecision> RuntimeCoreDecisionProvider::decideRuntime(RuntimeDecisionInput input) {
    return decide(library_, background_, std::move(input));
}

// The task is lazy: it holds its own references, so the library stays open and the executor alive even when
// the provider is gone before the task runs.
async::Task<RuntimeDecision> RuntimeCoreDecisionProvider::decide(std::shared_ptr<RuntimeCoreDynamicLibrary> library,
                                                                 std::shared_ptr<async::Executor> background,
                                                                 RuntimeDecisionInput input) {
    // Encoding, the blocking library call and decoding all come after this switch, which keeps
    // them off the caller's executor.
    co_await async::switchTo(*background);
    const std::string request = encodeRequest(input);
    co_return callLibrary(library->symbols(), request);
}

// Written straight from the input, members in key order as the request's value has them, the memory's text
// spliced in as its store keeps it. A non-finite number or text that is not UTF-8 is refused, never written
// as null or replaced.
std::string RuntimeCoreDecisionProvider::encodeRequest(const RuntimeDecisionInput& input) {
    std::string text;
    // Room to start with, not a limit: longer requests simply grow the string.
    text.reserve(1024 + (input.memoryText ? input.memoryText->size() : 0));
    try {
        text.append(R"({"capabilityReport":)");
        jsontext::appendValue(text, input.capabilityReport);
        text.append(R"(,"currentActionId":)");
        // An absent action is written as an explicit null, whereas an empty payload further down
        // leaves its key out altogether.
        if (input.currentActionId) {
            jsontext::appendString(text, *input.currentActionId);
        } else {
            text.append("null");
        }
        text.append(R"(,"event":{"occurredAt":)");
        jsontext::appendString(text, input.event.occurredAt);
        if (!input.event.payload.empty()) {
            text.append(R"(,"payload":)");
            jsontext::appendObject(text, input.event.payload);
        }
        text.append(R"(,"type":)");
        jsontext::appendString(text, input.event.type);
        text.append(R"(},"memory":)");
        // The stored text takes precedence over input.memory and is not checked here: it must be
        // one complete JSON value, or the whole request becomes malformed.
        if (input.memoryText) {
            text.append(*input.memoryText);
        } else {
            jsontext::appendObject(text, input.memory);
        }
        text.append(R"(,"signals":)");
        jsontext::appendObject(text, input.signals);
        text.append(R"(,"state":)");
        jsontext::appendString(text, input.state);
        text.push_back('}');
    } catch (const JSONTextUnwritable&) {
        throw inputInvalid();
    }
    return text;
}

RuntimeDecision RuntimeCoreDecisionProvider::decodeResponse(std::string_view response) {
    // One pass from the text to the values the decision is read from.
    JSONValue parsed = readJSONText(response);
    if (parsed.object() == nullptr) {
        throw DesktopBridgeFailure("runtime_core_invalid_response", "Runtime core response is invalid");
    }
    // The value is this function's own: its decision is moved out of it below.
    auto& envelope = *const_cast<JSONValue::Object*>(parsed.object());
    const auto ok = envelope.find("ok");
    const auto data = envelope.find("data");
    // Success needs both parts: {"ok":true} without data is treated as an error below.
    if (ok != envelope.end() && ok->second == JSONValue(true) && data != envelope.end()) {
        return RuntimeDecision::read(std::move(data->second));
    }

    // Defaults for whatever the envelope lacks or gives in the wrong type.
    // {"ok":false,"error":{"code":"busy"}} throws code "busy" with the default message and no
    // details.
    std::string code = "runtime_core_error";
    std::string message = "Runtime core decision failed";
    std::optional<JSONValue> details;
    const auto error = envelope.find("error");
    if (error != envelope.end() && error->second.object() != nullptr) {
        const JSONValue::Object& fields = *error->second.object();
        if (const auto found = fields.find("code"); found != fields.end() && found->second.string() != nullptr) {
            code = *found->second.string();
        }
        if (const auto found = fields.find("message"); found != fields.end() && found->second.string() != nullptr) {
            message = *found->second.string();
        }
        // Taken whatever its JSON type, unlike code and message, which must be strings.
        if (const auto found = fields.find("details"); found != fields.end()) details = found->second;
    }
    throw DesktopBridgeFailure(std::move(code), std::move(message), std::move(details));
}

}  // namespace plovtern

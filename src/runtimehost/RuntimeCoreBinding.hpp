#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/Bundle.hpp"
#include "platform/DynamicLibrary.hpp"
#include "platform/Environment.hpp"
#include "platform/async/Async.hpp"
#include "runtimehost/RuntimeHostServices.hpp"

namespace plovtern {

// Where the behavior core library is: the environment's override, else the bundle's frameworks folder, else
// its resources folder.
struct RuntimeCoreLibraryResolver {
    static constexpr std::string_view environmentVariable = "YARRIN_RUNTIME_CORE_DYLIB";
    static constexpr std::string_view libraryFileName = "libplovtern_runtime_core.so";

    static std::optional<std::filesystem::path> resolve(const Environment& environment,
                                                        const std::optional<Bundle>& bundle);
    static std::optional<std::filesystem::path> resolveBundledLibrary(
        const std::optional<std::filesystem::path>& frameworksURL,
        const std::optional<std::filesystem::path>& resourceURL);
};

// The three exports of the behavior core's C interface.
struct RuntimeCoreFFISymbols {
    using DecideJSON = bool(const std::uint8_t* input, std::size_t inputLength, std::uint8_t** output,
                            std::size_t* outputLength, std::size_t* outputCapacity);
    using FreeBuffer = void(std::uint8_t* buffer, std::size_t length, std::size_t capacity);
    using ABIVersion = std::uint32_t();
    DecideJSON* decideJSON = nullptr;
    FreeBuffer* freeBuffer = nullptr;
    ABIVersion* abiVersion = nullptr;
};

// The open library and its bound exports; closed when the last holder lets go.
class RuntimeCoreDynamicLibrary {
public:
    // Throws DesktopBridgeFailure "runtime_core_unavailable", "runtime_core_symbol_missing" or
    // "runtime_core_abi_unsupported"; a library that fails a check is closed first.
    static std::shared_ptr<RuntimeCoreDynamicLibrary> load(const std::filesystem::path& path);

    const RuntimeCoreFFISymbols& symbols() const { return symbols_; }
    const std::filesystem::path& path() const { return library_.path(); }

private:
    RuntimeCoreDynamicLibrary(DynamicLibrary library, RuntimeCoreFFISymbols symbols);
    DynamicLibrary library_;
    RuntimeCoreFFISymbols symbols_;
};

// Decisions through the loaded library, encoded, called and decoded on `background`, never on the caller's
// executor. Copies share one open library; several calls may run at once.
class RuntimeCoreDecisionProvider final : public RuntimeDecisionProviding {
public:
    RuntimeCoreDecisionProvider(std::shared_ptr<RuntimeCoreDynamicLibrary> library,
                                std::shared_ptr<async::Executor> background);
    async::Task<RuntimeDecision> decideRuntime(RuntimeDecisionInput input) override;
    bool writesMemoryFromText() const override { return true; }

    // The request's text as the library receives it. Throws "runtime_input_invalid".
    static std::string encodeRequest(const RuntimeDecisionInput& input);
    // The decision from the library's reply envelope. Throws as the envelope or the decision says.
    static RuntimeDecision decodeResponse(std::string_view response);

private:
    static async::Task<RuntimeDecision> decide(std::shared_ptr<RuntimeCoreDynamicLibrary> library,
                                               std::shared_ptr<async::Executor> background,
                                               RuntimeDecisionInput input);

    std::shared_ptr<RuntimeCoreDynamicLibrary> library_;
    std::shared_ptr<async::Executor> background_;
};

}  // namespace plovtern

// Any bytes as a credential file (the sealed envelope of one service and account), read by the credential store
// with a fixed machine identity. A file that does not decode is set aside, one that is no envelope for its pair
// or does not open is deleted: either way it is gone and reads as nothing; one that opens stays, and the secret
// it held is written and read back the same.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "FuzzSupport.hpp"
#include "cloud/HardwareBoundFileDesktopCredentialStore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plovtern;
    fuzz::silenceLog();
    static const HardwareBoundFileDesktopCredentialStore store(
        fuzz::scratchDirectory() / "Auth", nullptr, [] { return std::string("fuzz-machine-identity"); });
    constexpr std::string_view service = "app.plovtern.desktop.auth";
    constexpr std::string_view account = "refresh-token";
    fuzz::freshScratchDirectory("Auth");
    const auto file = store.credentialURL(service, account);
    fuzz::writeScratchFile(std::filesystem::relative(file, fuzz::scratchDirectory()), fuzz::bytesOf(data, size));

    const auto secret = store.read(service, account);
    if (secret.has_value() != std::filesystem::exists(file)) fuzz::contractBroken();
    if (!secret) return 0;
    store.write(*secret, service, account);
    if (store.read(service, account) != secret) fuzz::contractBroken();
    return 0;
}

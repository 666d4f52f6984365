// A stand-in cloud desktop service on 127.0.0.1 for running the application by hand: one cloud pet,
// "pet_cloud_quarne", made from a built-in pet, behind a fixed bearer token.
//
//   fake_cloud_service [--official-pets DIR] [--token TOKEN] [--port N]
//
// Prints "fake cloud service: http://127.0.0.1:<port> (token <token>, sign-in code <code>)" once it listens,
// then serves until SIGINT or SIGTERM. A sign-in by email started against it finishes with that code.

#include <signal.h>

#include <charconv>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "support/FakeCloudPetService.hpp"
#include "support/FakeCloudServer.hpp"
#include "support/TempDirectory.hpp"

#ifndef PLOVTERN_FAKE_SERVICE_BUILD_DIR
#define PLOVTERN_FAKE_SERVICE_BUILD_DIR ""
#endif

namespace fs = std::filesystem;

namespace {

constexpr std::string_view usage =
    "usage: fake_cloud_service [--official-pets DIR] [--token TOKEN] [--port N]\n"
    "  --official-pets DIR  the built-in pets to serve from (default: the built bundle's OfficialPets)\n"
    "  --token TOKEN        the bearer token every desktop API call must carry (default: dev-token)\n"
    "  --port N             the port on 127.0.0.1 (default: a free one)\n";

fs::path defaultOfficialPetsDirectory() {
    const char* fromEnvironment = std::getenv("PLOVTERN_BUILD_DIR");
    const fs::path buildDirectory = fromEnvironment != nullptr && *fromEnvironment != '\0'
                                        ? fs::path(fromEnvironment)
                                        : fs::path(PLOVTERN_FAKE_SERVICE_BUILD_DIR);
    return buildDirectory / "PlovternMac.app/Contents/Resources/PlovternMac_PlovternMacCore.bundle/Contents/Resources" /
           "OfficialPets";
}

std::optional<int> parsePort(std::string_view text) {
    int port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return std::nullopt;
    return port;
}

int fail(std::string_view message) {
    std::cerr << "fake cloud service: " << message << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path officialPets = defaultOfficialPetsDirectory();
    std::string token = "dev-token";
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::cout << usage;
            return 0;
        }
        if (i + 1 >= argc || (argument != "--official-pets" && argument != "--token" && argument != "--port")) {
            std::cerr << usage;
            return 2;
        }
        const std::string_view value = argv[++i];
        if (argument == "--official-pets") {
            officialPets = value;
        } else if (argument == "--token") {
            if (value.empty()) return fail("the token must not be empty");
            token = value;
        } else if (const auto parsed = parsePort(value)) {
            port = *parsed;
        } else {
            return fail("not a port: " + std::string(value));
        }
    }
    if (!fs::exists(officialPets / "bundled-official-pets.v1.json")) {
        return fail("no built-in pets at " + officialPets.string() +
                    " (build them with: ninja -C build plovtern_official_pets)");
    }

    // Blocked before the server starts its threads, so that only the wait below takes these signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        const plovtern::testing::TempDirectory work;
        plovtern::testing::FakeCloudServer server(port);
        plovtern::testing::FakeCloudPetService service(server, officialPets, work.path(), token);
        service.addPet("pet_cloud_quarne", "pet_official_quarne", "Cloud Quarne", true);

        std::cout << "fake cloud service: " << server.baseURL() << " (token " << token << ", sign-in code "
                  << plovtern::testing::FakeCloudPetService::signInCode << ")" << std::endl;
        int received = 0;
        sigwait(&stopSignals, &received);
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    return 0;
}

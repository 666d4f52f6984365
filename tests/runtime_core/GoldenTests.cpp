#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/DynamicLibrary.hpp"

// Each golden/<name>.request.json goes through the real shared library and
// must give golden/<name>.envelope.json byte for byte. PLOVTERN_UPDATE_GOLDEN=1
// rewrites the expected envelopes (review the diff before committing it).
namespace {

using DecideJson = bool(const std::uint8_t*, std::size_t, std::uint8_t**, std::size_t*, std::size_t*);
using FreeBuffer = void(std::uint8_t*, std::size_t, std::size_t);

std::filesystem::path fromEnvironment(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

}  // namespace

TEST(RuntimeCoreGolden, EveryStageGivesItsEnvelope) {
    const auto build = fromEnvironment("PLOVTERN_BUILD_DIR", PLOVTERN_TEST_BUILD_DIR);
    const auto source = fromEnvironment("PLOVTERN_SOURCE_DIR", PLOVTERN_TEST_SOURCE_DIR);
    auto library = plovtern::DynamicLibrary::open(build / "PlovternMac.app/Contents/Frameworks/libplovtern_runtime_core.so");
    auto* decide = library.function<DecideJson>("plovtern_runtime_decide_json");
    auto* release = library.function<FreeBuffer>("plovtern_runtime_free_buffer");
    ASSERT_TRUE(decide && release);
    const bool update = std::getenv("PLOVTERN_UPDATE_GOLDEN") && std::string(std::getenv("PLOVTERN_UPDATE_GOLDEN")) == "1";

    const auto folder = source / "tests/runtime_core/golden";
    int checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string file = entry.path().filename().string();
        const std::string suffix = ".request.json";
        if (file.size() <= suffix.size() || file.substr(file.size() - suffix.size()) != suffix) continue;
        const std::string name = file.substr(0, file.size() - suffix.size());
        const std::string request = readText(entry.path());

        std::uint8_t* output = nullptr;
        std::size_t length = 0;
        std::size_t capacity = 0;
        ASSERT_TRUE(decide(reinterpret_cast<const std::uint8_t*>(request.data()), request.size(), &output, &length,
                           &capacity));
        const std::string envelope = std::string(reinterpret_cast<const char*>(output), length) + "\n";
        release(output, length, capacity);

        const auto expectedPath = folder / (name + ".envelope.json");
        if (update) std::ofstream(expectedPath, std::ios::binary) << envelope;
        EXPECT_EQ(envelope, readText(expectedPath)) << name;
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

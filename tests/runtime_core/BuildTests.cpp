#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Compiled in one unity batch, the core's decision takes more instructions and time: GCC then inlines by the
// batch's size rather than each file's. Every tree, unity or not, compiles each of its sources on its own.
TEST(RuntimeCoreBuild, EverySourceIsCompiledOnItsOwn) {
    const char* build = std::getenv("PLOVTERN_BUILD_DIR");
    std::ifstream file(fs::path(build ? build : PLOVTERN_TEST_BUILD_DIR) / "compile_commands.json");
    ASSERT_TRUE(file) << "no compile_commands.json in the build tree";
    std::set<fs::path> compiled;
    for (const auto& entry : nlohmann::json::parse(file))
        compiled.insert(fs::weakly_canonical(fs::path(entry.at("directory").get<std::string>()) /
                                             entry.at("file").get<std::string>()));

    std::vector<fs::path> sources;
    for (const auto& entry : fs::directory_iterator(fs::path(PLOVTERN_TEST_SOURCE_DIR) / "src/runtime_core"))
        if (entry.path().extension() == ".cpp") sources.push_back(fs::weakly_canonical(entry.path()));
    ASSERT_FALSE(sources.empty());
    for (const auto& source : sources) EXPECT_TRUE(compiled.contains(source)) << source << " is compiled in a batch";
}

}  // namespace

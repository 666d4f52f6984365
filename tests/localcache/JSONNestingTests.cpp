/*
 * Checks that deeply nested JSON is refused by the cache's readers in the same way as malformed
 * text, without running out of stack. Each reader is reduced to a function returning a string, and
 * outcome turns its result or exception into text, so that readers with different result types and
 * failures can share one loop. A second test pins the exact depth at which reading stops.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <typeinfo>
#include <vector>

#include "localcache/InstalledPetRuntimePackage.hpp"
#include "localcache/LocalActionVersionCache.hpp"
#include "localcache/LocalJSONFileCache.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/LocalCacheTesting.hpp"
#include "support/TempDirectory.hpp"

using namespace plovtern;
namespace fs = std::filesystem;

namespace {

using plovtern::testing::versionManifest;
using plovtern::testing::writeFile;

// {"a": [[[ ... ]]]} with `depth` levels in all, the object counted.
std::string nested(std::size_t depth) {
    // The object is one level and the arrays are the rest: nested(3) gives {"a":[[]]}. The depth
    // must be at least 2, since 1 leaves the key without a value and 0 wraps around in the
    // subtraction.
    return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// What a reader did, in terms a test can compare: its value, or the kind of failure.
std::string outcome(const std::function<std::string()>& read) {
    // The handlers run from specific to general. parse_error derives from std::exception, so the
    // last handler placed first would swallow it and lose its id.
    try {
        return "read " + read();
    } catch (const DesktopBridgeFailure& failure) {
        return "failure " + failure.code + ": " + failure.message;
    } catch (const nlohmann::json::parse_error& error) {
        return "parse_error " + std::to_string(error.id);
    } catch (const std::exception& error) {
        return std::string("exception ") + typeid(error).name();
    }
}

class JSONNestingTest : public ::testing::Test {
protected:
    plovtern::testing::TempDirectory root;
    DesktopPolicyProvider policy = DesktopPolicyProvider::fallback();
    ActionVersionCachePaths paths{root.path(), policy};
    LocalJSONFileCache jsonCache;
    LocalActionVersionCache cache{paths, &jsonCache, policy};
    InstalledPetRuntimePackageStore store{paths, [] { return std::chrono::system_clock::time_point(); }, &jsonCache,
                                          policy};
};

// About 24 KB of nested arrays: enough levels to overflow a worker thread's stack in any reader
// that recursed once per level.
TEST_F(JSONNestingTest, EveryCacheReaderFailsOnADeepFileAsOnAMalformedOne) {
    // 11,999 opening and as many closing brackets plus 6 other characters make 24,004 bytes, just
    // over the size asserted next.
    const std::string deep = nested(12'000);
    ASSERT_GT(deep.size(), 24'000u);
    const std::string malformed = "{\"a\": [";
    const auto versionDirectory = paths.versionDirectory("pet-1", "idle_breathe", "v1");
    writeFile(versionDirectory / "frames/frame_0001.webp", "frame");

    // The readers differ in how they treat a bad file, so no fixed failure is expected. Each is
    // measured against its own outcome for malformed text in the same file.
    const struct {
        const char* reader;
        fs::path file;
        std::function<std::string()> read;
    } readers[] = {
        {"JSON object reader", root / "any.json",
         [&] { return jsonCache.readJSONObject(root / "any.json").foundationValue().dump(); }},
        {"decodable reader", root / "decodable.json",
         [&] { return jsonCache.readDecodable<JSONValue>(root / "decodable.json").foundationValue().dump(); }},
        {"install manifest", root / "pet-1" / policy.policy.cache.installManifestFileName,
         [&] { return cache.readInstallManifest("pet-1").foundationValue().dump(); }},
        {"version manifest, listed", versionDirectory / "manifest.json",
         [&] { return std::to_string(cache.listInstalledActionVersions("pet-1", "idle_breathe").size()); }},
        {"pet.json", root / "pet-1" / policy.policy.cache.petRuntimeManifestFileName,
         [&] { return std::to_string(store.readPayload("pet-1").schemaVersion); }},
    };
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.reader);
        writeFile(reader.file, malformed);
        const std::string malformedOutcome = outcome(reader.read);
        writeFile(reader.file, deep);
        EXPECT_EQ(outcome(reader.read), malformedOutcome);
    }
}

// The same limit as the behavior core's: 128 levels are read, 129 are not.
TEST_F(JSONNestingTest, TheLimitIs128Levels) {
    const auto file = root / "manifest.json";
    // One object and 127 arrays. The next file has one array more and must be refused by the
    // parser itself.
    writeFile(file, nested(128));
    EXPECT_NO_THROW(jsonCache.readJSONObject(file));
    writeFile(file, nested(129));
    EXPECT_THROW(jsonCache.readJSONObject(file), nlohmann::json::parse_error);
}

}  // namespace

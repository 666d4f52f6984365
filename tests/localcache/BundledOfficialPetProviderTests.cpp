/*
 * Checks the provider that copies built-in pets from a resource folder into the local cache and
 * then answers library, workspace, config and manifest reads from that copy. A test writes small
 * pets and an index into a temporary resource folder, makes a provider over a temporary cache, and
 * looks at the returned JSON, the files on disk and the log. The bundle version in the index is
 * compared with a marker file in the cached pet, and a difference leads to a new copy that carries
 * over runtime memory and downloaded versions. Making a second provider over the same cache stands
 * for the next start of the program: the disk state stays, while the provider's memory of removed
 * pets is gone. The parsed JSON cache belongs to the fixture and is shared by such providers.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "localcache/BundledOfficialPetProvider.hpp"
#include "localcache/InstalledPetRuntimePackage.hpp"
#include "platform/FileSystem.hpp"
#include "platform/ISO8601.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/CapturedLog.hpp"
#include "support/LocalCacheTesting.hpp"
#include "support/TempDirectory.hpp"

using namespace plovtern;
namespace fs = std::filesystem;
using nlohmann::json;
using Scope = DesktopPersistenceScope;

namespace {

using plovtern::testing::versionManifest;
using plovtern::testing::writeFile;

// The names are spelled out here and not taken from the provider, so a change of the names on disk
// makes these tests fail.
constexpr const char* indexName = "bundled-official-pets.v1.json";
constexpr const char* markerName = ".bundled-official-pet.version";
constexpr const char* memoryName = "runtime-memory.v1.json";
// A file that no built-in pet contains. Copying a pet again replaces its directory, so a vanished
// sentinel proves that a copy took place.
constexpr const char* sentinelName = "sentinel.txt";

// The time reappears as updatedAt in the expected config, which is why the clock has to stand
// still.
std::chrono::system_clock::time_point fixedNow() { return *parseISO8601("2026-03-04T05:06:07Z"); }

// A version directory with its manifest and frame files.
void writeVersion(const fs::path& petDirectory, const std::string& action, const std::string& version, int frames) {
    const auto directory = petDirectory / "actions" / action / version;
    writeFile(directory / "manifest.json", versionManifest(action, version, frames).dump());
    for (int frame = 1; frame <= frames; ++frame) {
        // The longest name needed here, such as "frames/frame_0001.webp", has 22 characters and
        // fits with its terminating zero.
        char name[32];
        std::snprintf(name, sizeof name, "frames/frame_%04d.webp", frame);
        writeFile(directory / name, "frame");
    }
}

// A built-in pet: idle_breathe (2 frames) and walk (3 frames) with versions of their own, walk_left
// mirrored from walk, and wave bound to a version the pet does not ship.
void writeBuiltInPet(const fs::path& directory, const std::string& idleVersion = "av_idle_v1") {
    writeVersion(directory, "idle_breathe", idleVersion, 2);
    writeVersion(directory, "walk", "av_walk_v1", 3);
    // Three actions are bound and walk_left appears as a required action only. It takes its frames
    // from walk, and wave points at a version without files, which the workspace must report as
    // missing.
    const json manifest = {
        {"currentBindings", {{"idle_breathe", idleVersion}, {"walk", "av_walk_v1"}, {"wave", "av_wave_v1"}}},
        {"requiredActions",
         {{"walk_left",
           {{"assetKind", "derived_transform"}, {"sourceActionId", "walk"}, {"transform", "mirror_horizontal"}}}}}};
    writeFile(directory / "install-manifest.json", manifest.dump(2));
}

// Unless a path is given, the pet's folder is named like its id. An empty string is a given path
// and is kept as such, which one index case relies on.
json definition(const std::string& petId, const std::string& name, std::int64_t sortOrder,
                std::int64_t bundleVersion = 1, std::optional<std::string> resourcePath = std::nullopt) {
    return {{"petId", petId},
            {"displayName", name},
            {"resourcePath", resourcePath.value_or(petId)},
            {"bundleVersion", bundleVersion},
            {"sortOrder", sortOrder}};
}

void writeIndex(const fs::path& directory, const json& pets) {
    writeFile(directory / indexName, json{{"schemaVersion", 1}, {"pets", pets}}.dump(2));
}

// Both this and normalized() compare JSON as dumped text. nlohmann::json sorts object keys, so
// layout and key order in the literals do not matter, while the order of array elements does.
std::string text(const JSONValue& value) { return value.foundationValue().dump(); }
// A JSON string would be dumped with quotes and a JSON null as "null", so "none" stands clearly
// for an empty optional.
std::string text(const std::optional<JSONValue>& value) { return value ? text(*value) : "none"; }
std::string normalized(const std::string& document) { return json::parse(document).dump(); }

// "code: message" of a DesktopBridgeFailure, "other: what()" of anything else, "" when nothing is thrown.
std::string failureText(const std::function<void()>& body) {
    try {
        body();
    } catch (const DesktopBridgeFailure& failure) {
        return failure.code + ": " + failure.message;
    } catch (const std::exception& exception) {
        return std::string("other: ") + exception.what();
    }
    return "";
}

std::vector<std::string> hiddenEntries(const fs::path& directory) {
    std::vector<std::string> names;
    // With an error code a missing directory gives an empty listing instead of an exception, so a
    // cache that was never created counts as having no leftovers.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error)) {
        const auto name = entry.path().filename().string();
        // Used on the cache root to find working folders of an unfinished copy. It looks at direct
        // children and does not descend.
        if (name.front() == '.') names.push_back(name);
    }
    return names;
}

// Dereferences without checks, so the value must be an array that holds nothing but strings.
std::vector<std::string> stringsOf(const JSONValue& array) {
    std::vector<std::string> strings;
    for (const auto& element : *array.array()) strings.push_back(*element.string());
    return strings;
}

std::vector<std::string> libraryIds(const JSONValue& library) {
    return stringsOf(library.object()->at("activePetIds"));
}

// Changes the working directory for its lifetime.
class WorkingDirectory {
public:
    // The old directory is stored by the initialiser, before the body changes it.
    explicit WorkingDirectory(const fs::path& directory) : previous_(fs::current_path()) {
        fs::current_path(directory);
    }
    ~WorkingDirectory() {
        // An exception leaving a destructor would end the program, so a failed return is ignored.
        std::error_code ignored;
        fs::current_path(previous_, ignored);
    }

private:
    fs::path previous_;
};

class BundledOfficialPetProviderTest : public ::testing::Test {
protected:
    plovtern::testing::TempDirectory resources;
    plovtern::testing::TempDirectory cacheFolder;
    // Providers receive the address of this object, so parsed files outlive a single provider. A
    // test that swaps files underneath it has to think of stale parses.
    LocalJSONFileCache jsonCache;
    plovtern::testing::CapturedLog log;

    fs::path officialDirectory() const { return resources / "OfficialPets"; }
    // Not created up front: seeding creates it.
    fs::path root() const { return cacheFolder / "Plovtern" / "Production" / "DesktopCache"; }
    fs::path petDirectory(const std::string& petId) const { return root() / petId; }

    // Every call gives a provider with a fresh memory over the same cache root and the same parsed
    // JSON. Tests use that to act out a restart, and pass another scope, policy or resource folder
    // where the default does not fit.
    std::shared_ptr<BundledOfficialPetProvider> makeProvider(
        Scope scope = Scope::production, const DesktopPolicyProvider& policy = DesktopPolicyProvider::fallback(),
        std::optional<fs::path> resourceRoot = std::nullopt) {
        LocalActionVersionCache cache{ActionVersionCachePaths{root(), policy}, &jsonCache, policy};
        return std::make_shared<BundledOfficialPetProvider>(resourceRoot.value_or(resources.path()), cache, policy,
                                                            scope, fixedNow);
    }

    // pet_a "Alpha" and pet_b "Beta", both at bundle version 1.
    void writeStandardPets() {
        writeBuiltInPet(officialDirectory() / "pet_a");
        writeBuiltInPet(officialDirectory() / "pet_b");
        writeIndex(officialDirectory(), json::array({definition("pet_a", "Alpha", 0), definition("pet_b", "Beta", 1)}));
    }

    // Gives the bytes untrimmed, because the provider compares them exactly: "1" followed by a
    // line end is a different marker.
    std::string marker(const std::string& petId) const {
        return readFileIfExists(petDirectory(petId) / markerName).value_or("<none>");
    }
    void dropSentinel(const std::string& petId) const { writeFile(petDirectory(petId) / sentinelName, "old copy"); }
    bool sentinelSurvived(const std::string& petId) const { return fs::exists(petDirectory(petId) / sentinelName); }
};

// The counts follow from writeBuiltInPet: three bindings (idle_breathe, walk, wave) and four
// actions once walk_left is added. The two times are constants that differ from fixedNow.
std::string summaryJSON(const std::string& petId, const std::string& name) {
    return R"({"petId":")" + petId + R"(","name":")" + name +
           R"(","status":"ready","localAvailability":"installed","rendererKind":"frame2d","pinned":false,
              "idlePreviewFrameUrls":[],"idlePreviewFps":null,"boundActionCount":3,"requiredActionCount":4,
              "createdAt":"2026-06-06T00:00:00.000Z","updatedAt":"2026-06-06T00:00:00.000Z"})";
}

// An action summary: what every built-in action shares, then the given fields.
json actionSummary(const std::string& actionId, const json& state, const json& fields) {
    json summary = {{"actionId", actionId}, {"displayName", actionId}, {"previewFrameUrls", json::array()},
                    {"updatedAt", nullptr}, {"regenerable", false},    {"runtimeEnabled", true}};
    // Later updates win, so the given fields may override the state and the state may override the
    // shared part.
    summary.update(state);
    summary.update(fields);
    return summary;
}

// Here updatedAt is the time of fixedNow, unlike in the library summary.
std::string configJSON(const std::string& petId, const std::string& name, const std::string& scale = "1") {
    return R"({"petId":")" + petId + R"(","displayName":")" + name +
           R"(","personality":"温柔","birthday":null,"scale":)" + scale +
           R"(,"opacity":1,"alwaysOnTop":false,"updatedAt":"2026-03-04T05:06:07Z"})";
}

TEST_F(BundledOfficialPetProviderTest, LibrarySeedsEveryPetIntoTheCache) {
    writeStandardPets();
    const auto provider = makeProvider();

    // No seeding was asked for: reading the library is enough to fill the cache.
    const auto library = provider->petLibrary();

    EXPECT_EQ(text(library), normalized(R"({"activePetIds":["pet_a","pet_b"],"selectedPetId":"pet_a","pets":[)" +
                                        summaryJSON("pet_a", "Alpha") + "," + summaryJSON("pet_b", "Beta") + "]}"));
    for (const std::string petId : {"pet_a", "pet_b"}) {
        SCOPED_TRACE(petId);
        EXPECT_EQ(marker(petId), "1");
        EXPECT_TRUE(fs::is_regular_file(petDirectory(petId) / "pet.json"));
        EXPECT_TRUE(fs::is_regular_file(petDirectory(petId) / "actions/walk/av_walk_v1/frames/frame_0003.webp"));
    }
    // The cached manifest must have the content of the bundled one. Dumping both hides differences
    // of layout.
    EXPECT_EQ(text(provider->installManifest("pet_b")),
              normalized(readFile(officialDirectory() / "pet_b" / "install-manifest.json")));
    // Copies are prepared under hidden names, so nothing starting with a dot may stay behind in
    // the root.
    EXPECT_EQ(hiddenEntries(root()), std::vector<std::string>{});
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

TEST_F(BundledOfficialPetProviderTest, WorkspaceSummarisesEveryManifestAction) {
    writeStandardPets();
    const auto provider = makeProvider();

    const auto workspace = provider->petWorkspace("pet_a");

    // One version is available for each of these, including walk_left, which has no files of its
    // own and counts the one of walk.
    const json ready = {{"status", "ready"}, {"availableVersionCount", 1}, {"fps", 12}, {"previewFps", 12}};
    const json missing = {{"status", "missing"},
                          {"availableVersionCount", 0},
                          {"currentActionVersionId", nullptr},
                          {"frameCount", nullptr},
                          {"fps", nullptr},
                          {"previewFps", nullptr},
                          {"runtimeToggleable", true}};
    // The derived action shows the version and the 3 frames of its source together with the
    // transform. idle_breathe is the one action that cannot be switched off. wave keeps its place
    // in the list with null values, so a missing version is visible and not silently left out.
    const json expected = {
        {"petId", "pet_a"},
        {"actions",
         json::array({
             actionSummary("idle_breathe", ready,
                           {{"currentActionVersionId", "av_idle_v1"}, {"frameCount", 2}, {"runtimeToggleable", false}}),
             actionSummary("walk", ready,
                           {{"currentActionVersionId", "av_walk_v1"}, {"frameCount", 3}, {"runtimeToggleable", true}}),
             actionSummary("walk_left", ready,
                           {{"currentActionVersionId", "av_walk_v1"},
                            {"frameCount", 3},
                            {"runtimeToggleable", true},
                            {"sourceActionId", "walk"},
                            {"sourceActionVersionId", "av_walk_v1"},
                            {"previewRenderTransform", "mirror_horizontal"}}),
             actionSummary("wave", missing, json::object()),
         })},
        {"config", json::parse(configJSON("pet_a", "Alpha"))}};
    EXPECT_EQ(text(workspace), expected.dump());
    EXPECT_EQ(text(provider->petConfig("pet_b")), normalized(configJSON("pet_b", "Beta")));
    // The workspace read alone copied the pet, as nothing else in this test asked for it before.
    EXPECT_EQ(marker("pet_a"), "1");
}

TEST_F(BundledOfficialPetProviderTest, UnknownPetsReadAsNone) {
    writeStandardPets();
    const auto provider = makeProvider();

    EXPECT_EQ(text(provider->petWorkspace("pet_z")), "none");
    EXPECT_EQ(text(provider->petConfig("pet_z")), "none");
    // Ids are matched by exact case.
    EXPECT_EQ(text(provider->installManifest("PET_A")), "none");
    // An unknown id is turned away before anything is copied, and the known pets are not seeded on
    // the way either.
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(BundledOfficialPetProviderTest, DirectoryLookupFollowsCandidateOrderAndScope) {
    struct Case {
        const char* name;
        bool inOfficialPets;
        bool inResourceRoot;
        bool inWorkingDirectory;
        Scope scope;
        std::vector<std::string> expected;  // empty: the index read fails
    };
    // Each case leaves a different set of folders in place. The third shows the order of the last
    // two candidates, and the last two differ in scope alone: the folder below the working
    // directory is used in development and ignored in production.
    const Case cases[] = {
        {"OfficialPets first", true, true, true, Scope::development, {"pet_official"}},
        {"resource root itself", false, true, false, Scope::production, {"pet_root"}},
        {"resource root before working directory", false, true, true, Scope::development, {"pet_root"}},
        {"working directory in development", false, false, true, Scope::development, {"pet_cwd"}},
        {"working directory ignored in production", false, false, true, Scope::production, {}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        plovtern::testing::TempDirectory resourceRoot;
        plovtern::testing::TempDirectory workingDirectory;
        const auto place = [](const fs::path& directory, const std::string& petId) {
            // The folder is deliberately not named like the pet, so the lookup succeeds only if
            // resourcePath from the index is used.
            writeBuiltInPet(directory / ("dir_" + petId));
            writeIndex(directory, json::array({definition(petId, "Pet", 0, 1, "dir_" + petId)}));
        };
        if (testCase.inOfficialPets) place(resourceRoot / "OfficialPets", "pet_official");
        if (testCase.inResourceRoot) place(resourceRoot.path(), "pet_root");
        const auto cwdPets = workingDirectory / "packages" / "official-pets" / "OfficialPets";
        if (testCase.inWorkingDirectory) place(cwdPets, "pet_cwd");
        // Declared after the temporary folder and so destroyed before it: the process has left the
        // folder by the time it is deleted.
        const WorkingDirectory cwd(workingDirectory.path());
        const auto provider = makeProvider(testCase.scope, DesktopPolicyProvider::fallback(), resourceRoot.path());

        if (testCase.expected.empty()) {
            // Without an index the listing throws, while contains() treats the same trouble as a
            // plain no.
            EXPECT_THROW(provider->visiblePetIds(), fs::filesystem_error);
            EXPECT_FALSE(provider->contains("pet_cwd"));
            continue;
        }
        EXPECT_EQ(provider->visiblePetIds(), testCase.expected);
        // resourcePath resolves against the directory the index was found in.
        EXPECT_EQ(text(provider->petConfig(testCase.expected.front())),
                  normalized(configJSON(testCase.expected.front(), "Pet")));
        EXPECT_EQ(marker(testCase.expected.front()), "1");
    }
}

TEST_F(BundledOfficialPetProviderTest, SourceTreeCandidateIsTheRepositoryCopy) {
    EXPECT_EQ(BundledOfficialPetProvider::sharedOfficialPetsURL(),
              fs::path(PLOVTERN_TEST_SOURCE_DIR) / "packages" / "official-pets" / "OfficialPets");
}

TEST_F(BundledOfficialPetProviderTest, WithoutAnIndexReadsFailAndQueriesAnswerFalse) {
    const auto provider = makeProvider();

    try {
        provider->petLibrary();
        ADD_FAILURE() << "petLibrary succeeded without an index";
    } catch (const fs::filesystem_error& error) {
        // With no index anywhere, the reported path is the one in OfficialPets, the first
        // candidate.
        EXPECT_EQ(error.path1(), officialDirectory() / indexName);
    }
    EXPECT_THROW(provider->seedIfNeeded(), fs::filesystem_error);
    EXPECT_THROW(provider->petConfig("pet_a"), fs::filesystem_error);
    EXPECT_FALSE(provider->contains("pet_a"));
    EXPECT_FALSE(provider->removeLocalPet("pet_a"));
}

TEST_F(BundledOfficialPetProviderTest, IndexDecoding) {
    // Takes the entry by value and returns the changed copy. A discarded value means "remove the
    // key", since null has to stay usable as a real value, as the scale case shows.
    const auto pet = [](json entry, const char* key, json value) {
        if (value.is_discarded()) {
            entry.erase(key);
        } else {
            entry[key] = std::move(value);
        }
        return entry;
    };
    const auto base = definition("pet_a", "Alpha", 0);
    const json removed = json(json::value_t::discarded);
    struct Case {
        const char* name;
        std::string document;
        std::string expected;  // visible ids joined by ",", or the failure
    };
    // A wrong type or a missing field in one entry makes the whole index fail, while an entry with
    // an empty text is dropped and the rest stays. The sort order near the lowest 64-bit value
    // guards the comparison: subtracting -9223372036854775807 from 1 gives 9223372036854775808,
    // which does not fit, so a comparison by difference could go wrong.
    const Case cases[] = {
        {"schema version 2", json{{"schemaVersion", 2}, {"pets", json::array({base})}}.dump(),
         "install_manifest_invalid: Bundled official pet index is invalid"},
        {"missing bundleVersion",
         json{{"schemaVersion", 1}, {"pets", json::array({base, pet(base, "bundleVersion", removed)})}}.dump(),
         "other"},
        {"displayName of the wrong type",
         json{{"schemaVersion", 1}, {"pets", json::array({pet(base, "displayName", 7)})}}.dump(), "other"},
        {"fractional sortOrder",
         json{{"schemaVersion", 1}, {"pets", json::array({pet(base, "sortOrder", 0.5)})}}.dump(), "other"},
        {"pets not an array", R"({"schemaVersion":1,"pets":{}})", "other"},
        {"not JSON", "{\"schemaVersion\":1,", "other"},
        {"empty texts dropped",
         json{{"schemaVersion", 1},
              {"pets", json::array({pet(definition("pet_b", "", 0), "note", "kept out"), definition("", "Nobody", 0),
                                    definition("pet_c", "C", 0, 1, ""), base})}}
             .dump(),
         "pet_a"},
        {"unknown keys ignored, null scale",
         json{{"schemaVersion", 1},
              {"extra", true},
              {"pets", json::array({pet(pet(base, "defaultScale", nullptr), "x", 1)})}}
             .dump(),
         "pet_a"},
        {"sortOrder, then petId",
         json{{"schemaVersion", 1},
              {"pets", json::array({definition("pet_b", "B", 1), definition("pet_a", "A", 1),
                                    definition("pet_z", "Z", 0), definition("pet_y", "Y", -9223372036854775807LL)})}}
             .dump(),
         "pet_y,pet_z,pet_a,pet_b"},
    };
    // One provider serves all cases while the file changes under it, so the index must be read
    // again on each call.
    const auto provider = makeProvider();
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        writeFile(officialDirectory() / indexName, testCase.document);
        std::string visible;
        const auto failure = failureText([&] {
            for (const auto& id : provider->visiblePetIds()) visible += (visible.empty() ? "" : ",") + id;
        });
        if (failure.empty()) {
            EXPECT_EQ(visible, testCase.expected);
            continue;
        }
        // Compares the start, because the expected text is either a full failure or just "other".
        EXPECT_EQ(failure.substr(0, testCase.expected.size()), testCase.expected);
        // Every read of the index fails the same way; the yes/no questions answer no.
        EXPECT_EQ(failureText([&] { provider->seedIfNeeded(); }), failure);
        EXPECT_EQ(failureText([&] { provider->petLibrary(); }), failure);
        EXPECT_EQ(failureText([&] { provider->merging(JSONValue(JSONValue::Object{})); }), failure);
        EXPECT_EQ(failureText([&] { provider->petWorkspace("pet_a"); }), failure);
        EXPECT_FALSE(provider->contains("pet_a"));
        EXPECT_FALSE(provider->removeLocalPet("pet_a"));
    }
    // Listing the visible ids of the valid documents copies nothing, and the failing ones stop
    // before the cache is touched.
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(BundledOfficialPetProviderTest, DuplicateIdsKeepFileOrder) {
    writeBuiltInPet(officialDirectory() / "pet_a");
    // Both pet_a entries have the same sort order and the same id, so nothing but a stable sort
    // keeps "First" ahead of "Second".
    writeIndex(officialDirectory(), json::array({definition("pet_b", "Later", 1), definition("pet_a", "First", 0),
                                                 definition("pet_a", "Second", 0)}));
    writeBuiltInPet(officialDirectory() / "pet_b");
    const auto provider = makeProvider();

    const auto library = provider->petLibrary();
    // The provider's own library lists both entries of the repeated id. Merging below keeps the
    // first, because by then the id is already in the list.
    EXPECT_EQ(libraryIds(library), (std::vector<std::string>{"pet_a", "pet_a", "pet_b"}));
    std::vector<std::string> names;
    for (const auto& summary : *library.object()->at("pets").array())
        names.push_back(*summary.object()->at("name").string());
    EXPECT_EQ(names, (std::vector<std::string>{"First", "Second", "Later"}));

    const auto merged = provider->merging(JSONValue(JSONValue::Object{}));
    names.clear();
    for (const auto& summary : *merged.object()->at("pets").array())
        names.push_back(*summary.object()->at("name").string());
    EXPECT_EQ(names, (std::vector<std::string>{"First", "Later"}));
    EXPECT_EQ(libraryIds(merged), (std::vector<std::string>{"pet_a", "pet_b"}));
}

TEST_F(BundledOfficialPetProviderTest, UpToDateTestDecidesWhetherToCopyAgain) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& petDirectory)> change;
        std::function<void(BundledOfficialPetProvider&)> read;
        bool copiesAgain;
    };
    const auto seedAll = [](BundledOfficialPetProvider& provider) { provider.seedIfNeeded(); };
    const auto readConfig = [](BundledOfficialPetProvider& provider) { (void)provider.petConfig("pet_a"); };
    const auto readLibrary = [](BundledOfficialPetProvider& provider) { (void)provider.petLibrary(); };
    // The marker must equal the version byte for byte, so a line end already causes a copy. A
    // directory in its place cannot be read and counts as out of date, not as an error. A correct
    // marker is not enough either: pet.json and install-manifest.json must both exist.
    const Case cases[] = {
        {"nothing changed", [](const fs::path&) {}, seedAll, false},
        {"nothing changed, config read", [](const fs::path&) {}, readConfig, false},
        {"marker with a line end", [](const fs::path& pet) { writeFile(pet / markerName, "1\n"); }, seedAll, true},
        {"marker of another version", [](const fs::path& pet) { writeFile(pet / markerName, "2"); }, readLibrary, true},
        {"marker missing", [](const fs::path& pet) { fs::remove(pet / markerName); }, seedAll, true},
        {"marker unreadable",
         [](const fs::path& pet) {
             fs::remove(pet / markerName);
             fs::create_directory(pet / markerName);
         },
         seedAll, true},
        {"runtime package deleted", [](const fs::path& pet) { fs::remove(pet / "pet.json"); }, readConfig, true},
        {"install manifest deleted", [](const fs::path& pet) { fs::remove(pet / "install-manifest.json"); }, seedAll,
         true},
    };
    writeStandardPets();
    const auto provider = makeProvider();
    provider->seedIfNeeded();
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Placed anew in each round, since the round before may have removed it, and before the
        // change, so that it is part of the old copy.
        dropSentinel("pet_a");
        testCase.change(petDirectory("pet_a"));

        testCase.read(*provider);

        EXPECT_EQ(!sentinelSurvived("pet_a"), testCase.copiesAgain);
        // Whichever way the case went, the pet must end up complete and marked with the current
        // version.
        EXPECT_EQ(marker("pet_a"), "1");
        EXPECT_TRUE(fs::is_regular_file(petDirectory("pet_a") / "pet.json"));
        EXPECT_TRUE(fs::is_regular_file(petDirectory("pet_a") / "install-manifest.json"));
    }

    // A deleted pet directory comes back on the next read.
    fs::remove_all(petDirectory("pet_b"));
    // The check is made again for this read, although the same provider seeded the pet earlier and
    // could have remembered it.
    EXPECT_EQ(text(provider->petConfig("pet_b")), normalized(configJSON("pet_b", "Beta")));
    EXPECT_EQ(marker("pet_b"), "1");
    EXPECT_EQ(hiddenEntries(root()), std::vector<std::string>{});
}

TEST_F(BundledOfficialPetProviderTest, NewBundleVersionKeepsRuntimeMemoryAndCloudVersions) {
    writeStandardPets();
    const auto provider = makeProvider();
    provider->seedIfNeeded();
    const auto pet = petDirectory("pet_a");
    writeFile(pet / memoryName, R"({"memory":"kept"})");
    // The bundle has no files for wave, so this version exists in the cache alone and would be
    // lost if the directory were simply replaced.
    writeVersion(pet, "wave", "av_wave_cloud", 1);
    writeFile(pet / "actions/wave/.av_wave_next-UUID.installing/manifest.json", "{}");  // an interrupted promotion
    // This lies inside a version that the bundle also ships. Such a version is taken from the
    // bundle, so the edit is expected to vanish.
    writeFile(pet / "actions/idle_breathe/av_idle_v1/user-edit.txt", "changed");
    writeFile(pet / "stray.txt", "not kept");

    // Version 2 ships a new idle version alongside the old one.
    writeBuiltInPet(officialDirectory() / "pet_a", "av_idle_v2");
    // Raising the number from 1 to 2 is what makes the cached copy out of date. pet_b stays at 1.
    writeIndex(officialDirectory(), json::array({definition("pet_a", "Alpha", 0, 2), definition("pet_b", "Beta", 1)}));
    provider->seedIfNeeded();

    EXPECT_EQ(marker("pet_a"), "2");
    EXPECT_EQ(readFile(pet / memoryName), R"({"memory":"kept"})");
    EXPECT_TRUE(fs::is_regular_file(pet / "actions/wave/av_wave_cloud/frames/frame_0001.webp"));
    EXPECT_TRUE(fs::is_regular_file(pet / "actions/idle_breathe/av_idle_v2/manifest.json"));
    // What the built-in copy brings itself is the built-in content; loose files go with the old copy.
    EXPECT_TRUE(fs::is_regular_file(pet / "actions/idle_breathe/av_idle_v1/manifest.json"));
    EXPECT_FALSE(fs::exists(pet / "actions/idle_breathe/av_idle_v1/user-edit.txt"));
    EXPECT_FALSE(fs::exists(pet / "stray.txt"));
    // Folders in progress are not carried over as if they were finished versions.
    EXPECT_FALSE(fs::exists(pet / "actions/wave/.av_wave_next-UUID.installing"));
    EXPECT_EQ(
        *provider->installManifest("pet_a")->object()->at("currentBindings").object()->at("idle_breathe").string(),
        "av_idle_v2");
    // The cached parse of the replaced manifest is not served again.
    const auto workspace = provider->petWorkspace("pet_a");
    // idle_breathe comes first among the actions, so front() is the action whose binding changed.
    EXPECT_EQ(*workspace->object()->at("actions").array()->front().object()->at("currentActionVersionId").string(),
              "av_idle_v2");
    EXPECT_EQ(hiddenEntries(root()), std::vector<std::string>{});
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

// Every file below directory with its bytes, by relative path.
std::map<std::string, std::string> filesBelow(const fs::path& directory) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        // lexically_relative works on the text of the path and does not follow links. Both maps
        // are keyed by paths with forward slashes.
        if (entry.is_regular_file()) files[entry.path().lexically_relative(directory).generic_string()] = readFile(entry.path());
    }
    return files;
}

// Whether the pet directory holds every file of a built-in copy with its bytes.
bool holdsWholeCopy(const fs::path& petDirectory, const std::map<std::string, std::string>& builtIn) {
    // Looks in one direction only: extra files such as memory or downloaded versions are allowed.
    // A missing file reads as an empty optional, which differs from any content.
    return std::all_of(builtIn.begin(), builtIn.end(), [&](const auto& file) {
        return readFileIfExists(petDirectory / file.first) == file.second;
    });
}

TEST_F(BundledOfficialPetProviderTest, AReseedKilledAtAnyStepLosesNothingOnTheNextStart) {
    const auto pet = petDirectory("pet_a");
    // Compared with the steps seen at the end, so a step that is added, renamed or no longer
    // reached makes the test fail and has to be entered here.
    const std::set<std::string> everyStep{"copying", "staged",         "swapped", "movedMemory",
                                          "movedVersion", "removedOldCopy", "replaced"};
    std::set<std::string> stepsKilled;
    // There is no upper bound because the number of steps is found by running. Round 0 stops at
    // the first reported step, round 1 at the second, and the first round that finds no step to
    // stop at ends the loop.
    for (int killAt = 0;; ++killAt) {
        fs::remove_all(officialDirectory());
        fs::remove_all(root());
        writeStandardPets();
        makeProvider()->seedIfNeeded();
        const auto oldBuiltIn = filesBelow(officialDirectory() / "pet_a");
        writeFile(pet / memoryName, R"({"memory":"kept"})");
        // One downloaded version belongs to an action without bundled files, the next to walk,
        // where it sits beside a bundled version. Both must survive.
        writeVersion(pet, "wave", "av_wave_cloud", 1);
        writeVersion(pet, "walk", "av_walk_cloud", 2);
        writeBuiltInPet(officialDirectory() / "pet_a", "av_idle_v2");
        writeIndex(officialDirectory(),
                   json::array({definition("pet_a", "Alpha", 0, 2), definition("pet_b", "Beta", 1)}));
        const auto newBuiltIn = filesBelow(officialDirectory() / "pet_a");
        // If old and new manifest were equal, the later question whether the old or the new copy
        // is whole would mean nothing.
        ASSERT_NE(oldBuiltIn.at("install-manifest.json"), newBuiltIn.at("install-manifest.json"));

        // The files as a kill at that step leaves them: a copy of the cache taken there.
        plovtern::testing::TempDirectory crash;
        const auto image = crash / "DesktopCache";
        int steps = 0;
        std::string killedStep;
        const auto provider = makeProvider();
        bool copying = false;
        provider->setReseedStepHookForTesting([&](std::string_view step) {
            // One kill in the middle of the copy stands for all of them.
            if (step == "copying" && std::exchange(copying, true)) return;
            if (steps++ != killAt) return;
            killedStep = step;
            fs::copy(root(), image, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        });
        provider->seedIfNeeded();
        // No step had the number killAt, so this run was not interrupted and there is no image to
        // go back to.
        if (killedStep.empty()) break;  // every step has had its kill
        SCOPED_TRACE(::testing::Message() << "killed at step " << killAt << " (" << killedStep << ")");
        stepsKilled.insert(killedStep);

        fs::remove_all(root());
        fs::copy(image, root(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        // The parses may stem from the finished run, while the files are now those of the
        // interrupted one. Without this the next provider could be answered from files that are
        // gone.
        jsonCache.invalidateUnder(root());
        // The live directory is there, with the old or the new built-in copy whole.
        EXPECT_TRUE(holdsWholeCopy(pet, oldBuiltIn) || holdsWholeCopy(pet, newBuiltIn));

        // The next start.
        makeProvider()->seedIfNeeded();

        EXPECT_EQ(marker("pet_a"), "2");
        EXPECT_TRUE(holdsWholeCopy(pet, newBuiltIn));
        EXPECT_EQ(readFileIfExists(pet / memoryName), R"({"memory":"kept"})");
        EXPECT_TRUE(fs::is_regular_file(pet / "actions/wave/av_wave_cloud/frames/frame_0001.webp"));
        EXPECT_TRUE(fs::is_regular_file(pet / "actions/walk/av_walk_cloud/frames/frame_0002.webp"));
        EXPECT_TRUE(fs::is_regular_file(pet / "actions/walk/av_walk_cloud/manifest.json"));
        // This working file lies inside the pet directory, where the check of the root on the next
        // line does not look.
        EXPECT_FALSE(fs::exists(pet / ".bundled-official-pet.reseeding"));
        EXPECT_EQ(hiddenEntries(root()), std::vector<std::string>{});
        EXPECT_EQ(log.lines(), std::vector<std::string>{});
    }
    // Proves that the loop met all the listed steps and did not end early.
    EXPECT_EQ(stepsKilled, everyStep);
}

TEST_F(BundledOfficialPetProviderTest, CloudPetWithTheSameIdIsReplacedByTheBuiltInCopy) {
    writeStandardPets();
    const auto pet = petDirectory("pet_a");
    // No marker is written, so the directory counts as out of date although the pet looks
    // complete.
    writeVersion(pet, "idle_breathe", "av_cloud_idle", 4);
    writeFile(pet / "install-manifest.json", json{{"currentBindings", {{"idle_breathe", "av_cloud_idle"}}}}.dump());
    writeFile(pet / memoryName, "memory");
    writeFile(pet / "pet.json", "{}");
    const auto provider = makeProvider();
    // Parsed before the replacement, so a stale cache entry would show.
    EXPECT_EQ(provider->installManifest("pet_b").has_value(), true);
    (void)jsonCache.readJSONObject(pet / "install-manifest.json");

    const auto library = provider->petLibrary();

    EXPECT_EQ(libraryIds(library), (std::vector<std::string>{"pet_a", "pet_b"}));
    EXPECT_EQ(text(provider->installManifest("pet_a")),
              normalized(readFile(officialDirectory() / "pet_a" / "install-manifest.json")));
    // The binding to this version is gone with the old manifest, but its files are kept like any
    // other version the bundle does not ship.
    EXPECT_TRUE(fs::is_regular_file(pet / "actions/idle_breathe/av_cloud_idle/frames/frame_0004.webp"));
    EXPECT_EQ(readFile(pet / memoryName), "memory");
    EXPECT_EQ(marker("pet_a"), "1");
}

TEST_F(BundledOfficialPetProviderTest, FailedReseedLeavesTheOldCopyWhole) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& builtIn)> breakBuiltIn;
        std::string failure;
    };
    // The two cases fail at different depths. A link is noticed while files are being copied,
    // before the old pet is touched. A file named "wave" blocks the folder that av_wave_cloud has
    // to move into, and by then the memory file has already left the old copy and has to be put
    // back.
    const Case cases[] = {
        // Fails while copying.
        {"link in the new copy",
         [](const fs::path& builtIn) { fs::create_symlink("/etc/hostname", builtIn / "actions/walk/linked.webp"); },
         "install_manifest_invalid: Bundled official pet entry is unsupported"},
        // Fails after the memory file has been moved into the new copy.
        {"new copy blocks a kept version",
         [](const fs::path& builtIn) { writeFile(builtIn / "actions/wave", "a file where a folder belongs"); },
         "other"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        fs::remove_all(officialDirectory());
        fs::remove_all(root());
        writeStandardPets();
        const auto provider = makeProvider();
        provider->seedIfNeeded();
        const auto pet = petDirectory("pet_a");
        writeFile(pet / memoryName, "memory");
        writeVersion(pet, "wave", "av_wave_cloud", 1);

        // Broken only after version 1 was seeded, so there is a whole copy in the cache to fall
        // back on.
        testCase.breakBuiltIn(officialDirectory() / "pet_a");
        writeIndex(officialDirectory(), json::array({definition("pet_a", "Alpha", 0, 2)}));
        const auto failure = failureText([&] { (void)provider->petConfig("pet_a"); });

        EXPECT_EQ(failure.substr(0, testCase.failure.size()), testCase.failure);
        // The old marker means that the pet still counts as version 1 and can be tried again
        // later.
        EXPECT_EQ(marker("pet_a"), "1");
        EXPECT_EQ(readFile(pet / memoryName), "memory");
        EXPECT_TRUE(fs::is_regular_file(pet / "actions/wave/av_wave_cloud/manifest.json"));
        EXPECT_TRUE(fs::is_regular_file(pet / "pet.json"));
        // The half-built copy must be cleared away as well.
        EXPECT_EQ(hiddenEntries(root()), std::vector<std::string>{});
    }
}

TEST_F(BundledOfficialPetProviderTest, FailingPetIsSkippedOnceAndNotCopiedAgain) {
    writeStandardPets();
    writeBuiltInPet(officialDirectory() / "pet_broken");
    // Every file is there except the manifest, so the copy itself can work and the failure comes
    // when the manifest is read.
    fs::remove(officialDirectory() / "pet_broken" / "install-manifest.json");
    // Changes the version of the broken pet alone. The other two stay up to date and add nothing
    // to the log.
    const auto writeVersions = [&](std::int64_t brokenVersion) {
        writeIndex(officialDirectory(), json::array({definition("pet_broken", "Broken", 0, brokenVersion),
                                                     definition("pet_a", "Alpha", 1), definition("pet_b", "Beta", 2)}));
    };
    writeVersions(1);
    const auto provider = makeProvider();
    const std::string skipped =
        "Plovtern skipped bundled official pet pet_broken: cache_manifest_missing: Local cache manifest is missing";

    provider->seedIfNeeded();
    EXPECT_EQ(log.lines(), std::vector<std::string>{skipped});
    // The broken pet sorts first, so the others are reached only if its failure does not end the
    // loop.
    EXPECT_EQ(marker("pet_a"), "1");
    EXPECT_EQ(marker("pet_b"), "1");

    // Remembered: neither the list reads nor the single reads copy it again, and nothing more is logged.
    dropSentinel("pet_broken");
    EXPECT_EQ(libraryIds(provider->petLibrary()), (std::vector<std::string>{"pet_a", "pet_b"}));
    EXPECT_EQ(libraryIds(provider->merging(JSONValue(JSONValue::Object{}))),
              (std::vector<std::string>{"pet_a", "pet_b"}));
    provider->seedIfNeeded();
    const std::string missing = "cache_manifest_missing: Local cache manifest is missing";
    // List reads leave the pet out, but a read for this one pet reports the reason, and it is the
    // remembered one.
    EXPECT_EQ(failureText([&] { (void)provider->petConfig("pet_broken"); }), missing);
    EXPECT_EQ(failureText([&] { (void)provider->petWorkspace("pet_broken"); }), missing);
    EXPECT_EQ(failureText([&] { (void)provider->installManifest("pet_broken"); }), missing);
    // Proves that none of the reads above copied the pet again, which would have cost a full copy
    // on each read.
    EXPECT_TRUE(sentinelSurvived("pet_broken"));
    EXPECT_EQ(log.lines().size(), 1u);

    // A new bundle version is tried again, and logged again when it fails too.
    writeVersions(2);
    provider->seedIfNeeded();
    // The retry did replace the directory, even though the pet failed again afterwards.
    EXPECT_FALSE(sentinelSurvived("pet_broken"));
    EXPECT_EQ(log.lines().size(), 2u);

    // And once it is repaired, it joins the library.
    writeBuiltInPet(officialDirectory() / "pet_broken");
    // The failure was remembered for version 2, so the repaired pet is shipped under a new number.
    writeVersions(3);
    EXPECT_EQ(libraryIds(provider->petLibrary()), (std::vector<std::string>{"pet_broken", "pet_a", "pet_b"}));
    EXPECT_EQ(marker("pet_broken"), "3");
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(BundledOfficialPetProviderTest, DamagedStoredFilesAreRestoredFromTheBundleWithTheDamagedBytesKept) {
    struct Case {
        const char* name;
        std::string file;
        std::string damaged;
        std::string damagedAgain;
        std::string failure;  // what the log line gives as the reason
    };
    // Parse and type errors of nlohmann::json start with "[json.exception", so "([" is enough to
    // recognise them without pinning the library's wording. The damage comes in three kinds: text
    // that is cut short, a document that is no object, and an object of the wrong shape.
    const Case cases[] = {
        {"install manifest cut short", "install-manifest.json", R"({"currentBindings": {"idle_breathe": )",
         R"({"currentBind)", "(["},
        {"install manifest not an object", "install-manifest.json", "[1, 2]", "\"text\"",
         "(cache_manifest_invalid: Local cache manifest is not a JSON object)"},
        {"install manifest of another shape", "install-manifest.json", R"({"currentBindings": 7})",
         R"({"requiredActions": [1]})", "(install_manifest_invalid: "},
        {"runtime package cut short", "pet.json", R"({"schemaVersion": 1, "petId": "pet_a)", "{", "(["},
        {"runtime package of another shape", "pet.json", R"({"schemaVersion": "one"})", "{}", "(["},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        fs::remove_all(officialDirectory());
        fs::remove_all(root());
        writeStandardPets();
        // Seeded by a provider of its own, so that the one under test meets the damage as a fresh
        // start would.
        makeProvider()->seedIfNeeded();
        const auto pet = petDirectory("pet_a");
        const auto file = pet / testCase.file;
        const auto stored = readFile(file);
        writeFile(pet / memoryName, R"({"memory":"kept"})");
        writeVersion(pet, "wave", "av_wave_cloud", 1);
        writeFile(file, testCase.damaged);
        // The log runs on through all cases, so each one counts from here.
        const auto logged = log.lines().size();

        // The next start, then the reads a control panel makes.
        const auto provider = makeProvider();
        provider->seedIfNeeded();
        const auto library = provider->petLibrary();
        (void)provider->merging(JSONValue(JSONValue::Object{}));
        (void)provider->petWorkspace("pet_a");
        (void)provider->petLibrary();

        EXPECT_EQ(text(library), normalized(R"({"activePetIds":["pet_a","pet_b"],"selectedPetId":"pet_a","pets":[)" +
                                            summaryJSON("pet_a", "Alpha") + "," + summaryJSON("pet_b", "Beta") + "]}"));
        EXPECT_EQ(text(provider->petConfig("pet_a")), normalized(configJSON("pet_a", "Alpha")));
        // The manifest has an original in the bundle and must match what was stored. pet.json is
        // produced during seeding, so just its pet id is compared.
        if (testCase.file == "install-manifest.json") {
            EXPECT_EQ(readFile(file), stored);
        } else {
            EXPECT_EQ(json::parse(readFile(file)).at("petId"), "pet_a");
        }
        // The += operator appends to the file name, where / would add a path part. It works on a
        // temporary copy, so the variable itself stays unchanged.
        EXPECT_EQ(readFileIfExists(fs::path(file) += ".corrupt"), testCase.damaged);
        EXPECT_EQ(readFile(pet / memoryName), R"({"memory":"kept"})");
        EXPECT_TRUE(fs::is_regular_file(pet / "actions/wave/av_wave_cloud/manifest.json"));
        // The bundle version did not change: the restore repairs the pet without marking it as a
        // new one.
        EXPECT_EQ(marker("pet_a"), "1");
        EXPECT_EQ(hiddenEntries(root()), std::vector<std::string>{});
        auto lines = log.lines();
        // Drops the lines of earlier cases. One line must be left, so the pet was restored once
        // and the reads after the first found it whole.
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(logged));
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
        const auto expectedStart = "Plovtern restored bundled official pet pet_a from the bundle: " + testCase.file +
                                   " was damaged " + testCase.failure;
        EXPECT_EQ(lines[0].substr(0, expectedStart.size()), expectedStart);
        EXPECT_NE(lines[0].find("; kept at " + (fs::path(file) += ".corrupt").string()), std::string::npos);

        // Damaged again in another way: the first copy stays beside the second.
        writeFile(file, testCase.damagedAgain);
        // The same provider restores a second time, so having repaired a pet once does not make it
        // skip later damage.
        provider->seedIfNeeded();
        EXPECT_EQ(libraryIds(provider->petLibrary()), (std::vector<std::string>{"pet_a", "pet_b"}));
        EXPECT_EQ(readFileIfExists(fs::path(file) += ".corrupt"), testCase.damaged);
        // The second damaged file gets a numbered name, because overwriting ".corrupt" would lose
        // the bytes of the first.
        EXPECT_EQ(readFileIfExists(fs::path(file) += ".corrupt.2"), testCase.damagedAgain);
        EXPECT_EQ(log.lines().size(), logged + 2);

        // Whole again: a later start has nothing to restore.
        makeProvider()->seedIfNeeded();
        // Still the two lines from the two restores: the restart found nothing to do.
        EXPECT_EQ(log.lines().size(), logged + 2);
    }
}

TEST_F(BundledOfficialPetProviderTest, APetFromTheCloudIsNeverRestoredFromTheBundle) {
    writeStandardPets();
    const auto cloudPet = petDirectory("pet_cloud");
    writeVersion(cloudPet, "idle_breathe", "av_cloud_idle", 2);
    // The same kind of damage as in the test above. What differs is that the index does not list
    // this pet, so there is nothing to restore it from.
    writeFile(cloudPet / "install-manifest.json", R"({"currentBindings": )");
    writeFile(cloudPet / "pet.json", "{");
    const auto provider = makeProvider();

    provider->seedIfNeeded();
    EXPECT_EQ(libraryIds(provider->petLibrary()), (std::vector<std::string>{"pet_a", "pet_b"}));

    EXPECT_EQ(readFile(cloudPet / "install-manifest.json"), R"({"currentBindings": )");
    EXPECT_EQ(readFile(cloudPet / "pet.json"), "{");
    EXPECT_FALSE(fs::exists(cloudPet / "install-manifest.json.corrupt"));
    EXPECT_FALSE(fs::exists(cloudPet / "pet.json.corrupt"));
    // Without a marker the directory has not been taken over as a built-in pet.
    EXPECT_FALSE(fs::exists(cloudPet / markerName));
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

TEST_F(BundledOfficialPetProviderTest, UnsafeIdsAndResourcePathsAreRefused) {
    // A complete pet just outside the built-in pets directory: only the path rules keep it out.
    writeBuiltInPet(resources / "outside");
    // A pet two folders down, to show that a path of several parts is allowed as long as it is
    // written plainly.
    writeBuiltInPet(officialDirectory() / "nested" / "pet");
    struct Case {
        std::string petId;
        std::string resourcePath;
        std::string failure;
    };
    const std::string pathInvalid = "archive_entry_path_invalid: Archive entry path is unsafe or invalid";
    // Some of these would lead the file system to a real pet: "nested//pet", "./nested/pet" and
    // "nested/pet/" all mean the nested one. They are refused for their form. The ids "bad id" and
    // ".." come with a good path, so their failure is about the id, which would become a folder
    // name in the cache.
    const Case cases[] = {
        {"pet_up", "../outside", pathInvalid},
        {"pet_inner_up", "nested/../../outside", pathInvalid},
        {"pet_absolute", (resources / "outside").string(), pathInvalid},
        {"pet_backslash", "nested\\pet", pathInvalid},
        {"pet_double_slash", "nested//pet", pathInvalid},
        {"pet_dot", "./nested/pet", pathInvalid},
        {"pet_trailing_slash", "nested/pet/", pathInvalid},
        {"bad id", "nested/pet", "invalid_cache_component: Invalid local cache path component"},
        {"..", "nested/pet", "invalid_cache_component: Invalid local cache path component"},
        {"pet_nested", "nested/pet", ""},
    };
    json pets = json::array();
    // All entries share one index, which also shows that refused pets do not keep the good one
    // from being seeded.
    for (const auto& testCase : cases) pets.push_back(definition(testCase.petId, "Pet", 0, 1, testCase.resourcePath));
    writeIndex(officialDirectory(), pets);
    const auto provider = makeProvider();

    EXPECT_EQ(libraryIds(provider->petLibrary()), std::vector<std::string>{"pet_nested"});
    std::size_t skippedLines = 0;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.petId + " at " + testCase.resourcePath);
        EXPECT_EQ(failureText([&] { (void)provider->petConfig(testCase.petId); }), testCase.failure);
        if (testCase.failure.empty()) continue;
        EXPECT_TRUE(log.contains("Plovtern skipped bundled official pet " + testCase.petId + ": " + testCase.failure));
        ++skippedLines;
    }
    // Nine entries are refused and nine lines are expected: the single reads in the loop repeat
    // the failure without logging it again.
    EXPECT_EQ(log.lines().size(), skippedLines);
    std::vector<std::string> cached;
    for (const auto& entry : fs::directory_iterator(root())) cached.push_back(entry.path().filename().string());
    // Lists everything in the root, hidden names included, so neither a refused pet nor a working
    // folder has left a trace.
    EXPECT_EQ(cached, std::vector<std::string>{"pet_nested"});
}

TEST_F(BundledOfficialPetProviderTest, LinksAndSpecialFilesInABuiltInPetAreRefused) {
    plovtern::testing::TempDirectory elsewhere;
    writeBuiltInPet(elsewhere / "pet");
    writeFile(elsewhere / "secret.txt", "secret");
    struct Case {
        const char* name;
        std::string resourcePath;
        std::function<void(const fs::path& pet)> prepare;
    };
    // In the two cases with a linked folder on the pet's path, a complete pet is found at the end
    // of the link, so nothing but the check for links can refuse it. The path is tested at each
    // part: "via/pet" has an ordinary last folder behind a linked one.
    const Case cases[] = {
        {"file link", "pet_file_link",
         [&](const fs::path& pet) {
             writeBuiltInPet(pet);
             fs::create_symlink(elsewhere / "secret.txt", pet / "actions/walk/av_walk_v1/secret.txt");
         }},
        {"folder link", "pet_folder_link",
         [&](const fs::path& pet) {
             writeBuiltInPet(pet);
             fs::create_directory_symlink(elsewhere.path(), pet / "actions/elsewhere");
         }},
        {"pet folder itself a link", "pet_linked",
         [&](const fs::path& pet) {
             fs::create_directories(pet.parent_path());
             fs::create_directory_symlink(elsewhere / "pet", pet);
         }},
        {"link on the way", "via/pet",
         [&](const fs::path& pet) {
             // For "via/pet" this creates the built-in pets folder, since "via" itself must not
             // exist when it is made a link.
             fs::create_directories(pet.parent_path().parent_path());
             fs::create_directory_symlink(elsewhere.path(), pet.parent_path());
         }},
        {"named pipe", "pet_pipe",
         [&](const fs::path& pet) {
             writeBuiltInPet(pet);
             // Opening a pipe for reading waits for a writer, so copying it like a file could
             // hang. The assertion leaves this lambda only, not the test.
             ASSERT_EQ(::mkfifo((pet / "pipe").c_str(), 0600), 0);
         }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        testCase.prepare(officialDirectory() / testCase.resourcePath);
        writeIndex(officialDirectory(), json::array({definition("pet_x", "X", 0, 1, testCase.resourcePath)}));
        // The id and version are the same in every case. A new provider makes sure that the
        // failure of the case before is not simply repeated from memory.
        const auto provider = makeProvider();

        EXPECT_EQ(failureText([&] { (void)provider->petConfig("pet_x"); }),
                  "install_manifest_invalid: Bundled official pet entry is unsupported");
        // The refusal must come before anything is put in the pet's place.
        EXPECT_FALSE(fs::exists(petDirectory("pet_x")));
        EXPECT_EQ(hiddenEntries(root()), std::vector<std::string>{});
    }
    EXPECT_EQ(readFile(elsewhere / "secret.txt"), "secret");
}

TEST_F(BundledOfficialPetProviderTest, ConcurrentSeedingsOfOnePetDoNotRace) {
    writeStandardPets();
    const auto provider = makeProvider();
    for (std::int64_t version = 1; version <= 4; ++version) {
        SCOPED_TRACE(version);
        // From the second round on, every seeding replaces an existing copy.
        writeIndex(officialDirectory(),
                   json::array({definition("pet_a", "Alpha", 0, version), definition("pet_b", "Beta", 1, version)}));
        constexpr int threadCount = 8;
        // Holds each thread until all eight have arrived, so that their first calls overlap as
        // much as possible.
        std::latch start(threadCount);
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < threadCount; ++i) {
            // The index is captured by value because the loop goes on changing it while the
            // threads start.
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                try {
                    // The eight threads split into three that seed, three that read the library
                    // and two that read a workspace, so the different ways into seeding meet each
                    // other.
                    if (i % 3 == 0) {
                        provider->seedIfNeeded();
                    } else if (i % 3 == 1) {
                        if (libraryIds(provider->petLibrary()).size() != 2) ++failures;
                    } else if (!provider->petWorkspace("pet_a")) {
                        ++failures;
                    }
                } catch (...) {
                    ++failures;
                }
            });
        }
        for (auto& thread : threads) thread.join();
        // Written after the first round, when no thread is running. It then has to survive the
        // replacements for versions 2, 3 and 4.
        if (version == 1) writeFile(petDirectory("pet_a") / memoryName, "memory");

        EXPECT_EQ(failures.load(), 0);
        // A pet that failed in one thread would have been skipped with a log line, even where the
        // call itself returned normally.
        EXPECT_EQ(log.lines(), std::vector<std::string>{});
        EXPECT_EQ(marker("pet_a"), std::to_string(version));
        EXPECT_EQ(marker("pet_b"), std::to_string(version));
        EXPECT_EQ(hiddenEntries(root()), std::vector<std::string>{});
    }
    EXPECT_EQ(readFile(petDirectory("pet_a") / memoryName), "memory");
}

// Pets listed, summarised as "petId/name", or the entry's JSON when it is not a pet.
std::vector<std::string> describedPets(const JSONValue& library) {
    std::vector<std::string> described;
    for (const auto& entry : *library.object()->at("pets").array()) {
        const auto* object = entry.object();
        // For an entry that is no object this is just a placeholder iterator. The test for a
        // missing object comes first in the next condition, so it is not compared.
        const auto petId = object ? object->find("petId") : JSONValue::Object::const_iterator{};
        if (!object || petId == object->end() || !petId->second.string()) {
            described.push_back(text(entry));
            continue;
        }
        const auto name = object->find("name");
        // A pet with an id but no usable name is shown with "?" instead of being dumped.
        described.push_back(*petId->second.string() + "/" +
                            (name != object->end() && name->second.string() ? *name->second.string() : "?"));
    }
    return described;
}

TEST_F(BundledOfficialPetProviderTest, MergingIntoACloudLibrary) {
    writeStandardPets();
    const auto provider = makeProvider();
    struct Case {
        const char* cloud;
        // Cloud entries come first and stay as they are, even those that are no proper pets.
        // Built-in pets follow unless their id is already there, which is why "Cloud Beta" wins
        // over "Beta".
        std::vector<std::string> pets;
        // A list with entries is reduced to known ids without repeats, so ["cloud_1","cloud_1",""]
        // becomes ["cloud_1"] and ["gone"] becomes empty. A missing, empty or wrongly typed list
        // is replaced by all built-in pets.
        std::vector<std::string> active;
        // A selected id is kept when it names a listed pet, active or not. Otherwise the first
        // active id is taken, and with none active a listed pet: ["gone"] leaves no active id and
        // still selects pet_a.
        const char* selected;  // JSON
    };
    const Case cases[] = {
        {R"({})", {"pet_a/Alpha", "pet_b/Beta"}, {"pet_a", "pet_b"}, R"("pet_a")"},
        {R"({"pets":[{"petId":"pet_b","name":"Cloud Beta"}],"activePetIds":[]})",
         {"pet_b/Cloud Beta", "pet_a/Alpha"},
         {"pet_a", "pet_b"},
         R"("pet_a")"},
        {R"({"pets":[{"petId":"cloud_1","name":"C"}],"activePetIds":["cloud_1","cloud_1",""],"selectedPetId":"gone"})",
         {"cloud_1/C", "pet_a/Alpha", "pet_b/Beta"},
         {"cloud_1"},
         R"("cloud_1")"},
        {R"({"pets":[{"petId":"cloud_1","name":"C"}],"activePetIds":["gone"],"selectedPetId":"pet_b"})",
         {"cloud_1/C", "pet_a/Alpha", "pet_b/Beta"},
         {},
         R"("pet_b")"},
        {R"({"activePetIds":["gone"]})", {"pet_a/Alpha", "pet_b/Beta"}, {}, R"("pet_a")"},
        {R"({"activePetIds":"pet_b","selectedPetId":"pet_b"})",
         {"pet_a/Alpha", "pet_b/Beta"},
         {"pet_a", "pet_b"},
         R"("pet_b")"},
        {R"({"pets":"not a list","activePetIds":[7,"pet_b",null],"selectedPetId":3})",
         {"pet_a/Alpha", "pet_b/Beta"},
         {"pet_b"},
         R"("pet_b")"},
        {R"({"pets":[1,{"name":"nameless"},{"petId":5}],"extra":{"kept":true},"version":"v9"})",
         {"1", R"({"name":"nameless"})", R"({"petId":5})", "pet_a/Alpha", "pet_b/Beta"},
         {"pet_a", "pet_b"},
         R"("pet_a")"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.cloud);
        const auto cloud = *JSONValue::fromAny(json::parse(testCase.cloud));

        const auto merged = provider->merging(cloud);

        EXPECT_EQ(describedPets(merged), testCase.pets);
        EXPECT_EQ(libraryIds(merged), testCase.active);
        EXPECT_EQ(text(merged.object()->at("selectedPetId")), testCase.selected);
        // Every other key of the cloud's library is left as it was.
        auto rest = *merged.object();
        auto cloudRest = *cloud.object();
        // Removes the three keys that merging may rewrite from both sides, so what is left must be
        // equal.
        for (const char* key : {"pets", "activePetIds", "selectedPetId"}) {
            rest.erase(key);
            cloudRest.erase(key);
        }
        EXPECT_EQ(text(JSONValue(rest)), text(JSONValue(cloudRest)));
    }
    // A built-in summary that the merge appends is the library's own.
    const auto merged = provider->merging(JSONValue(JSONValue::Object{}));
    // Compares complete summaries, where the table above looks at ids and names only.
    EXPECT_EQ(text(merged.object()->at("pets")), text(provider->petLibrary().object()->at("pets")));
}

TEST_F(BundledOfficialPetProviderTest, MergingLeavesOtherInputsAlone) {
    writeStandardPets();
    const auto provider = makeProvider();
    const auto array = *JSONValue::fromAny(json::parse(R"([{"petId":"x"}])"));
    // Something that is not an object cannot take pets, so it comes back unchanged, and the
    // provider does not seed for it.
    EXPECT_EQ(text(provider->merging(array)), text(array));
    EXPECT_EQ(text(provider->merging(JSONValue("library"))), R"("library")");
    EXPECT_FALSE(fs::exists(root()));  // nothing was seeded

    // Nothing has been seeded yet, so this answer rests on the index and not on a directory in the
    // cache.
    ASSERT_TRUE(provider->removeLocalPet("pet_a"));
    ASSERT_TRUE(provider->removeLocalPet("pet_b"));
    const auto cloud = *JSONValue::fromAny(json::parse(R"({"activePetIds":"odd","pets":3})"));
    // With no built-in pet left to add, even the wrongly typed fields are passed on instead of
    // being put in order.
    EXPECT_EQ(text(provider->merging(cloud)), text(cloud));
    EXPECT_EQ(text(provider->petLibrary()), normalized(R"({"activePetIds":[],"selectedPetId":null,"pets":[]})"));
}

TEST_F(BundledOfficialPetProviderTest, RemovedPetIsHiddenForTheRestOfTheProcess) {
    writeStandardPets();
    // A directory in the cache that the index does not list, to show where the provider's
    // responsibility ends.
    fs::create_directories(petDirectory("pet_unlisted"));
    const auto provider = makeProvider();
    provider->seedIfNeeded();

    EXPECT_TRUE(provider->removeLocalPet("pet_a"));

    EXPECT_FALSE(fs::exists(petDirectory("pet_a")));
    EXPECT_EQ(provider->visiblePetIds(), std::vector<std::string>{"pet_b"});
    EXPECT_EQ(libraryIds(provider->petLibrary()), std::vector<std::string>{"pet_b"});
    EXPECT_EQ(describedPets(provider->merging(JSONValue(JSONValue::Object{}))), std::vector<std::string>{"pet_b/Beta"});
    EXPECT_EQ(text(provider->petWorkspace("pet_a")), "none");
    EXPECT_EQ(text(provider->petConfig("pet_a")), "none");
    EXPECT_EQ(text(provider->installManifest("pet_a")), "none");
    // Seeding would normally bring back a missing directory, so the removal must be remembered and
    // looked at here.
    provider->seedIfNeeded();
    EXPECT_FALSE(fs::exists(petDirectory("pet_a")));
    // Asks whether the id is a built-in one, not whether it is shown. A second removal likewise
    // succeeds with nothing left to delete.
    EXPECT_TRUE(provider->contains("pet_a"));
    EXPECT_TRUE(provider->removeLocalPet("pet_a"));

    // False tells the caller that this pet is not the provider's, and its files are left alone.
    EXPECT_FALSE(provider->removeLocalPet("pet_unlisted"));
    EXPECT_FALSE(provider->contains("pet_unlisted"));
    EXPECT_TRUE(fs::exists(petDirectory("pet_unlisted")));

    // The next start shows it again.
    const auto nextStart = makeProvider();
    // The removal was held in the old provider alone and not written to disk, so a new one copies
    // the pet again.
    EXPECT_EQ(libraryIds(nextStart->petLibrary()), (std::vector<std::string>{"pet_a", "pet_b"}));
    EXPECT_EQ(marker("pet_a"), "1");
}

TEST_F(BundledOfficialPetProviderTest, DefaultScaleMustLieInThePolicyRange) {
    // Starts from a copy of the fallback policy, which leaves the shared one unchanged for other
    // tests.
    const auto withDisplay = [](std::vector<double> range, double defaultScale) {
        DesktopPolicyProvider policy = DesktopPolicyProvider::fallback();
        policy.policy.display.scaleRange = std::move(range);
        policy.policy.display.defaultScale = defaultScale;
        return policy;
    };
    struct Case {
        json defaultScale;  // discarded: no key
        DesktopPolicyProvider policy;
        double expected;
    };
    const auto& fallback = DesktopPolicyProvider::fallback();
    // Both ends of the range belong to it: 0.3 and 2.0 are taken as they are. A value outside is
    // not moved to the nearest end but replaced by the policy's default, so 5.0 gives 1.0 and not
    // 2.0. A range without exactly two numbers gives the default too, even for 0.8 within {0.5,
    // 1.0, 2.0}.
    const Case cases[] = {
        {5.0, fallback, 1.0},
        {0.3, fallback, 0.3},
        {2.0, fallback, 2.0},
        {0.29, fallback, 1.0},
        {1.25, fallback, 1.25},
        {json(json::value_t::discarded), fallback, 1.0},
        {nullptr, fallback, 1.0},
        {0.8, withDisplay({0.5, 1.0, 2.0}, 0.75), 0.75},
        {0.8, withDisplay({}, 0.75), 0.75},
        {5.0, withDisplay({0.3, 2.0}, 0.6), 0.6},
    };
    writeBuiltInPet(officialDirectory() / "pet_a");
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.defaultScale.dump() + " in " +
                     std::to_string(testCase.policy.policy.display.scaleRange.size()));
        auto entry = definition("pet_a", "Alpha", 0);
        if (!testCase.defaultScale.is_discarded()) entry["defaultScale"] = testCase.defaultScale;
        // The bundle version stays at 1, so the copy in the cache is not renewed between cases.
        // The scale still changes, which means that it follows the index and the policy and not
        // the seeded files.
        writeIndex(officialDirectory(), json::array({entry}));
        const auto provider = makeProvider(Scope::production, testCase.policy);

        const auto config = provider->petConfig("pet_a");

        ASSERT_TRUE(config);
        EXPECT_EQ(*config->object()->at("scale").number(), testCase.expected);
        EXPECT_EQ(*provider->petWorkspace("pet_a")->object()->at("config").object()->at("scale").number(),
                  testCase.expected);
    }
}

TEST_F(BundledOfficialPetProviderTest, SeedsTheGeneratedPetsOfTheBuild) {
    const auto resourceRoot = fs::path(PLOVTERN_TEST_BUILD_DIR) / "PlovternMac.app/Contents/Resources/PlovternMac_PlovternMacCore.bundle/Contents/Resources";
    const auto& policy = DesktopPolicyProvider::fallback();
    const auto provider = makeProvider(Scope::production, policy, resourceRoot);

    provider->seedIfNeeded();

    EXPECT_EQ(log.lines(), std::vector<std::string>{});
    // Alphabetical order would be the reverse, so the sort order in the index decides here.
    EXPECT_EQ(provider->visiblePetIds(), (std::vector<std::string>{"pet_official_vomel", "pet_official_quarne"}));
    // Reads the seeded package through its own store, which checks that what the provider wrote
    // can be used by the reader of installed pets.
    const InstalledPetRuntimePackageStore store{ActionVersionCachePaths{root(), policy}, fixedNow, &jsonCache, policy};
    for (const std::string petId : {"pet_official_vomel", "pet_official_quarne"}) {
        SCOPED_TRACE(petId);
        EXPECT_TRUE(fs::is_regular_file(petDirectory(petId) / "pet.json"));
        // The number is left open, so a new bundle version does not break the test.
        EXPECT_NE(marker(petId), "<none>");
        const auto index = store.readIndex(petId);
        ASSERT_TRUE(index.initialAction(policy));
        EXPECT_EQ(index.initialAction(policy)->actionId, "idle_breathe");
        const auto workspace = provider->petWorkspace(petId);
        for (const auto& action : *workspace->object()->at("actions").array()) {
            // Unlike the small test pets with their missing wave, the real ones must have files
            // for each action in their manifest.
            EXPECT_EQ(*action.object()->at("status").string(), "ready") << text(action);
        }
    }
    EXPECT_EQ(libraryIds(provider->petLibrary()), provider->visiblePetIds());
}

TEST(BundledOfficialPetProviderLive, NeedsAResourceRoot) {
    plovtern::testing::TempDirectory dataHome;
    const char* previous = std::getenv("XDG_DATA_HOME");
    // Copied into a string at once, because the pointer from getenv may become invalid when the
    // variable is set below.
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("XDG_DATA_HOME", dataHome.path().c_str(), 1);

    const auto none = BundledOfficialPetProvider::live(std::nullopt, DesktopPolicyProvider::fallback());
    const auto provider = BundledOfficialPetProvider::live(
        fs::path(PLOVTERN_TEST_BUILD_DIR) / "PlovternMac.app/Contents/Resources/PlovternMac_PlovternMacCore.bundle/Contents/Resources", DesktopPolicyProvider::fallback());

    // Restored before the checks, since a failed ASSERT_NE leaves the test at once and would keep
    // the changed variable for later tests.
    if (saved) {
        ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
    EXPECT_EQ(none, nullptr);
    ASSERT_NE(provider, nullptr);
    // Answered from the index in the build's resources, without any seeding.
    EXPECT_TRUE(provider->contains("pet_official_vomel"));
    // Building it creates no cache root yet.
    EXPECT_FALSE(fs::exists(dataHome / "Plovtern"));
}

}  // namespace

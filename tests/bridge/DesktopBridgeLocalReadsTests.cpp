// The control panel's reads through the dispatcher: each answered from the API client's value with this
// device's state laid over it, over real stores, a real local cache and the real preview injector in a
// temporary folder.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "BridgeHostTesting.hpp"
#include "BridgeJSONTesting.hpp"
#include "BridgeLocalDataTesting.hpp"
#include "bridge/DesktopBridgeHost.hpp"
#include "bridge/DesktopBridgeLocalReads.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/LocalCacheTesting.hpp"

namespace plovtern {
namespace {

using nlohmann::json;
using testing::BridgeHostHarness;
using testing::BridgeLocalData;
using testing::bridgeRequest;
using testing::runToCompletion;
using testing::tree;
using testing::value;

// Sends read requests through the bridge host and checks what the device adds to, replaces in or
// leaves alone of the cloud's answer. A test fills `bases` with those answers, calls build() once,
// then reads through result() or read(), which return the reply as JSON. The fake invoker looks
// into `bases` when it is called, so an answer may change between two reads. Changes to the
// device's stores show in the next read too, without a rebuild. The CurrentPet test calls the
// lookup directly and needs no host.
const json kPets = {{{"petId", "a"}, {"name", "A"}}, {{"petId", "b"}, {"name", "B"}}};

// GoogleTest makes a new fixture for each test, so no stored state, recorded call or base carries
// over. `data` is declared after `h` and is therefore destroyed first, while the harness it was
// attached to still exists.
class LocalReadsTest : public ::testing::Test {
protected:
    BridgeHostHarness h;
    BridgeLocalData data;
    // The API client's answer per method; a method without one fails as an offline cloud does.
    std::map<std::string, json> bases;

    void SetUp() override {
        // The co_return makes this lambda a coroutine, so the throw for a missing method happens
        // inside the task, as a failed network call would. The request is taken by value so that
        // the coroutine owns its copy. The captured `this` lives in the lambda object, not in the
        // coroutine's frame, so the invoker has to keep the lambda while a task runs.
        h.invoker->answer = [this](DesktopBridgeRequest request) -> async::Task<JSONValue> {
            const auto found = bases.find(request.method);
            if (found == bases.end())
                throw DesktopBridgeFailure("network_unavailable", "The desktop service is unreachable");
            co_return value(found->second);
        };
    }
    // The services are attached before the host is built. The default argument only switches the
    // preview injector off and leaves the other services at their defaults. Calling build({}) is
    // not the same as build(): it takes the struct's own defaults, injector included.
    void build(BridgeLocalData::Services with = {.previews = false}) {
        data.attach(h, with);
        h.build();
    }
    // Gives the whole reply, error included, for tests that expect a failure. Events are dropped
    // here, so a test that checks them calls the harness itself.
    json read(const std::string& method, std::vector<JSONValue> params = {}, const std::string& id = "page-7") {
        return h.handleAcrossThreads(bridgeRequest(method, std::move(params), id)).reply.foundationValue();
    }
    // For reads that should succeed. ASSERT_EQ cannot be used in a function that returns a value,
    // so a failed reply is reported and the test goes on with null. A reply without a "result"
    // also comes back as null.
    json result(const std::string& method, std::vector<JSONValue> params = {}) {
        const auto reply = read(method, std::move(params));
        EXPECT_EQ(reply.at("ok"), true) << reply;
        return reply.value("result", json());
    }
};

TEST_F(LocalReadsTest, EveryReadAnswersWithThePagesIdAndNoEventsAndOtherMethodsAreNotRead) {
    bases = {{"getSnapshot", json::object()},      {"getShellState", json::object()},
             {"getPetLibrary", json::object()},    {"getPetWorkspace", json::object()},
             {"getLocalSettings", json::object()}, {"getDownloadStatus", json::object()}};
    build();
    for (const char* method : {"getSnapshot", "getShellState", "getPetLibrary", "getPetWorkspace", "getCurrentPet",
                               "getLocalSettings", "getDownloadStatus"}) {
        SCOPED_TRACE(method);
        // Cleared for each method, so that the single call checked below belongs to this one.
        h.invoker->calls.clear();
        // The parameter "x" is there to show that getCurrentPet does not hand the page's
        // parameters on to its library request.
        const auto reply = h.handleAcrossThreads(bridgeRequest(method, {JSONValue("x")}, "page-7"));
        EXPECT_EQ(reply.reply.foundationValue().at("id"), "page-7");
        EXPECT_EQ(reply.reply.foundationValue().at("ok"), true);
        EXPECT_TRUE(reply.events.empty());
        // An ASSERT, since front() on an empty vector is undefined.
        ASSERT_EQ(h.invoker->calls.size(), 1u);
        const auto& call = h.invoker->calls.front();
        // Wrapped in std::string because comparing two char pointers would compare addresses, not
        // text.
        if (std::string(method) == "getCurrentPet") {
            // The library, asked with a request of the host's own and no parameters.
            EXPECT_EQ(call.method, "getPetLibrary");
            EXPECT_TRUE(call.params.empty());
            EXPECT_TRUE(call.id.starts_with("native-local-read-pet-library-")) << call.id;
            // Together with the prefix check this requires exactly 36 more characters after the
            // prefix.
            EXPECT_EQ(call.id.size(), std::string("native-local-read-pet-library-").size() + 36);
        } else {
            EXPECT_EQ(call.id, "page-7");
            EXPECT_EQ(call.method, method);
        }
    }
    // Any other method is the API client's alone: asked once as the page asked it, and answered unchanged.
    bases["getOutboxPreview"] = {{"operations", json::array()}};
    h.invoker->calls.clear();
    EXPECT_EQ(result("getOutboxPreview"), bases["getOutboxPreview"]);
    ASSERT_EQ(h.invoker->calls.size(), 1u);
    EXPECT_EQ(h.invoker->calls.front().id, "page-7");
    EXPECT_EQ(h.invoker->calls.front().method, "getOutboxPreview");
}

TEST_F(LocalReadsTest, ABaseReadFailureFailsEveryReadButTheDownloadStatus) {
    // `bases` stays empty, so whatever is asked of the API client throws network_unavailable.
    // getCurrentPet fails as well, because the library read behind it does.
    build();
    for (const char* method :
         {"getSnapshot", "getShellState", "getPetLibrary", "getPetWorkspace", "getCurrentPet", "getLocalSettings"}) {
        SCOPED_TRACE(method);
        const auto reply = read(method);
        EXPECT_EQ(reply.at("ok"), false);
        EXPECT_EQ(reply.at("/error/code"_json_pointer), "network_unavailable");
    }
    // The download status also asks the client, as the test above shows, but its failure is not
    // passed on: this one stored job is enough for an answer.
    data.sync->upsertLocalJob(DesktopLocalJobRecord{.jobId = "j1",
                                                    .kind = "pet_install",
                                                    .status = "downloading",
                                                    .progressPercent = 50,
                                                    .petId = "a",
                                                    .updatedAt = "t"});
    const auto status = result("getDownloadStatus");
    EXPECT_EQ(status.at("activeCount"), 1);
    EXPECT_EQ(status.at("entries").size(), 1u);
}

TEST_F(LocalReadsTest, TheSnapshotCarriesTheDevicesSelectionSettingsOutboxAndInstallJobs) {
    bases["getSnapshot"] = {{"pets", kPets},
                            {"selectedPetId", "a"},
                            {"activePetIds", {"a"}},
                            {"localSettings", {{"appearance", {{"themeMode", "light"}}}, {"behavior", json::object()}}},
                            {"outboxStatus", "cloud's"},
                            {"runtimeStatus", "kept"}};
    build();
    // Without local state only the download status is built (from no jobs).
    auto plain = bases["getSnapshot"];
    plain["downloadStatus"] = {{"activeCount", 0}, {"queuedCount", 0}, {"failedCount", 0}, {"entries", json::array()}};
    // The sync store's status replaces the base's text even while the outbox is empty.
    plain["outboxStatus"] = tree(data.sync->snapshot().outboxStatus);
    EXPECT_EQ(result("getSnapshot"), plain);

    data.deviceState->setPetActive("b", true);  // selects b as well
    data.deviceState->setAppearanceOverride("themeMode", JSONValue("dark"));
    data.queueOutboxOperation("b");
    // A "queued" job is counted in queuedCount, while the "downloading" job of the test above was
    // counted in activeCount.
    data.sync->upsertLocalJob(DesktopLocalJobRecord{.jobId = "j1",
                                                    .kind = "pet_install",
                                                    .status = "queued",
                                                    .progressPercent = 0,
                                                    .petId = "b",
                                                    .updatedAt = "t"});
    const auto snapshot = result("getSnapshot");
    EXPECT_EQ(snapshot.at("selectedPetId"), "b");
    // The device's list replaces the base's and is not merged with it: "a" was active in the base
    // and is gone.
    EXPECT_EQ(snapshot.at("activePetIds"), json({"b"}));
    EXPECT_EQ(snapshot.at("/localSettings/appearance/themeMode"_json_pointer), "dark");
    // Compared with the store as it is now, with the queued operation in it, so an answer kept
    // from the first read would not do if the status had changed.
    EXPECT_EQ(snapshot.at("outboxStatus"), tree(data.sync->snapshot().outboxStatus));
    EXPECT_EQ(snapshot.at("/downloadStatus/queuedCount"_json_pointer), 1);
    EXPECT_EQ(snapshot.at("runtimeStatus"), "kept");
}

TEST_F(LocalReadsTest, ABaseThatIsNoObjectIsAnsweredAsItCame) {
    build();
    // Gives the device something to lay over, so that an unchanged answer means the overlay was
    // skipped and not merely empty.
    data.deviceState->setSelectedPetId("a");
    for (const json& base : {json::array({1, 2}), json("text")}) {
        for (const char* method :
             {"getSnapshot", "getShellState", "getPetLibrary", "getPetWorkspace", "getLocalSettings"}) {
            SCOPED_TRACE(std::string(method) + " " + base.dump());
            bases[method] = base;
            EXPECT_EQ(result(method), base);
        }
    }
}

TEST_F(LocalReadsTest, WithoutASyncStoreTheOutboxStatusIsTheBases) {
    bases["getSnapshot"] = {{"outboxStatus", "cloud's"}};
    bases["getShellState"] = {{"outboxStatus", "cloud's"}};
    // With no sync store there is no local outbox to report, so the base's text stands, where the
    // snapshot test above sees it replaced.
    build({.sync = false, .previews = false});
    EXPECT_EQ(result("getSnapshot").at("outboxStatus"), "cloud's");
    EXPECT_EQ(result("getShellState").at("outboxStatus"), "cloud's");
}

TEST_F(LocalReadsTest, TheShellStateKeepsTheDevicesSelectionAndActivePets) {
    const json base = {{"selectedPetId", "a"},
                       {"activePetIds", {"a"}},
                       {"localSettings", {{"behavior", {{"doNotDisturb", false}}}}},
                       {"appVersion", "1.0"}};
    bases["getShellState"] = base;
    build();
    // Nothing stored: the base's selection and active pets stand.
    auto first = result("getShellState");
    EXPECT_EQ(first.at("selectedPetId"), "a");
    EXPECT_EQ(first.at("activePetIds"), json({"a"}));

    data.deviceState->setActivePetIds({"c", "b"});
    data.deviceState->setSelectedPetId("c");
    data.deviceState->setBehaviorOverride("doNotDisturb", JSONValue(true));
    const auto shell = result("getShellState");
    EXPECT_EQ(shell.at("selectedPetId"), "c");
    // The stored order is kept: "c" comes before "b", neither sorted nor merged with the base's
    // "a".
    EXPECT_EQ(shell.at("activePetIds"), json({"c", "b"}));
    EXPECT_EQ(shell.at("/localSettings/behavior/doNotDisturb"_json_pointer), true);
    EXPECT_EQ(shell.at("appVersion"), "1.0");
}

TEST_F(LocalReadsTest, TheShellStatesCacheSummaryComesFromTheInjectorWithTheTruncatedPetCount) {
    // The injector is needed here, hence {} and not the default argument.
    build({});
    struct Case {
        const char* name;
        json localCache;  // null: absent
        std::int64_t count;
    };
    const std::vector<Case> cases = {
        {"a fractional count is truncated", {{"petCount", 3.9}, {"sizeBytes", 1}}, 3},
        {"absent: no count and no fallback", nullptr, 0},
        {"a count that is no number", {{"petCount", "3"}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json base = {{"appVersion", "1.0"}};
        std::optional<JSONValue> fallback;
        // A null case leaves "localCache" out of the base altogether, so both the count and the
        // fallback have to cope with a missing key.
        if (!c.localCache.is_null()) {
            base["localCache"] = c.localCache;
            fallback = value(c.localCache);
        }
        bases["getShellState"] = base;
        // The expected value comes from the same injector, so this checks the arguments the host
        // passes and not the summary's content. For the first case they are 3, cut from 3.9, and
        // the base's own object with 3.9 still in it.
        EXPECT_EQ(result("getShellState").at("localCache"), tree(data.injector->localCacheSummary(c.count, fallback)));
    }
}

TEST_F(LocalReadsTest, WithoutAnInjectorTheShellStateKeepsItsCacheAndTheLibraryGetsNoPreviewFields) {
    bases["getShellState"] = {{"localCache", {{"petCount", 2}}}};
    bases["getPetLibrary"] = {{"pets", kPets}, {"selectedPetId", "b"}, {"activePetIds", {"b"}}};
    // The device state is off too, so the library must equal its base whole. The next test, with
    // the default services, expects overlay fields such as localAvailability.
    build({.deviceState = false, .previews = false});
    EXPECT_EQ(result("getShellState").at("localCache"), json({{"petCount", 2}}));
    EXPECT_EQ(result("getPetLibrary"), bases["getPetLibrary"]);
}

TEST_F(LocalReadsTest, WithAnInjectorTheLibraryAndWorkspaceCarryItsPreviewFieldsForThePet) {
    // A pet runnable from this device: a bound version with a readable manifest and its frames.
    const auto version = data.cacheRoot / "a" / "actions" / "idle" / "av_idle_v1";
    testing::writeFile(version / "manifest.json", testing::versionManifest("idle", "av_idle_v1", 2).dump());
    testing::writeFile(version / "frames" / "frame_0001.webp", "frame");
    testing::writeFile(version / "frames" / "frame_0002.webp", "frame");
    // The binding has to name the same version folder as the files written above.
    testing::writeFile(data.cacheRoot / "a" / "install-manifest.json",
                       json{{"currentBindings", {{"idle", "av_idle_v1"}}}}.dump());
    bases["getPetLibrary"] = {{"pets", {{{"petId", "a"}}}}};
    // Brace depth decides the JSON type: {{"actionId", "idle"}} is an object, and one more pair of
    // braces makes it an array holding that object.
    bases["getPetWorkspace"] = {{"petId", "a"}, {"actions", {{{"actionId", "idle"}}}}};
    build({});
    // Runs the real injector on the harness's executor to get the expected answer from a value
    // already overlaid by hand.
    const auto injected = [&](const json& overlaid, const std::string& method) {
        return tree(runToCompletion(
            *h.executor, data.injector->injectingPreviewFieldsOffMain(value(overlaid), bridgeRequest(method))));
    };
    // The overlay written out: the base had only the pet's id, and the host adds its availability,
    // selects the first pet and sets an empty active list. Injection comes after this step.
    const json library = {{"pets", {{{"petId", "a"}, {"localAvailability", "installed"}}}},
                          {"selectedPetId", "a"},
                          {"activePetIds", json::array()}};
    const auto expectedLibrary = injected(library, "getPetLibrary");
    // Guards the comparison below: if the injector added nothing, a host that skipped it would
    // pass as well.
    EXPECT_NE(expectedLibrary, library);  // the injector adds fields for this pet
    EXPECT_EQ(result("getPetLibrary"), expectedLibrary);
    // The workspace's base goes in as it is, since no config or action preference is stored for
    // the pet.
    EXPECT_EQ(result("getPetWorkspace"), injected(bases["getPetWorkspace"], "getPetWorkspace"));
}

TEST_F(LocalReadsTest, TheCurrentPetIsTheOverlaidLibrarysSelection) {
    bases["getPetLibrary"] = {{"pets", kPets}, {"selectedPetId", "zzz"}};
    build();
    // "zzz" matches neither pet, so the overlay falls back to the first one. The lookup has no
    // such fallback, as the CurrentPet test shows.
    EXPECT_EQ(result("getCurrentPet").at("petId"), "a");  // the first pet once the overlay checked the selection
    data.deviceState->setSelectedPetId("b");
    EXPECT_EQ(result("getCurrentPet").at("petId"), "b");
    bases["getPetLibrary"] = {{"pets", json::array()}};
    // The stored selection is still "b", but with no pets left nothing can match it.
    EXPECT_TRUE(result("getCurrentPet").is_null());
}

TEST(CurrentPet, ThePreferredPetElseTheSelectionElseNone) {
    const auto library = [](const json& object) { return value(object); };
    struct Case {
        const char* name;
        json library;
        std::optional<std::string> preferred;
        json expected;
    };
    // A preferred id that matches nothing gives null and does not fall back to the selection: "q"
    // finds no pet although "a" is selected. With no target, an element without a pet id must not
    // count as a match, which a plain comparison of two missing ids would make it.
    const std::vector<Case> cases = {
        {"the preferred pet wins over the selection", {{"pets", kPets}, {"selectedPetId", "a"}}, "b", kPets[1]},
        {"a preferred pet no one carries", {{"pets", kPets}, {"selectedPetId", "a"}}, "q", nullptr},
        {"the selection", {{"pets", kPets}, {"selectedPetId", "b"}}, std::nullopt, kPets[1]},
        {"no target", {{"pets", kPets}}, std::nullopt, nullptr},
        {"no target and elements without a pet id", {{"pets", {"x", {{"name", "n"}}}}}, std::nullopt, nullptr},
        {"pets that are no array", {{"pets", "a"}, {"selectedPetId", "a"}}, std::nullopt, nullptr},
        {"an empty library", json::object(), "a", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tree(DesktopBridgeLocalReads::currentPet(library(c.library), c.preferred)), c.expected);
    }
}

TEST_F(LocalReadsTest, TheWorkspaceTakesTheLocalConfigAndActionsForItsPet) {
    build();
    data.deviceState->setPetConfigOverride("a", {{"displayName", JSONValue("Local A")}}, "2026-02-02T00:00:00Z");
    // Stored by action id, so it reaches the "idle" entry of the base's actions as runtimeEnabled
    // false.
    data.deviceState->setActionRuntimePreference("a", "idle", false);
    struct Case {
        const char* name;
        json base;
        std::vector<JSONValue> params;
        bool overlaid;
    };
    // The pet is taken from the workspace's own petId, else from a text first parameter. The
    // number 3 names no pet, so the last case gets its base back unchanged even though overrides
    // for "a" are stored.
    const std::vector<Case> cases = {
        {"its own pet id",
         {{"petId", "a"}, {"config", {{"scale", 1.2}}}, {"actions", {{{"actionId", "idle"}}}}},
         {},
         true},
        {"the request's pet id",
         {{"config", json::object()}, {"actions", {{{"actionId", "idle"}}}}},
         {JSONValue("a")},
         true},
        {"no pet id at all",
         {{"config", json::object()}, {"actions", {{{"actionId", "idle"}}}}},
         {JSONValue(3)},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bases["getPetWorkspace"] = c.base;
        const auto workspace = result("getPetWorkspace", c.params);
        if (!c.overlaid) {
            EXPECT_EQ(workspace, c.base);
            // The checks below would throw here, since the base's config has no displayName.
            continue;
        }
        EXPECT_EQ(workspace.at("/config/displayName"_json_pointer), "Local A");
        // The pet's id is written into the config too, although neither base config had one.
        EXPECT_EQ(workspace.at("/config/petId"_json_pointer), "a");
        EXPECT_EQ(workspace.at("actions"), json({{{"actionId", "idle"}, {"runtimeEnabled", false}}}));
    }
    // "actions" of another type stays while "config" is still replaced.
    bases["getPetWorkspace"] = {{"petId", "a"}, {"config", nullptr}, {"actions", {{"idle", 1}}}};
    const auto workspace = result("getPetWorkspace");
    // The double braces make an object here, {"idle": 1}, not an array of actions, so there are no
    // entries to lay preferences over. The null config still becomes an object with the local
    // name.
    EXPECT_EQ(workspace.at("actions"), json({{"idle", 1}}));
    EXPECT_EQ(workspace.at("/config/displayName"_json_pointer), "Local A");
}

TEST_F(LocalReadsTest, LocalSettingsMergeTheDevicesOverrides) {
    build();
    bases["getLocalSettings"] = {{"appearance", "odd"}, {"behavior", {{"clickThrough", false}}}};
    // With nothing stored, even an "appearance" that is text and not an object comes back
    // untouched.
    EXPECT_EQ(result("getLocalSettings"), bases["getLocalSettings"]);
    data.deviceState->setAppearanceOverride("opacity", JSONValue(0.5));
    data.deviceState->setBehaviorOverride("clickThrough", JSONValue(true));
    // The text "odd" cannot take a key, so the stored opacity starts a new object in its place,
    // while clickThrough turns from false to true. The parentheses keep the macro from splitting
    // the braces at their commas.
    EXPECT_EQ(result("getLocalSettings"),
              (json{{"appearance", {{"opacity", 0.5}}}, {"behavior", {{"clickThrough", true}}}}));
}

}  // namespace
}  // namespace plovtern

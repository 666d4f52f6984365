/*
 * Runs bridge replies through the preview injector and compares the JSON that comes out. A reply
 * and its request go in, the work runs on a manual executor that the test drives to completion,
 * and the reply comes back with frame URLs, availability, a cache summary or local image URLs
 * added where they apply. The pet p1 is really installed on disk, while the registry, summary
 * store and cache reader are shared by the injectors a test builds. What one call caches can
 * therefore shape the next answer, until invalidate is called.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "controlpanel/ControlPanelPreviewTesting.hpp"
#include "preview/DesktopPreviewPayloadInjector.hpp"
#include "platform/CurlHTTPSession.hpp"
#include "support/AsyncTesting.hpp"
#include "support/FakeCloudServer.hpp"
#include "support/Patience.hpp"
#include "support/TempDirectory.hpp"

namespace plovtern {
namespace {

using Object = JSONValue::Object;
using Array = JSONValue::Array;

// Looks up a key without failing on the wrong shape: a value that is not an object and a missing
// key both give null. The pointer leads into the value passed in, so a result taken from a
// temporary must be used or copied within the same expression.
const JSONValue* field(const JSONValue& value, const std::string& key) {
    const auto* object = value.object();
    if (!object) return nullptr;
    const auto it = object->find(key);
    return it == object->end() ? nullptr : &it->second;
}

Array urlsOf(const std::vector<std::string>& urls) {
    Array array;
    for (const auto& url : urls) array.emplace_back(url);
    return array;
}

// Holds one installed pet and the services around an injector. The services are members, not
// locals of makeInjector, so a test can build a second injector over the same registry, store and
// reader, and can look into the registry afterwards.
class DesktopPreviewPayloadInjectorTest : public ::testing::Test {
protected:
    testing::TempDirectory root;
    // The order of these members matters: paths needs root, and pet needs paths. Destruction runs
    // the other way, so the temporary directory goes last.
    ActionVersionCachePaths paths{root.path(), DesktopPolicyProvider::fallback()};
    testing::InstalledPetFixture pet{paths, "p1"};
    std::shared_ptr<async::ManualExecutor> executor = std::make_shared<async::ManualExecutor>();
    std::shared_ptr<LocalPreviewRegistry> registry =
        std::make_shared<LocalPreviewRegistry>(DesktopPolicyProvider::fallback());
    std::shared_ptr<LocalPreviewSummaryStore> store = std::make_shared<LocalPreviewSummaryStore>(executor);
    std::shared_ptr<DesktopLocalCacheSummaryReader> reader =
        std::make_shared<DesktopLocalCacheSummaryReader>(root.path());
    std::unique_ptr<DesktopPreviewPayloadInjector> injector;

    void SetUp() override {
        // Two frames for the idle action and three for the walk. The counts differ so that a
        // mix-up of the two actions shows in the expected URLs.
        pet.install({{"idle_breathe", "v1", 2}, {"walk_right", "v7", 3}});
        makeInjector();
    }

    // Replaces the current injector. With withReader false it gets no cache reader at all, and
    // remote stays null unless a test supplies an image cache.
    void makeInjector(bool withReader = true, std::shared_ptr<RemotePreviewAssetCache> remote = nullptr) {
        DesktopPreviewPayloadInjector::Services services{
            registry, LocalPetAvailabilityAuthority{paths, &LocalJSONFileCache::shared(), DesktopPolicyProvider::fallback()},
            store, withReader ? reader : nullptr, std::nullopt, std::move(remote)};
        injector = std::make_unique<DesktopPreviewPayloadInjector>(std::move(services), executor);
    }

    JSONValue inject(const JSONValue& value, const std::string& method, Array params = {}) {
        // The injector was built with this same executor, so its off-main work advances as the
        // executor is run here, on the test's own thread. The test gets a plain value back and
        // needs no waiting.
        return testing::runToCompletion(*executor, injector->injectingPreviewFieldsOffMain(
                                                       value, DesktopBridgeRequest{"r1", method, std::move(params)}));
    }

    // Spells out the URLs expected for p1. The two "direct" parts stand where a source action and
    // its version would go, as these actions have none. For idle_breathe, v1 and a count of 2, the
    // URLs end in p1__idle_breathe__v1__direct__direct__0 and the same with __1.
    std::vector<std::string> framesOf(const std::string& action, const std::string& version, int count) const {
        std::vector<std::string> urls;
        for (int i = 0; i < count; ++i) {
            urls.push_back("plovtern-preview://frame/p1__" + action + "__" + version + "__direct__direct__" +
                           std::to_string(i));
        }
        return urls;
    }
};

TEST_F(DesktopPreviewPayloadInjectorTest, InstalledPetsGetIdlePreviewsAndTheSnapshotItsCacheSummary) {
    const JSONValue reply = Object{{"pets", Array{Object{{"petId", "p1"}, {"name", "Mochi"}},
                                                  Object{{"petId", "p2"}, {"name", "Absent"}}, "text",
                                                  Object{{"name", "no id"}}}},
                                   {"other", 1}};
    const auto injected = inject(reply, "getSnapshot");
    const auto& pets = *field(injected, "pets")->array();
    ASSERT_EQ(pets.size(), 4u);
    const JSONValue expectedP1 = Object{{"petId", "p1"},
                                        {"name", "Mochi"},
                                        {"localAvailability", "installed"},
                                        {"idlePreviewFrameUrls", urlsOf(framesOf("idle_breathe", "v1", 2))},
                                        {"idlePreviewFps", 12}};
    EXPECT_EQ(pets[0], expectedP1);
    // An absent pet, a plain string and an object without an id come back exactly as sent and in
    // the same places, so one odd entry does not spoil the list.
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(pets[i], reply.object()->at("pets").array()->at(i));
    EXPECT_EQ(*field(injected, "other"), JSONValue(1));

    const auto& cache = *field(injected, "localCache");
    // Counts the entries of the array, not the installed pets: p1, p2, the string and the object
    // without an id make 4.
    EXPECT_EQ(*field(cache, "petCount"), JSONValue(4));
    EXPECT_GT(*field(cache, "totalBytes")->number(), 0);
    EXPECT_EQ(*field(cache, "limitBytes"), JSONValue(9126805504.0));

    // The library gets the same pets and no cache summary.
    const auto library = inject(reply, "getPetLibrary");
    EXPECT_EQ(field(library, "pets")->array()->at(0), expectedP1);
    EXPECT_EQ(field(library, "localCache"), nullptr);

    // A served frame URL names a real frame file.
    const auto token = framesOf("idle_breathe", "v1", 1)[0].substr(std::string("plovtern-preview://frame/").size());
    // The token was registered as a side effect of the inject calls above, so this lookup works
    // only after them. Cutting off the prefix is enough to get it, because nothing in this token
    // needs percent-encoding.
    ASSERT_TRUE(registry->frameURL(token));
    EXPECT_TRUE(std::filesystem::exists(*registry->frameURL(token)));
}

TEST_F(DesktopPreviewPayloadInjectorTest, WithoutAReaderTheCacheSummaryIsTheFallbackOrZeros) {
    makeInjector(false);
    const JSONValue threePets = Object{{"pets", Array{Object{}, Object{}, Object{}}}};
    // The pets are still counted, although empty objects have no id. Both byte figures are 0
    // because there is no reader to supply them, the limit included.
    EXPECT_EQ(*field(inject(threePets, "getSnapshot"), "localCache"),
              JSONValue(Object{{"petCount", 3}, {"totalBytes", 0}, {"limitBytes", 0}}));

    const JSONValue withCache = Object{{"pets", Array{}}, {"localCache", "kept"}};
    // Without a reader, a summary already in the reply wins over the zeros. The empty pets array
    // would otherwise have given a petCount of 0 here.
    EXPECT_EQ(*field(inject(withCache, "getSnapshot"), "localCache"), JSONValue("kept"));

    const JSONValue notAnArray = Object{{"pets", "none"}};
    // With no array to count, the whole reply passes unchanged and no localCache key is added.
    EXPECT_EQ(inject(notAnArray, "getSnapshot"), notAnArray);
}

TEST_F(DesktopPreviewPayloadInjectorTest, WorkspaceActionsGetTheirFramePreviews) {
    // One installed action, one that p1 does not have, and one entry that is not an object. The
    // label on the first shows that keys already there survive.
    const Array actions{Object{{"actionId", "walk_right"}, {"label", "Walk"}}, Object{{"actionId", "jump"}}, 7};
    const JSONValue expectedWalk = Object{{"actionId", "walk_right"},
                                          {"label", "Walk"},
                                          {"previewFrameUrls", urlsOf(framesOf("walk_right", "v7", 3))},
                                          {"previewFps", 12}};

    // The pet id from the reply, or else from the request's first parameter.
    for (const auto& [reply, params] : std::vector<std::pair<JSONValue, Array>>{
             {Object{{"petId", "p1"}, {"actions", actions}}, {}},
             {Object{{"actions", actions}}, {"p1"}},
         }) {
        const auto injected = inject(reply, "getPetWorkspace", params);
        const auto& out = *field(injected, "actions")->array();
        EXPECT_EQ(out[0], expectedWalk);
        // Entries without a local match keep both their content and their position.
        EXPECT_EQ(out[1], actions[1]);
        EXPECT_EQ(out[2], actions[2]);
        EXPECT_EQ(field(injected, "localAvailability"), nullptr);  // no pet-level keys on a workspace
    }

    const JSONValue anonymous = Object{{"actions", actions}};
    // The first parameter is used as a pet id when it is a string. The number 7 is not one and the
    // reply has no petId, so there is no pet to look up.
    EXPECT_EQ(inject(anonymous, "getPetWorkspace", {7}), anonymous);
}

TEST_F(DesktopPreviewPayloadInjectorTest, OtherMethodsAndShapesPassThrough) {
    // A null reply is a valid answer to getCurrentPet and must stay null, not turn into an object
    // with preview keys.
    EXPECT_EQ(inject(JSONValue(), "getCurrentPet"), JSONValue());
    const JSONValue absent = Object{{"petId", "p2"}};
    EXPECT_EQ(inject(absent, "getCurrentPet"), absent);
    EXPECT_EQ(*field(inject(Object{{"petId", "p1"}}, "getCurrentPet"), "localAvailability"), JSONValue("installed"));

    const JSONValue reply = Object{{"pets", Array{Object{{"petId", "p1"}}}}};
    // Method names match by exact case, so getsnapshot is as unknown as listPets, even though the
    // reply has the right shape and names an installed pet.
    EXPECT_EQ(inject(reply, "getsnapshot"), reply);
    EXPECT_EQ(inject(reply, "listPets"), reply);
}

TEST_F(DesktopPreviewPayloadInjectorTest, CloudActionListsOfAPetGetFramePreviews) {
    const Array body{Object{{"actionId", "walk_right"}}};
    // Builds the parameters of a cloud request, in which one object carries the HTTP method and
    // the path.
    const auto request = [](const std::string& method, const std::string& path) {
        return Array{Object{{"method", method}, {"path", path}}};
    };
    const auto injected =
        inject(Object{{"status", 200}, {"body", body}}, "cloudRequest", request("GET", "/api/v1/desktop/pets/p1/actions"));
    // The reply names no pet. The id p1 comes from the request path, and the body is the action
    // list itself.
    EXPECT_EQ(*field(field(injected, "body")->array()->at(0), "previewFps"), JSONValue(12));

    const JSONValue plain = Object{{"status", 200}, {"body", body}};
    // The same reply and path with a lower-case method get nothing, since the match on GET is
    // case-sensitive.
    EXPECT_EQ(inject(plain, "cloudRequest", request("get", "/api/v1/desktop/pets/p1/actions")), plain);

    struct Case {
        Array params;
        std::optional<std::string> petId;
    };
    // The id is decoded after the path is split, so p%201 gives "p 1". An id that decodes to
    // contain a slash, an empty one and a broken escape such as %zz give none. A query string does
    // not disturb the match: ?x=1 still yields p1.
    const std::vector<Case> cases{
        {request("GET", "/api/v1/desktop/pets/p%201/actions"), "p 1"},
        {request("GET", "/api/v1/desktop/pets/a%2Fb/actions"), std::nullopt},
        {request("GET", "/api/v1/desktop/pets//actions"), std::nullopt},
        {request("GET", "/api/v1/desktop/pets/p1/actions?x=1"), "p1"},
        {request("GET", "/api/v1/desktop/pets/p%zz/actions"), std::nullopt},
        {request("POST", "/api/v1/desktop/pets/p1/actions"), std::nullopt},
        {request("get", "/api/v1/desktop/pets/p1/actions"), std::nullopt},
        {Array{"GET"}, std::nullopt},
        {Array{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DesktopPreviewPayloadInjector::cloudPetActionsPetId({"r", "cloudRequest", c.params}), c.petId);
    }
}

TEST_F(DesktopPreviewPayloadInjectorTest, InstalledDataIsToldAndSummariesFollowInvalidation) {
    EXPECT_TRUE(testing::runToCompletion(*executor, injector->hasInstalledLocalPayloadOffMain("p1")));
    EXPECT_FALSE(testing::runToCompletion(*executor, injector->hasInstalledLocalPayloadOffMain("p2")));

    const JSONValue workspace = Object{{"petId", "p1"}, {"actions", Array{Object{{"actionId", "walk_right"}}}}};
    // Returns a copy of the URLs. Each call sends the workspace through the injector again, so it
    // shows what the injector would answer at that moment.
    const auto previewsOf = [&] {
        return *field(field(inject(workspace, "getPetWorkspace"), "actions")->array()->at(0), "previewFrameUrls");
    };
    // Reads the measured size through a snapshot with no pets, as the total covers the cache
    // folder and not the pets listed in the reply.
    const auto bytesOf = [&] {
        return *field(*field(inject(Object{{"pets", Array{}}}, "getSnapshot"), "localCache"), "totalBytes")->number();
    };
    EXPECT_EQ(previewsOf(), JSONValue(urlsOf(framesOf("walk_right", "v7", 3))));
    const double before = bytesOf();

    // A new version is installed: the cached summary and size stand until the pet is invalidated.
    pet.install({{"idle_breathe", "v1", 2}, {"walk_right", "v8", 4}});
    // The disk already holds v8, yet the answer still names the three frames of v7.
    EXPECT_EQ(previewsOf(), JSONValue(urlsOf(framesOf("walk_right", "v7", 3))));
    EXPECT_EQ(bytesOf(), before);
    // One call for one pet has to refresh both answers: the pet's preview summary and the measured
    // size, which is not tied to a pet.
    injector->invalidate("p1");
    EXPECT_EQ(previewsOf(), JSONValue(urlsOf(framesOf("walk_right", "v8", 4))));
    EXPECT_GT(bytesOf(), before);
}

TEST_F(DesktopPreviewPayloadInjectorTest, CachedRemoteImagesAreReplacedWhereverTheyAppear) {
    testing::FakeCloudServer server;
    testing::FakeReply image;
    image.body = testing::tinyPNG();
    image.contentType = "image/png";
    // The image is held back until both replies below were read: a download that finished between them would
    // answer the second from its file.
    std::promise<void> open;
    // Shared because the route handler captures it by value and must stay copyable, which a plain
    // future is not.
    const std::shared_future<void> opened = open.get_future().share();
    server.route("GET", "/img.png", [image, opened](const testing::FakeRequest&) {
        opened.wait();
        return image;
    });
    // Downloads run on this real thread and not on the manual executor, so the handler can block
    // without stopping the inject calls below.
    auto pool = std::make_shared<async::ThreadPool>("injector-remote-test", 1);
    RemotePreviewAssetCache::Configuration configuration;
    configuration.localPetCacheRoot = root.path();
    configuration.policyProvider = DesktopPolicyProvider::fallback();
    configuration.session = std::make_shared<CurlHTTPSession>();
    configuration.utilityExecutor = pool;
    configuration.allowsLoopbackHTTP = true;
    auto remote = RemotePreviewAssetCache::make(std::move(configuration));
    makeInjector(true, remote);

    const std::string url = server.url("/img.png");
    // Puts the same URL in several places to show which are replaced: directly under an image key,
    // inside an array within an array, under a key that is not for images, and inside an object
    // that is itself the value of an image key. A number under an image key covers the wrong type.
    const JSONValue reply = Object{
        {"status", 200},
        {"body", Object{{"imageUrl", url},
                        {"items", Array{JSONValue(Array{Object{{"sourceImageUrl", url}, {"caption", url}}})}},
                        {"selectedDesignUrl", 5},
                        {"nested", Object{{"imageUrl", Object{{"imageUrl", url}}}}}}}};
    // Not cached yet: both replies keep the remote URL (the first starts the download).
    EXPECT_EQ(inject(reply, "cloudRequest"), reply);
    EXPECT_EQ(inject(reply, "cloudRequest"), reply);
    // Lets the handler answer. It has to come after the two checks above and before the polling
    // below, which would otherwise run to its deadline.
    open.set_value();

    std::optional<std::string> preview;
    const auto deadline = std::chrono::steady_clock::now() + plovtern::testing::patientDuration(10);
    // Polls because the download finishes on another thread. localURL gives nothing until the
    // image is cached, and the deadline turns a download that never ends into a failed assertion
    // instead of a hang.
    while (!(preview = remote->localURL(url, registry)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(preview);

    const auto injected = inject(reply, "cloudRequest");
    const auto& body = *field(injected, "body");
    EXPECT_EQ(*field(body, "imageUrl"), JSONValue(*preview));
    const auto& item = field(body, "items")->array()->at(0).array()->at(0);
    EXPECT_EQ(*field(item, "sourceImageUrl"), JSONValue(*preview));
    EXPECT_EQ(*field(item, "caption"), JSONValue(url));              // not an image field
    EXPECT_EQ(*field(body, "selectedDesignUrl"), JSONValue(5));       // not a string
    EXPECT_EQ(*field(body, "nested"), *field(*field(reply, "body"), "nested"));  // objects under it are not searched

    // A pet's selected design is replaced in a library too.
    const auto library = inject(Object{{"pets", Array{Object{{"petId", "p2"}, {"selectedDesignUrl", url}}}}},
                                "getPetLibrary");
    // p2 is not installed, so it gets no idle frames, but replacing its image does not depend on
    // that.
    EXPECT_EQ(*field(field(library, "pets")->array()->at(0), "selectedDesignUrl"), JSONValue(*preview));

    // The injector shares ownership of the image cache, so it is released first, then the cache,
    // then the pool that the cache runs on. As a fixture member the injector would otherwise
    // outlive this test's pool and server.
    injector.reset();
    remote.reset();
    pool->shutDown();
}

}  // namespace
}  // namespace plovtern

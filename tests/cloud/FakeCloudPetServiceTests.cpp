// The fake cloud pet service, read through the real cloud client and libcurl on 127.0.0.1: what the
// application sees when it is run against it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/BuiltOfficialPets.hpp"
#include "cloud/DesktopAPIClient.hpp"
#include "cloud/DesktopAuthSessionAPI.hpp"
#include "cloud/DesktopAuthSessionStore.hpp"
#include "cloud/HardwareBoundFileDesktopCredentialStore.hpp"
#include "localcache/DesktopPetInstallManifest.hpp"
#include "localcache/LocalActionVersionCache.hpp"
#include "localcache/LocalJSONFileCache.hpp"
#include "localcache/ZipArchiveExtractor.hpp"
#include "localcache_install/ActionVersionInstaller.hpp"
#include "platform/CurlHTTPSession.hpp"
#include "platform/FileSystem.hpp"
#include "platform/ISO8601.hpp"
#include "platform/SHA256.hpp"
#include "platform/UserDefaults.hpp"
#include "platform/async/Async.hpp"
#include "policy/DesktopBridgeFailure.hpp"
#include "support/FakeCloudPetService.hpp"
#include "support/FakeCloudServer.hpp"
#include "support/Patience.hpp"
#include "support/TempDirectory.hpp"

using namespace plovtern;
using plovtern::testing::FakeCloudPetService;
using plovtern::testing::FakeCloudServer;
namespace fs = std::filesystem;

namespace {

// SetUp hands this token to the service and client() sends it unless told otherwise, so a plain
// client() is signed in. The session tests also expect it back as the access token the service
// issues.
const std::string token = "svc-token-7";
const std::string cloudPet = "pet_cloud_quarne";
// The built-in pet whose files on disk the service serves under the cloud id. Tests read this
// pet's own manifests to work out what the cloud answers should hold.
const std::string sourcePet = "pet_official_quarne";

fs::path officialPetsDirectory() { return plovtern::testing::builtOfficialPetsDirectory(); }

nlohmann::json readJSON(const fs::path& file) { return nlohmann::json::parse(readFile(file)); }

// Turns the client's JSON type into nlohmann's, so answers can be indexed and compared with files
// and with the service's own JSON.
nlohmann::json toJSON(const JSONValue& value) { return value.foundationValue(); }

// The client as the installer sees it.
class ClientArtifacts final : public ActionVersionArtifactProviding {
public:
    // Keeps a client of its own, so the adapter can live in a shared_ptr inside the installer
    // without pointing back at a local of the test.
    explicit ClientArtifacts(DesktopAPIClient api) : api_(std::move(api)) {}

    // The ids come by value and are moved on. They live in the coroutine frame while the request
    // runs, so a caller's strings may be gone by then.
    async::Task<JSONValue> getActionVersionArtifact(std::string petId, std::string actionId,
                                                    std::string actionVersionId) override {
        co_return co_await api_.getActionVersionArtifact(std::move(petId), std::move(actionId),
                                                         std::move(actionVersionId));
    }
    // Every argument is passed on unchanged, so the size check, failure code and retry settings
    // the installer picks are the ones the real client works with.
    async::Task<fs::path> downloadFile(std::string reference, fs::path destinationURL,
                                       std::optional<std::int64_t> expectedSizeBytes, std::string failureCode,
                                       std::string failureSubject, bool allowRangeRetry,
                                       int transientRetryCount) override {
        co_return co_await api_.downloadFile(std::move(reference), std::move(destinationURL), expectedSizeBytes,
                                             std::move(failureCode), std::move(failureSubject), allowRangeRetry,
                                             transientRetryCount);
    }

private:
    DesktopAPIClient api_;
};

// GoogleTest builds a new fixture for each test, so every test starts with a fresh server, an
// empty work folder and counters at zero. The tests act through client() over HTTP and then look
// at the same exchange from the other side, through service and server.
class FakeCloudPetServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp before the service is made, and GoogleTest then leaves out
        // the test body. Nothing therefore reaches the null service pointer when the pets have not
        // been built.
        if (!fs::exists(officialPets / "bundled-official-pets.v1.json")) {
            GTEST_SKIP() << "the built-in pets are not built at " << officialPets;
        }
        service = std::make_unique<FakeCloudPetService>(server, officialPets, work / "service", token);
        // Every test begins with this one pet, and it is active because of the last argument.
        // Counts of pets further down include it.
        service->addPet(cloudPet, sourcePet, "Cloud Quarne", true);
    }

    // Development scope, as when the application is pointed at this service by hand.
    DesktopAPIClient client(std::optional<std::string> accessToken = token) const {
        // One shared curl session fills all three session parameters of the client.
        const auto session = CurlHTTPSession::shared();
        // The token provider copies accessToken into its closure, so it stays valid after this
        // function returns. Passing std::nullopt gives a client with no token to offer, as before
        // a sign-in.
        return DesktopAPIClient(
            server.baseURL(), session, session, session, plovtern::testing::patientSeconds(5.0),
            DesktopAPIBackendMode::serverApiLocal,
            [accessToken]() -> async::Task<std::optional<std::string>> { co_return accessToken; },
            DesktopAPIClient::noAccessTokenInvalidator(), nullptr, nullptr, DesktopPersistenceScope::development);
    }

    template <class T>
    T run(async::Task<T> task) {
        // The task runs on the caller pool while the test thread blocks in wait(). An exception
        // from the task comes out of wait(), which is what failureCode() relies on.
        return async::spawn(caller, std::move(task)).wait();
    }

    // The code of the DesktopBridgeFailure the task throws; "" when it succeeds.
    template <class T>
    std::string failureCode(async::Task<T> task) {
        // Only DesktopBridgeFailure becomes a code. Another kind of exception, such as a transport
        // error, passes through and fails a test that did not expect it.
        try {
            run(std::move(task));
        } catch (const DesktopBridgeFailure& failure) {
            return failure.code;
        }
        return "";
    }

    // Member order matters: work and server are declared before service, so they are built first
    // and destroyed after it. The service is created with both and must not outlive them.
    fs::path officialPets = officialPetsDirectory();
    plovtern::testing::TempDirectory work;
    FakeCloudServer server;
    std::unique_ptr<FakeCloudPetService> service;
    // One thread is enough because run() waits for each task before the next is started.
    async::ThreadPool caller{"fake-service-test-caller", 1};
};

// Two pets, one active and one not, are needed to tell the list of all pets from the list of
// active ones.
TEST_F(FakeCloudPetServiceTest, TheLibraryListsEveryCloudPetAndSelectsTheFirstActiveOne) {
    service->addPet("pet_cloud_vomel", "pet_official_vomel", "Cloud Vomel", false);
    const DesktopAPIClient api = client();

    const nlohmann::json library = toJSON(run(api.getPetLibrary()));
    // The second pet was added with false, so the active list holds just the pet from SetUp.
    EXPECT_EQ(library["activePetIds"], nlohmann::json::array({cloudPet}));
    EXPECT_EQ(library["selectedPetId"], cloudPet);
    ASSERT_EQ(library["pets"].size(), 2u);
    const nlohmann::json& pet = library["pets"][0];
    EXPECT_EQ(pet["petId"], cloudPet);
    EXPECT_EQ(pet["name"], "Cloud Quarne");
    EXPECT_EQ(pet["status"], "ready");
    EXPECT_EQ(pet["localAvailability"], "cloud_only");
    // The expected count is read from the built pet's own manifest. A change in the number of
    // built-in actions then needs no edit here.
    const auto sourceBindings = readJSON(officialPets / sourcePet / "install-manifest.json")["currentBindings"];
    EXPECT_EQ(pet["boundActionCount"], sourceBindings.size());
    EXPECT_EQ(library["pets"][1]["name"], "Cloud Vomel");
    EXPECT_EQ(service->petIds(), (std::vector<std::string>{cloudPet, "pet_cloud_vomel"}));

    const nlohmann::json config = toJSON(run(api.getPetConfig(cloudPet)));
    EXPECT_EQ(config["petId"], cloudPet);
    EXPECT_EQ(config["displayName"], "Cloud Quarne");
}

TEST_F(FakeCloudPetServiceTest, TheInstallManifestBindsEveryActionToARenamedVersionWithAnArtifact) {
    const DesktopAPIClient api = client();
    const JSONValue answered = run(api.getInstallManifest(cloudPet));
    // What arrives over HTTP must equal what the service says directly, so later tests may take
    // version ids from service->installManifest() without a request.
    EXPECT_EQ(toJSON(answered), service->installManifest(cloudPet));

    const auto& policy = DesktopPolicyProvider::fallback();
    const auto manifest = DesktopPetInstallManifest::fromJSON(answered, policy);
    // The source manifest goes through the same parser and policy as the cloud answer, so both
    // sides of the comparison are normalised alike.
    const auto source = DesktopPetInstallManifest::fromJSON(
        *JSONValue::fromAny(readJSON(officialPets / sourcePet / "install-manifest.json")), policy);
    EXPECT_EQ(manifest.sortedActionIds(), source.sortedActionIds());
    // An assertion rather than an expectation: the loop below looks up source bindings with at(),
    // which throws for an action the source does not have.
    ASSERT_EQ(manifest.currentBindings.size(), source.currentBindings.size());
    for (const auto& [actionId, versionId] : manifest.currentBindings) {
        SCOPED_TRACE(actionId);
        // The cloud id is the prefix followed by the source id: a source version "v1" would be
        // bound as the prefix plus "v1". The install test strips the prefix again to find the
        // source files.
        EXPECT_EQ(versionId, FakeCloudPetService::versionIdPrefix + source.currentBindings.at(actionId));
        // Every bound version is one the installer can ask for.
        const nlohmann::json descriptor = toJSON(run(api.getActionVersionArtifact(cloudPet, actionId, versionId)));
        // The version id is checked twice, on the descriptor and in the manifest nested in it, so
        // the renaming has to reach both.
        EXPECT_EQ(descriptor["petId"], cloudPet);
        EXPECT_EQ(descriptor["actionVersionId"], versionId);
        EXPECT_EQ(descriptor["manifest"]["actionVersionId"], versionId);
    }
    EXPECT_EQ(service->artifactDownloadCount(), 0u) << "descriptors alone fetch no archive";
}

// The same archive is fetched twice, first by the bare client to check its bytes and then by the
// installer to check its use. That is why the download count moves from 1 to 2.
TEST_F(FakeCloudPetServiceTest, AnArchiveDownloadsWithItsStatedSizeAndDigestAndInstalls) {
    const DesktopAPIClient api = client();
    // The bound version is asked of the service because it depends on how the pets were built.
    const auto versionId = service->installManifest(cloudPet)["currentBindings"]["idle"].get<std::string>();
    const nlohmann::json descriptor = toJSON(run(api.getActionVersionArtifact(cloudPet, "idle", versionId)));

    const auto destination = work / "download" / "idle.zip";
    // The expected size comes from the descriptor, so the client can hold the body against it
    // while downloading. The two checks that follow repeat size and digest on the finished file.
    auto download =
        api.downloadFile(descriptor["downloadUrl"].get<std::string>(), destination,
                         descriptor["sizeBytes"].get<std::int64_t>(), "artifact_download_failed", "Artifact");
    EXPECT_EQ(run(std::move(download)), destination);
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(destination)), descriptor["sizeBytes"].get<std::int64_t>());
    // The digests are compared as strings, so the service has to state its digest in lower-case
    // hex to match.
    EXPECT_EQ(lowercaseHex(sha256OfFile(destination)), descriptor["sha256"]);
    EXPECT_EQ(service->artifactDownloadCount(), 1u);

    // The real installer takes the archive: checksum, extraction, layout and frames all pass.
    async::ThreadPool background("fake-service-test-install", 2);
    const auto& policy = DesktopPolicyProvider::fallback();
    LocalJSONFileCache jsonCache;
    LocalActionVersionCache cache{ActionVersionCachePaths{work / "DesktopCache", policy}, &jsonCache, policy};
    // The executor pointer uses shared_ptr's aliasing constructor with an empty owner: it points
    // at the pool on the stack but owns nothing and never deletes it. The pool must therefore
    // outlive the installer, which it does because it is declared first.
    ActionVersionInstaller installer{std::make_shared<ClientArtifacts>(api), cache,
                                     std::make_shared<ZipArchiveExtractor>(),
                                     std::shared_ptr<async::Executor>(std::shared_ptr<void>(), &background)};
    // The install runs on the background pool that the installer also uses as its executor, and
    // the test thread only waits.
    const auto result = async::spawn(background, installer.install(cloudPet, "idle", versionId)).wait();
    const nlohmann::json installedManifest = readJSON(result.manifestURL);
    EXPECT_EQ(installedManifest["actionVersionId"], versionId);
    // The source folder is named by the version id without the cloud prefix, so substr drops as
    // many characters as the prefix has.
    const nlohmann::json sourceManifest =
        readJSON(officialPets / sourcePet / "actions" / "idle" /
                 versionId.substr(std::string_view(FakeCloudPetService::versionIdPrefix).size()) / "manifest.json");
    // Checked before the pointer is followed on the next line. A missing frame sequence then ends
    // the test rather than crashing it.
    ASSERT_TRUE(result.preparedFrameSequence);
    EXPECT_EQ(result.preparedFrameSequence->frameURLs.size(), sourceManifest["frameCount"].get<std::size_t>());
    // One download by the bare client above and one by the installer, which fetches its own copy.
    EXPECT_EQ(service->artifactDownloadCount(), 2u);
}

// The installs share one staging folder and overlap in time, so one finishing must neither disturb
// the others nor leave its own files behind.
TEST_F(FakeCloudPetServiceTest, InstallingEveryActionOfAPetLeavesNothingInTheDownloadsFolder) {
    const DesktopAPIClient api = client();
    // Several threads let installs truly overlap. With one thread, much of what this test looks
    // for could not happen.
    async::ThreadPool background("fake-service-test-install", 3);
    const auto& policy = DesktopPolicyProvider::fallback();
    LocalJSONFileCache jsonCache;
    const auto cacheRoot = work / "DesktopCache";
    // The cache is given a plain pointer to jsonCache, so jsonCache has to be declared before it
    // and live longer.
    LocalActionVersionCache cache{ActionVersionCachePaths{cacheRoot, policy}, &jsonCache, policy};
    ActionVersionInstaller installer{std::make_shared<ClientArtifacts>(api), cache,
                                     std::make_shared<ZipArchiveExtractor>(),
                                     std::shared_ptr<async::Executor>(std::shared_ptr<void>(), &background)};

    // All at once, as a pet's first start installs them.
    const auto bindings = service->installManifest(cloudPet)["currentBindings"];
    // The handles are collected first and waited for afterwards. Waiting inside the first loop
    // would run the installs one after another.
    std::vector<async::TaskHandle<ActionVersionInstallResult>> installs;
    for (const auto& [actionId, versionId] : bindings.items()) {
        installs.push_back(
            async::spawn(background, installer.install(cloudPet, actionId, versionId.get<std::string>())));
    }
    // The waits go in binding order whatever order the installs finish in. A failed install would
    // throw here and name itself in the test output.
    for (auto& install : installs) EXPECT_TRUE(install.wait().preparedFrameSequence);

    // With a single action there would be no overlap and the checks below would prove little, so
    // the pet has to have at least two.
    EXPECT_GT(installs.size(), 1u);
    // One archive per action: with two actions the count must be 2, so no install fetched twice or
    // borrowed another's download.
    EXPECT_EQ(service->artifactDownloadCount(), installs.size());
    const auto downloads = installer.stagingRootDirectory() / "downloads";
    // The folder itself must be gone, not merely empty.
    EXPECT_FALSE(fs::exists(downloads));
    // Leftovers are collected by relative path, so a failure prints which files stayed. A staging
    // root that was itself removed counts as nothing left.
    std::vector<std::string> left;
    if (fs::exists(installer.stagingRootDirectory())) {
        for (const auto& entry : fs::recursive_directory_iterator(installer.stagingRootDirectory())) {
            left.push_back(entry.path().lexically_relative(installer.stagingRootDirectory()).generic_string());
        }
    }
    EXPECT_EQ(left, std::vector<std::string>{});
}

TEST_F(FakeCloudPetServiceTest, ACallWithoutTheServiceTokenIsRefused) {
    const auto versionId = service->installManifest(cloudPet)["currentBindings"]["idle"].get<std::string>();
    // Each route here needs the token. The methods and paths are written out as the client would
    // send them, so the test does not depend on the typed calls.
    const std::vector<std::pair<std::string, std::string>> calls{
        {"GET", "/api/v1/desktop/pet-library"},
        {"GET", "/api/v1/desktop/pets/" + cloudPet + "/install-manifest"},
        {"GET", "/api/v1/desktop/pets/" + cloudPet + "/workspace"},
        {"GET", "/api/v1/desktop/pets/" + cloudPet + "/actions/idle/versions/" + versionId + "/artifact"},
        {"GET", "/api/v1/desktop/sync/state"},
        {"POST", "/api/v1/desktop/auth/logout"},
    };
    const DesktopAPIClient api = client();
    // Each route is tried with an empty token, a wrong one and the right one. The last try must
    // succeed, which shows that the refusals came from the token and not from a mistyped path.
    for (const auto& [method, path] : calls) {
        SCOPED_TRACE(method + " " + path);
        EXPECT_EQ(failureCode(api.apiRequest(method, path, std::nullopt, std::string())), "invalid_access_token");
        // The wrong token, "not-svc-token-7", ends with the right one, so a comparison that looked
        // only at the end of the string would be caught.
        EXPECT_EQ(failureCode(api.apiRequest(method, path, std::nullopt, std::string("not-" + token))),
                  "invalid_access_token");
        EXPECT_EQ(failureCode(api.apiRequest(method, path, std::nullopt, token)), "");
    }
    // The event stream is behind the same token.
    const DesktopAPIClient wrongToken = client(std::string("not-" + token));
    const auto refused = wrongToken.streamGenerationTaskEvents(std::nullopt);
    // Just a failure is required here, with no fixed code.
    EXPECT_NE(failureCode(refused->next()), "");
    // A refused stream must not count as connected, yet the next check shows its request did
    // arrive. Together they place the refusal in the service and not in the client.
    EXPECT_EQ(service->generationTaskEvents()->connectionCount(), 0u);
    EXPECT_EQ(server.requests().back().path, FakeCloudPetService::eventStreamPath);
    // The readiness probe needs none.
    const DesktopAPIClient noToken = client(std::nullopt);
    // An empty string from failureCode() means the call went through.
    EXPECT_EQ(failureCode(noToken.checkReadiness()), "");
    // Nor do the sign-in options, read before there is a session: one provider.
    const DesktopAPIClientAuthSessionAPI sessions(noToken);
    const nlohmann::json options =
        toJSON(run(sessions.sendAPIRequest("GET", "/api/v1/desktop/auth/login/providers", std::nullopt)));
    const nlohmann::json& providers = options["providers"];
    ASSERT_TRUE(providers.is_array()) << options.dump();
    ASSERT_EQ(providers.size(), 1u);
    EXPECT_EQ(providers[0]["id"], "email");
    EXPECT_EQ(server.requests().back().path, "/api/v1/desktop/auth/login/providers");
}

// A service that goes down refuses connections on its port; back up on the same port, it answers again with
// what it knew, and it keeps the sync mutations it applied.
TEST_F(FakeCloudPetServiceTest, AServiceThatWentDownComesBackOnItsPortWithItsState) {
    const DesktopAPIClient api = client();
    // A mutation is sent before the outage, so there is state that a restart could lose.
    const JSONValue mutation(JSONValue::Object{{"clientMutationId", JSONValue("m-1")},
                                               {"operationType", JSONValue("select_pet")},
                                               {"payload", JSONValue(JSONValue::Object{})}});
    const JSONValue batch(JSONValue::Object{{"mutations", JSONValue(JSONValue::Array{mutation})}});
    EXPECT_EQ(failureCode(api.apiRequest("POST", "/api/v1/desktop/sync/mutations", batch, token)), "");
    // Remembered while the server is up, to compare once it is back.
    const auto port = server.port();

    server.goDown();
    EXPECT_FALSE(server.isUp());
    // Refused at the connection: the transport's own error.
    EXPECT_ANY_THROW(run(api.checkReadiness()));
    // A second route is tried, so the outage is seen for an ordinary call as well as for the
    // readiness probe.
    EXPECT_ANY_THROW(run(api.apiRequest("GET", "/api/v1/desktop/pet-library", std::nullopt, token)));

    server.comeBack();
    EXPECT_TRUE(server.isUp());
    // The client's base URL was fixed when it was built. A server back on another port would be
    // out of its reach.
    EXPECT_EQ(server.port(), port);
    EXPECT_EQ(failureCode(api.checkReadiness()), "");
    const nlohmann::json library =
        toJSON(run(api.apiRequest("GET", "/api/v1/desktop/pet-library", std::nullopt, token)));
    EXPECT_EQ(library["pets"].size(), 1u) << library.dump();
    const auto applied = service->appliedMutations();
    // Exactly one: the mutation was neither forgotten in the outage nor applied a second time.
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0]["clientMutationId"], "m-1");
}

TEST_F(FakeCloudPetServiceTest, TheGenerationTaskStreamStaysOpenAndDeliversWhatIsSent) {
    const DesktopAPIClient api = client();
    const auto stream = api.streamGenerationTaskEvents(std::nullopt);
    // Sent before the test asks for a message, so the event must not be lost while nobody is
    // reading yet.
    service->generationTaskEvents()->send("1", "generation.task.deleted", R"({"taskId":"task-1"})");
    const auto message = run(stream->next());
    ASSERT_TRUE(message);
    // The event name "generation.task.deleted" is turned into the kind, and the id given to send()
    // comes back as eventId.
    EXPECT_EQ(message->kind, DesktopGenerationTaskStreamMessage::Kind::deleted);
    EXPECT_EQ(message->eventId, "1");
    // Still one connection after a delivery: the stream was neither closed nor reopened to hand
    // over the event.
    EXPECT_EQ(service->generationTaskEvents()->connectionCount(), 1u);
}

// The session calls run as one story: bootstrap, refresh, email sign-in, logout. Later steps use
// tokens and ids from earlier ones, so their order cannot be changed freely.
TEST_F(FakeCloudPetServiceTest, ADeviceSessionCarriesTheServiceTokenForAnHourAndEachRefreshTokenWorksOnce) {
    // The client has no token because these calls are what a device makes to get one.
    const DesktopAPIClient api = client(std::nullopt);
    const JSONValue device(JSONValue::Object{{"devicePublicId", "mac_1234"}, {"platform", "macos"}});

    const nlohmann::json first = toJSON(run(api.bootstrapDeviceSession(device, "dev_secret_1")));
    EXPECT_EQ(first["tokens"]["accessToken"], token);
    const auto expiry = parseISO8601(first["tokens"]["accessTokenExpiresAt"].get<std::string>());
    ASSERT_TRUE(expiry);
    // The clock is read after the service stamped the expiry, so a full hour shows as slightly
    // less than 60 minutes. The lower bound of 55 leaves five minutes for a slow machine.
    const auto ahead = *expiry - std::chrono::system_clock::now();
    EXPECT_GT(ahead, std::chrono::minutes(55));
    EXPECT_LE(ahead, std::chrono::minutes(60));
    EXPECT_EQ(first["session"]["devicePublicId"], "mac_1234");
    EXPECT_EQ(first["accountCreated"], true);
    // The same device and secret a second time find the account already there, so accountCreated
    // turns false.
    EXPECT_EQ(toJSON(run(api.bootstrapDeviceSession(device, "dev_secret_1")))["accountCreated"], false);

    // The first refresh trades this token for a new one. The second try with the same string is
    // refused as session_revoked, although the session was refreshed a moment earlier.
    const auto used = first["tokens"]["refreshToken"].get<std::string>();
    const nlohmann::json refreshed = toJSON(run(api.refreshDesktopSession(used, device)));
    EXPECT_EQ(refreshed["tokens"]["accessToken"], token);
    EXPECT_NE(refreshed["tokens"]["refreshToken"], used);
    EXPECT_EQ(failureCode(api.refreshDesktopSession(used, device)), "session_revoked");

    // A sign-in by email: started, then finished with the service's code, once.
    const auto completion = [](const std::string& loginId, const std::string& code) {
        return JSONValue(JSONValue::Object{{"loginId", loginId}, {"provider", "email"}, {"code", code}});
    };
    // The provider list offers just "email", so another name is refused at the start, before a
    // login id exists.
    EXPECT_EQ(failureCode(api.apiRequest("POST", "/api/v1/desktop/auth/login/start",
                                         JSONValue(JSONValue::Object{{"provider", "github"}}), std::nullopt)),
              "invalid_login_provider");
    const auto started = toJSON(run(api.apiRequest("POST", "/api/v1/desktop/auth/login/start",
                                                   JSONValue(JSONValue::Object{{"provider", "email"}}), std::nullopt)));
    // value() yields an empty string when the field is missing, so the assertion can print the
    // whole answer.
    const auto loginId = started.value("loginId", "");
    ASSERT_FALSE(loginId.empty()) << started.dump();
    // A wrong code does not use up the login: the same loginId is completed with the right code a
    // few lines below.
    EXPECT_EQ(failureCode(api.completeDesktopLogin(completion(loginId, "000000"), device)), "invalid_login_code");
    // The right code does not help with a login id the service never handed out.
    EXPECT_EQ(failureCode(api.completeDesktopLogin(completion("login_unknown", FakeCloudPetService::signInCode),
                                                   device)),
              "login_not_started");
    const nlohmann::json login =
        toJSON(run(api.completeDesktopLogin(completion(loginId, FakeCloudPetService::signInCode), device)));
    EXPECT_EQ(login["tokens"]["accessToken"], token);
    // A completed login is spent. Repeating it gives the same code as an id that was never
    // started.
    EXPECT_EQ(failureCode(api.completeDesktopLogin(completion(loginId, FakeCloudPetService::signInCode), device)),
              "login_not_started");
    const nlohmann::json logout =
        toJSON(run(api.apiRequest("POST", "/api/v1/desktop/auth/logout", std::nullopt, token)));
    EXPECT_EQ(logout["revoked"], true);
    // Logging out ends every session's refresh.
    EXPECT_EQ(failureCode(api.refreshDesktopSession(login["tokens"]["refreshToken"].get<std::string>(), device)),
              "session_revoked");
}

TEST_F(FakeCloudPetServiceTest, TheSessionStoreBootstrapsAndAfterARestartRefreshesItsTokenFromTheService) {
    async::ThreadPool actor("fake-service-test-session", 1);
    // This client carries no token of its own. The session store is what obtains and keeps one,
    // through this API object.
    const auto api = std::make_shared<const DesktopAPIClientAuthSessionAPI>(client(std::nullopt));
    // The fixed machine id lets the store made after the restart open the credentials the first
    // one saved. Both launches share this object and its folder.
    const auto credentials = std::make_shared<HardwareBoundFileDesktopCredentialStore>(
        work / "Auth", nullptr, [] { return std::string("4f1c2b9e8d7a41c6b3e2f1a0c9d8e7f6"); });
    const std::string credentialService(desktopCredentialService(DesktopPersistenceScope::development));
    // A store as the application builds it at launch, over the same files each time.
    const auto launch = [&] {
        DesktopAuthSessionSources sources;
        sources.now = [] { return std::chrono::system_clock::now(); };
        // No token from the environment, so the one the store returns has to come from its
        // session.
        sources.environmentAccessToken = [] { return std::optional<std::string>(); };
        sources.appVersion = [] { return std::string("1.0.0"); };
        sources.osVersion = [] { return std::string("Linux"); };
        sources.deviceName = [] { return std::optional<std::string>("studio"); };
        sources.hardwareBindingHash = [] { return std::optional<std::string>(); };
        // A new UserDefaults over the same file on each launch, so the second store learns only
        // what the first one wrote to disk.
        return std::make_unique<DesktopAuthSessionStore>(
            api, credentials,
            std::make_shared<UserDefaultsDesktopAuthSessionMetadataStore>(
                std::make_shared<UserDefaults>(work / "defaults.json")),
            credentialService, std::shared_ptr<async::Executor>(std::shared_ptr<void>(), &actor), std::move(sources));
    };

    auto store = launch();
    const nlohmann::json bootstrapped = toJSON(run(store->bootstrapSession()));
    EXPECT_EQ(bootstrapped["accountCreated"], true);
    // Bootstrapping must leave a token that can be used at once.
    EXPECT_EQ(run(store->validAccessToken()), token);

    // After a restart only the refresh token is left; the service takes it once.
    store.reset();
    store = launch();
    // Counted after the relaunch, so the difference below belongs to validAccessToken() alone.
    const auto before = server.requestCount();
    EXPECT_EQ(run(store->validAccessToken()), token);
    const auto requests = server.requests();
    // Exactly one request, the refresh. The store neither bootstraps a second time nor asks for
    // anything else to get its token.
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().path, "/api/v1/desktop/auth/refresh");
    EXPECT_EQ(run(store->validAccessToken()), token) << "the refreshed token is kept for its hour";
    EXPECT_EQ(server.requestCount(), before + 1);
}

TEST_F(FakeCloudPetServiceTest, SyncedMutationsAreAppliedAndTheCheckpointIsKept) {
    const DesktopAPIClient api = client();
    // One record names a pet and the other has an empty pet id, so both shapes pass through the
    // batch.
    const std::vector<DesktopOutboxOperationRecord> operations{
        {"op-1",
         "select_pet",
         cloudPet,
         JSONValue(JSONValue::Object{}),
         {"shell"},
         std::nullopt,
         "2026-12-01T00:00:00Z"},
        {"op-2", "set_active_pets", "", JSONValue(JSONValue::Object{}), {"shell"}, 3, "2026-12-01T00:00:01Z"},
    };
    const nlohmann::json batch = toJSON(run(api.syncOutboxOperations(operations)));
    // Receipts come back in the order of the operations, each matched to its record by id.
    ASSERT_EQ(batch["receipts"].size(), 2u);
    EXPECT_EQ(batch["receipts"][0]["clientMutationId"], "op-1");
    EXPECT_EQ(batch["receipts"][1]["clientMutationId"], "op-2");
    EXPECT_EQ(batch["receipts"][1]["status"], "applied");
    // Two mutations applied on a fresh service bring its version to 2.
    EXPECT_EQ(batch["serverSyncVersion"], 2);

    // Applying mutations does not move the checkpoint. It stays at 0 until the client confirms
    // what it has seen.
    EXPECT_EQ(toJSON(run(api.fetchDesktopSyncState(std::nullopt)))["checkpoint"]["lastSeenServerSyncVersion"], 0);
    const nlohmann::json confirmed = toJSON(run(api.updateDesktopSyncCheckpoint(2, "checkpoint-key")));
    EXPECT_EQ(confirmed["serverSyncVersion"], 2);
    EXPECT_EQ(confirmed["checkpoint"]["lastSeenServerSyncVersion"], 2);
    // Asked with 1, a version older than the confirmed one, the service still reports 2 for both,
    // so a query does not set the checkpoint back.
    const nlohmann::json state = toJSON(run(api.fetchDesktopSyncState(1)));
    EXPECT_EQ(state["serverSyncVersion"], 2);
    EXPECT_EQ(state["checkpoint"]["lastSeenServerSyncVersion"], 2);

    // The answer is not looked at. What matters is the method and path the server recorded last.
    run(api.updateReleaseStatus(JSONValue(JSONValue::Object{{"state", "idle"}})));
    const auto requests = server.requests();
    EXPECT_EQ(requests.back().method, "PUT");
    EXPECT_EQ(requests.back().path, "/api/v1/desktop/releases/status");
}

TEST_F(FakeCloudPetServiceTest, AddingATakenOrUnsafeIdOrAnUnknownSourceIsRefused) {
    EXPECT_THROW(service->addPet(cloudPet, sourcePet, "Again", false), std::invalid_argument);
    // Joined to a folder, an id containing ".." would name a place outside it, so it must be
    // refused before it is used as a path.
    EXPECT_THROW(service->addPet("../escape", sourcePet, "Escape", false), std::invalid_argument);
    EXPECT_THROW(service->addPet("pet_cloud_other", "pet_official_missing", "Missing", false), std::invalid_argument);
    // The refused calls leave no half-added pet behind.
    EXPECT_EQ(service->petIds(), std::vector<std::string>{cloudPet});
}

}  // namespace

namespace {

TEST(FakeCloudServerPort, AGivenPortIsTakenOnlyWhileNoOtherServerHoldsIt) {
    // Filled from the first server, which chooses its own port, so the test needs no fixed number
    // that might be taken.
    int port = 0;
    {
        FakeCloudServer first;
        port = first.port();
        // The first server is still alive here, so the port is held and the constructor has to
        // throw.
        EXPECT_THROW(FakeCloudServer second(port), std::runtime_error);
    }
    // The first server was destroyed at the end of the block above, which frees the port for this
    // one.
    const FakeCloudServer again(port);
    EXPECT_EQ(again.baseURL(), "http://127.0.0.1:" + std::to_string(port));
}

}  // namespace

/*
 * Plays the cloud's desktop API on a FakeCloudServer, with pets made from the built-in ones. The
 * constructor registers the routes that belong to no single pet: sign-in, sessions, sync,
 * releases, the pet list and the event stream. addPet then zips a built-in pet's action versions,
 * serves the archives and registers that pet's own routes. Route handlers and public methods meet
 * in one shared State, guarded by its mutex. What a pet's own routes answer is fixed when it is
 * added, while the list, the sessions and the sync counters change as calls arrive.
 */
#include "support/FakeCloudPetService.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "platform/FileSystem.hpp"
#include "platform/ISO8601.hpp"
#include "platform/SHA256.hpp"
#include "platform/UUID.hpp"
#include "support/ZipFixtures.hpp"

namespace plovtern::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* desktopPrefix = "/api/v1/desktop";
constexpr const char* indexFileName = "bundled-official-pets.v1.json";
constexpr const char* installManifestFileName = "install-manifest.json";
constexpr const char* versionManifestFileName = "manifest.json";

std::string now(std::chrono::seconds ahead = std::chrono::seconds(0)) {
    return formatISO8601(std::chrono::system_clock::now() + ahead);
}

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Ids end up in request paths and file names: keep them to what needs no encoding and cannot climb.
bool isPlainId(const std::string& id) {
    // The dot is allowed below, so the two names that mean a folder itself and its parent must be
    // refused by hand; `a..b` passes, because without a slash it stays one path component.
    if (id.empty() || id == "." || id == "..") return false;
    return std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '-' || c == '.';
    });
}

json readJSONFile(const fs::path& file) { return json::parse(readFile(file)); }

// The request body as a JSON object, or nothing when it is not one.
std::optional<json> objectBody(const FakeRequest& request) {
    // The false turns off exceptions, so malformed text comes back as a discarded value and each
    // handler can answer with an error of its own choosing rather than throw.
    auto body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return std::nullopt;
    return body;
}

FakeReply invalidBody(const std::string& what) {
    return FakeCloudServer::failure(400, "invalid_params", what + " is invalid");
}

// Absent, null and non-string members all give the fallback. Handlers lean on this to treat a
// missing field and one of the wrong type alike, often with an empty string as the fallback.
std::string stringMember(const json& object, const char* key, const std::string& fallback) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}

// Bindings, required actions, archives and their manifests all get their version ids from this one
// function. They must agree letter for letter, or an action's bound version would not be found
// among those on offer.
std::string prefixed(const std::string& versionId) { return FakeCloudPetService::versionIdPrefix + versionId; }

// The built-in pet's manifest with every version id renamed.
json rewrittenInstallManifest(json manifest) {
    // The manifest is taken by value and edited in place; an absent member or one of another type
    // is left as it is. A binding of idle to v1 becomes one of idle to the prefix followed by v1.
    if (auto bindings = manifest.find("currentBindings"); bindings != manifest.end() && bindings->is_object()) {
        for (auto& [actionId, versionId] : bindings->items()) {
            if (versionId.is_string()) versionId = prefixed(versionId.get<std::string>());
        }
    }
    if (auto actions = manifest.find("requiredActions"); actions != manifest.end() && actions->is_object()) {
        for (auto& [actionId, action] : actions->items()) {
            if (!action.is_object()) continue;
            for (const char* key : {"actionVersionId", "sourceActionVersionId"}) {
                if (auto id = action.find(key); id != action.end() && id->is_string()) {
                    *id = prefixed(id->get<std::string>());
                }
            }
        }
    }
    return manifest;
}

// What addPet needs to know about an archive once it is written: the ids as the service shows
// them, the size and digest of the finished zip, and the manifest it holds. filePath stays empty
// until addPet has checked the ids and is about to serve the file.
struct ServedVersion {
    std::string actionId;
    std::string actionVersionId;
    std::string filePath;  // below the server's base address
    std::int64_t sizeBytes = 0;
    std::string sha256;
    json manifest;
};

// The version folder as an archive the installer takes: its manifest (renamed) at the top, every other
// file at its place. Frames are stored, since WebP does not shrink any further.
ServedVersion writeVersionArchive(const fs::path& versionDirectory, const fs::path& archive) {
    // The ids come from the manifest, with the folder names standing in where it lacks them: in
    // actions/idle/v1 the action would be idle and the version v1, before the prefix.
    auto manifest = readJSONFile(versionDirectory / versionManifestFileName);
    const auto sourceVersionId = stringMember(manifest, "actionVersionId", versionDirectory.filename().string());
    ServedVersion served;
    served.actionId = stringMember(manifest, "actionId", versionDirectory.parent_path().filename().string());
    served.actionVersionId = prefixed(sourceVersionId);
    manifest["actionId"] = served.actionId;
    manifest["actionVersionId"] = served.actionVersionId;
    // Taken after the renaming, so the manifest in the zip, the artifact descriptor and the
    // version record show the same ids.
    served.manifest = manifest;

    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(versionDirectory); it != fs::recursive_directory_iterator(); ++it) {
        // symlink_status looks at the entry itself; status would follow a link and report its
        // target, so the check below would not see the link.
        const auto status = it->symlink_status();
        if (fs::is_directory(status)) continue;
        // A link could carry a file from anywhere into the archive.
        if (!fs::is_regular_file(status)) throw std::runtime_error("unsupported entry " + it->path().string());
        files.push_back(it->path());
    }
    // Directory iteration has no defined order; sorting gives the archive the same entry order on
    // each run.
    std::sort(files.begin(), files.end());
    std::vector<ZipFixtureEntry> entries{zipFile(versionManifestFileName, manifest.dump(2))};
    for (const auto& file : files) {
        const auto name = file.lexically_relative(versionDirectory).generic_string();
        // The renamed manifest is already the first entry; the one on disk still has the old ids
        // and would put a second manifest.json into the archive. Only the top one is skipped, as a
        // deeper file of that name has a longer relative name.
        if (name == versionManifestFileName) continue;
        entries.push_back(storedZipFile(name, readBytes(file)));
    }
    fs::create_directories(archive.parent_path());
    writeZip(archive, entries);
    // Size and digest are read from the finished file, since the client is told these as facts
    // about the very bytes it downloads.
    served.sizeBytes = static_cast<std::int64_t>(fs::file_size(archive));
    served.sha256 = lowercaseHex(sha256OfFile(archive));
    return served;
}

}  // namespace

// Shared by the route handlers and the public methods. Functions whose names end in Locked take no
// lock themselves: the caller must hold `mutex`, which is not recursive, so they must not lock it
// again.
struct FakeCloudPetService::State {
    struct Pet {
        std::string petId;
        bool active = false;
        json cloudPet;
        json installManifest;
    };

    // Held for a whole addPet, so two of them cannot both take one id.
    std::mutex adding;
    std::mutex mutex;
    std::vector<Pet> pets;
    // Refresh tokens handed out and not yet used or revoked; a restarted service knows none of them.
    std::set<std::string> refreshTokens;
    // Device secrets seen so far; the first bootstrap with one reports a created account, later
    // ones do not.
    std::set<std::string> bootstrappedSecrets;
    // The latest session handed out, empty before the first and after a logout; logout names it in
    // its answer.
    std::optional<std::string> sessionId;
    int sessions = 0;
    // Sign-ins started and not yet finished, by login id.
    std::set<std::string> startedLogins;
    int logins = 0;
    std::int64_t serverSyncVersion = 0;
    // Every sync mutation applied, in order.
    std::vector<json> appliedMutations;
    // What the release check answers, and the release calls received.
    json releaseCheckReply{{"updateAvailable", false}, {"required", false}, {"release", nullptr}};
    std::vector<json> releaseChecks;
    std::vector<json> releaseStatuses;
    std::int64_t lastSeenServerSyncVersion = 0;
    std::string checkpointUpdatedAt = now();

    json libraryLocked() const {
        json activeIds = json::array();
        json cloudPets = json::array();
        for (const auto& pet : pets) {
            if (pet.active) activeIds.push_back(pet.petId);
            cloudPets.push_back(pet.cloudPet);
        }
        // The first active pet in the order of adding counts as selected; with pets a (inactive),
        // b and c (both active) that is b, and with none active the value is null.
        json selected = activeIds.empty() ? json(nullptr) : activeIds.front();
        return {{"activePetIds", activeIds}, {"selectedPetId", selected}, {"pets", cloudPets}};
    }

    // What login completion, bootstrap and refresh answer: the service's access token for an hour.
    json sessionResultLocked(const json& device, const std::string& accessToken, bool accountCreated) {
        // Random rather than counted, so a token stored from an earlier run does not match one of
        // this run, as a plain rt_1 would.
        const auto refreshToken = "rt_" + lowercased(UUID::random().uuidString());
        refreshTokens.insert(refreshToken);
        sessionId = "ses_fake_" + std::to_string(++sessions);
        // A missing or malformed device still yields a session, with the defaults below, since the
        // lookups then run on an empty object.
        const json deviceObject = device.is_object() ? device : json::object();
        json session{{"userId", "user_fake"},
                     {"sessionId", *sessionId},
                     {"deviceId", "dev_fake"},
                     {"devicePublicId", stringMember(deviceObject, "devicePublicId", "unknown")},
                     {"platform", stringMember(deviceObject, "platform", "macos")},
                     {"appVersion", stringMember(deviceObject, "appVersion", "0.1.0")},
                     {"expiresAt", now(std::chrono::hours(24 * 30))}};
        for (const char* key : {"osVersion", "deviceName"}) {
            if (auto value = deviceObject.find(key); value != deviceObject.end() && value->is_string()) {
                session[key] = *value;
            }
        }
        // Each session carries the same access token, the one the constructor gave to the guarded
        // routes, so calls go on working across a refresh. Only the refresh token is new each
        // time.
        return {{"tokens",
                 {{"accessToken", accessToken},
                  {"accessTokenExpiresAt", now(std::chrono::hours(1))},
                  {"refreshToken", refreshToken},
                  {"refreshTokenExpiresAt", now(std::chrono::hours(24 * 30))}}},
                {"session", std::move(session)},
                {"accountCreated", accountCreated}};
    }

    json checkpointLocked() const {
        return {{"lastSeenServerSyncVersion", lastSeenServerSyncVersion}, {"updatedAt", checkpointUpdatedAt}};
    }
};

FakeCloudPetService::FakeCloudPetService(FakeCloudServer& server, fs::path officialPetsDirectory,
                                         fs::path workDirectory, std::string accessToken)
    : server_(server),
      officialPetsDirectory_(std::move(officialPetsDirectory)),
      workDirectory_(std::move(workDirectory)),
      accessToken_(std::move(accessToken)),
      state_(std::make_shared<State>()) {
    if (accessToken_.empty()) throw std::invalid_argument("the fake cloud service needs an access token");
    fs::create_directories(workDirectory_);
    const FakeRouteOptions bearer{accessToken_};
    const std::string api = desktopPrefix;
    // The handlers below copy this pointer instead of `this`, so each keeps the state alive for as
    // long as it exists, whatever becomes of the service object.
    auto state = state_;

    server_.route("GET", "/healthz", [](const FakeRequest&) {
        FakeReply reply;
        reply.body = json{{"ok", true}}.dump();
        return reply;
    });

    server_.route(
        "GET", api + "/pet-library",
        [state](const FakeRequest&) {
            std::lock_guard lock(state->mutex);
            return FakeCloudServer::ok(state->libraryLocked());
        },
        bearer);

    // The sign-in options, read before there is any session: one provider.
    server_.route("GET", api + "/auth/login/providers", [](const FakeRequest&) {
        return FakeCloudServer::ok(
            {{"providers", json::array({{{"id", "email"}, {"displayName", "Email"}, {"kind", "email_code"}}})}});
    });
    // A sign-in by email code: the service would mail the code; this one takes its fixed sign-in code.
    server_.route("POST", api + "/auth/login/start", [state](const FakeRequest& request) {
        const auto body = objectBody(request);
        if (!body) return invalidBody("Desktop login start");
        if (stringMember(*body, "provider", "") != "email") {
            return FakeCloudServer::failure(400, "invalid_login_provider", "This sign-in option is not offered");
        }
        std::lock_guard lock(state->mutex);
        const auto loginId = "login_fake_" + std::to_string(++state->logins);
        state->startedLogins.insert(loginId);
        return FakeCloudServer::ok(
            {{"loginId", loginId}, {"provider", "email"}, {"expiresAt", now(std::chrono::minutes(15))}});
    });
    // The three calls that hand out a session come without a bearer token by design.
    server_.route("POST", api + "/auth/login/complete", [state, token = accessToken_](const FakeRequest& request) {
        const auto body = objectBody(request);
        if (!body) return invalidBody("Desktop login completion");
        std::lock_guard lock(state->mutex);
        // The login id is checked before the code, and a wrong code leaves the login open for
        // another try. Only success ends it, so completing the same login twice gives
        // login_not_started the second time.
        const auto loginId = stringMember(*body, "loginId", "");
        if (state->startedLogins.count(loginId) == 0) {
            return FakeCloudServer::failure(400, "login_not_started", "This sign-in was not started or has ended");
        }
        if (stringMember(*body, "code", "") != signInCode) {
            return FakeCloudServer::failure(400, "invalid_login_code", "The sign-in code is not right");
        }
        state->startedLogins.erase(loginId);
        return FakeCloudServer::ok(state->sessionResultLocked(body->value("device", json()), token, false));
    });
    server_.route("POST", api + "/auth/device-bootstrap", [state, token = accessToken_](const FakeRequest& request) {
        const auto body = objectBody(request);
        // A body that is not an object and an object without a secret both end up as an empty
        // string, so one check covers both and `body` may be used freely after it.
        const auto secret = body ? stringMember(*body, "deviceSecret", "") : "";
        if (secret.empty()) return invalidBody("Device bootstrap");
        std::lock_guard lock(state->mutex);
        // insert tells whether the secret was new: the first call with a secret gives
        // accountCreated true, a repeat gives false, and both get a session.
        const bool created = state->bootstrappedSecrets.insert(secret).second;
        return FakeCloudServer::ok(state->sessionResultLocked(body->value("device", json()), token, created));
    });
    server_.route("POST", api + "/auth/refresh", [state, token = accessToken_](const FakeRequest& request) {
        const auto body = objectBody(request);
        // An unreadable body gives an empty token, which is not among those handed out and so is
        // refused below with 401 instead of 400.
        const auto refreshToken = body ? stringMember(*body, "refreshToken", "") : "";
        std::lock_guard lock(state->mutex);
        // Each refresh token is good for one refresh; an unknown one (say, from an earlier run) is refused
        // the way a revoked session is, so the client drops it.
        if (state->refreshTokens.erase(refreshToken) == 0) {
            return FakeCloudServer::failure(401, "session_revoked", "Desktop session was revoked");
        }
        // The old token is gone by now and the result puts a new one into the set, so a client
        // must store the new token before it refreshes again.
        return FakeCloudServer::ok(state->sessionResultLocked(body->value("device", json()), token, false));
    });
    server_.route(
        "POST", api + "/auth/logout",
        [state](const FakeRequest&) {
            std::lock_guard lock(state->mutex);
            state->refreshTokens.clear();
            // The answer is built before the id is cleared, since it has to name the session that
            // ended.
            json result{{"sessionId", state->sessionId.value_or("unknown")}, {"revoked", true}, {"revokedAt", now()}};
            state->sessionId.reset();
            return FakeCloudServer::ok(std::move(result));
        },
        bearer);

    const auto acceptReleaseStatus = [state](const FakeRequest& request) {
        const auto body = objectBody(request);
        if (!body) return invalidBody("Release status");
        std::lock_guard lock(state->mutex);
        state->releaseStatuses.push_back(*body);
        return FakeCloudServer::ok(*body);
    };
    server_.route(
        "POST", api + "/releases/check",
        [state](const FakeRequest& request) {
            const auto body = objectBody(request);
            if (!body) return invalidBody("Release check");
            std::lock_guard lock(state->mutex);
            state->releaseChecks.push_back(*body);
            // The answer does not depend on what was sent: it is whatever announceRelease,
            // announceNoUpdate or answerReleaseCheck set last, or no update at the start.
            return FakeCloudServer::ok(state->releaseCheckReply);
        },
        bearer);
    server_.route("PUT", api + "/releases/status", acceptReleaseStatus, bearer);
    server_.route("POST", api + "/releases/status", acceptReleaseStatus, bearer);

    // Sync: every mutation is applied and moves the server's version on by one.
    server_.route(
        "POST", api + "/sync/mutations",
        [state](const FakeRequest& request) {
            const auto body = objectBody(request);
            // Without a body a default iterator fills the place. The check on the next line asks
            // about the body first, so that iterator is never compared.
            const auto mutations = body ? body->find("mutations") : json::const_iterator();
            if (!body || mutations == body->end() || !mutations->is_array()) return invalidBody("Sync mutation batch");
            std::lock_guard lock(state->mutex);
            json receipts = json::array();
            // Entries without a clientMutationId are passed over and get no receipt. Starting at
            // version 0, a batch of three whose second has no id gets receipts with versions 1 and
            // 2, and the batch reports 2. The lock is held throughout, so the versions within a
            // batch follow each other without gaps.
            for (const auto& mutation : *mutations) {
                if (!mutation.is_object() || !mutation.contains("clientMutationId")) continue;
                receipts.push_back({{"clientMutationId", mutation["clientMutationId"]},
                                    {"status", "applied"},
                                    {"serverSyncVersion", ++state->serverSyncVersion}});
                state->appliedMutations.push_back(mutation);
            }
            return FakeCloudServer::ok({{"clientBatchId", body->value("clientBatchId", json())},
                                        {"receipts", std::move(receipts)},
                                        {"serverSyncVersion", state->serverSyncVersion}});
        },
        bearer);
    server_.route(
        "GET", api + "/sync/state",
        [state](const FakeRequest&) {
            std::lock_guard lock(state->mutex);
            return FakeCloudServer::ok({{"serverSyncVersion", state->serverSyncVersion},
                                        {"checkpoint", state->checkpointLocked()},
                                        {"scopes", json::array()}});
        },
        bearer);
    server_.route(
        "PUT", api + "/sync/checkpoint",
        [state](const FakeRequest& request) {
            const auto body = objectBody(request);
            const auto seen = body ? body->find("lastSeenServerSyncVersion") : json::const_iterator();
            // The number must be written as an integer: 3.0 is refused, since the JSON library
            // reads it as a float.
            if (!body || seen == body->end() || !seen->is_number_integer()) return invalidBody("Sync checkpoint");
            std::lock_guard lock(state->mutex);
            state->lastSeenServerSyncVersion = seen->get<std::int64_t>();
            state->checkpointUpdatedAt = now();
            return FakeCloudServer::ok(
                {{"serverSyncVersion", state->serverSyncVersion}, {"checkpoint", state->checkpointLocked()}});
        },
        bearer);

    events_ = server_.eventStream(eventStreamPath, bearer);
}

// Offers a built-in pet under a new id in steps: checks the id, finds the source folder, zips its
// versions, registers its routes and lists it at the end. A throw along the way leaves the pet off
// the list, so its id can be tried again.
void FakeCloudPetService::addPet(std::string petId, std::string sourcePetId, std::string displayName, bool active) {
    if (!isPlainId(petId)) throw std::invalid_argument("not a plain pet id: " + petId);
    std::lock_guard adding(state_->adding);
    {
        // Held only for this look, so requests are answered while the archives are written;
        // `adding` keeps the result of the check valid until the pet is listed.
        std::lock_guard lock(state_->mutex);
        for (const auto& pet : state_->pets) {
            if (pet.petId == petId) throw std::invalid_argument("pet already added: " + petId);
        }
    }

    std::optional<fs::path> source;
    const auto index = readJSONFile(officialPetsDirectory_ / indexFileName);
    for (const auto& entry : index.at("pets")) {
        if (stringMember(entry, "petId", "") != sourcePetId) continue;
        const fs::path resourcePath = stringMember(entry, "resourcePath", "");
        // The index's path has to stay inside the official pets folder: an absolute path would
        // replace the base when joined with `/`, and a `..` part could climb out. `pets/../../x`
        // is refused, `pets/x` is taken.
        const bool inside = !resourcePath.empty() && resourcePath.is_relative() &&
                            std::none_of(resourcePath.begin(), resourcePath.end(),
                                         [](const fs::path& part) { return part == ".."; });
        if (inside) source = officialPetsDirectory_ / resourcePath;
    }
    if (!source) throw std::invalid_argument("no built-in pet " + sourcePetId);

    const auto manifest = rewrittenInstallManifest(readJSONFile(*source / installManifestFileName));

    // Every version folder becomes an archive, bound or not.
    std::vector<ServedVersion> versions;
    const auto actionsDirectory = *source / "actions";
    std::vector<fs::path> versionDirectories;
    for (const auto& action : fs::directory_iterator(actionsDirectory)) {
        if (!fs::is_directory(action.symlink_status())) continue;
        for (const auto& version : fs::directory_iterator(action.path())) {
            if (fs::is_directory(version.symlink_status())) versionDirectories.push_back(version.path());
        }
    }
    // Gives the archives and the version lists a fixed order, by action folder and then by version
    // folder.
    std::sort(versionDirectories.begin(), versionDirectories.end());
    for (const auto& directory : versionDirectories) {
        // The archive on disk is named after the folder, while its address uses the version id
        // from the manifest; the two differ when the manifest gives another id.
        const auto archiveName = prefixed(directory.filename().string()) + ".zip";
        auto served = writeVersionArchive(directory, workDirectory_ / petId / archiveName);
        // Checked here because these ids come from a manifest and are about to become part of
        // addresses; petId was checked at the start.
        if (!isPlainId(served.actionId) || !isPlainId(served.actionVersionId)) {
            throw std::invalid_argument("not a plain action or version id in " + directory.string());
        }
        served.filePath = "/files/" + petId + "/" + served.actionVersionId + ".zip";
        server_.serveFile(served.filePath, readBytes(workDirectory_ / petId / archiveName));
        versions.push_back(std::move(served));
    }

    const auto createdAt = now();
    json config{{"petId", petId},       {"displayName", displayName}, {"personality", "温柔"},
                {"birthday", nullptr},  {"scale", 1},                 {"opacity", 1},
                {"alwaysOnTop", false}, {"updatedAt", createdAt}};

    // Per action: its versions, and the one the manifest binds.
    std::map<std::string, std::vector<const ServedVersion*>> versionsByAction;
    // The map points into `versions`, which must not grow from here on: a push_back could move its
    // elements and leave the pointers dangling.
    for (const auto& version : versions) versionsByAction[version.actionId].push_back(&version);
    const json bindings = manifest.value("currentBindings", json::object());
    // The union of bound and required actions, each once and in sorted order. An action with
    // archives that is in neither gets no version list, though its artifacts are served below.
    std::set<std::string> actionIds;
    for (const auto& [actionId, versionId] : bindings.items()) actionIds.insert(actionId);
    const json requiredActions = manifest.value("requiredActions", json::object());
    for (const auto& [actionId, action] : requiredActions.items()) actionIds.insert(actionId);

    const auto versionRecord = [&](const ServedVersion& version) {
        return json{{"actionId", version.actionId},
                    {"actionVersionId", version.actionVersionId},
                    {"versionNo", 1},
                    {"displayName", "版本 1"},
                    {"artifactSchemaVersion", version.manifest.value("artifactSchemaVersion", json())},
                    {"rendererKind", version.manifest.value("rendererKind", json())},
                    {"rendererVersion", version.manifest.value("rendererVersion", json())},
                    {"petSchemaVersion", version.manifest.value("petSchemaVersion", json())},
                    {"runtimeProtocolVersion", version.manifest.value("runtimeProtocolVersion", json())},
                    {"frameFormat", version.manifest.value("frameFormat", json())},
                    {"frameCount", version.manifest.value("frameCount", json())},
                    {"fps", version.manifest.value("fps", json())},
                    {"loopType", version.manifest.value("loopType", json())},
                    {"sizeBytes", version.sizeBytes},
                    {"sha256", version.sha256},
                    {"status", "available"},
                    {"installable", true},
                    {"createdAt", createdAt}};
    };

    json workspaceActions = json::array();
    int boundActions = 0;
    for (const auto& actionId : actionIds) {
        // operator[] adds an empty list for an action without archives, so its count is 0 and its
        // version list is empty; `at` would throw.
        const auto& offered = versionsByAction[actionId];
        const auto boundId = stringMember(bindings, actionId.c_str(), "");
        // A binding counts only when its version is among the archives. Bound to v9 with only v1
        // on offer, both prefixed, the action is artifact_unavailable, still shows v9 as its
        // current id, and adds nothing to boundActions.
        const auto bound = std::find_if(offered.begin(), offered.end(),
                                        [&](const ServedVersion* version) { return version->actionVersionId == boundId; });
        json action{{"actionId", actionId},
                    {"displayName", actionId},
                    {"status", bound != offered.end() ? "ready" : "artifact_unavailable"},
                    {"currentActionVersionId", boundId.empty() ? json(nullptr) : json(boundId)},
                    {"availableVersionCount", offered.size()},
                    {"updatedAt", createdAt}};
        if (bound != offered.end()) {
            ++boundActions;
            action["currentVersion"] = {{"actionId", actionId},
                                        {"actionVersionId", boundId},
                                        {"displayName", actionId},
                                        {"frameCount", (*bound)->manifest.value("frameCount", json())},
                                        {"fps", (*bound)->manifest.value("fps", json())}};
        }
        workspaceActions.push_back(std::move(action));

        json versionList = json::array();
        for (const auto* version : offered) versionList.push_back(versionRecord(*version));
        server_.route(
            "GET", std::string(desktopPrefix) + "/pets/" + petId + "/actions/" + actionId + "/versions",
            [versionList = json{{"versions", versionList}}](const FakeRequest&) { return FakeCloudServer::ok(versionList); },
            FakeRouteOptions{accessToken_});
    }

    const auto petPath = std::string(desktopPrefix) + "/pets/" + petId;
    const FakeRouteOptions bearer{accessToken_};
    for (const auto& version : versions) {
        const json descriptor{{"petId", petId},
                              {"actionId", version.actionId},
                              {"actionVersionId", version.actionVersionId},
                              {"sizeBytes", version.sizeBytes},
                              {"sha256", version.sha256},
                              {"downloadUrl", server_.url(version.filePath)},
                              {"manifest", version.manifest}};
        server_.route(
            "GET", petPath + "/actions/" + version.actionId + "/versions/" + version.actionVersionId + "/artifact",
            [descriptor](const FakeRequest&) { return FakeCloudServer::ok(descriptor); }, bearer);
    }
    server_.route("GET", petPath + "/config", [config](const FakeRequest&) { return FakeCloudServer::ok(config); },
                  bearer);
    // The service's pets have no director pack: installs go through their action versions.
    server_.route(
        "GET", petPath + "/director-pack",
        [petId](const FakeRequest&) {
            return FakeCloudServer::ok(json{{"projectionKind", "director_pack"},
                                            {"petId", petId},
                                            {"generatedAt", "2026-01-01T00:00:00Z"},
                                            {"binding", nullptr}});
        },
        bearer);
    server_.route(
        "GET", petPath + "/install-manifest", [manifest](const FakeRequest&) { return FakeCloudServer::ok(manifest); },
        bearer);
    server_.route(
        "GET", petPath + "/workspace",
        [workspace = json{{"petId", petId}, {"actions", workspaceActions}, {"config", config}}](const FakeRequest&) {
            return FakeCloudServer::ok(workspace);
        },
        bearer);

    // The pet's picture in the cloud, as the service names it in its list: the first frame of its idle.
    std::optional<std::string> designURL;
    const auto boundIdle = stringMember(bindings, "idle", "");
    // Looks for the source folder whose renamed name is the version bound to idle. Without such a
    // folder, or without its first frame, designURL stays empty and the list entry has no
    // selectedDesignUrl.
    for (const auto& directory : versionDirectories) {
        const auto firstFrame = directory / "frames" / "0001.webp";
        if (directory.parent_path().filename() != "idle" || prefixed(directory.filename().string()) != boundIdle ||
            !fs::is_regular_file(firstFrame)) {
            continue;
        }
        const auto designPath = "/files/" + petId + "/design.webp";
        server_.serveFile(designPath, readBytes(firstFrame));
        designURL = server_.url(designPath);
    }

    State::Pet pet;
    pet.petId = petId;
    pet.active = active;
    pet.installManifest = manifest;
    pet.cloudPet = {{"petId", petId},
                    {"displayName", displayName},
                    {"status", "ready"},
                    {"rendererKind", "frame2d"},
                    {"activeProfile", {{"rendererKind", "frame2d"}}},
                    {"pinned", false},
                    {"boundActionCount", boundActions},
                    {"availableActionCount", actionIds.size()},
                    {"createdAt", createdAt},
                    {"updatedAt", createdAt}};
    if (designURL) pet.cloudPet["selectedDesignUrl"] = *designURL;
    std::lock_guard lock(state_->mutex);
    // Listed last, once everything it refers to is served.
    state_->pets.push_back(std::move(pet));
}

std::vector<std::string> FakeCloudPetService::petIds() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> ids;
    for (const auto& pet : state_->pets) ids.push_back(pet.petId);
    return ids;
}

json FakeCloudPetService::installManifest(const std::string& petId) const {
    std::lock_guard lock(state_->mutex);
    for (const auto& pet : state_->pets) {
        if (pet.petId == petId) return pet.installManifest;
    }
    throw std::out_of_range("no cloud pet " + petId);
}

std::vector<json> FakeCloudPetService::appliedMutations() const {
    std::lock_guard lock(state_->mutex);
    return state_->appliedMutations;
}

// A digest and a size given in the release are announced as they are, without a comparison with
// the package bytes; when left out they are worked out from those bytes.
json FakeCloudPetService::announceRelease(const FakeRelease& release) {
    std::string sha256 = release.sha256.value_or("");
    if (!release.sha256) {
        // The digest function used here reads a file, so the bytes go through one in the work
        // folder; the random name keeps two calls at once from sharing it.
        const auto digestInput = workDirectory_ / (".release-digest-" + UUID::random().uuidString());
        writeAtomically(digestInput, release.packageBytes);
        sha256 = lowercaseHex(sha256OfFile(digestInput));
        fs::remove(digestInput);
    }
    const json announced{
        {"version", release.version},
        {"build", release.build},
        {"channel", release.channel},
        {"minimumSupportedVersion", release.minimumSupportedVersion},
        {"releasedAt", release.releasedAt},
        {"downloadUrl", server_.url(release.packagePath)},
        {"sizeBytes", release.sizeBytes.value_or(static_cast<std::int64_t>(release.packageBytes.size()))},
        {"sha256", sha256},
        {"notes", json::array({"Fixes and improvements"})},
    };
    // The package is served before the release check starts to name it, so a client that learns of
    // it can fetch it at once.
    server_.serveFile(release.packagePath, release.packageBytes);
    std::lock_guard lock(state_->mutex);
    state_->releaseCheckReply = {{"updateAvailable", true}, {"required", release.required}, {"release", announced}};
    return announced;
}

void FakeCloudPetService::announceNoUpdate() {
    std::lock_guard lock(state_->mutex);
    state_->releaseCheckReply = {{"updateAvailable", false}, {"required", false}, {"release", nullptr}};
}

void FakeCloudPetService::answerReleaseCheck(json data) {
    std::lock_guard lock(state_->mutex);
    state_->releaseCheckReply = std::move(data);
}

std::vector<json> FakeCloudPetService::releaseStatuses() const {
    std::lock_guard lock(state_->mutex);
    return state_->releaseStatuses;
}

std::vector<json> FakeCloudPetService::releaseChecks() const {
    std::lock_guard lock(state_->mutex);
    return state_->releaseChecks;
}

// Read from the server's own record, so no lock on the state is needed. It counts requests, not
// distinct files: fetching one archive twice counts as 2, and a pet's design.webp, being under
// /files/, counts too.
std::size_t FakeCloudPetService::artifactDownloadCount() const {
    const auto requests = server_.requests();
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [](const FakeRequest& request) {
        return request.method == "GET" && request.path.starts_with("/files/");
    }));
}

}  // namespace plovtern::testing
